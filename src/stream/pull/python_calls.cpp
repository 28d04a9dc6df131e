// src/stream/pull/python_calls.cpp: the C-API helpers of the reader's extension (see the header).
#include "stream/pull/python_calls.hpp"

namespace pytarn {

// Positional arguments fill `values` from slot 0 and keywords then fill the slots left null, so an
// occupied slot reveals a duplicate; on failure, slots already filled stay filled.
bool parse_arguments(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const char* const* keywords, PyObject** values, Py_ssize_t count) {
    // Checked before the copy, which would otherwise write past the `count` slots of `values`.
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", name, count, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        values[i] = args[i];
    }
    // A call without keywords may pass a null `kwnames`, which has no size to read.
    const Py_ssize_t given = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < given; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t slot = 0;
        while (slot < count && PyUnicode_CompareWithASCIIString(keyword, keywords[slot]) != 0) {
            ++slot;
        }
        if (slot == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %R", name, keyword);
            return false;
        }
        if (values[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", name, keywords[slot]);
            return false;
        }
        // Keyword values follow the positional ones in `args`: with `nargs` 1, the first keyword's
        // value is `args[1]`.
        values[slot] = args[nargs + k];
    }
    return true;
}

bool parse_required_and_timeout(const char* name, const char* first_keyword, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames, PyObject*& first, Deadline& deadline,
                                double& timeout) {
    const char* const keywords[] = {first_keyword, "timeout"};
    PyObject* values[2] = {nullptr, nullptr};
    if (!parse_arguments(name, args, nargs, kwnames, keywords, values, 2)) {
        return false;
    }
    // parse_arguments accepts absent parameters, so a required one left out shows only as a null
    // slot.
    if (values[0] == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", name, first_keyword);
        return false;
    }
    first = values[0];
    // An omitted timeout goes on as null; `first` is already set even if this fails.
    return parse_timeout(values[1], deadline, timeout);
}

}  // namespace pytarn
