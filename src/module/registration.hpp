// src/module/registration.hpp: the registration steps of the module, one per Python name.
//
// module.cpp calls them in a fixed order: every class must be registered before the first
// signature that names it, or pybind11 would render the native type name instead.
#pragma once

#include <pybind11/pybind11.h>

#include "tarn/device.hpp"

namespace pytarn {

class PyDevice;

using DeviceClass = pybind11::class_<tarn::Device, PyDevice, tarn::DevicePtr>;

void register_return_code(pybind11::module_& module);
void register_data_stream(pybind11::module_& module);
void register_buffers(pybind11::module_& module);
void register_device(pybind11::module_& module);
/// Device.start_read_stream and Device.start_aligned_read_stream, in that order.
void register_stream_methods(DeviceClass& device);
void register_device_manager(pybind11::module_& module);
void register_loader(pybind11::module_& module);

}  // namespace pytarn
