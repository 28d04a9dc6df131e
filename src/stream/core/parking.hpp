// src/stream/core/parking.hpp: lets a consumer sleep while its queue is empty, without a lock
// on the producer's path.
//
// Threads: one waiter (the thread that empties a queue) and one waker (the thread that fills
// it); `interrupt` may come from any thread. The waiter does, in this order:
//
//     announce();                      // "I am about to sleep"
//     if (queue has work || stopping) { retract(); } else { sleep(); }
//
// and the waker, after every insertion:
//
//     wake_if_parked();                // one load while the waiter is awake
//
// Why no wake-up is lost. This is the store-load pattern of Dekker's algorithm: the waiter
// stores "parked" and then loads the queue's state; the waker stores into the queue and then
// loads "parked". Each side must see the other's store, or at least one of them must: either
// the waiter sees the new element and does not sleep, or the waker sees "parked" and wakes it.
// Plain release/acquire orders neither pair (a later load may pass an earlier store), so each
// side needs a full fence between its store and its load:
//  - The waiter's side is `announce`: an exchange, which on every target orders the store
//    before the loads that follow, plus a sequentially consistent fence for the language's
//    rules. It runs once per sleep, so its cost does not matter.
//  - The waker's side runs after every insertion, so it must be cheap. readerwriterqueue's
//    BlockingReaderWriterQueue::enqueue ends with LightweightSemaphore::signal, an atomic
//    fetch_add on the semaphore's count (see readerwriterqueue/atomicops.h), and the waiter's
//    re-check (`size_approx`, `try_dequeue`) reads that count. On x86-64 every locked
//    read-modify-write is a full barrier, so after `enqueue` only the compiler must be kept
//    from hoisting the load of the state above the insertion: a signal fence does that and
//    costs no instruction. Elsewhere (or after an insertion that has no such read-modify-write)
//    `wake_if_parked` issues a sequentially consistent thread fence. Another way out would be
//    an asymmetric fence: the waiter calls membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED), which
//    forces a full barrier on every core running the process, and the waker needs none at all;
//    it costs an inter-processor interrupt per sleep and is Linux-only. A reader's storage has
//    no read-modify-write per insertion, so its waiter takes that way where the kernel offers
//    it (`announce_with_asymmetric_fence`, `claim_after_asymmetric_fence`).
//  - `interrupt` (a stop request) sets its own flag before it is called, and fences in the same
//    way before it reads the state, so a waiter that checks the flag after `announce` either
//    sees it or is woken.
//
// The sleep itself is std::atomic::wait on the state word (a futex on Linux), so a waker finds
// the waiter by the address alone. A waiter that must sleep in some other way (an event loop
// waiting on an eventfd) uses `announce`/`retract` as they are, skips `sleep`, and has its waker
// call `claim` instead of `wake_if_parked`: `claim` does everything but the futex wake and
// returns whether the caller must wake the waiter itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "stream/core/asymmetric_fence.hpp"

namespace pytarn {

class Parking {
public:
    // --- waiter side ---------------------------------------------------------------------

    /// Says that the waiter is about to sleep. The waiter must re-check its queue (and its stop
    /// flag) after this call and before `sleep`.
    void announce() noexcept {
        state_.exchange(parked, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }

    /// `announce` for a waker that uses `claim_after_asymmetric_fence`: the heavy side of the
    /// split fence (asymmetric_fence.hpp) in place of the full fence. False when that fence
    /// failed: the waiter must then not sleep after its re-check, only check again.
    bool announce_with_asymmetric_fence() noexcept {
        state_.exchange(parked, std::memory_order_seq_cst);
        return asymmetric_fence_heavy();
    }

    /// Takes an announcement back: the re-check found work.
    void retract() noexcept { state_.store(awake, std::memory_order_relaxed); }

    /// Sleeps until a waker or `interrupt` has ended the announcement; returns at once if one
    /// already has. Spurious returns do not happen: the state is checked after each wake.
    void sleep() noexcept {
        while (state_.load(std::memory_order_acquire) == parked) {
            state_.wait(parked, std::memory_order_acquire);
        }
    }

    // --- waker side ----------------------------------------------------------------------

    /// After an insertion that ended with an atomic read-modify-write (the storage's enqueue):
    /// wakes the waiter if it has announced. One load when it has not.
    void wake_if_parked_after_rmw() noexcept {
#if defined(__x86_64__) || defined(_M_X64)
        std::atomic_signal_fence(std::memory_order_seq_cst);
#else
        std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
        if (state_.load(std::memory_order_relaxed) == parked) {
            end_announcement();
        }
    }

    /// After any insertion: wakes the waiter if it has announced.
    void wake_if_parked() noexcept {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (state_.load(std::memory_order_relaxed) == parked) {
            end_announcement();
        }
    }

    /// For waiters that do not use `sleep`: ends an announcement and returns true when there
    /// was one, in which case the caller must wake the waiter by its own means.
    bool claim() noexcept {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return state_.load(std::memory_order_relaxed) == parked &&
               state_.exchange(awake, std::memory_order_acq_rel) == parked;
    }

    /// `claim` for a waiter that announces with `announce_with_asymmetric_fence`: its fence
    /// orders this load after the caller's insertion, so only the compiler must be held back.
    bool claim_after_asymmetric_fence() noexcept {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return state_.load(std::memory_order_relaxed) == parked &&
               state_.exchange(awake, std::memory_order_acq_rel) == parked;
    }

    /// Wakes the waiter whatever it is doing; call after setting the flag the waiter re-checks
    /// (a stop request).
    void interrupt() noexcept {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        end_announcement();
    }

    /// True while the waiter has announced and no waker has ended it yet.
    bool parked_now() const noexcept { return state_.load(std::memory_order_acquire) == parked; }

private:
    static constexpr std::uint32_t awake = 0;
    static constexpr std::uint32_t parked = 1;

    void end_announcement() noexcept {
        // The exchange makes a wake racing with `retract` or with another wake harmless: only
        // the one that ends the announcement issues the futex wake.
        if (state_.exchange(awake, std::memory_order_acq_rel) == parked) {
            state_.notify_one();
        }
    }

    std::atomic<std::uint32_t> state_{awake};
};

}  // namespace pytarn
