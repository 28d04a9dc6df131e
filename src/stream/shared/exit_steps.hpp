// src/stream/shared/exit_steps.hpp: the one interpreter-exit step of the stream faces, which
// each face joins with what it ends at exit (readers shut, recordings finished, the push
// consumers' gate closed).
//
// The step is registered with atexit by the first face imported (pytarn_device, whose import
// every other face begins with), before any exit step a script adds: exit steps run
// last-registered first, so every step of the script still sees its streams deliver, and the
// faces end theirs after, in the reverse order of joining (recordings, then readers, then
// the push consumers' gate, which must come last: a reader's or recording's stop may still
// wait on a push consumer).
//
// Threads: interpreter lock held; the steps run on the exiting thread and may give it back.
#pragma once

#include "stream/shared/face_state.hpp"

namespace pytarn {

/// Adds `step` to the faces' exit step; once per face, at its import. A step reports its own
/// errors; one that raises is reported as unraisable and the others still run.
void end_at_interpreter_exit(ExitStep step);

}  // namespace pytarn
