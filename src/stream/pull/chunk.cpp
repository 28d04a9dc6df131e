// src/stream/pull/chunk.cpp: the Chunk type, written against the C API: a delivery creates one per
// chunk, and a plain object allocated by the interpreter's small-object allocator costs a
// fraction of a pybind11 instance (which registers itself in a map and allocates a holder).
#include "stream/pull/chunk.hpp"

#include <cstdint>
#include <new>
#include <utility>

namespace pytarn {

namespace {

struct ChunkObject {
    PyObject_HEAD
    std::uint8_t* data;
    Py_ssize_t length;
    tarn::OwnedChunk owner;
    CodeOwner code_owner;
};

int chunk_get_buffer(PyObject* self, Py_buffer* view, int flags) {
    auto* chunk = reinterpret_cast<ChunkObject*>(self);
    return PyBuffer_FillInfo(view, self, chunk->data, chunk->length, /*readonly=*/0, flags);
}

Py_ssize_t chunk_length(PyObject* self) { return reinterpret_cast<ChunkObject*>(self)->length; }

PyObject* chunk_repr(PyObject* self) {
    return PyUnicode_FromFormat("<pytarn_stream.Chunk of %zd bytes>", reinterpret_cast<ChunkObject*>(self)->length);
}

void chunk_dealloc(PyObject* self) {
    auto* chunk = reinterpret_cast<ChunkObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    // The bytes go back before `code_owner` may let their release function's code go.
    chunk->owner.~OwnedChunk();
    chunk->code_owner.~CodeOwner();
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot chunk_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Bytes a reader delivered, owned by this object for as long as it is referenced.\n\n"
                    "Supports the buffer protocol (format 'B', one dimension, writable) and len().")},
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

PyObject* make_chunk(PyTypeObject* type, ReaderItem& item, const CodeOwner& code_owner) {
    if (item.length > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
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
    new (&chunk->code_owner) CodeOwner(code_owner);
    return reinterpret_cast<PyObject*>(chunk);
}

}  // namespace pytarn
