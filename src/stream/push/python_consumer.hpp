// src/stream/push/python_consumer.hpp: the Python side of a stream's consumer thread.
#pragma once

#include <memory>
#include <thread>

#include "stream/core/event_queue.hpp"

namespace pytarn {

/// Hooks for one stream's consumer thread. Called on the starting thread with the interpreter
/// lock held; reads the switch interval.
std::unique_ptr<ConsumerHooks> make_python_consumer_hooks();

/// Joins a consumer thread with the interpreter lock given back for the wait, when the
/// joining thread holds it.
void join_without_interpreter_lock(std::jthread& consumer);

}  // namespace pytarn
