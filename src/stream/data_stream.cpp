// src/stream/data_stream.cpp: the Python class DataStream, the handle of a running read stream.
//
// The class only forwards to the device's handle. Every path into the device's stop() or
// destructor runs with the interpreter lock released: the device may end the stream there by
// joining the consumer thread, which needs the lock to finish a callback call.
#include <optional>

#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/registration.hpp"
#include "stream/data_stream.hpp"

namespace py = pybind11;

namespace pytarn {

using DataStream = tarn::Device::DataStream;

void PyDataStream::stop() { PYBIND11_OVERRIDE_PURE(void, DataStream, stop, ); }

void unlocked_handle_deleter::operator()(DataStream* handle) const noexcept {
    // pybind11 deletes the holder with the lock held and a pending error saved; the instance
    // is already unregistered, so no other thread can reach it while the lock is released.
    if (PyGILState_Check() != 0) {
        py::gil_scoped_release unlocked;
        delete handle;
    } else {
        delete handle;
    }
}

void register_data_stream(py::module_& module) {
    py::class_<DataStream, PyDataStream, DataStreamHolder>(module, "DataStream")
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
}

}  // namespace pytarn
