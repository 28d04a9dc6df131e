// src/bindings/device_manager.cpp: the Python class DeviceManager over a plug-in's manager.
//
// The Python object holds the manager by shared pointer, whose deleter holds the plug-in's
// library. Every method runs on the calling thread with the interpreter lock held, except
// the plug-in's `create_device`, which runs without it so that a slow device start does not
// stop other Python threads. A returned device carries no tie to its manager: what it needs
// kept alive travels in its own `device_deleter`, to which the binding adds only a reference
// to the plug-in's library (lifetime/core/code_lifetime.hpp).
#include <memory>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include "bindings/registration.hpp"
#include "lifetime/core/code_lifetime.hpp"
#include "tarn/device_manager.hpp"

namespace py = pybind11;

namespace pytarn {

namespace {

// Runs without the interpreter lock. The string caster has taken a str as UTF-8 and bytes or
// bytearray byte for byte; the returned pointer is converted to Python after the lock is
// back, an empty one to None.
tarn::DevicePtr create_device(tarn::DeviceManager& manager, const std::string& options) {
    tarn::DevicePtr device = manager.create_device(options);
    // The Python object holds the loader's shared pointer, so the manager is shared.
    hold_library(device, manager.shared_from_this());
    return device;
}

}  // namespace

void register_device_manager(py::module_& module) {
    // Text results go through the string caster, which decodes UTF-8 strictly; the path
    // caster builds a pathlib.Path.
    py::class_<tarn::DeviceManager, std::shared_ptr<tarn::DeviceManager>>(module, "DeviceManager")
        .def("info", &tarn::DeviceManager::info)
        .def("location", &tarn::DeviceManager::location)
        .def("list_devices", &tarn::DeviceManager::list_devices)
        .def("get_device_options", &tarn::DeviceManager::get_device_options)
        .def("create_device", &create_device, py::call_guard<py::gil_scoped_release>());
}

}  // namespace pytarn
