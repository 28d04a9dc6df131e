// src/stream/data_stream.cpp: the Python class DataStream, the handle of a running read stream.
//
// The class only forwards to the device's handle. stop() runs with the interpreter lock
// released, so other Python threads go on while the device stops; so does the handle's
// destruction (see StreamHandleDeleter). A device that ends the stream by destroying its
// callback joins the consumer thread through the queue's join, which gives the lock back if
// the joining thread holds it.
//
// The collector: a stream's chain holds the Python callable on the consumer thread, where the
// collector cannot see it, so an object that owns its own stream (`self.stream =
// device.start_read_stream(0, self.on_data)`) would form a cycle nothing can free. The class
// takes part in garbage collection instead: it reports the callable as its reference, and
// clearing it destroys the handle, which lets the device tear the chain (and the callable) down.
#include <optional>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "stream/data_stream.hpp"
#include "stream/registration.hpp"

namespace py = pybind11;

namespace pytarn {

using DataStream = tarn::Device::DataStream;

void PyDataStream::stop() { PYBIND11_OVERRIDE_PURE(void, DataStream, stop, ); }

void StreamHandleDeleter::operator()(DataStream* handle) const noexcept {
    py::gil_scoped_release unlocked;
    delete handle;
}

namespace {

const py::detail::type_info* data_stream_type = nullptr;

/// The holder's place in a DataStream object (of the class or a Python subclass), if it holds a
/// handle. Allocates nothing and calls no Python: the collector calls it.
std::optional<py::detail::value_and_holder> held_handle(PyObject* self) noexcept {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    py::detail::value_and_holder held = instance->get_value_and_holder(data_stream_type, false);
    // (Its truth value reads the value pointer, which a holder-less lookup result lacks.)
    if (held.inst == nullptr || !held.holder_constructed()) {
        return std::nullopt;
    }
    return held;
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));  // a heap type's instances reference their type
    if (const auto held = held_handle(self)) {
        if (const auto& link = held->holder<DataStreamHolder>().get_deleter().link) {
            Py_VISIT(link->callable);
        }
    }
    return 0;
}

/// Destroys the handle now, as the object's destruction would later. The object stays behind
/// without a handle, like one made by __new__: every method refuses it.
int clear(PyObject* self) {
    std::optional<py::detail::value_and_holder> held = held_handle(self);
    if (!held) {
        return 0;
    }
    const py::error_scope pending;
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    if (held->instance_registered()) {
        py::detail::deregister_instance(instance, held->value_ptr(), data_stream_type);
        held->set_instance_registered(false);
    }
    // Left as an object made by __new__ is: no holder, no value (the object's destruction then
    // frees nothing).
    DataStreamHolder handle = std::move(held->holder<DataStreamHolder>());
    held->holder<DataStreamHolder>().~DataStreamHolder();
    held->set_holder_constructed(false);
    held->value_ptr() = nullptr;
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
        .def("stop", &DataStream::stop, py::call_guard<py::gil_scoped_release>())
        .def(
            "__enter__", [](DataStream& self) -> DataStream& { return self; },
            py::return_value_policy::reference)
        .def("__exit__",
             [](DataStream& self, const std::optional<py::type>& /*type*/,
                const py::object& /*value*/, const py::object& /*traceback*/) {
                 py::gil_scoped_release unlocked;
                 self.stop();
             });
    data_stream_type = py::detail::get_type_info(typeid(DataStream));
}

}  // namespace pytarn
