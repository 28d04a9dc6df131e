// src/stream/pull/module.cpp: the entry point of pytarn_stream._reader and open_reader.
//
// open_reader is bound with pybind11 so that its arguments are matched and refused exactly as
// the push methods of pytarn_device.Device match theirs, with the same converter (a Device
// made by __new__ alone is refused with TypeError); the Device type comes from pytarn_device's
// registration, which pybind11 shares between the two modules.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/bound_device.hpp"
#include "bindings/native_arguments.hpp"
#include "stream/pull/reader.hpp"
#include "stream/shared/exit_steps.hpp"
#include "stream/shared/stream_arguments.hpp"

namespace py = pybind11;

namespace pytarn {

namespace {

ReaderModuleState state;

py::object open_reader(tarn::Device& device, std::uint32_t addr, std::optional<std::uint64_t> alignment,
                       std::uint64_t chunk_size, std::uint64_t max_queue_elements, const py::str& on_overflow_word,
                       const py::object& dtype, std::uint64_t channels) {
    check_alignment(alignment);
    check_channels(channels, !dtype.is_none());
    std::optional<SampleFormat> sample;
    std::uint64_t frame = 1;
    if (!dtype.is_none()) {
        sample = sample_format_of(dtype);
        frame = frame_of(*sample, channels, alignment);
    }
    const auto on_overflow = on_overflow_word.cast<std::string>();
    if (on_overflow != "count" && on_overflow != "raise") {
        throw py::value_error("on_overflow must be \"count\" or \"raise\", got \"" + on_overflow + "\"");
    }
    const std::int32_t max_elements = reader_limit(max_queue_elements);
    // The Python object that wraps `device`: casting a bound object's pointer by reference
    // finds the existing wrapper.
    const py::object self = py::cast(&device, py::return_value_policy::reference);
    ReaderRequest request{
        .device = self.ptr(),
        .native_device = &device,
        .code_owner = code_owner_of_bound(device),
        .addr = addr,
        .alignment = alignment,
        .chunk_size = chunk_size,
        .max_elements = max_elements,
        .raise_overflow = on_overflow == "raise",
        .sample = sample,
        .channels = static_cast<std::uint32_t>(channels),
        .frame = frame,
    };
    return py::reinterpret_steal<py::object>(start_reader(request));
}

}  // namespace

}  // namespace pytarn

PYBIND11_MODULE(_reader, module) {
    module.doc() = "The native side of pytarn_stream: readers that the script drains itself.";
    py::module_::import("pytarn_device");
    if (!pytarn::add_reader_types(module.ptr(), pytarn::state)) {
        throw py::error_already_set();
    }
    module.def("open_reader", &pytarn::open_reader, py::arg("device"), py::arg("addr"),
               py::arg("alignment") = py::none(), py::kw_only(), py::arg("chunk_size") = 0,
               py::arg("max_queue_elements") = 4096, py::arg("on_overflow") = "count", py::arg("dtype") = py::none(),
               py::arg("channels") = 1,
               "Starts a read stream of `device` at `addr` into a new Reader.\n\n"
               "alignment=None gives the device's chunks; an integer gives chunks of whole\n"
               "multiples of it, the remainder last. With a dtype (\"<i2\", \"float32\", a NumPy\n"
               "dtype), chunks are whole frames of `channels` samples and export them typed, shaped\n"
               "(frames, channels) for several channels. Raises StreamNotStarted when the device\n"
               "starts no stream.");
    // The command line bounds its --channels by it: one bound, whichever face is given it.
    module.attr("most_channels") = pytarn::most_channels;
    // Readers still open are shut after the script's exit steps, before the interpreter finalizes.
    pytarn::end_at_interpreter_exit(&pytarn::close_open_readers);
}
