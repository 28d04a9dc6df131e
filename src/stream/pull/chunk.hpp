// src/stream/pull/chunk.hpp: pytarn_stream.Chunk, the bytes a reader hands the script.
//
// A Chunk owns its bytes: the device's own chunk (plain readers), the part of it that holds
// whole blocks, or a block the aligner completed (aligned readers). It exports them in place
// through the buffer protocol ("B", one dimension, writable) for as long as it is referenced,
// and releases them on the thread that drops its last reference, with the interpreter lock
// held. The bytes' release function may be a plug-in's code, which the chunk's `code_owner`
// keeps loaded until then.
#pragma once

#include <Python.h>

#include <memory>

#include "lifetime/core/code_lifetime.hpp"
#include "stream/core/stream_reader.hpp"

namespace pytarn {

/// Creates the type; once, while the module is initialised. Null with an error set on failure.
PyTypeObject* create_chunk_type();

/// A new Chunk that takes the bytes of `item` (a chunk item). Null with an error set when the
/// object cannot be had (the bytes are then released with `item`) or when the chunk is longer
/// than a buffer can describe (BufferError).
PyObject* make_chunk(PyTypeObject* type, ReaderItem& item, const CodeOwner& code_owner);

}  // namespace pytarn
