// src/module/module.cpp: the entry point of pytarn_device, run once when Python imports it.
//
// This is pybind11's module definition written out by hand, so that the interpreter version
// rule is a plain function that the C++ unit tests can exercise on a table of versions.
#include <Python.h>
#include <pybind11/pybind11.h>

#include "bindings/pybind11_internals.hpp"
#include "bindings/registration.hpp"
#include "loader/registration.hpp"
#include "module/core/version_check.hpp"
#include "module/return_code.hpp"
#include "stream/push/registration.hpp"

namespace py = pybind11;

namespace {

constexpr const char* compiled_python_version =
    PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);

/// What the module needs before any of its names exists; nothing here is visible to Python.
void initialise_module() {
    pytarn::create_lent_bytes_type();
    pytarn::register_interpreter_exit_step();
}

// Every class is registered before the first signature that names it, or pybind11 would render
// the native type name instead.
void register_module(py::module_& module) {
    module.attr("__doc__") = "Python binding for TARN Device";
    pytarn::register_return_code(module);
    pytarn::register_data_stream(module);
    pytarn::register_buffers(module);
    pytarn::DeviceClass device = pytarn::register_device(module);
    pytarn::register_stream_methods(device);
    pytarn::register_device_status(device);
    pytarn::register_device_manager(module);
    pytarn::register_loader(module);
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_pytarn_device() {
    const char* interpreter_version = Py_GetVersion();
    if (!pytarn::interpreter_version_compatible(compiled_python_version, interpreter_version)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, "
                     "but the interpreter version is incompatible: %s.",
                     compiled_python_version, interpreter_version);
        return nullptr;
    }
    pytarn::pybind11_internals::create_internals();
    // Single-phase initialisation: the definition must outlive the module.
    static py::module_::module_def definition;
    auto module = py::module_::create_extension_module("pytarn_device", nullptr, &definition);
    try {
        initialise_module();
        register_module(module);
        return module.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
