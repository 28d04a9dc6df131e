// src/stream/core/admission.hpp: what a stream's head does with each event the device hands
// over, for the push queue and the reader alike.
//
// Threads: admission runs inside the head callback's `invoke`, on the device's thread, one call
// at a time (the stream protocol in tarn/device.hpp); `finish` runs once, when the head is
// destroyed. It never takes a lock and never waits, except that the end and the overflow
// reports it must store are retried, yielding, while memory for a further block cannot be had.
// `dropped` may be read from any thread.
//
// The steps, for every event:
//  1. The end of the stream is never dropped: without it the stream would never end for its
//     receiver. Only the first end is stored beyond the limit, so that a device sending more
//     cannot grow the storage with them.
//  2. Below the limit the event is stored in its owning form (store_owned), a borrowed view as
//     an owned copy. An event that cannot be stored for want of memory is lost; a reader is
//     told of it as of a drop at the limit (step 3), a push stream is not.
//  3. At the limit the event stays with the device and is counted; the overflow policy decides
//     what the receiver is told of it, and when.
//  4. The waker tells a receiver that sleeps that something was stored.
// For a reader, every event's bytes, stored or dropped, move the stream's position on, so that its
// stamps place each chunk in the stream and a gap shows as a jump; a reader's events are
// stamped with the clock here, on the device's thread, at the moment of hand-over.
// A run of drops ends with the first event stored after it, with the end, or with `finish`:
// the policy reports it there, in its place in the stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

#include "stream/core/event_storage.hpp"
#include "tarn/device.hpp"

namespace pytarn {

/// Fewest events a stream's storage holds before it grows; also the smallest accepted limit.
inline constexpr std::int32_t init_elements = 64;

/// The limit of a stream's storage: refuses one below init_elements with the queue's own text.
inline std::uint64_t checked_limit(std::int32_t max_elements) {
    if (max_elements < init_elements) {
        throw std::runtime_error("max_elements must be greater than init_elements");
    }
    return static_cast<std::uint64_t>(max_elements);
}

/// Inserts an element that must not be lost (the end, an overflow report), retrying with a
/// yield while no block can be had; a failed enqueue leaves the element as it was.
template <class Storage, class Element>
void store_until_stored(Storage& storage, Element&& element) {
    while (!insert(storage, std::move(element))) {
        std::this_thread::yield();
    }
}

/// The clock of time.monotonic_ns(), read through the vDSO without a system call.
inline std::int64_t monotonic_ns() noexcept {
#ifdef PYTARN_NO_HANDOVER_CLOCK
    return 0;  // a benchmark build that weighs the clock read
#else
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
#endif
}

/// The overflow policy of push streams: a notice takes the place of each dropped event, so that
/// the callback learns how many it lost. Notices stay within a bound (16 per event the limit
/// admits: a notice is a few dozen bytes, so their memory stays near that of the events held),
/// beyond which drops are only counted, so that a device that outruns its callback for good
/// cannot fill memory with them; that count is logged at error level where its run ends.
class NoticePerDrop {
public:
    using Storage = EventStorage;
    static constexpr bool stamps = false;
    static constexpr const char* notice = "Queue Overflow, dropping event";
    static constexpr std::uint64_t notices_per_element = 16;

    explicit NoticePerDrop(std::uint64_t limit) noexcept : bound_(limit * (1 + notices_per_element)) {}

    void dropped(EventStorage& storage, std::uint64_t stored, std::uint64_t /*offset*/, std::uint64_t /*length*/) {
        if (stored < bound_) {
            store_until_stored(storage, tarn::StreamEvent(std::in_place_type<tarn::ErrorText>, notice));
        } else {
            ++unreported_;
        }
    }
    bool in_run() const noexcept { return unreported_ != 0; }
    void end_run(EventStorage& /*storage*/) { log_unreported(std::exchange(unreported_, 0)); }

private:
    /// Logs drops that no notice stands for. On the device's thread, once per run.
    static void log_unreported(std::uint64_t count) noexcept;

    std::uint64_t bound_;
    std::uint64_t unreported_ = 0;  // drops of this run beyond the bound
};

/// The overflow policy of readers: one mark per run of drops, stored where the run ends (just
/// before the first event after the gap) and carrying the run's count and the bytes it lost,
/// so that each run is reported at its own place; the reader knows where the gap starts from
/// the lengths before it.
class MarkPerRun {
public:
    using Storage = StampedStorage;
    static constexpr bool stamps = true;

    explicit MarkPerRun(std::uint64_t /*limit*/) noexcept {}

