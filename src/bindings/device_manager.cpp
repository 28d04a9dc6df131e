// src/bindings/device_manager.cpp: the Python class DeviceManager over a plug-in's manager.
#include <memory>

#include "module/registration.hpp"
#include "tarn/device_manager.hpp"

namespace py = pybind11;

namespace pytarn {

void register_device_manager(py::module_& module) {
    py::class_<tarn::DeviceManager, std::shared_ptr<tarn::DeviceManager>>(module, "DeviceManager");
}

}  // namespace pytarn
