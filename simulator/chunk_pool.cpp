// simulator/chunk_pool.cpp: taking, releasing and recycling a stream's owned chunks.
#include "chunk_pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace tarn_simulator {

ChunkPool* ChunkPool::create(std::uint64_t chunk_size, std::int64_t most_pooled) {
    // The pool owns itself from here on: drop_references deletes it with its last reference.
    return std::unique_ptr<ChunkPool>(new ChunkPool(chunk_size, most_pooled)).release();
}

ChunkPool::~ChunkPool() {
    free_list(free_);
    free_list(released_.exchange(nullptr, std::memory_order_acquire));
}

void ChunkPool::free_list(Header* header) noexcept {
    while (header != nullptr) {
        Header* next = header->next;
        std::free(header);
        header = next;
    }
}

ChunkPool::Header* ChunkPool::next_free() noexcept {
    ++takes_since_look_;
    if (free_ == nullptr) {
        if (takes_since_look_ < takes_per_look_) {
            return nullptr;
        }
        takes_since_look_ = 0;
        // The chunks handed out since the last refill leave the count only now, once per
        // batch; a count that kept them would make releases free what the next batch needs.
        if (taken_since_refill_ != 0) {
            pooled_count_.fetch_sub(taken_since_refill_, std::memory_order_relaxed);
            taken_since_refill_ = 0;
        }
        // Acquire: the `next` links and the releasers' last reads of the bytes happen before
        // this thread walks the list and writes the chunks again.
        free_ = released_.exchange(nullptr, std::memory_order_acquire);
        if (free_ == nullptr) {
            return nullptr;
        }
    }
    Header* header = free_;
    free_ = header->next;
    ++taken_since_refill_;
    return header;
}

std::uint8_t* ChunkPool::take(std::uint64_t length) noexcept {
    Header* header = next_free();
    if (header != nullptr && header->capacity < length) {
        std::free(header);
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
    }
    if (credit_ == 0) {
        references_.fetch_add(reference_batch, std::memory_order_relaxed);
        credit_ = reference_batch;
    }
    --credit_;
    return bytes_of(header);
}

void ChunkPool::release(std::uint8_t* data) noexcept {
    Header* header = reinterpret_cast<Header*>(data) - 1;
    ChunkPool* pool = header->pool;
    // A chunk that finds the pool closed, or full, is freed; one pushed just as the pool
    // closes stays on the stack until the pool itself goes.
    const bool open = !pool->closed_.load(std::memory_order_acquire);
    if (open && pool->pooled_count_.fetch_add(1, std::memory_order_relaxed) < pool->most_pooled_) {
        header->next = pool->released_.load(std::memory_order_relaxed);
        while (!pool->released_.compare_exchange_weak(header->next, header, std::memory_order_release,
                                                      std::memory_order_relaxed)) {
        }
    } else {
        if (open) {
            pool->pooled_count_.fetch_sub(1, std::memory_order_relaxed);
        }
        std::free(header);
    }
    pool->drop_references(1);
}

void ChunkPool::close() noexcept {
    closed_.store(true, std::memory_order_release);
    free_list(std::exchange(free_, nullptr));
    free_list(released_.exchange(nullptr, std::memory_order_acquire));
    // The stream's own reference and the credit no chunk will use.
    drop_references(1 + std::exchange(credit_, 0));
}

void ChunkPool::drop_references(std::int64_t count) noexcept {
    if (references_.fetch_sub(count, std::memory_order_acq_rel) == count) {
        std::unique_ptr<ChunkPool> last(this);
    }
}

}  // namespace tarn_simulator
