// src/bindings/py_device.cpp: override dispatch from the device interface into Python.
#include "bindings/py_device.hpp"

#include "bindings/native_arguments.hpp"

#include <exception>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/lent_bytes.hpp"

namespace py = pybind11;

namespace pytarn {

// The pure-virtual error texts name the interface as "Device::<operation>".
using Device = tarn::Device;
using Status = PyDevice::Status;

namespace {

/// Calls a Python write or read as `override(addr, length, data)`, where `data` is a memoryview
/// of exactly `length` bytes over the caller's memory (None for a null pointer), lent for this
/// call only. A result that is no int in uint64 range fails with pybind11's cast error.
std::uint64_t call_transfer_override(const py::function& override, const char* operation,
                                     std::uint32_t addr, std::uint64_t length, std::uint8_t* data,
                                     LentBytes::Access access) {
    if (data == nullptr) {
        return override(addr, length, py::none()).cast<std::uint64_t>();
    }
    LentBytes lent(data, length, access, operation);
    py::object result = override(addr, length, lent.view());
    std::uint64_t value = 0;
    std::exception_ptr cast_failure;
    try {
        value = result.cast<std::uint64_t>();
    } catch (const py::cast_error&) {
        cast_failure = std::current_exception();
    }
    // A view returned as the result dies here, before the loan ends, and is not reported.
    result = py::object();
    // A view kept past the call is the graver fault: it is reported before a bad result.
    lent.end();
    if (cast_failure) {
        std::rethrow_exception(cast_failure);
    }
    return value;
}

}  // namespace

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
    {
        py::gil_scoped_acquire gil;
        if (py::function override = py::get_override(static_cast<const Device*>(this), "write")) {
            return call_transfer_override(override, "Device.write", addr, length, data,
                                          LentBytes::Access::read_only);
        }
    }
    py::pybind11_fail("Tried to call pure virtual function \"Device::write\"");
}

std::uint64_t PyDevice::read(std::uint32_t addr, std::uint64_t length, std::uint8_t* data) {
    {
        py::gil_scoped_acquire gil;
        if (py::function override = py::get_override(static_cast<const Device*>(this), "read")) {
            return call_transfer_override(override, "Device.read", addr, length, data,
                                          LentBytes::Access::writable);
        }
    }
    py::pybind11_fail("Tried to call pure virtual function \"Device::read\"");
}

std::optional<std::string> PyDevice::get_status() {
    PYBIND11_OVERRIDE(std::optional<std::string>, Device, get_status, );
}

std::optional<std::string> PyDevice::get_info() {
    PYBIND11_OVERRIDE(std::optional<std::string>, Device, get_info, );
}

}  // namespace pytarn
