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

/// The push methods' lock release (DataStream.stop, __exit__, the handle's destruction): runs
/// `work(context)` with the interpreter lock given back, on a thread that holds it. The lock is
/// taken back through the consumers' exit gate: once interpreter exit has closed it, a thread
/// other than the exiting one (a daemon thread still stopping its stream) would be ended by a
/// forced unwind where it asks for the lock, which a destructor cannot pass (std::terminate)
/// and which would drop Python objects without the lock. Such a thread waits for the process
/// to end instead, holding nothing of Python's but what it already held.
void run_without_interpreter_lock(void (*work)(void* context) noexcept, void* context);

/// run_without_interpreter_lock for a noexcept callable.
template <class Work>
void run_without_interpreter_lock(Work& work) {
    run_without_interpreter_lock([](void* context) noexcept { (*static_cast<Work*>(context))(); }, &work);
}

}  // namespace pytarn
