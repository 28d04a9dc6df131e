// src/bindings/py_device.cpp: override dispatch from the device interface into Python.
#include "bindings/py_device.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace pytarn {

// The pure-virtual error texts name the interface as "Device::<operation>".
using Device = tarn::Device;
using Status = PyDevice::Status;

Status PyDevice::set_register_sync(std::uint32_t addr, std::uint32_t value, std::uint32_t operand) {
    PYBIND11_OVERRIDE(Status, Device, set_register_sync, addr, value, operand);
}

Status PyDevice::set_register(std::uint32_t addr, std::uint32_t value, std::uint32_t operand) {
    PYBIND11_OVERRIDE_PURE(Status, Device, set_register, addr, value, operand);
}

Status PyDevice::send_registers() { PYBIND11_OVERRIDE_PURE(Status, Device, send_registers, ); }

std::optional<std::uint32_t> PyDevice::get_register_sync(std::uint32_t addr) {
    PYBIND11_OVERRIDE(std::optional<std::uint32_t>, Device, get_register_sync, addr);
}

std::uint32_t PyDevice::get_register(std::uint32_t addr) {
    PYBIND11_OVERRIDE_PURE(std::uint32_t, Device, get_register, addr);
}

Status PyDevice::read_registers() { PYBIND11_OVERRIDE_PURE(Status, Device, read_registers, ); }

Status PyDevice::trigger(std::uint32_t addr, std::int32_t operand) {
    PYBIND11_OVERRIDE_PURE(Status, Device, trigger, addr, operand);
}

std::uint64_t PyDevice::write(std::uint32_t addr, std::uint64_t length, std::uint8_t* data) {
    PYBIND11_OVERRIDE_PURE(std::uint64_t, Device, write, addr, length, data);
}

std::uint64_t PyDevice::read(std::uint32_t addr, std::uint64_t length, std::uint8_t* data) {
    PYBIND11_OVERRIDE_PURE(std::uint64_t, Device, read, addr, length, data);
}

std::optional<std::string> PyDevice::get_status() {
    PYBIND11_OVERRIDE(std::optional<std::string>, Device, get_status, );
}

std::optional<std::string> PyDevice::get_info() {
    PYBIND11_OVERRIDE(std::optional<std::string>, Device, get_info, );
}

}  // namespace pytarn
