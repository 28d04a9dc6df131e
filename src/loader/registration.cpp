// src/loader/registration.cpp: the Python function get_device_manager.
//
// The path converter accepts str, bytes and os.PathLike objects, and an empty result comes
// back as None. The interpreter lock stays held through the load and the plug-in's
// `create_manager`, which keeps loads (and the process-wide directory they set) in sequence.
#include "loader/registration.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include "loader/core/loader.hpp"

namespace py = pybind11;

namespace pytarn {

void register_loader(py::module_& module) {
    module.def("get_device_manager", &get_device_manager);
}

}  // namespace pytarn
