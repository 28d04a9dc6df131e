// src/stream/python_consumer.hpp: the Python side of a stream's consumer thread.
#pragma once

#include <memory>
#include <thread>

#include "stream/event_queue.hpp"

namespace pytarn {

/// Hooks for one stream's consumer thread. Called on the starting thread with the interpreter
/// lock held; reads the switch interval.
std::unique_ptr<ConsumerHooks> make_python_consumer_hooks();

/// Joins a consumer thread with the interpreter lock given back for the wait, when the
/// joining thread holds it.
void join_without_interpreter_lock(std::jthread& consumer);

/// Registers, once at import, the interpreter-exit step that keeps consumer threads out of a
/// finalizing interpreter. Exit steps run last-registered first, so registering at import
/// lets every exit step a script registers later still see its streams deliver (and end).
void register_interpreter_exit_step();

}  // namespace pytarn
