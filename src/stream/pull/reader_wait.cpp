// src/stream/pull/reader_wait.cpp: a blocking read's waiting: a short poll, then a sleep on the
// stream's wake-up with the interpreter lock given back, which signals end (as every face's:
// stream/shared/signal_wait.hpp).
//
// Threads: called with the interpreter lock held. The sleep gives it back and holds its own
// reference to the shared state, so a close from another thread (which stops the waiter) wakes
// it, and a reader released meanwhile stays valid under it; it then returns None. The handshake
// has one waiter: `waiting` claims it, under the lock, for a thread or a task. A read that keeps
// finding data within the poll never sleeps, so after about a switch interval of taking it
// runs the signal handlers and gives the lock back once (other threads, a close, Ctrl-C).
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "bindings/interpreter_lock.hpp"
#include "stream/core/poll_window.hpp"
#include "stream/pull/reader_object.hpp"
#include "stream/shared/signal_wait.hpp"

namespace pytarn::pull {

namespace {

/// Tells the core that this is a spin-wait, where the architecture has such a hint.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

/// True when something became ready within the poll window, or before the deadline if that
/// comes first (a read with timeout 0 looks once and holds the lock no longer).
///
/// A read that finds nothing polls for the poll window before it parks, as the passive
/// consumer does: a device that delivers slightly slower than the script reads would otherwise
/// cost a park and a wake-up per chunk. The lock stays held: giving it back and taking it
/// again could make this thread wait out a switch interval.
bool spin_until_ready(const ReaderShared& shared, const Deadline& deadline) {
    auto until = std::chrono::steady_clock::now() + poll_window;
    if (deadline && *deadline < until) {
        until = *deadline;
    }
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (shared.ready()) {
                return true;
            }
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
    }
}

/// How long a read that gives the lock back waits before it takes it again: about how long a
/// thread woken for the lock takes to take it.
constexpr std::chrono::microseconds give_back_pause{50};

/// How long a read may take and poll without giving the lock back: the interpreter's switch
/// interval, read once (5 ms if it cannot be read).
std::chrono::steady_clock::duration lock_hold_bound() {
    static const std::chrono::steady_clock::duration bound = [] {
        double seconds = 0.005;
        if (PyObject* interval = PySys_GetObject("getswitchinterval")) {  // borrowed
            if (PyObject* value = PyObject_CallNoArgs(interval)) {
                const double read = PyFloat_AsDouble(value);
                Py_DECREF(value);
                if (read > 0) {
                    seconds = read;
                }
            }
        }
        PyErr_Clear();
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds));
    }();
    return bound;
}

/// Lets signal handlers and other threads run in a read that has not slept for the bound:
/// false with the handler's error set (KeyboardInterrupt).
bool let_others_run() {
    if (PyErr_CheckSignals() < 0) {
        return false;
    }
    // Given back and taken again at once, the lock goes to no one: a thread waiting for it
    // is woken, but this one takes it first, and that wake-up starts the waiter's switch
    // interval over, so it never asks for the lock. A short pause lets it take it.
    without_interpreter_lock([]() noexcept { std::this_thread::sleep_for(give_back_pause); });
    return true;
}

}  // namespace

bool claim_waiting(ReaderObject* self) {
    if (self->state->waiting && self->state->awaiting != nullptr && self->state->give_up_stale_claim != nullptr) {
        if (self->state->give_up_stale_claim(*self->state) < 0) {
            return false;
        }
    }
    if (self->state->waiting) {
        PyErr_SetString(PyExc_RuntimeError, "another thread or task is already waiting on this reader");
        return false;
    }
    self->state->waiting = true;
    return true;
}

void set_timed_out(double timeout) {
    char message[64];
    std::snprintf(message, sizeof message, "no chunk arrived within %g s", timeout);
    PyErr_SetString(PyExc_TimeoutError, message);
}

Waited take_waiting(ReaderObject* self, const Deadline& deadline, TakeStep take, void* context) {
    // Set at the first poll that found something, so that a read the first take serves reads
    // no clock.
    std::optional<std::chrono::steady_clock::time_point> give_back_at;
    for (;;) {
        const Taken taken = take(context);
        if (taken == Taken::value) {
            return Waited::taken;
        }
        if (taken == Taken::failed) {
            return Waited::failed;
        }
        // The lock stays held while polling, so the reader's own reference keeps the state.
        if (spin_until_ready(*self->state->source->shared(), deadline)) {
            const auto now = std::chrono::steady_clock::now();
            if (!give_back_at) {
                give_back_at = now + lock_hold_bound();
            } else if (now >= *give_back_at) {
                if (!let_others_run()) {
                    return Waited::failed;
                }
                give_back_at = std::chrono::steady_clock::now() + lock_hold_bound();
            }
            continue;
        }
        if (!claim_waiting(self)) {
            return Waited::failed;
        }
        // The sleep's own reference, taken only here: a copy costs two atomic operations, which
        // a read that finds the next chunk a little late would pay per chunk.
        std::shared_ptr<ReaderShared> shared = self->state->source->shared();
        // A signal that came while polling found no sleep to interrupt: its handler runs first.
        const auto woke = sleep_with_signals(
            [&](const sigset_t* mask) noexcept { return shared->wait(deadline, mask); });
        self->state->waiting = false;
        if (!woke) {
            return Waited::failed;  // a signal handler raised (KeyboardInterrupt)
        }
        if (*woke == ReaderShared::Woke::timed_out) {
            return Waited::timed_out;
        }
    }
}

PyObject* read_one(ReaderObject* self, const Deadline& deadline, double timeout) {
    struct Read {
        ReaderObject* self;
        PyObject* result;
    } read{self, nullptr};
    const TakeStep step = [](void* context) {
        auto* state = static_cast<Read*>(context);
        return take_now(state->self, state->result);
    };
    switch (take_waiting(self, deadline, step, &read)) {
        case Waited::taken:
            return read.result;
        case Waited::timed_out:
            set_timed_out(timeout);
            return nullptr;
        case Waited::failed:
            break;
    }
    return nullptr;
}

}  // namespace pytarn::pull
