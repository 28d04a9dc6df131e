// src/stream/shared/timeout.hpp: a face's `timeout` argument: None, or seconds >= 0.
//
// Threads: interpreter lock held.
#pragma once

#include <Python.h>

#include <chrono>
#include <optional>

namespace pytarn {

/// When a wait ends; none waits for ever.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

/// The longest wait or duration counted (about 285 years): the steady clock can still count it
/// from now, in nanoseconds. A longer one is for ever.
inline constexpr double longest_seconds = 9e9;

/// Reads an optional `timeout` argument (null when not given): None waits for ever, a number
/// of seconds >= 0 gives the deadline and `timeout` as given. False with an error set:
/// "timeout must be a number of seconds >= 0 or None, got ...".
bool parse_timeout(PyObject* argument, Deadline& deadline, double& timeout);

}  // namespace pytarn
