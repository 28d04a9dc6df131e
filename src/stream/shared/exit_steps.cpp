// src/stream/shared/exit_steps.cpp: the faces' interpreter-exit step (see the header).
#include "stream/shared/exit_steps.hpp"

#include <algorithm>
#include <stdexcept>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace pytarn {

namespace {

void run_exit_steps() {
    FaceState& state = face_state();
    // A step may give the lock back, but steps are added only at import, which is over by now.
    for (std::size_t i = state.exit_step_count; i-- > 0;) {
        try {
            state.exit_steps[i]();
        } catch (py::error_already_set& error) {
            error.restore();
            PyErr_WriteUnraisable(nullptr);
        }
    }
}

}  // namespace

void end_at_interpreter_exit(ExitStep step) {
    FaceState& state = face_state();
    if (std::find(state.exit_steps.begin(), state.exit_steps.begin() + state.exit_step_count, step) !=
        state.exit_steps.begin() + state.exit_step_count) {
        return;
    }
    if (state.exit_step_count == state.exit_steps.size()) {
        throw std::logic_error("more stream faces than their exit step has room for");
    }
    if (!state.exit_registered) {
        py::module_::import("atexit").attr("register")(py::cpp_function(&run_exit_steps));
        state.exit_registered = true;
    }
    state.exit_steps[state.exit_step_count++] = step;
}

}  // namespace pytarn
