// src/module/return_code.hpp: the registration step of the enumeration ReturnCode.
#pragma once

#include <pybind11/pybind11.h>

namespace pytarn {

void register_return_code(pybind11::module_& module);

}  // namespace pytarn
