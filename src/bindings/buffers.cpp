// src/bindings/buffers.cpp: registration of the Python classes ManagedBuffer and DataView.
#include <memory>

#include "bindings/buffers.hpp"
#include "module/registration.hpp"

namespace py = pybind11;

namespace pytarn {

void register_buffers(py::module_& module) {
    py::class_<ManagedBuffer, std::unique_ptr<ManagedBuffer>>(module, "ManagedBuffer",
                                                              py::buffer_protocol());
    py::class_<DataView, std::unique_ptr<DataView>>(module, "DataView", py::buffer_protocol());
}

}  // namespace pytarn
