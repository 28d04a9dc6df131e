// src/stream/parking.hpp: the parking handshake between a stream's producer and its waiters.
//
// Threads: the producer (one device thread at a time) calls `wake_if_parked` after it has
// published an event; any thread may call `stop` (a close, the producer's end). Waiters (threads that block
// in `sleep`, or an event loop that watches `fd()`) announce themselves with `announce`,
// re-check what they wait for, and only then sleep; they `withdraw` when they wake. Because
// both sides order their store before their load with a full fence, either the waiter's
// re-check sees the event or the producer sees the waiter and wakes it: no wake-up is lost,
// and a producer with nobody parked pays one fence and one load, never a system call.
//
// The wake-up is an eventfd, so the same signal serves a thread blocked in ppoll and an event
// loop that watches the descriptor (asyncio's add_reader), with no thread per waiter.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

namespace pytarn {

class Parking {
public:
    /// Throws std::system_error when no eventfd can be had.
    Parking();
    ~Parking();
    Parking(const Parking&) = delete;
    Parking& operator=(const Parking&) = delete;

    /// Readable while a wake-up is pending; never blocks its reader (non-blocking, close-on-exec).
    int fd() const noexcept { return fd_; }

    /// Waiter: says that it is about to sleep. Re-check the awaited condition after this.
    void announce() noexcept {
        waiters_.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }

    /// Waiter: no longer sleeping; clears a pending wake-up so that the next sleep waits
    /// (unless stopped: then every sleep returns at once, for every waiter).
    void withdraw() noexcept;

    enum class Slept { woken, timed_out, interrupted };

    /// Waiter, between `announce` and `withdraw`: blocks until a wake-up is pending, the
    /// deadline passes or a signal interrupts the wait (the caller then checks for it).
    Slept sleep(const std::optional<std::chrono::steady_clock::time_point>& deadline) noexcept;

    /// Producer, after publishing: wakes the waiters if any is parked. One fence and one load
    /// when none is; a wake-up already pending is not signalled again.
    void wake_if_parked() noexcept {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (waiters_.load(std::memory_order_relaxed) > 0 && !signalled_.load(std::memory_order_relaxed) &&
            !signalled_.exchange(true, std::memory_order_acq_rel)) {
            signal();
        }
    }

    /// Any thread: wakes every waiter now, and from then on no sleep waits. Sticky, because
    /// a waiter that withdraws must not swallow the wake-up of another one still asleep.
    void stop() noexcept {
        stopped_.store(true, std::memory_order_seq_cst);
        signalled_.store(true, std::memory_order_release);
        signal();
    }

    bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }

private:
    void signal() noexcept;

    int fd_;
    std::atomic<int> waiters_{0};
    /// A wake-up has been written and not yet read back.
    std::atomic<bool> signalled_{false};
    std::atomic<bool> stopped_{false};
};

}  // namespace pytarn
