// src/bindings/device.cpp: the Python class Device with its register and status methods.
//
// Each method calls the operation through virtual dispatch with the interpreter lock held,
// so a call reaches a plug-in's device or, through PyDevice, a Python subclass.
#include <fmt/format.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/py_device.hpp"
#include "bindings/registration.hpp"
#include "bindings/transfer.hpp"

namespace py = pybind11;

namespace pytarn {

namespace {

std::string device_repr(const tarn::Device& device) {
    return fmt::format("<pytarn_device.Device at {}>", static_cast<const void*>(&device));
}

}  // namespace

DeviceClass register_device(py::module_& module) {
    DeviceClass device(module, "Device");
    device.def(py::init<>())
        .def("__repr__", &device_repr)
        .def("set_register_sync", &tarn::Device::set_register_sync)
        .def("set_register", &tarn::Device::set_register)
        .def("send_registers", &tarn::Device::send_registers)
        .def("get_register_sync", &tarn::Device::get_register_sync)
        .def("get_register", &tarn::Device::get_register)
        .def("read_registers", &tarn::Device::read_registers)
        .def("trigger", &tarn::Device::trigger);
    register_transfer(device);
    return device;
}

void register_device_status(DeviceClass& device) {
    device.def("get_status", &tarn::Device::get_status).def("get_info", &tarn::Device::get_info);
}

}  // namespace pytarn
