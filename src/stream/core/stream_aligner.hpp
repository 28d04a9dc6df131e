// src/stream/core/stream_aligner.hpp: re-chunks a stream's bytes into whole blocks of a fixed size.
//
// Threads: everything here runs on whichever thread drains the stream, one at a time: the
// push stream's consumer thread, or the thread that reads from a reader (StreamReader::next);
// never on the device's thread. The aligner owns the next callback of the chain and the block
// buffer; it hands `next` only borrowed views, error texts and the end event. A view is valid
// only while the `next` call carrying it runs, unless `next` claims the bytes behind it
// through `ViewLender::lend` during that call.
#pragma once

#include <cstdint>
#include <memory>

#include "stream/core/stamp.hpp"
#include "tarn/device.hpp"

namespace pytarn {

/// Bytes that a receiver of a borrowed view took over: `owner` keeps them alive and
/// unchanged, and the view's bytes now start at `data`.
struct KeptBytes {
    tarn::OwnedChunk owner;
    std::uint8_t* data = nullptr;
};

/// Lets the receiver of a borrowed view keep the bytes beyond the call that carries it.
class ViewLender {
public:
    /// Called only during the delivery of `view`, on the thread that delivers it.
    virtual KeptBytes lend(const tarn::BorrowedView& view) = 0;

protected:
    ~ViewLender() = default;
};

class StreamAligner final : public ViewLender {
public:
    /// Throws std::invalid_argument for an alignment of 0, std::bad_alloc when the block
    /// buffer cannot be had; `next` then stays with the caller.
    StreamAligner(std::uint64_t alignment, tarn::StreamCallback&& next);
    StreamAligner(const StreamAligner&) = delete;
    StreamAligner& operator=(const StreamAligner&) = delete;

    /// Re-chunks a chunk or view into whole blocks. One whose length is more than any object
    /// can hold (a sender's false length) is handed on whole, its bytes untouched. `stamp` is
    /// the event's place in the stream (see `stamp_of`); the first `skip` bytes of a chunk are
    /// left out (at most its length).
    void operator()(tarn::StreamEvent& event, const Stamp& stamp = {}, std::uint64_t skip = 0);

    /// During the delivery of `view`: the stamp of its first byte, from the stamps the events
    /// carrying its bytes came with. Call it before `lend`, which may hand the block away.
    Stamp stamp_of(const tarn::BorrowedView& view) const noexcept;

    /// At a gap in the stream, where bytes before and after it must not share a block: hands on
    /// the partial block's whole multiples of `frame` as a short block and leaves out the rest,
    /// whose count it returns, so that the next block starts after the gap.
    std::uint64_t cut_at_gap(std::uint64_t frame);

    /// The bytes of the partial block, which wait for the next chunk.
    std::uint64_t buffered() const noexcept { return filled_; }

    /// The block buffer is handed over whole (the aligner continues with a fresh one, or gets
    /// one when it next buffers bytes, if none could be had); bytes
    /// of the chunk being re-chunked are handed over by moving the chunk out of its event.
    /// Bytes the aligner cannot own (a sender's borrowed view) are copied.
    KeptBytes lend(const tarn::BorrowedView& view) override;

private:
    void rechunk(std::uint8_t* src, std::uint64_t length);
    /// Starts the block buffer with the `length` bytes at `src`, of the event being re-chunked.
    void start_block(const std::uint8_t* src, std::uint64_t length);
    /// Gets a block when the last one was lent without a replacement; throws std::bad_alloc.
    void ensure_block();
    void deliver(std::uint8_t* data, std::uint64_t length);

    std::unique_ptr<std::uint8_t[]> buffer_;  // null after a lend left no memory for a new one
    std::uint64_t filled_ = 0;
    tarn::StreamCallback next_;
    std::uint64_t alignment_;
    /// The owned chunk being re-chunked, while `operator()` runs; null otherwise.
    tarn::OwnedChunk* current_chunk_ = nullptr;
    /// The event being re-chunked: its bytes' start and its stamp. And the stamp of the block
    /// buffer's first byte.
    const std::uint8_t* current_start_ = nullptr;
    Stamp current_stamp_;
    Stamp block_stamp_;
};

}  // namespace pytarn
