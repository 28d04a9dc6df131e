// src/bindings/buffers.cpp: registration of the Python classes ManagedBuffer and DataView.
//
// Both export their bytes in place through the buffer protocol; a memoryview taken from either
// holds a reference to the object, so a ManagedBuffer's bytes stay alive under it.
//
// The getter is installed straight into the type's buffer slot. pybind11's own getter looks
// the type up along its MRO and allocates a description (with two vectors) for every export
// and frees it on release: at a stream's delivery rate that was most of the cost of the
// callback's memoryview. These bytes are always one writable run of unsigned bytes, which
// the interpreter's own fill-in describes without allocating anything.
#include <exception>
#include <memory>

#include <Python.h>

#include "bindings/buffers.hpp"
#include "bindings/pybind11_internals.hpp"
#include "bindings/registration.hpp"

namespace py = pybind11;

namespace pytarn {

namespace {

/// The buffer getter of the Python class bound to `Record`.
template <class Record>
struct BytesExporter {
    /// The class's pybind11 record, set once at registration; finds the C++ object in an
    /// instance of the class or of a Python subclass.
    static inline const pybind11_internals::TypeRecord* type = nullptr;

    static int get_buffer(PyObject* object, Py_buffer* view, int flags) noexcept {
        const Record* record = nullptr;
        try {
            // The first export from a Python subclass makes pybind11 record that type, which
            // allocates.
            record = pybind11_internals::held_value<Record>(object, type);
        } catch (const std::exception&) {
            return refuse(view, PyErr_NoMemory());
        }
        if (record == nullptr) {
            // An object made by calling the class's __new__ directly holds no record.
            return refuse(view, PyErr_Format(PyExc_BufferError,
                                             "this %s holds no bytes: only a stream callback receives one",
                                             Py_TYPE(object)->tp_name));
        }
        return PyBuffer_FillInfo(view, object, record->data, static_cast<Py_ssize_t>(record->length),
                                 /*readonly=*/0, flags);
    }

    /// A failed export leaves the view without an owner; the error is already set.
    static int refuse(Py_buffer* view, PyObject* /*error_set*/) noexcept {
        if (view != nullptr) {
            view->obj = nullptr;
        }
        return -1;
    }

    static void install(py::handle bound) {
        type = pybind11_internals::type_record(typeid(Record));
        pybind11_internals::install_buffer_getter(bound, &get_buffer);
    }
};

}  // namespace

void register_buffers(py::module_& module) {
    py::class_<ManagedBuffer, std::unique_ptr<ManagedBuffer>> managed(module, "ManagedBuffer",
                                                                       py::buffer_protocol());
    BytesExporter<ManagedBuffer>::install(managed);
    py::class_<DataView, std::unique_ptr<DataView>> view(module, "DataView", py::buffer_protocol());
    BytesExporter<DataView>::install(view);
}

}  // namespace pytarn
