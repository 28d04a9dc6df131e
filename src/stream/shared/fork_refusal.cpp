// src/stream/shared/fork_refusal.cpp: the one refusal after a fork (see the header).
#include "stream/shared/fork_refusal.hpp"

#include <Python.h>

#include "stream/core/fork_generation.hpp"

namespace pytarn {

bool refuse_if_inherited(std::uint64_t started_in, const char* face) {
    if (!inherited_across_fork(started_in)) [[likely]] {
        return false;
    }
    PyErr_Format(PyExc_RuntimeError,
                 "this %s was opened before os.fork(): its stream runs in the parent process, not in this one; "
                 "open a %s in this process instead",
                 face, face);
    return true;
}

}  // namespace pytarn
