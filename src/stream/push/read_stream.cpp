// src/stream/push/read_stream.cpp: Device.start_read_stream and Device.start_aligned_read_stream.
//
// Each call builds the stream's chain (EventQueue, then ManagedBufferAdapter, or StreamAligner
// and DataViewAdapter), hands the queue's callback to the device and wraps the handle it
// returns. The calling thread holds the interpreter lock throughout, except while it tears
// down a queue the device did not keep: that joins the consumer thread, which needs the lock
// to release the Python callable.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/bound_device.hpp"
#include "stream/push/adapters.hpp"
#include "stream/core/event_queue.hpp"
#include "stream/core/start_arguments.hpp"
#include "stream/core/stream_aligner.hpp"
#include "stream/push/data_stream.hpp"
#include "stream/push/python_consumer.hpp"
#include "stream/push/registration.hpp"

namespace py = pybind11;

namespace pytarn {

namespace {

/// The consumer's wait policy from the environment, read at every start so that a script can
/// choose per stream. Unset or empty is the default, active; case does not matter, as for
/// OMP_WAIT_POLICY.
WaitPolicy wait_policy_from_environment() {
    const char* text = std::getenv("PYTARN_WAIT_POLICY");
    if (text == nullptr || *text == '\0') {
        return WaitPolicy::active;
    }
    std::string value(text);
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char letter) { return static_cast<char>(std::tolower(letter)); });
    if (value == "active") {
        return WaitPolicy::active;
    }
    if (value == "passive") {
        return WaitPolicy::passive;
    }
    // Decoded as os.environ decodes it, so that any bytes can be shown.
    const auto shown = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(text));
    if (!shown) {
        throw py::error_already_set();
    }
    throw py::value_error("PYTARN_WAIT_POLICY must be 'active' or 'passive', got " +
                          py::repr(shown).cast<std::string>());
}

/// The link through which the stream's DataStream shows the collector the callable.
template <class Data>
std::shared_ptr<CallableLink> link_callable(PythonCallback<Data>& callback) {
    callback.link = std::make_shared<CallableLink>();
    callback.link->callable = callback.callable.ptr();
    return callback.link;
}

std::optional<DataStreamHolder> start_stream(tarn::Device& device, std::uint32_t addr,
                                             tarn::StreamCallback&& downstream,
                                             std::uint64_t chunk_size,
                                             std::uint64_t max_queue_elements, WaitPolicy wait,
                                             std::shared_ptr<CallableLink> link) {
    std::optional<std::unique_ptr<tarn::Device::DataStream>> handle;
    {
        tarn::StreamCallback queue =
            EventQueue::create(std::move(downstream), narrow_queue_limit(max_queue_elements),
                               make_python_consumer_hooks(), &join_without_interpreter_lock, wait);
        handle = device.start_read_stream(addr, std::move(queue), chunk_size);
        // Leaving the block, also when the device throws, destroys a callback the device did
        // not take, which tears its queue down; the join gives the lock back while it waits.
    }
    if (!handle || !*handle) {
        return std::nullopt;
    }
    return DataStreamHolder(handle->release(), StreamHandleDeleter{std::move(link)});
}

std::optional<DataStreamHolder> start_read_stream(tarn::Device& device, std::uint32_t addr,
                                                  ManagedBufferCallback callback,
                                                  std::uint64_t chunk_size,
                                                  std::uint64_t max_queue_elements) {
    const WaitPolicy wait = wait_policy_from_environment();
    auto link = link_callable(callback);
    auto adapter =
        tarn::make_stream_callback(std::make_unique<ManagedBufferAdapter>(std::move(callback),
                                                                          code_owner_of_bound(device)));
    return start_stream(device, addr, std::move(adapter), chunk_size, max_queue_elements, wait,
                        std::move(link));
}

std::optional<DataStreamHolder> start_aligned_read_stream(tarn::Device& device, std::uint32_t addr,
                                                          std::uint64_t alignment,
                                                          DataViewCallback callback,
                                                          std::uint64_t chunk_size,
                                                          std::uint64_t max_queue_elements) {
    check_alignment(alignment);
    const WaitPolicy wait = wait_policy_from_environment();
    auto link = link_callable(callback);
    auto adapter = std::make_unique<DataViewAdapter>(std::move(callback), code_owner_of_bound(device));
    DataViewAdapter& last = *adapter;
    auto aligner =
        std::make_unique<StreamAligner>(alignment, tarn::make_stream_callback(std::move(adapter)));
    last.set_lender(aligner.get());
    return start_stream(device, addr, tarn::make_stream_callback(std::move(aligner)), chunk_size,
                        max_queue_elements, wait, std::move(link));
}

}  // namespace

void register_stream_methods(DeviceClass& device) {
    // A stream keeps its Device (and with it the plug-in's code) alive: the handle is the
    // plug-in's object and may refer to its device until it is destroyed (the fourth link of
    // lifetime/core/code_lifetime.hpp).
    device
        .def("start_read_stream", &start_read_stream, py::arg("addr"), py::arg("callback"),
             py::kw_only(), py::arg("chunk_size") = 0, py::arg("max_queue_elements") = 4096,
             py::keep_alive<0, 1>())
        .def("start_aligned_read_stream", &start_aligned_read_stream, py::arg("addr"),
             py::arg("alignment"), py::arg("callback"), py::kw_only(), py::arg("chunk_size") = 0,
             py::arg("max_queue_elements") = 4096, py::keep_alive<0, 1>());
}

}  // namespace pytarn
