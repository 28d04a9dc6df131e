// src/stream/core/exit_gate.hpp: keeps consumer threads out of the interpreter once it shuts down.
//
// Threads: consumer threads call `enter` before they take the interpreter lock and `leave`
// after they gave it back; the thread that shuts the interpreter down calls `close` once,
// without holding the lock. After `close` has returned, no thread is inside and every later
// `enter` fails, so no consumer ever waits for the lock of a finalizing interpreter (which
// would end the thread by forced unwinding).
#pragma once

#include <atomic>
#include <chrono>

namespace pytarn {

class ExitGate {
public:
    /// True when the caller may take the interpreter lock; it must `leave` afterwards.
    bool enter() noexcept {
        // The count goes up before the flag is read, and `close` sets the flag before it reads
        // the count (both sequentially consistent): either this thread sees the flag, or
        // `close` sees this thread inside and waits for it.
        inside_.fetch_add(1, std::memory_order_seq_cst);
        if (closed_.load(std::memory_order_seq_cst)) {
            inside_.fetch_sub(1, std::memory_order_seq_cst);
            return false;
        }
        return true;
    }

    void leave() noexcept { inside_.fetch_sub(1, std::memory_order_seq_cst); }

    /// Cheap check for threads already inside: true once `close` has begun.
    bool closing() const noexcept { return closed_.load(std::memory_order_relaxed); }

    /// In a child of a fork, where no other thread exists: the threads counted inside stayed
    /// in the parent, so nobody is inside. Runs before any other thread can start.
    void forget_threads_after_fork() noexcept { inside_.store(0, std::memory_order_relaxed); }

    /// Refuses every later `enter` and waits until no thread is inside, at most `bound`.
    /// Returns false when the bound ran out with threads still inside.
    bool close(std::chrono::steady_clock::duration bound) noexcept;

private:
    std::atomic<int> inside_{0};
    std::atomic<bool> closed_{false};
};

}  // namespace pytarn
