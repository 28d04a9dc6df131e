// src/stream/pull/chunk.cpp: the Chunk type, written against the C API: a delivery creates one per
// chunk, and a plain object allocated by the interpreter's small-object allocator costs a
// fraction of a pybind11 instance (which registers itself in a map and allocates a holder).
#include "stream/pull/chunk.hpp"

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include <structmember.h>  // after Python.h, which chunk.hpp includes

namespace pytarn {

namespace {

struct ChunkObject {
    PyObject_HEAD
    std::uint8_t* data;
    Py_ssize_t length;
    tarn::OwnedChunk owner;
    PyObject* code_keeper;  // the reader's CodeKeeper, or null
    unsigned long long offset;
    long long time_ns;
    /// The exported layout; shape and strides live here for as long as a view may use them.
    bool plain;  // bytes: "B", one dimension
    const char* format;
    Py_ssize_t item_size;
    int ndim;
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
};

// A consumer that asks for less than the layout (no format, no shape) gets the bytes, as the
// buffer protocol has it: itemsize stays the sample's, and a view without a shape is bytes.
int chunk_get_buffer(PyObject* self, Py_buffer* view, int flags) {
    auto* chunk = reinterpret_cast<ChunkObject*>(self);
    if (chunk->plain) {
        return PyBuffer_FillInfo(view, self, chunk->data, chunk->length, /*readonly=*/0, flags);
    }
    // Frames of several channels lie in C order; a consumer that asks for Fortran order would
    // read them across.
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && chunk->ndim == 2 && chunk->shape[0] > 1) {
        PyErr_SetString(PyExc_BufferError, "a chunk of several channels is C-contiguous, not Fortran-contiguous");
        view->obj = nullptr;
        return -1;
    }
    view->obj = Py_NewRef(self);
    view->buf = chunk->data;
    view->len = chunk->length;
    view->readonly = 0;
    view->itemsize = chunk->item_size;
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>(chunk->format) : nullptr;
    const bool with_shape = (flags & PyBUF_ND) == PyBUF_ND;
    view->ndim = with_shape ? chunk->ndim : 1;
    view->shape = with_shape ? chunk->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? chunk->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

Py_ssize_t chunk_length(PyObject* self) { return reinterpret_cast<ChunkObject*>(self)->length; }

PyObject* chunk_repr(PyObject* self) {
    const auto* chunk = reinterpret_cast<ChunkObject*>(self);
    return PyUnicode_FromFormat("<pytarn_stream.Chunk of %zd bytes at offset %llu>", chunk->length, chunk->offset);
}

PyMemberDef chunk_members[] = {
    {"offset", T_ULONGLONG, offsetof(ChunkObject, offset), READONLY,
     "The position of the chunk's first byte in the device's stream, counting every byte dropped\n"
     "before it: a gap shows as a jump."},
    {"time_ns", T_LONGLONG, offsetof(ChunkObject, time_ns), READONLY,
     "When the device handed over the chunk holding the first byte, on time.monotonic_ns()'s\n"
     "clock, read on the device's thread."},
    {nullptr, 0, 0, 0, nullptr},
};

void chunk_dealloc(PyObject* self) {
    auto* chunk = reinterpret_cast<ChunkObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    // The bytes go back before `code_keeper` may let their release function's code go.
    chunk->owner.~OwnedChunk();
    Py_XDECREF(chunk->code_keeper);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot chunk_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Bytes a reader delivered, owned by this object for as long as it is referenced.\n\n"
                    "Supports the buffer protocol (writable; format 'B' and one dimension, or the reader's\n"
                    "dtype and, with several channels, the shape (frames, channels)) and len(), its\n"
                    "length in bytes.")},
    {Py_tp_members, chunk_members},
    {Py_tp_dealloc, reinterpret_cast<void*>(&chunk_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&chunk_repr)},
    {Py_sq_length, reinterpret_cast<void*>(&chunk_length)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(&chunk_get_buffer)},
    {0, nullptr},
};

// No tp_new: a Chunk comes only from a reader.
PyType_Spec chunk_spec = {
    "pytarn_stream.Chunk", sizeof(ChunkObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, chunk_slots,
};

}  // namespace

PyTypeObject* create_chunk_type() { return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&chunk_spec)); }

CodeKeeper& CodeKeeper::operator=(const CodeOwner& owner) {
    PyObject* capsule = nullptr;
    if (owner != nullptr) {
        auto* held = new CodeOwner(owner);
        capsule = PyCapsule_New(held, "pytarn_stream.code_keeper", [](PyObject* self) {
            delete static_cast<CodeOwner*>(PyCapsule_GetPointer(self, "pytarn_stream.code_keeper"));
        });
        if (capsule == nullptr) {
            PyErr_Clear();
            delete held;
            throw std::bad_alloc();
        }
    }
    Py_XSETREF(capsule_, capsule);
    return *this;
}

PyObject* make_chunk(PyTypeObject* type, ReaderItem& item, const CodeKeeper& code_keeper, const ChunkLayout& layout) {
    if (!fits_a_buffer(item.length)) {
        return PyErr_Format(PyExc_BufferError, "a chunk of %llu bytes is longer than a buffer can describe",
                            static_cast<unsigned long long>(item.length));
    }
    auto* chunk = PyObject_New(ChunkObject, type);
    if (chunk == nullptr) {
        return nullptr;
    }
    chunk->data = item.data;
    chunk->length = static_cast<Py_ssize_t>(item.length);
    new (&chunk->owner) tarn::OwnedChunk(std::move(item.owner));
    chunk->code_keeper = Py_XNewRef(code_keeper.get());
    chunk->offset = item.offset;
    chunk->time_ns = item.time_ns;
    const ChunkLayout bytes;
    const ChunkLayout& exported = item.partial_frame ? bytes : layout;
    const auto item_size = static_cast<Py_ssize_t>(exported.item_size);
    const auto channels = static_cast<Py_ssize_t>(exported.channels);
    chunk->plain = exported.format[0] == 'B' && exported.format[1] == '\0' && channels == 1;
    chunk->format = exported.format;
    chunk->item_size = item_size;
    chunk->ndim = channels > 1 ? 2 : 1;
    chunk->shape[0] = chunk->length / (item_size * channels);
    chunk->shape[1] = channels;
    chunk->strides[0] = item_size * channels;
    chunk->strides[1] = item_size;
    return reinterpret_cast<PyObject*>(chunk);
}

}  // namespace pytarn
