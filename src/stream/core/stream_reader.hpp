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
// Storage form: a PullRing of 32-byte slots (pull_ring.hpp): a chunk with its hand-over time
// (a device's borrowed view as an owned copy), an error, the end, or a mark in the place of a
// run of dropped events carrying the run's count and bytes (MarkPerRun in admission.hpp). The
// reader counts each chunk's offset from the lengths and the marks' bytes before it.
//
// Frames: a reader of samples (`frame` > 1 bytes to a frame of all channels) hands out whole
// frames only, which an aligner whose block is the frame (or the alignment, a multiple of it)
// keeps so. A frame cut by a gap has no use: its bytes on either side of the gap are left out
// and counted into the gap's overflow, so that frames keep their place (offset / frame) and
// every byte is either handed out or reported lost.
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
    /// `mask`: the signal mask to sleep with (EventfdWaiter::sleep).
    Woke wait(const std::optional<std::chrono::steady_clock::time_point>& deadline,
              const sigset_t* mask = nullptr) noexcept;

    /// For a waiter that sleeps elsewhere (an event loop watching `wake_fd`): `park` announces
    /// it and says whether something is ready already (then it has withdrawn again); `unpark`
    /// withdraws after a wake-up.
    bool park() noexcept;
    void unpark() noexcept { waiter_.withdraw(); }
    int wake_fd() const noexcept { return waiter_.fd(); }

    /// Any thread: every wait returns at once from now on.
    void close() noexcept;
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    /// Events dropped at the queue limit so far, counted by admission, and their bytes.
    std::uint64_t dropped() const noexcept { return admission_.dropped(); }
    std::uint64_t dropped_bytes() const noexcept { return admission_.dropped_bytes(); }

    /// Something can be taken, the stream was closed, or no event will come any more.
    bool ready() const noexcept {
        return !storage_.empty_for_anyone() || closed() || producer_gone();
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

    // Lines apart: the admission's fields are written per event by the device's thread, the
    // flags are read by the reader's side, and the waiter's state is written once per sleep.
    StampedStorage storage_;
    alignas(64) EventfdWaiter waiter_;
    /// The device's side: called only through the head callback (ReaderHead).
    alignas(64) Admission<MarkPerRun, EventfdWaker> admission_;
    alignas(64) std::atomic<bool> producer_gone_{false};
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
    /// chunk: the offset of its first byte in the stream and the time the device handed over
    /// the chunk holding it (monotonic ns). overflow: where the gap starts.
    std::uint64_t offset = 0;
    std::int64_t time_ns = 0;
    /// overflow: how many events this run of drops lost, and how many bytes.
    std::uint64_t dropped = 0;
    std::uint64_t dropped_bytes = 0;
    /// chunk: its bytes are not whole frames (the end of a stream of samples cut a frame).
    bool partial_frame = false;
};

class StreamReader {
public:
    /// `alignment` empty gives the device's chunks as they come; a value gives whole multiples
    /// of it, the remainder last, as the aligned push stream does. `frame` is the size of a
    /// frame of samples: chunks are whole frames, but for a last one that the end cut. Throws
    /// std::runtime_error "max_elements must be greater than init_elements" below 64,
    /// std::invalid_argument for an alignment or frame of 0 or an alignment that is not whole
    /// frames, std::system_error when no eventfd can be had.
    StreamReader(std::int32_t max_elements, std::optional<std::uint64_t> alignment, std::uint64_t frame = 1);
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

    /// Reader side: starts fetching the cache lines of the next ready chunk's first and last
    /// bytes, which the device's thread wrote on another core, so that they arrive while the
    /// caller hands out the chunk it has. Takes nothing; does nothing when nothing is ready.
    void prefetch_next() const noexcept;

    const std::shared_ptr<ReaderShared>& shared() const noexcept { return shared_; }

    /// Bytes of frames that gaps cut, left out here and counted into their overflows; with the
    /// admission's dropped bytes, every byte not handed out. Reader side.
    std::uint64_t cut_bytes() const noexcept { return cut_bytes_; }

private:
    class Collector;

    bool take_pending(ReaderItem& item);
    /// Takes what `slot` owns; true when it gave `item` directly (a plain reader's chunk, error
    /// or end), false when it went to the aligner, a gap or pending_.
    bool take_slot(const PullSlot& slot, ReaderItem& item);
    /// A run of `count` drops that lost `bytes` from `start` on.
    void take_mark(std::uint64_t start, std::uint64_t count, std::uint64_t bytes);
    /// With a gap open: the bytes of the chunk at `offset` that belong to the frame the gap cut.
    std::uint64_t skip_after_gap(std::uint64_t offset, std::uint64_t length);
    void close_gap();

    std::shared_ptr<ReaderShared> shared_;
    bool head_taken_ = false;
    bool ended_ = false;
    /// Aligned readers: the aligner, whose last link appends to `pending_`.
    std::unique_ptr<StreamAligner> aligner_;
    std::vector<ReaderItem> pending_;
    std::size_t pending_next_ = 0;
    /// The offset of the next byte in the stream: the lengths and the marks' bytes taken so
    /// far, which are every byte the device handed over before it.
    std::uint64_t position_ = 0;
    std::uint64_t frame_;
    /// A gap whose cut frame's bytes have not all come yet, the errors that came meanwhile,
    /// and where that frame ends.
    std::optional<ReaderItem> gap_;
    std::vector<ReaderItem> behind_gap_;
    std::uint64_t skip_until_ = 0;
    std::uint64_t cut_bytes_ = 0;
};

}  // namespace pytarn
