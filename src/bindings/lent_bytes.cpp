// src/bindings/lent_bytes.cpp: the private exporter behind the memoryviews lent to overrides.
#include "bindings/lent_bytes.hpp"
#include "bindings/registration.hpp"

#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace py = pybind11;

namespace pytarn {

namespace {

/// The exporter object. Python reaches it only as `memoryview.obj`; it cannot be instantiated.
struct LentBytesObject {
    PyObject_HEAD
    std::uint8_t* data;
    Py_ssize_t length;
    int readonly;
    /// Live buffer exports; a memoryview and every view sharing its managed buffer count once.
    Py_ssize_t exports;
    /// Set when the loan ends: from then on no new export is handed out.
    int closed;
    const char* operation;
    /// Export of the caller's Python buffer, held while an escaped view outlives the loan.
    int pinned;
    Py_buffer pin;
};

PyTypeObject* lent_bytes_type = nullptr;

LentBytesObject* as_lent(PyObject* self) { return reinterpret_cast<LentBytesObject*>(self); }

int lent_get_buffer(PyObject* self, Py_buffer* view, int flags) {
    LentBytesObject* lent = as_lent(self);
    if (lent->closed != 0) {
        view->obj = nullptr;
        PyErr_Format(PyExc_BufferError,
                     "the bytes lent to a %s override are valid only during that call",
                     lent->operation);
        return -1;
    }
    if (PyBuffer_FillInfo(view, self, lent->data, lent->length, lent->readonly, flags) != 0) {
        return -1;
    }
    ++lent->exports;
    return 0;
}

void lent_release_buffer(PyObject* self, Py_buffer* /*view*/) { --as_lent(self)->exports; }

void lent_dealloc(PyObject* self) {
    LentBytesObject* lent = as_lent(self);
    if (lent->pinned != 0) {
        lent->pinned = 0;
        PyBuffer_Release(&lent->pin);
    }
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot lent_bytes_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(&lent_get_buffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(&lent_release_buffer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&lent_dealloc)},
    {0, nullptr},
};

PyType_Spec lent_bytes_spec = {
    "pytarn_device._LentBytes",
    sizeof(LentBytesObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    lent_bytes_slots,
};

/// Keeps the caller's own Python buffer exported for as long as the escaped views live, so
/// that its memory is neither freed nor resized under them. Best effort: without a marked
/// source for exactly these bytes there is nothing to hold.
void pin_source(LentBytesObject* lent) noexcept {
    const Py_buffer* source = TransferSource::current();
    if (source == nullptr || source->obj == nullptr || source->buf != lent->data
        || source->len != lent->length) {
        return;
    }
    if (PyObject_GetBuffer(source->obj, &lent->pin, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        return;
    }
    if (lent->pin.buf != lent->data) {
        PyBuffer_Release(&lent->pin);
        return;
    }
    lent->pinned = 1;
}

thread_local const Py_buffer* current_source = nullptr;

}  // namespace

void create_lent_bytes_type() {
    if (lent_bytes_type != nullptr) {
        return;
    }
    // Lives as long as the process, like every type of the module.
    lent_bytes_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&lent_bytes_spec));
    if (lent_bytes_type == nullptr) {
        throw py::error_already_set();
    }
}

TransferSource::TransferSource(const Py_buffer& view) noexcept : previous_(current_source) {
    current_source = &view;
}

TransferSource::~TransferSource() { current_source = previous_; }

const Py_buffer* TransferSource::current() noexcept { return current_source; }

LentBytes::LentBytes(std::uint8_t* data, std::uint64_t length, Access access,
                     const char* operation)
    : operation_(operation) {
    if (length > static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max())) {
        throw std::length_error(
            fmt::format("{}: {} bytes do not fit in a memoryview", operation, length));
    }
    PyObject* object = lent_bytes_type->tp_alloc(lent_bytes_type, 0);
    if (object == nullptr) {
        throw py::error_already_set();
    }
    exporter_ = py::reinterpret_steal<py::object>(object);
    // tp_alloc zeroed the rest: no export yet, open, nothing pinned.
    LentBytesObject* lent = as_lent(object);
    lent->data = data;
    lent->length = static_cast<Py_ssize_t>(length);
    lent->readonly = access == Access::read_only ? 1 : 0;
    lent->operation = operation;
    PyObject* view = PyMemoryView_FromObject(object);
    if (view == nullptr) {
        lent->closed = 1;
        throw py::error_already_set();
    }
    view_ = py::reinterpret_steal<py::object>(view);
}

LentBytes::~LentBytes() {
    if (view_) {
        close();
    }
}

LentBytes::Escape LentBytes::close() noexcept {
    // Called while an exception may be propagating: keep the pending error, if any, intact.
    py::error_scope pending;
    // Invalidates the memoryview for everyone who holds it, the override included. It fails
    // while something still holds an export of the memoryview itself.
    bool view_exported = false;
    PyObject* released = PyObject_CallMethod(view_.ptr(), "release", nullptr);
    if (released == nullptr) {
        view_exported = true;
        PyErr_Clear();
    } else {
        Py_DECREF(released);
    }
    view_ = py::object();

    LentBytesObject* lent = as_lent(exporter_.ptr());
    lent->closed = 1;
    Escape escape = Escape::none;
    if (lent->exports > 0) {
        escape = view_exported ? Escape::export_of_view : Escape::sharing_view;
        pin_source(lent);
    }
    // An escaped view keeps the exporter (and so the pin) alive; otherwise it goes now.
    exporter_ = py::object();
    return escape;
}

void LentBytes::end() {
    const Escape escape = close();
    if (escape == Escape::none) {
        return;
    }
    const char* kept = escape == Escape::export_of_view
                           ? "an object holding the data memoryview's buffer (such as "
                             "pickle.PickleBuffer(data))"
                           : "a view of the data memoryview (a slice, memoryview(data), "
                             "data.cast() or a NumPy array made from it)";
    throw std::runtime_error(fmt::format(
        "{}: the Python override kept {} alive after returning; the bytes belong to the caller "
        "and are lent only for the call, so copy them (bytes(data)) to keep them",
        operation_, kept));
}

}  // namespace pytarn
