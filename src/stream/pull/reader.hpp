// src/stream/pull/reader.hpp: pytarn_stream.Reader, a read stream that the script drains itself.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lifetime/core/code_lifetime.hpp"
#include "stream/core/sample_format.hpp"
#include "tarn/device.hpp"

namespace pytarn {

/// The module's types and exceptions, created once at import.
struct ReaderModuleState {
    PyTypeObject* reader_type = nullptr;
    PyTypeObject* chunk_type = nullptr;
    PyTypeObject* stats_type = nullptr;
    PyTypeObject* awaitable_type = nullptr;
    PyObject* stream_not_started = nullptr;
    PyObject* device_error = nullptr;
    PyObject* overflow = nullptr;
};

/// Creates the types and exceptions and adds them to `module`; false with an error set.
bool add_reader_types(PyObject* module, ReaderModuleState& state);

/// What open_reader checked and decided, handed to `start_reader`.
struct ReaderRequest {
    PyObject* device;  // the Python Device: borrowed, the reader takes its own reference
    tarn::Device* native_device;
    CodeOwner code_owner;
    std::uint32_t addr;
    std::optional<std::uint64_t> alignment;
    std::uint64_t chunk_size;
    std::int32_t max_elements;
    bool raise_overflow;
    /// A reader of samples: their type, and the channels of a frame; bytes when empty.
    std::optional<SampleFormat> sample;
    std::uint32_t channels = 1;
    std::uint64_t frame = 1;  // bytes of a frame
};

/// Builds the reader and starts the device's stream into it. Throws what building throws
/// (pybind11 translates it); raises StreamNotStarted when the device starts no stream. Returns
/// a new reference.
PyObject* start_reader(const ReaderRequest& request);

/// Closes every reader still open; the interpreter-exit step, run on the exiting thread.
void close_open_readers();

}  // namespace pytarn
