// simulator/chunk_pool.cpp: taking, releasing and recycling a stream's owned chunks.
#include "chunk_pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace tarn_simulator {

ChunkPool::Header ChunkPool::closed_mark_{};
ChunkPool::Header ChunkPool::waiting_mark_{};

ChunkPool* ChunkPool::create(std::uint64_t chunk_size, std::int64_t most_pooled,
                             std::int64_t ring) {
    // The pool owns itself from here on: drop_references deletes it with its last reference.
    return std::unique_ptr<ChunkPool>(new ChunkPool(chunk_size, most_pooled, ring)).release();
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

bool ChunkPool::take_stack() noexcept {
    takes_since_look_ = 0;
    // Acquire: the `next` links, and the releasers' last reads of the bytes, happen before
    // this thread follows the links and writes the chunks again.
    free_ = released_.exchange(nullptr, std::memory_order_acquire);
    if (free_ == &waiting_mark_) {
        free_ = nullptr;  // left by a wait that a stop ended
    }
    left_in_batch_ = most_pooled_;
    return free_ != nullptr;
}

void ChunkPool::free_chunk(Header* header) noexcept {
    std::free(header);
    --chunks_;
}

ChunkPool::Header* ChunkPool::next_free() noexcept {
    ++takes_since_look_;
    if (free_ == nullptr) {
        // A ring looks whenever it may not allocate: a chunk coming back is then the only way.
        const bool may_allocate = ring_ == 0 || chunks_ < ring_;
        if ((takes_since_look_ < takes_per_look_ && may_allocate) || !take_stack()) {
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
        const std::int64_t freed = free_list(std::exchange(free_, nullptr));
        credit_ += freed;
        chunks_ -= freed;
    }
    return header;
}

std::uint8_t* ChunkPool::take(std::uint64_t length) noexcept {
    Header* header = next_free();
    if (header != nullptr && header->capacity < length) {
        free_chunk(header);
        ++credit_;  // its reference passes to the chunk that replaces it
        header = nullptr;
    }
    ring_full_ = header == nullptr && ring_ != 0 && chunks_ >= ring_;
    if (ring_full_) {
        return nullptr;
    }
    if (header == nullptr) {
        const std::uint64_t capacity = std::max(length, chunk_size_);
        header = static_cast<Header*>(std::malloc(sizeof(Header) + capacity));
        if (header == nullptr) {
            return nullptr;
        }
        ++chunks_;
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

void ChunkPool::wait_for_release(const std::stop_token& stop) noexcept {
    // Runs on the stopping thread, or here at once when the stop came first.
    const std::stop_callback wake_on_stop(stop, [this]() noexcept {
        wake_.fetch_add(1, std::memory_order_seq_cst);
        wake_.notify_one();
    });
    for (;;) {
        const std::uint32_t word = wake_.load(std::memory_order_seq_cst);
        if (stop.stop_requested()) {
            return;
        }
        Header* head = released_.load(std::memory_order_seq_cst);
        if (head != nullptr && head != &waiting_mark_) {
            return;  // a chunk came back; the next take finds it
        }
        if (head == nullptr &&
            !released_.compare_exchange_strong(head, &waiting_mark_, std::memory_order_seq_cst)) {
            continue;
        }
        // The mark is up: the release that replaces it changes the word afterwards, so the
        // word read before the mark was seen cannot still be current then.
        wake_.wait(word, std::memory_order_seq_cst);
    }
}

bool ChunkPool::hand_to_sleeper(Header* header) noexcept {
    // Once the chunk is pushed it is the producer's, and with it its reference: the pool stays
    // alive for the wake through a reference of this release's own.
    references_.fetch_add(1, std::memory_order_relaxed);
    header->next = nullptr;
    Header* expected = &waiting_mark_;
    const bool handed = released_.compare_exchange_strong(expected, header, std::memory_order_seq_cst);
    if (handed) {
        wake_.fetch_add(1, std::memory_order_seq_cst);
        wake_.notify_one();
    }
    // The last reference when the producer took the chunk and closed the pool meanwhile.
    drop_references(1);
    return handed;
}

void ChunkPool::release(std::uint8_t* data) noexcept {
    Header* header = reinterpret_cast<Header*>(data) - 1;
    ChunkPool* pool = header->pool;
    Header* head = pool->released_.load(std::memory_order_relaxed);
    for (;;) {
        if (head == &closed_mark_) {
            // Still holding its reference, the chunk may touch the pool once more.
            std::free(header);
            pool->drop_references(1);
            return;
        }
        if (head == &waiting_mark_) {
            if (pool->hand_to_sleeper(header)) {
                return;
            }
            head = pool->released_.load(std::memory_order_relaxed);
            continue;
        }
        header->next = head;
        // Once pushed, the chunk and its reference are the producer's: the pool may be gone
        // by the time this returns, so nothing after the exchange touches it.
        if (pool->released_.compare_exchange_weak(head, header, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
            return;
        }
    }
}

void ChunkPool::close() noexcept {
    Header* stacked = released_.exchange(&closed_mark_, std::memory_order_acquire);
    if (stacked == &waiting_mark_) {
        stacked = nullptr;  // left by a wait that a stop ended
    }
    const std::int64_t freed = free_list(std::exchange(free_, nullptr)) + free_list(stacked);
    // The stream's own reference, the credit no chunk will use, and the chunks just freed.
    drop_references(1 + std::exchange(credit_, 0) + freed);
}

void ChunkPool::drop_references(std::int64_t count) noexcept {
    if (references_.fetch_sub(count, std::memory_order_acq_rel) == count) {
        std::unique_ptr<ChunkPool> last(this);
    }
}

}  // namespace tarn_simulator
