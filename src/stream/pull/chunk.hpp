// src/stream/pull/chunk.hpp: pytarn_stream.Chunk, the bytes a reader hands the script.
//
// A Chunk owns its bytes: the device's own chunk (plain readers), the part of it that holds
// whole blocks, or a block the aligner completed (aligned readers). It exports them in place
// through the buffer protocol (writable; "B" and one dimension, or a reader's sample type and,
// for several channels, the shape (frames, channels)) for as long as it is referenced, and
// releases them on the thread that drops its last reference, with the interpreter lock held.
// The bytes' release function may be a plug-in's code, which the reader's CodeKeeper keeps
// loaded until then: each chunk holds a Python reference to it, not a reference of its own to
// the code, so that handing out a chunk costs no atomic operation. It knows its place in the stream (`offset`) and its hand-over time.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "lifetime/core/code_lifetime.hpp"
#include "stream/core/sample_format.hpp"
#include "stream/core/stream_reader.hpp"

namespace pytarn {

/// What keeps a plug-in's code loaded for a reader and every chunk it handed out: one CodeOwner
/// reference per reader, held by a capsule whose Python references (plain increments, under
/// the interpreter lock) the reader and its chunks share. Interpreter lock held throughout.
class CodeKeeper {
public:
    CodeKeeper() = default;
    ~CodeKeeper() { Py_XDECREF(capsule_); }
    CodeKeeper(const CodeKeeper&) = delete;
    CodeKeeper& operator=(const CodeKeeper&) = delete;
    /// Keeps `owner`'s code (nothing for a null one). Throws std::bad_alloc, keeping what it held.
    CodeKeeper& operator=(const CodeOwner& owner);
    /// Borrowed; null when nothing needs to be kept.
    PyObject* get() const noexcept { return capsule_; }

private:
    PyObject* capsule_ = nullptr;
};

/// Creates the type; once, while the module is initialised. Null with an error set on failure.
PyTypeObject* create_chunk_type();

/// How a reader's chunks export their bytes: plain bytes, or samples of `sample`'s type in
/// frames of `channels`.
struct ChunkLayout {
    const char* format = "B";
    std::uint32_t item_size = 1;
    std::uint32_t channels = 1;

    ChunkLayout() = default;
    ChunkLayout(const SampleFormat& sample, std::uint32_t frame_channels) noexcept
        : format(sample.buffer_format), item_size(sample.item_size), channels(frame_channels) {}

    /// Bytes of a frame: one sample of each channel.
    std::uint64_t frame_size() const noexcept { return std::uint64_t{item_size} * channels; }
};

/// Whether a chunk of `length` bytes can be a buffer: one longer than a Py_ssize_t spans has a
/// sender's false length, and none of its bytes past the real ones may be read.
constexpr bool fits_a_buffer(std::uint64_t length) noexcept {
    return length <= static_cast<std::uint64_t>(PY_SSIZE_T_MAX);
}

/// A new Chunk that takes the bytes of `item` (a chunk item), exported with `layout` (bytes
/// for a frame the end cut). Null with an error set when the object cannot be had (the bytes
/// are then released with `item`) or when the chunk is longer than a buffer can describe
/// (BufferError).
PyObject* make_chunk(PyTypeObject* type, ReaderItem& item, const CodeKeeper& code_keeper, const ChunkLayout& layout);

}  // namespace pytarn
