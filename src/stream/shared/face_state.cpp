// src/stream/shared/face_state.cpp: the one FaceState of the process (see the header).
#include "stream/shared/face_state.hpp"

#include <pybind11/pybind11.h>

namespace pytarn {

FaceState& face_state() {
    // The layout is this header's in every module: they are built from one tree.
    return pybind11::get_or_create_shared_data<FaceState>("pytarn_stream_face_state_v1");
}

}  // namespace pytarn
