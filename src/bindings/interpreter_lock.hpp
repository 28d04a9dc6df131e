// src/bindings/interpreter_lock.hpp: giving the interpreter lock back around native work that
// may wait (a device stopping its stream), on a thread that holds it.
#pragma once

#include <Python.h>

namespace pytarn {

/// Runs `work` (which must not throw) with the interpreter lock given back. Not a scoped guard:
/// a thread that takes the lock back while the interpreter finalizes is ended by a forced
/// unwind, which must start in a plain call, not in a destructor (where it would terminate
/// the process).
template <class Work>
void without_interpreter_lock(Work&& work) {
    PyThreadState* saved = PyEval_SaveThread();
    work();
    PyEval_RestoreThread(saved);
}

}  // namespace pytarn
