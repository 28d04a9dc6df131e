// src/stream/core/stream_aligner.cpp: the aligner's re-chunking and the hand-over of its bytes.
#include "stream/core/stream_aligner.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "stream/core/byte_array.hpp"

namespace pytarn {

namespace {

// Re-cuts a byte stream so that data views passed to `next_` have lengths that are multiples of
// `alignment_`, except possibly the last. `rechunk` forwards whole multiples straight from the
// incoming bytes and keeps the tail in `buffer_`, with `filled_` counting it, until later input
// completes the block or the stream ends. During a delivery the receiver can turn its view into
// owned bytes through `lend`, which relies on `buffer_` and `current_chunk_` to find out whose
// memory the view lies in.
std::unique_ptr<std::uint8_t[]> allocate_block(std::uint64_t alignment) {
    if (alignment == 0) {
        throw std::invalid_argument("alignment must be at least 1, got 0");
    }
    return std::make_unique<std::uint8_t[]>(alignment);
}

bool contains(const std::uint8_t* start, std::uint64_t length, const tarn::BorrowedView& view) {
    return start != nullptr && view.data >= start && view.data + view.length <= start + length;
}

// memcpy must not see the null data of an empty chunk, even for zero bytes.
void copy_bytes(std::uint8_t* destination, const std::uint8_t* source, std::uint64_t length) {
    if (length > 0) {
        std::memcpy(destination, source, length);
    }
}

}  // namespace

// A zero alignment throws here, so the modulo operations in `rechunk` never divide by zero.
StreamAligner::StreamAligner(std::uint64_t alignment, tarn::StreamCallback&& next)
    : buffer_(allocate_block(alignment)), next_(std::move(next)), alignment_(alignment) {}

void StreamAligner::operator()(tarn::StreamEvent& event) {
    switch (tarn::event_kind(event)) {
        case tarn::StreamEventKind::end_of_stream:
            // The leftover goes out as a shorter final view, ahead of the end event.
            if (filled_ > 0) {
                deliver(buffer_.get(), filled_);
            }
            next_(event);
            break;
        case tarn::StreamEventKind::error_text: {
            // Bytes waiting in `buffer_` are not flushed by an error; they stay for the next
            // event.
            tarn::StreamEvent error(std::move(std::get<tarn::ErrorText>(event)));
            next_(error);
            break;
        }
        case tarn::StreamEventKind::owned_chunk: {
            auto& chunk = std::get<tarn::OwnedChunk>(event);
            // Lets `lend` hand over this chunk's allocation instead of copying, but only while the
            // event is being processed; the pointer must be cleared on every way out, or it would
            // dangle.
            current_chunk_ = &chunk;
            try {
                rechunk(chunk.data, chunk.length);
            } catch (...) {
                current_chunk_ = nullptr;
                throw;
            }
            current_chunk_ = nullptr;
            break;
        }
        case tarn::StreamEventKind::borrowed_view: {
            auto& view = std::get<tarn::BorrowedView>(event);
            rechunk(view.data, view.length);
            break;
        }
        default:
            throw std::bad_variant_access();
    }
}

// Every byte is copied into buffer_ before the view of the chunk that follows it is
// delivered, so a receiver may take the chunk over during that delivery.
void StreamAligner::rechunk(std::uint8_t* src, std::uint64_t length) {
    const std::uint64_t alignment = alignment_;
    if (filled_ == 0) {
        // With alignment 4 and length 10, the last 2 bytes are kept and the first 8 are delivered
        // in place.
        const std::uint64_t remainder = length % alignment;
        copy_bytes(buffer_.get(), src + (length - remainder), remainder);
        filled_ = remainder;
        if (length - remainder > 0) {
            deliver(src, length - remainder);
        }
    } else if (filled_ + length < alignment) {
        copy_bytes(buffer_.get() + filled_, src, length);
        filled_ += length;
    } else {
        // With alignment 4, 3 bytes held and 10 arriving, 1 byte completes the block, 8 are
        // delivered from `src + 1` and the last 1 is kept.
        const std::uint64_t completing = alignment - filled_;
        copy_bytes(buffer_.get() + filled_, src, completing);
        deliver(buffer_.get(), alignment);
        // buffer_ may be a fresh one now, if the receiver kept the block it was given.
        const std::uint64_t rest = length - completing;
        const std::uint64_t remainder = rest % alignment;
        copy_bytes(buffer_.get(), src + (length - remainder), remainder);
        filled_ = remainder;
        if (rest - remainder > 0) {
            deliver(src + completing, rest - remainder);
        }
    }
}

void StreamAligner::deliver(std::uint8_t* data, std::uint64_t length) {
    tarn::StreamEvent view(tarn::BorrowedView{data, length});
    next_(view);
}

KeptBytes StreamAligner::lend(const tarn::BorrowedView& view) {
    if (contains(buffer_.get(), alignment_, view)) {
        // Allocated before the old block is released, so a failed allocation leaves `buffer_`
        // intact.
        auto fresh = allocate_block(alignment_);
        const auto offset = static_cast<std::size_t>(view.data - buffer_.get());
        std::uint8_t* block = buffer_.release();
        buffer_ = std::move(fresh);
        return {tarn::OwnedChunk(&release_byte_array, block, alignment_), block + offset};
    }
    if (current_chunk_ != nullptr && contains(current_chunk_->data, current_chunk_->length, view)) {
        return {std::move(*current_chunk_), view.data};
    }
    // Memory borrowed from the device cannot be taken over, so its bytes are copied.
    tarn::OwnedChunk copy = copy_to_byte_array(view.data, view.length);
    std::uint8_t* data = copy.data;
    return {std::move(copy), data};
}

}  // namespace pytarn
