// src/stream/shared/face_errors.hpp: the exceptions of the stream faces, made once in C for
// every module: StreamNotStarted, DeviceError and Overflow, which pytarn_stream exports.
//
// Threads: interpreter lock held.
#pragma once

#include <Python.h>

namespace pytarn {

struct FaceErrors {
    PyObject* stream_not_started;
    PyObject* device_error;
    PyObject* overflow;
};

/// The exception types (borrowed, never released), made by the first call in the process.
/// Null members with an error set if making them failed.
FaceErrors face_errors();

}  // namespace pytarn
