// src/loader/registration.hpp: the registration step of the loader, called by the module entry.
#pragma once

#include <pybind11/pybind11.h>

namespace pytarn {

/// The module-level function get_device_manager.
void register_loader(pybind11::module_& module);

}  // namespace pytarn
