// src/stream/pull/python_calls.hpp: the C-API helpers of the reader's extension: argument
// parsing (the timeout's is every face's: stream/shared/timeout.hpp), running work with the
// interpreter lock given back, and (from pybind11, so that a reader's method raises what a
// bound function would) the translation of the C++ exception being handled into a Python error.
//
// Threads: everything here is called with the interpreter lock held; `without_interpreter_lock`
// gives it back around its work and takes it again before it returns.
#pragma once

#include <Python.h>

#include "bindings/interpreter_lock.hpp"
#include "bindings/pybind11_internals.hpp"
#include "stream/shared/timeout.hpp"

namespace pytarn {

using pybind11_internals::set_error_from_current_exception;

/// Matches a fast call's positional and keyword arguments to `count` parameters named
/// `keywords`, all optional: `values` (null-initialised by the caller) gets borrowed
/// references. False with TypeError set, naming `name` as the function.
bool parse_arguments(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const char* const* keywords, PyObject** values, Py_ssize_t count);

/// The arguments of a method `name(first, timeout=None)`: `first` (a borrowed reference) is
/// required, by the name `first_keyword`. False with TypeError set when it is missing, or with
/// what parse_arguments and parse_timeout raise.
bool parse_required_and_timeout(const char* name, const char* first_keyword, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames, PyObject*& first, Deadline& deadline,
                                double& timeout);

}  // namespace pytarn
