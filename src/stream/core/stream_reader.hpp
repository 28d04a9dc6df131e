// src/stream/core/stream_reader.hpp: a read stream drained by its reader's own thread, without a
// consumer thread.
//
// Threads and ownership:
//  - The device's thread calls the head callback (`StreamReader::take_head`): admission stores
//    each event in the lock-free storage and wakes the reader only if it is parked. The head
//    owns a reference to the shared state; destroying it marks the producer gone and wakes.
//  - The reader side (`StreamReader::next`) is called by one thread at a time (the Python
//    binding calls it under the interpreter lock); it alone removes events, and it runs the
//    aligner, so re-chunking costs the device's thread nothing.
//  - `ReaderShared::wait` (one waiter at a time: the handshake has one) and
//    `ReaderShared::close` may run on any thread, without any lock: they touch only atomics
//    and the parking handshake (EventfdWaiter). A waiter holds its own reference to
//    the shared state, so a reader closed and released under it stays valid until it returns.
//  - Events left in the storage are released with the shared state, by whichever side lets go
//    last; chunks whose bytes the reader handed out carry their own release function.
//
// Storage form: alternatives 0 (end), 1 (error text) and 2 (owned chunk) as in EventQueue; a
// device's borrowed view is stored as an owned copy, so alternative 3 is free to mark the place
// of an overflow, one mark per run of dropped events carrying the run's count (MarkPerRun in
// admission.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stream/core/admission.hpp"
#include "stream/core/event_storage.hpp"
#include "stream/core/eventfd_waiter.hpp"
#include "stream/core/stream_aligner.hpp"
#include "tarn/device.hpp"

namespace pytarn {

/// What the device's side and the reader's side of one stream share.
class ReaderShared {
public:
    /// Throws std::runtime_error "max_elements must be greater than init_elements" below 64,
    /// std::system_error when no eventfd can be had.
    explicit ReaderShared(std::int32_t max_elements);

    enum class Woke { ready, timed_out, interrupted };

    /// Blocks until something can be taken (or the stream is closed or its producer gone), the
    /// deadline passes, or a signal interrupts the wait. Any thread, one at a time; no lock.
    Woke wait(const std::optional<std::chrono::steady_clock::time_point>& deadline) noexcept;

    /// For a waiter that sleeps elsewhere (an event loop watching `wake_fd`): `park` announces
    /// it and says whether something is ready already (then it has withdrawn again); `unpark`
    /// withdraws after a wake-up.
    bool park() noexcept;
    void unpark() noexcept { waiter_.withdraw(); }
    int wake_fd() const noexcept { return waiter_.fd(); }

    /// Any thread: every wait returns at once from now on.
    void close() noexcept;
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    /// Events dropped at the queue limit so far, counted by admission.
    std::uint64_t dropped() const noexcept { return admission_.dropped(); }

    /// Something can be taken, the stream was closed, or no event will come any more.
    bool ready() const noexcept {
        return storage_.size_approx() > 0 || closed() || producer_gone();
    }

private:
    friend class ReaderHead;
    friend class StreamReader;

    bool producer_gone() const noexcept { return producer_gone_.load(std::memory_order_acquire); }

    /// Wakes the reader's waiter, if one has parked.
    struct EventfdWaker {
        EventfdWaiter* waiter;
        void operator()() const noexcept { waiter->wake_if_parked(); }
    };

    EventStorage storage_;
    EventfdWaiter waiter_;
    /// The device's side: called only through the head callback (ReaderHead).
    Admission<MarkPerRun, EventfdWaker> admission_;
    std::atomic<bool> producer_gone_{false};
    std::atomic<bool> closed_{false};
};

/// One thing the reader hands on, in stream order.
struct ReaderItem {
    enum class Kind : std::uint8_t { chunk, error, overflow, end };
    Kind kind = Kind::end;
    /// chunk: owns the bytes, which start at `data` (inside them, for an aligned chunk).
    tarn::OwnedChunk owner;
    std::uint8_t* data = nullptr;
    std::uint64_t length = 0;
    /// error: the device's text.
    std::string text;
    /// overflow: how many events this run of drops lost.
    std::uint64_t dropped = 0;
};

class StreamReader {
public:
    /// `alignment` empty gives the device's chunks as they come; a value gives whole multiples
    /// of it, the remainder last, as the aligned push stream does. Throws std::runtime_error
    /// "max_elements must be greater than init_elements" below 64, std::invalid_argument for
    /// an alignment of 0, std::system_error when no eventfd can be had.
    StreamReader(std::int32_t max_elements, std::optional<std::uint64_t> alignment);
    ~StreamReader();
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    /// The callback to hand the device's start_read_stream: its `invoke` is admission (at the
    /// limit an event is dropped and counted, one mark taking the place of each run of drops;
    /// the end is always stored), its `destroy` marks the producer gone. Call once.
    tarn::StreamCallback take_head();

    /// Reader side: the next item if one is ready, false otherwise. After the end (a stored
    /// end event, or the producer gone with nothing left), every call gives the end again.
    bool next(ReaderItem& item);

    const std::shared_ptr<ReaderShared>& shared() const noexcept { return shared_; }

private:
    class Collector;

    bool take_pending(ReaderItem& item);
    void take_plain(tarn::StreamEvent& event, ReaderItem& item);

    std::shared_ptr<ReaderShared> shared_;
    bool head_taken_ = false;
    bool ended_ = false;
    /// Aligned readers: the aligner, whose last link appends to `pending_`.
    std::unique_ptr<StreamAligner> aligner_;
    std::vector<ReaderItem> pending_;
    std::size_t pending_next_ = 0;
};

}  // namespace pytarn
