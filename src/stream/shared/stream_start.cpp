// src/stream/shared/stream_start.cpp: a face's start of the device's stream (see the header).
#include "stream/shared/stream_start.hpp"

#include <exception>
#include <utility>

#include <pybind11/pybind11.h>

#include "bindings/interpreter_lock.hpp"
#include "stream/shared/face_errors.hpp"

namespace pytarn {

// The device's outcome, a handle or an exception, leaves the unlocked section in two locals; only
// with the lock held again does it become a return, a rethrow or a Python error.
std::unique_ptr<tarn::Device::DataStream> start_device_stream(tarn::Device& device, std::uint32_t addr,
                                                              tarn::StreamCallback head, std::uint64_t chunk_size) {
    std::unique_ptr<tarn::Device::DataStream> handle;
    std::exception_ptr failure;
    without_interpreter_lock([&]() noexcept {
        // The lambda is noexcept, so an exception that got out of it would end the process.
        try {
            auto started = device.start_read_stream(addr, std::move(head), chunk_size);
            // An empty result and one holding a null handle both leave `handle` null, and so raise
            // the same error below.
            if (started && *started) {
                handle = std::move(*started);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        head.reset();  // what the device left of it goes without the lock too
    });
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!handle) {
        PyErr_Format(face_errors().stream_not_started, "the device started no stream at address %u",
                     static_cast<unsigned>(addr));
        throw pybind11::error_already_set();
    }
    return handle;
}

}  // namespace pytarn