    void dropped(StampedStorage& /*storage*/, std::uint64_t /*stored*/, std::uint64_t /*offset*/,
                 std::uint64_t length) noexcept {
        ++run_;
        bytes_ += length;
    }
    bool in_run() const noexcept { return run_ != 0; }
    void end_run(StampedStorage& storage) {
        store_until_stored(storage, PullSlot::mark(std::exchange(run_, 0), std::exchange(bytes_, 0), monotonic_ns()));
    }

private:
    std::uint64_t run_ = 0;    // drops since the last event stored
    std::uint64_t bytes_ = 0;  // the bytes the run dropped
};

#ifdef PYTARN_CHECK_STREAM_CONTRACT
/// Ends the process when a device invokes one stream callback from two threads at once, which
/// the stream protocol forbids: the storage has a single producer, and two of them corrupt it.
class SingleCallerCheck {
public:
    explicit SingleCallerCheck(std::atomic<bool>& invoking) noexcept : invoking_(invoking) {
        if (invoking_.exchange(true, std::memory_order_acq_rel)) {
            std::fputs("pytarn_device: stream protocol violated: a device invoked a stream callback "
                       "from two threads at once (one call at a time is allowed)\n",
                       stderr);
            std::abort();
        }
    }
    SingleCallerCheck(const SingleCallerCheck&) = delete;
    SingleCallerCheck& operator=(const SingleCallerCheck&) = delete;
    ~SingleCallerCheck() { invoking_.store(false, std::memory_order_release); }

private:
    std::atomic<bool>& invoking_;
};
#endif

/// The producer's side of a stream's storage. `Policy` is NoticePerDrop or MarkPerRun, and says
/// what the storage holds; `Waker` is a callable run after every admission (`noexcept`), which
/// wakes a sleeping receiver.
template <class Policy, class Waker>
class Admission {
public:
    using Storage = typename Policy::Storage;

    /// Throws std::runtime_error "max_elements must be greater than init_elements" below 64.
    /// `storage` must outlive the admission.
    Admission(Storage& storage, std::int32_t max_elements, Waker waker)
        : storage_(storage), limit_(checked_limit(max_elements)), policy_(limit_), waker_(std::move(waker)) {}
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    /// The device's thread, one call at a time. Throws std::bad_variant_access for an event
    /// without a value.
    void operator()(tarn::StreamEvent& event) {
        admit(event);
        waker_();
    }

    /// Reports a run of drops still open; run once, when the device lets go of the head.
    void finish() {
        if (policy_.in_run()) {
            policy_.end_run(storage_);
            waker_();
        }
    }

    /// Events dropped at the limit so far. Any thread.
    std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
    /// The bytes of those events, for a stamping storage (readers); 0 for push streams. Any thread.
    std::uint64_t dropped_bytes() const noexcept { return dropped_bytes_.load(std::memory_order_relaxed); }

private:
    void admit(tarn::StreamEvent& event) {
#ifdef PYTARN_CHECK_STREAM_CONTRACT
        const SingleCallerCheck single_caller(invoking_);
#endif
        // May lag behind a removal in progress, which makes the limit approximate.
        const std::uint64_t stored = stored_count(storage_, limit_);
        if (std::holds_alternative<tarn::EndOfStream>(event)) {
            if (stored < limit_ || !end_stored_) {
                end_run_if_open();
                end_stored_ = true;
                store_until_stored(storage_, end_element(storage_));
            }
            return;
        }
        // Only a stamping storage places events: a push stream counts no position.
        const std::uint64_t offset = position_;
        std::uint64_t length = 0;
        if constexpr (Policy::stamps) {
            length = length_of(event);
            position_ = offset + length;  // wraps round only past 16 EiB, or for a sender's false length
        }
        if (stored < limit_) {
            end_run_if_open();
            Stamp stamp{offset, 0};
            if constexpr (Policy::stamps) {
                stamp.time_ns = monotonic_ns();
            }
            if (store_owned(storage_, event, stamp)) {
                return;
            }
            if constexpr (!Policy::stamps) {
                return;  // lost: a push stream keeps no position a loss could be placed at
            }
            // No memory to keep it (a view's copy, a further block): a gap like one at the
            // limit, so that its bytes are reported where they went missing.
        }
        // One writer: plain increments, published by whatever the receiver reads next.
        dropped_.store(dropped_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if constexpr (Policy::stamps) {
            dropped_bytes_.store(dropped_bytes_.load(std::memory_order_relaxed) + length, std::memory_order_relaxed);
        }
        policy_.dropped(storage_, stored, offset, length);
    }

    static std::uint64_t length_of(const tarn::StreamEvent& event) noexcept {
        if (const auto* chunk = std::get_if<tarn::OwnedChunk>(&event)) {
            return chunk->length;
        }
        if (const auto* view = std::get_if<tarn::BorrowedView>(&event)) {
            return view->length;
        }
        return 0;
    }

    void end_run_if_open() {
        if (policy_.in_run()) [[unlikely]] {
            policy_.end_run(storage_);
        }
    }

    Storage& storage_;
    std::uint64_t limit_;  // max_elements
    Policy policy_;
    Waker waker_;
    bool end_stored_ = false;
    std::uint64_t position_ = 0;  // bytes handed over so far, dropped ones included
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> dropped_bytes_{0};
#ifdef PYTARN_CHECK_STREAM_CONTRACT
    std::atomic<bool> invoking_{false};
#endif
};

}  // namespace pytarn
