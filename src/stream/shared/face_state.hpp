// src/stream/shared/face_state.hpp: what the stream faces share at run time, once per process:
// the exception types and the interpreter-exit steps.
//
// The faces are three extension modules (push in pytarn_device, pytarn_stream._reader and
// pytarn_stream._recorder), each linking this layer with its symbols kept local, so a static
// variable here would be one per module. The one copy lives instead in pybind11's shared data,
// which every module built against the same pybind11 already shares (the Device type is
// found there too): no Python-visible name is added to pytarn_device, no module imports
// another at run time, and whichever module comes first creates it.
//
// Threads: interpreter lock held.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

namespace pytarn {

using ExitStep = void (*)();

struct FaceState {
    /// Created once, by the first module that asks (face_errors.cpp).
    PyObject* stream_not_started = nullptr;
    PyObject* device_error = nullptr;
    PyObject* overflow = nullptr;
    /// Run at interpreter exit, last-registered first (exit_steps.cpp).
    std::array<ExitStep, 8> exit_steps{};
    std::size_t exit_step_count = 0;
    bool exit_registered = false;
};

/// The process's one FaceState, created on first use. Never destroyed: exit order.
FaceState& face_state();

}  // namespace pytarn
