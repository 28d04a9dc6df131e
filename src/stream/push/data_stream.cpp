// src/stream/push/data_stream.cpp: the Python class DataStream, the handle of a running read stream.
//
// The class only forwards to the device's handle. stop() runs with the interpreter lock
// released, so other Python threads go on while the device stops; so does the handle's
// destruction (see StreamHandleDeleter); both give it back through run_without_interpreter_lock,
// which a daemon thread still stopping its stream at interpreter exit survives. In a child of a
// fork, a handle started before it is neither stopped nor destroyed: its device's threads are
// not there. A device that ends the stream by destroying its callback joins the consumer thread
// through the queue's join, which gives the lock back if the joining thread holds it; from a
// consumer thread it cannot, so both then wait for a call of the callback under way to end
// (calls_under_way.hpp): no call runs once they return, but one of the thread's own stream.
//
// The collector: a stream's chain holds the Python callable on the consumer thread, where the
// collector cannot see it, so an object that owns its own stream (`self.stream =
// device.start_read_stream(0, self.on_data)`) would form a cycle nothing can free. The class
// takes part in garbage collection instead: it reports the callable as its reference, and
// clearing it destroys the handle, which lets the device tear the chain (and the callable) down.
#include <exception>
#include <optional>
#include <typeinfo>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/pybind11_internals.hpp"
#include "stream/push/calls_under_way.hpp"
#include "stream/push/data_stream.hpp"
#include "stream/push/python_consumer.hpp"
#include "stream/push/registration.hpp"

namespace py = pybind11;

namespace pytarn {

using DataStream = tarn::Device::DataStream;

void PyDataStream::stop() { PYBIND11_OVERRIDE_PURE(void, DataStream, stop, ); }

void StreamHandleDeleter::operator()(DataStream* handle) const noexcept {
    if (inherited_across_fork(started_in)) {
        return;
    }
    CallableLink* const called = link.get();
    auto work = [&]() noexcept {
        delete handle;
        if (called != nullptr) {
            wait_for_call(*called);
        }
    };
    run_without_interpreter_lock(work);
}

namespace {

/// Stops the device's stream with the lock given back. In a child of a fork, a stream started
/// before it is not running there (its threads stayed in the parent), so there is nothing to
/// stop, and asking its device to could wait for ever.
void stop_unless_inherited(DataStream& self) {
    const auto* holder = pybind11_internals::holder_of<DataStream, DataStreamHolder>(self);
    if (holder != nullptr && inherited_across_fork(holder->get_deleter().started_in)) {
        return;
    }
    CallableLink* const called = holder != nullptr ? holder->get_deleter().link.get() : nullptr;
    std::exception_ptr failure;
    auto work = [&]() noexcept {
        try {
            self.stop();
        } catch (...) {
            failure = std::current_exception();
        }
        if (called != nullptr) {
            wait_for_call(*called);
        }
    };
    run_without_interpreter_lock(work);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

const pybind11_internals::TypeRecord* data_stream_type = nullptr;

int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));  // a heap type's instances reference their type
    const auto* held = pybind11_internals::constructed_holder<DataStreamHolder>(self, data_stream_type);
    if (held != nullptr) {
        if (const auto& link = held->get_deleter().link) {
            Py_VISIT(link->callable);
        }
    }
    return 0;
}

/// Destroys the handle now, as the object's destruction would later. The object stays behind
/// without a handle, like one made by __new__: every method refuses it.
int clear(PyObject* self) {
    const py::error_scope pending;
    DataStreamHolder handle = pybind11_internals::take_holder<DataStreamHolder>(self, data_stream_type);
    handle.reset();
    return 0;
}

void take_part_in_collection(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = &traverse;
    type->tp_clear = &clear;
}

}  // namespace

void register_data_stream(py::module_& module) {
    py::class_<DataStream, PyDataStream, DataStreamHolder>(
        module, "DataStream", py::custom_type_setup(&take_part_in_collection))
        .def("stop", &stop_unless_inherited)
        .def(
            "__enter__", [](DataStream& self) -> DataStream& { return self; },
            py::return_value_policy::reference)
        .def("__exit__",
             [](DataStream& self, const std::optional<py::type>& /*type*/,
                const py::object& /*value*/, const py::object& /*traceback*/) { stop_unless_inherited(self); });
    data_stream_type = pybind11_internals::type_record(typeid(DataStream));
}

}  // namespace pytarn
