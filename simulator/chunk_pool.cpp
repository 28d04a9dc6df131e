// simulator/chunk_pool.cpp: taking, releasing and recycling a stream's owned chunks.
#include "chunk_pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace tarn_simulator {

ChunkPool::Header ChunkPool::closed_mark_{};

ChunkPool* ChunkPool::create(std::uint64_t chunk_size, std::int64_t most_pooled) {
    // The pool owns itself from here on: drop_references deletes it with its last reference.
    return std::unique_ptr<ChunkPool>(new ChunkPool(chunk_size, most_pooled)).release();
}

// The last reference goes after close() emptied the free list and marked the stack, and every
// chunk on the stack holds a reference: nothing is left to free.
ChunkPool::~ChunkPool() = default;

std::int64_t ChunkPool::free_list(Header* header) noexcept {
    std::int64_t count = 0;
    for (; header != nullptr; ++count) {
        Header* next = header->next;
        std::free(header);
        header = next;
    }
    return count;
}

std::int64_t ChunkPool::held() const noexcept {
    std::int64_t count = 0;
    for (const Header* header = free_; header != nullptr; header = header->next) {
        ++count;
    }
    return count;
}

ChunkPool::Header* ChunkPool::next_free() noexcept {
    ++takes_since_look_;
    if (free_ == nullptr) {
        if (takes_since_look_ < takes_per_look_) {
            return nullptr;
        }
        takes_since_look_ = 0;
        // Acquire: the `next` links, and the releasers' last reads of the bytes, happen before
        // this thread follows the links and writes the chunks again.
        free_ = released_.exchange(nullptr, std::memory_order_acquire);
        left_in_batch_ = most_pooled_;
        if (free_ == nullptr) {
            return nullptr;
        }
    }
    Header* header = free_;
    free_ = header->next;
    // The bound is counted per batch as the batch is handed out, not by walking it when it
    // arrives: a walk waits for each header's line in turn, while a take does not wait for
    // the next one's (it arrives as this chunk is filled). What a burst of releases brought
    // back beyond the bound is freed once the bound is used up; the references of those
    // chunks become credit.
    if (--left_in_batch_ <= 0) {
        credit_ += free_list(std::exchange(free_, nullptr));
    }
    return header;
}

std::uint8_t* ChunkPool::take(std::uint64_t length) noexcept {
    Header* header = next_free();
    if (header != nullptr && header->capacity < length) {
        std::free(header);
        ++credit_;  // its reference passes to the chunk that replaces it
        header = nullptr;
    }
    if (header == nullptr) {
        const std::uint64_t capacity = std::max(length, chunk_size_);
        header = static_cast<Header*>(std::malloc(sizeof(Header) + capacity));
        if (header == nullptr) {
            return nullptr;
        }
        header->pool = this;
        header->capacity = capacity;
        if (credit_ == 0) {
            references_.fetch_add(reference_batch, std::memory_order_relaxed);
            credit_ = reference_batch;
        }
        --credit_;
    }
    return bytes_of(header);
}

void ChunkPool::release(std::uint8_t* data) noexcept {
    Header* header = reinterpret_cast<Header*>(data) - 1;
    ChunkPool* pool = header->pool;
    Header* head = pool->released_.load(std::memory_order_relaxed);
    do {
        if (head == &closed_mark_) {
            // Still holding its reference, the chunk may touch the pool once more.
            std::free(header);
            pool->drop_references(1);
            return;
        }
        header->next = head;
        // Once pushed, the chunk and its reference are the producer's: the pool may be gone
        // by the time this returns, so nothing after the exchange touches it.
    } while (!pool->released_.compare_exchange_weak(head, header, std::memory_order_release,
                                                    std::memory_order_relaxed));
}

void ChunkPool::close() noexcept {
    const std::int64_t freed = free_list(std::exchange(free_, nullptr)) +
                               free_list(released_.exchange(&closed_mark_, std::memory_order_acquire));
    // The stream's own reference, the credit no chunk will use, and the chunks just freed.
    drop_references(1 + std::exchange(credit_, 0) + freed);
}

void ChunkPool::drop_references(std::int64_t count) noexcept {
    if (references_.fetch_sub(count, std::memory_order_acq_rel) == count) {
        std::unique_ptr<ChunkPool> last(this);
    }
}

}  // namespace tarn_simulator
