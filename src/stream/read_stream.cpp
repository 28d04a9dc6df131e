// src/stream/read_stream.cpp: Device.start_read_stream and Device.start_aligned_read_stream.
//
// Each call builds the stream's chain (EventQueue, then ManagedBufferAdapter, or StreamAligner
// and DataViewAdapter), hands the queue's callback to the device and wraps the handle it
// returns. The calling thread holds the interpreter lock throughout, except while it tears
// down a queue the device did not keep: that joins the consumer thread, which needs the lock
// to release the Python callable.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/pybind11_internals.hpp"
#include "loader/core/code_lifetime.hpp"
#include "stream/adapters.hpp"
#include "stream/core/event_queue.hpp"
#include "stream/core/stream_aligner.hpp"
#include "stream/data_stream.hpp"
#include "stream/python_consumer.hpp"
#include "stream/registration.hpp"

namespace py = pybind11;

namespace pytarn {

namespace {

/// The queue's limit is a signed 32-bit count: the low 32 bits of the value, two's complement.
std::int32_t narrow_queue_limit(std::uint64_t max_queue_elements) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(max_queue_elements));
}

/// What keeps the code of a device's chunks mapped: the CodeOwner of the holder of the Python
/// Device that wraps it; none for a device no Python object owns.
CodeOwner code_owner_of_bound(const tarn::Device& device) {
    const auto* holder = pybind11_internals::holder_of<tarn::Device, tarn::DevicePtr>(device);
    return holder != nullptr ? code_owner_of(*holder) : nullptr;
}

std::optional<DataStreamHolder> start_stream(tarn::Device& device, std::uint32_t addr,
                                             tarn::StreamCallback&& downstream,
                                             std::uint64_t chunk_size,
                                             std::uint64_t max_queue_elements) {
    std::optional<std::unique_ptr<tarn::Device::DataStream>> handle;
    {
        tarn::StreamCallback queue =
            EventQueue::create(std::move(downstream), narrow_queue_limit(max_queue_elements),
                               make_python_consumer_hooks(), &join_without_interpreter_lock);
        handle = device.start_read_stream(addr, std::move(queue), chunk_size);
        // Leaving the block, also when the device throws, destroys a callback the device did
        // not take, which tears its queue down; the join gives the lock back while it waits.
    }
    if (!handle || !*handle) {
        return std::nullopt;
    }
    return std::move(*handle);
}

std::optional<DataStreamHolder> start_read_stream(tarn::Device& device, std::uint32_t addr,
                                                  ManagedBufferCallback callback,
                                                  std::uint64_t chunk_size,
                                                  std::uint64_t max_queue_elements) {
    auto adapter =
        tarn::make_stream_callback(std::make_unique<ManagedBufferAdapter>(std::move(callback),
                                                                          code_owner_of_bound(device)));
    return start_stream(device, addr, std::move(adapter), chunk_size, max_queue_elements);
}

std::optional<DataStreamHolder> start_aligned_read_stream(tarn::Device& device, std::uint32_t addr,
                                                          std::uint64_t alignment,
                                                          DataViewCallback callback,
                                                          std::uint64_t chunk_size,
                                                          std::uint64_t max_queue_elements) {
    if (alignment == 0) {
        throw py::value_error("alignment must be at least 1, got 0");
    }
    auto adapter = std::make_unique<DataViewAdapter>(std::move(callback), code_owner_of_bound(device));
    DataViewAdapter& last = *adapter;
    auto aligner =
        std::make_unique<StreamAligner>(alignment, tarn::make_stream_callback(std::move(adapter)));
    last.set_lender(aligner.get());
    return start_stream(device, addr, tarn::make_stream_callback(std::move(aligner)), chunk_size,
                        max_queue_elements);
}

}  // namespace

void register_stream_methods(DeviceClass& device) {
    // A stream keeps its Device (and with it the plug-in's code) alive: the handle is the
    // plug-in's object and may refer to its device until it is destroyed (the fourth link of
    // loader/core/code_lifetime.hpp).
    device
        .def("start_read_stream", &start_read_stream, py::arg("addr"), py::arg("callback"),
             py::kw_only(), py::arg("chunk_size") = 0, py::arg("max_queue_elements") = 4096,
             py::keep_alive<0, 1>())
        .def("start_aligned_read_stream", &start_aligned_read_stream, py::arg("addr"),
             py::arg("alignment"), py::arg("callback"), py::kw_only(), py::arg("chunk_size") = 0,
             py::arg("max_queue_elements") = 4096, py::keep_alive<0, 1>());
}

}  // namespace pytarn
