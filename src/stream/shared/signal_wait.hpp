// src/stream/shared/signal_wait.hpp: how a face sleeps while Python's signals (Ctrl-C, a
// SIGTERM handler, an alarm) must still end the sleep at once.
//
// The interpreter's C handler only sets a flag: a sleep that began after a signal came sleeps
// on. So the flags are looked at with the asynchronous signals blocked on this thread, and
// the sleep unblocks them atomically as it begins (ppoll's signal mask): a signal that comes
// after the look is held pending until the sleep, which it then interrupts. One way, for
// every face that waits.
//
// Threads: interpreter lock held on entry and return; the sleep runs with it given back.
#pragma once

#include <Python.h>
#include <signal.h>

#include <optional>
#include <type_traits>

#include "bindings/interpreter_lock.hpp"

namespace pytarn {

/// Blocks on this thread every signal that is not a fault of its own code (a segmentation
/// fault stays deliverable); `previous` gets the mask to sleep with.
void block_async_signals(sigset_t& previous) noexcept;
void restore_signals(const sigset_t& previous) noexcept;

/// Looks at the interpreter's signal flags, then runs `sleep(mask)` (noexcept) with the lock
/// given back, where `mask` is what the sleep must wait with (ppoll's `sigmask`); looks at the
/// flags again after. Returns what the sleep returned, or none with the error a signal
/// handler raised (KeyboardInterrupt) set.
template <class Sleep>
std::optional<std::invoke_result_t<Sleep&, const sigset_t*>> sleep_with_signals(Sleep&& sleep) {
    sigset_t previous;
    block_async_signals(previous);
    if (PyErr_CheckSignals() < 0) {
        restore_signals(previous);
        return std::nullopt;
    }
    std::optional<std::invoke_result_t<Sleep&, const sigset_t*>> outcome;
    without_interpreter_lock([&]() noexcept {
        outcome.emplace(sleep(&previous));
        restore_signals(previous);  // a signal held pending since the look is delivered here
    });
    if (PyErr_CheckSignals() < 0) {
        return std::nullopt;
    }
    return outcome;
}

}  // namespace pytarn
