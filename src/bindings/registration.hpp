// src/bindings/registration.hpp: the registration steps of the bindings, called by the module entry.
//
// Device is registered in two calls so that the stream methods, which build on these
// bindings, take their place between `read` and `get_status` without this room knowing them:
// the module entry runs register_device, the stream methods, then register_device_status.
#pragma once

#include <pybind11/pybind11.h>

#include "bindings/native_arguments.hpp"
#include "bindings/py_device.hpp"
#include "tarn/device.hpp"

namespace pytarn {

/// The Python class Device: the device interface, overridable from Python through PyDevice
/// and owned by the same unique pointer a plug-in's device travels in.
using DeviceClass = pybind11::class_<tarn::Device, PyDevice, tarn::DevicePtr>;

/// Creates the private exporter type of the bytes lent to Python overrides of write and read
/// (lent_bytes.hpp). Called once while the module is initialised, so that no override call
/// ever has to create it (type creation may run Python code).
void create_lent_bytes_type();

/// ManagedBuffer, then DataView.
void register_buffers(pybind11::module_& module);
/// The class Device with its constructor, `__repr__`, register methods, `write` and `read`.
DeviceClass register_device(pybind11::module_& module);
/// Device.get_status and Device.get_info, the class's last methods.
void register_device_status(DeviceClass& device);
void register_device_manager(pybind11::module_& module);

}  // namespace pytarn
