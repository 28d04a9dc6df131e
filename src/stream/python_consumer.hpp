// src/stream/python_consumer.hpp: the Python side of a stream's consumer thread.
#pragma once

#include <memory>

#include "stream/event_queue.hpp"

namespace pytarn {

/// Hooks for one stream's consumer thread. Called on the starting thread with the interpreter
/// lock held: reads the switch interval and, at the first stream of the process, registers
/// the interpreter-exit step that keeps consumer threads out of a finalizing interpreter.
std::unique_ptr<ConsumerHooks> make_python_consumer_hooks();

}  // namespace pytarn
