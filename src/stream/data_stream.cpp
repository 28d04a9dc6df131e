// src/stream/data_stream.cpp: the Python class DataStream, the handle of a running read stream.
#include <memory>

#include <pybind11/pybind11.h>

#include "module/registration.hpp"
#include "stream/data_stream.hpp"

namespace py = pybind11;

namespace pytarn {

using DataStream = tarn::Device::DataStream;

void PyDataStream::stop() { PYBIND11_OVERRIDE_PURE(void, DataStream, stop, ); }

void register_data_stream(py::module_& module) {
    py::class_<DataStream, PyDataStream, std::unique_ptr<DataStream>>(module, "DataStream");
}

}  // namespace pytarn
