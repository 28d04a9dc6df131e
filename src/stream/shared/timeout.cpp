// src/stream/shared/timeout.cpp: parsing a face's timeout (see the header).
#include "stream/shared/timeout.hpp"

#include <cmath>

namespace pytarn {

// None and over-long waits become no deadline; other timeouts count from the moment of this call.
bool parse_timeout(PyObject* argument, Deadline& deadline, double& timeout) {
    if (argument == nullptr || argument == Py_None) {
        deadline.reset();
        return true;
    }
    timeout = PyFloat_AsDouble(argument);
    // A real -1 converts to -1.0 too, so only a pending Python error means failure; -1 itself is
    // refused below.
    if (timeout == -1.0 && PyErr_Occurred()) {
        return false;
    }
    if (std::isnan(timeout) || timeout < 0) {
        PyErr_Format(PyExc_ValueError, "timeout must be a number of seconds >= 0 or None, got %R", argument);
        return false;
    }
    // Infinity ends here too, before the cast below could overflow the clock's integer count.
    if (timeout > longest_seconds) {
        deadline.reset();
        return true;
    }
    deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
    return true;
}

}  // namespace pytarn
