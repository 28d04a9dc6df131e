// src/bindings/device_manager.cpp: the Python class DeviceManager over a plug-in's manager.
//
// The Python object holds the manager by shared pointer, whose deleter holds the plug-in's
// library. Every method runs on the calling thread with the interpreter lock held, except
// the plug-in's `create_device`, which runs without it so that a slow device start does not
// stop other Python threads. A returned device carries no tie to its manager: what it needs
// kept alive travels in its own `device_deleter`.
#include <memory>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include "module/registration.hpp"
#include "tarn/device_manager.hpp"

namespace py = pybind11;

namespace pytarn {

namespace {

// The string caster takes a str as UTF-8 and bytes or bytearray byte for byte. The returned
// pointer is converted after the lock is back; an empty one becomes None.
tarn::DevicePtr create_device(tarn::DeviceManager& manager, const std::string& options) {
    return manager.create_device(options);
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
