// src/stream/shared/stream_arguments.hpp: the argument rules that pytarn_stream's faces share:
// the queue limit, the sample type named by `dtype`, the channels, and the frame they make with
// an alignment (core/start_arguments.hpp has the rules the push methods share too). One set of
// rules and texts, whichever face refuses.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "stream/core/admission.hpp"
#include "stream/core/sample_format.hpp"
#include "stream/core/start_arguments.hpp"

namespace pytarn {

/// A reader's limit is checked, not narrowed as the push methods narrow theirs: a value that
/// wrapped round to another limit would drop events the script asked room for.
inline std::int32_t reader_limit(std::uint64_t max_queue_elements) {
    constexpr std::int32_t largest = std::numeric_limits<std::int32_t>::max();
    if (max_queue_elements < static_cast<std::uint64_t>(init_elements) ||
        max_queue_elements > static_cast<std::uint64_t>(largest)) {
        throw pybind11::value_error("max_queue_elements must be between " + std::to_string(init_elements) + " and " +
                                    std::to_string(largest) + ", got " + std::to_string(max_queue_elements));
    }
    return narrow_queue_limit(max_queue_elements);
}

/// An integer argument from `least` to `most`: TypeError "NAME must be an integer, not TYPE"
/// for what is not one (a bool neither), ValueError naming the argument and the value out of
/// range ("between L and M", or "at least L" / "at most M" when `most` is the largest there is).
inline std::uint64_t whole_argument(const pybind11::handle& value, const char* name, std::uint64_t least,
                                    std::uint64_t most) {
    namespace py = pybind11;
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        throw py::type_error(std::string(name) + " must be an integer, not " + Py_TYPE(value.ptr())->tp_name);
    }
    const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number) {
        throw py::error_already_set();
    }
    const bool below = PyObject_RichCompareBool(number.ptr(), py::int_(least).ptr(), Py_LT) == 1;
    const bool above = PyObject_RichCompareBool(number.ptr(), py::int_(most).ptr(), Py_GT) == 1;
    if (below || above) {
        const std::string got = ", got " + py::str(number).cast<std::string>();
        if (most != std::numeric_limits<std::uint64_t>::max()) {
            throw py::value_error(std::string(name) + " must be between " + std::to_string(least) + " and " +
                                  std::to_string(most) + got);
        }
        throw py::value_error(std::string(name) + (below ? " must be at least " + std::to_string(least)
                                                         : " must be at most " + std::to_string(most)) + got);
    }
    return number.cast<std::uint64_t>();
}

/// Most channels a frame may have.
inline constexpr std::uint64_t most_channels = 65536;

/// The sample type `dtype` names: a name or code as NumPy gives them, or anything NumPy makes
/// a dtype of (a dtype, a scalar type), if the script has imported NumPy.
inline SampleFormat sample_format_of(const pybind11::handle& dtype) {
    namespace py = pybind11;
    std::string name;
    if (py::isinstance<py::str>(dtype)) {
        name = dtype.cast<std::string>();
    } else {
        const py::dict modules = py::module_::import("sys").attr("modules");
        bool described = false;
        if (modules.contains("numpy")) {
            try {
                name = modules["numpy"].attr("dtype")(dtype).attr("str").cast<std::string>();
                described = true;
            } catch (const py::error_already_set&) {
            }
        }
        if (!described) {
            throw py::value_error("dtype " + py::repr(dtype).cast<std::string>() + " is not a sample type: give one of " +
                                  supported_sample_formats);
        }
    }
    const std::optional<SampleFormat> sample = parse_sample_format(name);
    if (!sample) {
        throw py::value_error("dtype \"" + name + "\" is not supported: give one of " + supported_sample_formats);
    }
    return *sample;
}

/// Refuses a channel count out of range; a frame of several channels needs a sample type.
inline void check_channels(std::uint64_t channels, bool typed) {
    if (channels < 1 || channels > most_channels) {
        throw pybind11::value_error("channels must be between 1 and " + std::to_string(most_channels) + ", got " +
                                    std::to_string(channels));
    }
    if (!typed && channels != 1) {
        throw pybind11::value_error("channels=" + std::to_string(channels) +
                                    " needs a dtype: a frame is a sample of each channel");
    }
}

/// The bytes of a frame of `channels` samples of `sample`; refuses an alignment that is not
/// whole frames (std::invalid_argument, which pybind11 raises as ValueError).
inline std::uint64_t frame_of(const SampleFormat& sample, std::uint64_t channels,
                              std::optional<std::uint64_t> alignment) {
    const std::uint64_t frame = sample.item_size * channels;
    check_whole_frames(alignment, frame, std::to_string(channels) + " x " + sample.name);
    return frame;
}

}  // namespace pytarn
