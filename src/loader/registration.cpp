// src/loader/registration.cpp: the Python function get_device_manager.
//
// The path converter accepts str, bytes and os.PathLike objects, and an empty result comes
// back as None. The interpreter lock stays held through the load and the plug-in's
// `create_manager`, which keeps loads (and the process-wide directory they set) in sequence.
#include "loader/registration.hpp"

#include <filesystem>
#include <memory>
#include <stdexcept>

#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include "loader/core/loader.hpp"

namespace py = pybind11;

namespace pytarn {

namespace {

/// The loader's failures name the path as the bytes it is made of, which need not be UTF-8
/// (a bytes path, or a file name of another encoding): their text is decoded the way
/// os.fsdecode decodes a path, with undecodable bytes escaped, instead of failing to decode.
std::shared_ptr<tarn::DeviceManager> load_plugin(const std::filesystem::path& path) {
    try {
        return get_device_manager(path);
    } catch (const std::runtime_error& error) {
        PyObject* text = PyUnicode_DecodeFSDefault(error.what());
        if (text == nullptr) {
            throw py::error_already_set();
        }
        PyErr_SetObject(PyExc_RuntimeError, text);
        Py_DECREF(text);
        throw py::error_already_set();
    }
}

}  // namespace

void register_loader(py::module_& module) {
    module.def("get_device_manager", &load_plugin);
}

}  // namespace pytarn
