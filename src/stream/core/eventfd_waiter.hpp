// src/stream/core/eventfd_waiter.hpp: the parking handshake (parking.hpp) with an eventfd as the
// means of sleeping, for a reader's waiter.
//
// A reader waits either in a thread blocked in ppoll, with a timeout, or in an event loop that
// watches the descriptor (asyncio's add_reader) with no thread at all; both sleep on the same
// eventfd. The handshake is Parking's: the waiter announces, re-checks, then sleeps; the
// producer, after publishing, claims an announcement it sees and only then writes the eventfd,
// so a producer with nobody parked makes no system call. Where the kernel offers it, the
// waiter's announcement carries the heavy side of a split fence (asymmetric_fence.hpp), so
// that the producer's check costs it no fence at all.
//
// Threads: one waiter at a time (the reader's binding makes sure of it), one producer (the
// device's thread), and `stop` from any thread. A stop is sticky: the descriptor stays readable
// and every later sleep returns at once.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "stream/core/parking.hpp"

namespace pytarn {

class EventfdWaiter {
public:
    /// Throws std::system_error when no eventfd can be had.
    EventfdWaiter();
    ~EventfdWaiter();
    EventfdWaiter(const EventfdWaiter&) = delete;
    EventfdWaiter& operator=(const EventfdWaiter&) = delete;

    /// Readable while a wake-up is pending; non-blocking and close-on-exec.
    int fd() const noexcept { return fd_; }

    /// Waiter: about to sleep. Re-check what it waits for after this. False when the split
    /// fence failed (the kernel has no reason to refuse it once registered): the waiter must
    /// then not sleep, but withdraw and check again.
    [[nodiscard]] bool announce() noexcept {
        if (asymmetric_) {
            return parking_.announce_with_asymmetric_fence();
        }
        parking_.announce();
        return true;
    }

    /// Waiter: awake again (the re-check found work, or it woke); clears a pending wake-up so
    /// that the next sleep waits, unless stopped.
    void withdraw() noexcept;

    enum class Slept { woken, timed_out, interrupted };

    /// Waiter, between `announce` and `withdraw`: blocks until a wake-up is pending, the
    /// deadline passes or a signal interrupts the wait (the caller then checks for it). With
    /// `mask`, the thread's signal mask is that one while it sleeps (ppoll's), so a caller that
    /// blocked signals before it last checked for them misses none that came since.
    Slept sleep(const std::optional<std::chrono::steady_clock::time_point>& deadline,
                const sigset_t* mask = nullptr) noexcept;

    /// Producer, after publishing: wakes the waiter if it has announced. A full fence, or
    /// none where the waiter's announcement carries the split fence's heavy side.
    void wake_if_parked() noexcept {
        if (asymmetric_ ? parking_.claim_after_asymmetric_fence() : parking_.claim()) {
            signal();
        }
    }

    /// Any thread: wakes the waiter now, and from then on no sleep waits.
    void stop() noexcept;

    bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }

private:
    void signal() noexcept;

    Parking parking_;
    int fd_;
    std::atomic<bool> stopped_{false};
    /// Fixed at construction: this process could register for the split fence.
    const bool asymmetric_;
};

}  // namespace pytarn
