// src/stream/core/stream_aligner.cpp: the aligner's re-chunking and the hand-over of its bytes.
#include "stream/core/stream_aligner.hpp"

#include <cstddef>
#include <cstring>
#include <limits>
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

/// A block, or null when no memory can be had for it.
std::unique_ptr<std::uint8_t[]> try_allocate_block(std::uint64_t alignment) noexcept {
    return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[alignment]());
}

/// No object is longer than a pointer difference can span: a chunk claiming more bytes than
/// this has lied about its length, and none of its bytes beyond the first may be trusted.
constexpr std::uint64_t longest_real_chunk = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());

/// Offsets rather than end pointers: `start + length` of a chunk with a false length would
/// point past the address space.
bool contains(const std::uint8_t* start, std::uint64_t length, const tarn::BorrowedView& view) {
    if (start == nullptr || view.data < start) {
        return false;
    }
    const auto offset = static_cast<std::uint64_t>(view.data - start);
    return offset <= length && view.length <= length - offset;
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

void StreamAligner::operator()(tarn::StreamEvent& event, const Stamp& stamp, std::uint64_t skip) {
    current_stamp_ = stamp;
    switch (tarn::event_kind(event)) {
        case tarn::StreamEventKind::end_of_stream:
            if (filled_ > 0) {
                deliver(buffer_.get(), filled_);
            }
            next_(event);
            break;
        case tarn::StreamEventKind::error_text: {
            tarn::StreamEvent error(std::move(std::get<tarn::ErrorText>(event)));
            next_(error);
            break;
        }
        case tarn::StreamEventKind::owned_chunk: {
            auto& chunk = std::get<tarn::OwnedChunk>(event);
            current_chunk_ = &chunk;
            current_start_ = chunk.data;
            skip = skip < chunk.length ? skip : chunk.length;
            try {
                rechunk(chunk.data + skip, chunk.length - skip);
            } catch (...) {
                current_chunk_ = nullptr;
                throw;
            }
            current_chunk_ = nullptr;
            break;
        }
        case tarn::StreamEventKind::borrowed_view: {
            auto& view = std::get<tarn::BorrowedView>(event);
            current_start_ = view.data;
            skip = skip < view.length ? skip : view.length;
            rechunk(view.data + skip, view.length - skip);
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
    if (length > longest_real_chunk) {
        // Re-chunking would copy its last bytes from past the end of its memory. Handed on whole
        // and untouched, it is refused where it would become a buffer (a BufferError), and the
        // partial block waits for the next chunk as if this one had not come.
        deliver(src, length);
        return;
    }
    if (filled_ == 0) {
        const std::uint64_t remainder = length % alignment;
        start_block(src + (length - remainder), remainder);
        if (length - remainder > 0) {
            deliver(src, length - remainder);
        }
    } else if (length < alignment - filled_) {
        copy_bytes(buffer_.get() + filled_, src, length);
        filled_ += length;
    } else {
        const std::uint64_t completing = alignment - filled_;
        copy_bytes(buffer_.get() + filled_, src, completing);
        deliver(buffer_.get(), alignment);
        // buffer_ may be a fresh one now, or none, if the receiver kept the block it was given.
        filled_ = 0;
        const std::uint64_t rest = length - completing;
        const std::uint64_t remainder = rest % alignment;
        start_block(src + (length - remainder), remainder);
        if (rest - remainder > 0) {
            deliver(src + completing, rest - remainder);
        }
    }
}

void StreamAligner::start_block(const std::uint8_t* src, std::uint64_t length) {
    if (length > 0) {
        ensure_block();
        copy_bytes(buffer_.get(), src, length);
        block_stamp_ = {current_stamp_.offset + static_cast<std::uint64_t>(src - current_start_),
                        current_stamp_.time_ns};
    }
    filled_ = length;
}

Stamp StreamAligner::stamp_of(const tarn::BorrowedView& view) const noexcept {
    if (contains(buffer_.get(), alignment_, view)) {
        return {block_stamp_.offset + static_cast<std::uint64_t>(view.data - buffer_.get()), block_stamp_.time_ns};
    }
    return {current_stamp_.offset + static_cast<std::uint64_t>(view.data - current_start_), current_stamp_.time_ns};
}

std::uint64_t StreamAligner::cut_at_gap(std::uint64_t frame) {
    const std::uint64_t whole = filled_ - filled_ % frame;
    const std::uint64_t left_out = filled_ - whole;
    filled_ = 0;
    if (whole > 0) {
        deliver(buffer_.get(), whole);
    }
    return left_out;
}

void StreamAligner::deliver(std::uint8_t* data, std::uint64_t length) {
    tarn::StreamEvent view(tarn::BorrowedView{data, length});
    next_(view);
}

void StreamAligner::ensure_block() {
    if (!buffer_) {
        buffer_ = allocate_block(alignment_);
    }
}

KeptBytes StreamAligner::lend(const tarn::BorrowedView& view) {
    if (contains(buffer_.get(), alignment_, view)) {
        // The block goes to the receiver even when no memory can be had for the next one: its
        // bytes are what the receiver shows. The next block is then sought when bytes must
        // next be buffered, and a failure there costs those bytes, not the kept ones.
        const auto offset = static_cast<std::size_t>(view.data - buffer_.get());
        std::uint8_t* block = buffer_.release();
        buffer_ = try_allocate_block(alignment_);
        return {tarn::OwnedChunk(&release_byte_array, block, alignment_), block + offset};
    }
    if (current_chunk_ != nullptr && contains(current_chunk_->data, current_chunk_->length, view)) {
        return {std::move(*current_chunk_), view.data};
    }
    tarn::OwnedChunk copy = copy_to_byte_array(view.data, view.length);
    std::uint8_t* data = copy.data;
    return {std::move(copy), data};
}

}  // namespace pytarn
