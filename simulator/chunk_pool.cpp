// simulator/chunk_pool.cpp: taking, releasing and recycling a stream's owned chunks.
#include "chunk_pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

namespace tarn_simulator {

ChunkPool* ChunkPool::create(std::uint64_t chunk_size, std::int64_t most_pooled) {
    // The pool owns itself from here on: drop_reference deletes it with its last reference.
    return std::unique_ptr<ChunkPool>(new ChunkPool(chunk_size, most_pooled)).release();
}

ChunkPool::~ChunkPool() {
    for (Header* header = pooled_.exchange(nullptr); header != nullptr;) {
        Header* next = header->next;
        std::free(header);
        header = next;
    }
}

ChunkPool::Header* ChunkPool::pop() noexcept {
    Header* header = pooled_.load(std::memory_order_acquire);
    // Only this thread pops, so `header` stays on the stack, and its `next` unchanged, until
    // the exchange below takes it.
    while (header != nullptr &&
           !pooled_.compare_exchange_weak(header, header->next, std::memory_order_acquire,
                                          std::memory_order_acquire)) {
    }
    if (header != nullptr) {
        pooled_count_.fetch_sub(1, std::memory_order_relaxed);
    }
    return header;
}

std::uint8_t* ChunkPool::take(std::uint64_t length) noexcept {
    Header* header = pop();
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
    references_.fetch_add(1, std::memory_order_relaxed);
    return bytes_of(header);
}

void ChunkPool::release(std::uint8_t* data) noexcept {
    Header* header = reinterpret_cast<Header*>(data) - 1;
    ChunkPool* pool = header->pool;
    // A chunk that finds the pool closed, or full, is freed; one pushed just as the pool
    // closes stays on the stack until the pool itself goes.
    const bool open = !pool->closed_.load(std::memory_order_acquire);
    if (open && pool->pooled_count_.fetch_add(1, std::memory_order_relaxed) < pool->most_pooled_) {
        header->next = pool->pooled_.load(std::memory_order_relaxed);
        while (!pool->pooled_.compare_exchange_weak(header->next, header, std::memory_order_release,
                                                    std::memory_order_relaxed)) {
        }
    } else {
        if (open) {
            pool->pooled_count_.fetch_sub(1, std::memory_order_relaxed);
        }
        std::free(header);
    }
    pool->drop_reference();
}

void ChunkPool::close() noexcept {
    closed_.store(true, std::memory_order_release);
    for (Header* header = pop(); header != nullptr; header = pop()) {
        std::free(header);
    }
    drop_reference();
}

void ChunkPool::drop_reference() noexcept {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::unique_ptr<ChunkPool> last(this);
    }
}

}  // namespace tarn_simulator
