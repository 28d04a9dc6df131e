// src/stream/data_stream.cpp: the Python class DataStream, the handle of a running read stream.
//
// The class only forwards to the device's handle. stop() runs with the interpreter lock
// released, so other Python threads go on while the device stops; a device that ends the
// stream by destroying its callback (in stop() or in the handle's destructor) joins the
// consumer thread through the queue's join, which gives the lock back if it is held.
#include <optional>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "stream/data_stream.hpp"
#include "stream/registration.hpp"

namespace py = pybind11;

namespace pytarn {

using DataStream = tarn::Device::DataStream;

void PyDataStream::stop() { PYBIND11_OVERRIDE_PURE(void, DataStream, stop, ); }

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
