// src/stream/shared/face_errors.cpp: making the faces' exception types once.
#include "stream/shared/face_errors.hpp"

#include "stream/shared/face_state.hpp"

namespace pytarn {

FaceErrors face_errors() {
    FaceState& state = face_state();
    if (state.stream_not_started == nullptr) {
        state.stream_not_started = PyErr_NewExceptionWithDoc(
            "pytarn_stream.StreamNotStarted", "The device started no stream for open_reader.", PyExc_RuntimeError,
            nullptr);
    }
    if (state.device_error == nullptr) {
        state.device_error = PyErr_NewExceptionWithDoc(
            "pytarn_stream.DeviceError", "An error event of the device, raised at its place in the stream.",
            PyExc_RuntimeError, nullptr);
    }
    if (state.overflow == nullptr) {
        state.overflow = PyErr_NewExceptionWithDoc(
            "pytarn_stream.Overflow",
            "Events were dropped at the queue limit here: `count` of them since the last Overflow, `bytes`\n"
            "bytes, the gap starting at `offset` in the stream.",
            PyExc_RuntimeError, nullptr);
    }
    return {state.stream_not_started, state.device_error, state.overflow};
}

}  // namespace pytarn
