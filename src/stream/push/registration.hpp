// src/stream/push/registration.hpp: the registration steps of the stream room, called by the module entry.
#pragma once

#include <pybind11/pybind11.h>

#include "bindings/registration.hpp"

namespace pytarn {

/// Joins, once at import, the faces' interpreter-exit step (stream/shared/exit_steps.hpp) with
/// what keeps consumer threads out of a finalizing interpreter. The first face to join, it
/// runs last: every exit step a script registers, and every other face's, still sees its
/// streams deliver (and end).
void register_interpreter_exit_step();

void register_data_stream(pybind11::module_& module);
/// Device.start_read_stream and Device.start_aligned_read_stream, in that order.
void register_stream_methods(DeviceClass& device);

}  // namespace pytarn
