// src/stream/core/pull_ring.hpp: a reader's storage, a single-producer, single-consumer ring of
// 32-byte slots laid out for the hand-over between two cores.
//
// Why not readerwriterqueue, as the push queue: its blocking queue counts every element with a
// semaphore (a locked read-modify-write on each side), its elements are 64 bytes, and a peek
// may read an element the producer is still writing. Here:
//  - A slot holds a chunk's pointer, length and release function and its hand-over time; the
//    rare kinds (an error text, a mark for a run of drops, the end) reuse those fields, an
//    error's text kept aside on the heap. The consumer counts offsets from the lengths and the
//    marks' bytes, so no offset is stored.
//  - Each side owns one index and publishes it with a plain release store: no read-modify-write
//    per element on either side. Each side keeps a copy of the other's index and reads the
//    real one again only when its copy says full (the producer, against the limit) or empty
//    (the consumer).
//  - Slots live in blocks of `block_slots`, linked in order; the producer links a new block
//    when it reaches a block's end, taking the one spare block the consumer left behind before
//    it allocates, so that a ring that runs steadily allocates nothing and its memory follows
//    what it holds, not its limit.
//
// Threads: `push` and `count_for_producer` on the producer's thread only, `front`/`pop` on the
// consumer's thread only (one thread at a time), `empty_for_anyone` on any thread. The ring has no
// capacity of its own: the producer decides what it stores (the admission's limit).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

namespace pytarn {

/// One element of a reader's storage: 32 bytes.
struct PullSlot {
    enum class Kind : std::uint8_t { chunk, error, mark, end };

    /// chunk: the bytes; error: the text (a std::string the slot owns); mark: the count of
    /// events the run lost.
    std::uint8_t* data = nullptr;
    /// chunk: its length; mark: the bytes the run lost.
    std::uint64_t length = 0;
    /// chunk: the bytes' release function; the other kinds: their tag.
    void (*release)(std::uint8_t*) = nullptr;
    /// The hand-over time (monotonic ns); 0 for the end.
    std::int64_t time_ns = 0;

    static PullSlot chunk(std::uint8_t* bytes, std::uint64_t size, void (*release_fn)(std::uint8_t*),
                          std::int64_t time) noexcept {
        return {bytes, size, release_fn, time};
    }
    /// Takes `text` into `slot`; false, with `text` left as it was, when no memory can be had
    /// for the text's holder.
    static bool error(std::string&& text, std::int64_t time, PullSlot& slot) noexcept;
    static PullSlot mark(std::uint64_t count, std::uint64_t bytes, std::int64_t time) noexcept {
        return {reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(count)), bytes, tag(Kind::mark), time};
    }
    static PullSlot end() noexcept { return {nullptr, 0, tag(Kind::end), 0}; }

    Kind kind() const noexcept {
        if (release == tag(Kind::error)) {
            return Kind::error;
        }
        if (release == tag(Kind::mark)) {
            return Kind::mark;
        }
        if (release == tag(Kind::end)) {
            return Kind::end;
        }
        return Kind::chunk;
    }
    std::uint64_t count() const noexcept { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data)); }
    std::string& text() const noexcept { return *reinterpret_cast<std::string*>(data); }

    /// Releases what the slot owns (a chunk's bytes, an error's text) and empties it.
    void dispose() noexcept;

private:
    /// The tags are addresses no function has: small integers, never a code address.
    static void (*tag(Kind kind) noexcept)(std::uint8_t*) {
        return reinterpret_cast<void (*)(std::uint8_t*)>(static_cast<std::uintptr_t>(kind));
    }
};
static_assert(sizeof(PullSlot) == 32, "two slots to a cache line");

class PullRing {
public:
    static constexpr std::size_t block_slots = 256;

    /// Throws std::bad_alloc when the first block cannot be had.
    PullRing();
    /// Releases what is still stored.
    ~PullRing();
    PullRing(const PullRing&) = delete;
    PullRing& operator=(const PullRing&) = delete;

    // --- producer ------------------------------------------------------------------------

    /// Stores `slot`; false, with nothing stored, when a further block cannot be had.
    bool push(const PullSlot& slot) noexcept {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t place = tail % block_slots;
        if (place == 0 && tail != 0) {
            if (!link_block()) {
                return false;
            }
        }
        tail_block_->slots[place] = slot;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    /// How many slots are stored, as the producer sees it: exact or more. Reads the consumer's
    /// index only when its copy says `limit` or more are stored.
    std::uint64_t count_for_producer(std::uint64_t limit) noexcept {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        std::uint64_t stored = tail - head_seen_;
        if (stored >= limit) {
            head_seen_ = head_.load(std::memory_order_acquire);
            stored = tail - head_seen_;
        }
        return stored;
    }

    // --- consumer ------------------------------------------------------------------------

    /// The next slot, or null when none is stored. Reads the producer's index only when its
    /// copy says the ring is empty. The slot stays the consumer's until `pop`.
    PullSlot* front() noexcept {
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_seen_) {
            tail_seen_ = tail_.load(std::memory_order_acquire);
            if (head == tail_seen_) {
                return nullptr;
            }
        }
        return slot_at(head);
    }

    /// The slot `front` would give, if the producer had published it by the consumer's last
    /// look at its index: null otherwise, and at a block's first slot. Never a slot the
    /// producer may be writing; for prefetching, not for taking.
    const PullSlot* published_front() const noexcept {
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        const std::size_t place = head % block_slots;
        if (head >= tail_seen_ || (place == 0 && !at_block_start_)) {
            return nullptr;
        }
        return &head_block_->slots[place];
    }

    /// Gives the slot `front` gave back to the producer; its contents must have been moved out.
    void pop() noexcept { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    // --- any thread ----------------------------------------------------------------------

    /// True when nothing is stored, at the moment of the loads.
    bool empty_for_anyone() const noexcept {
        return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
    }

private:
    struct Block {
        PullSlot slots[block_slots];
        Block* next = nullptr;
    };

    /// The slot at index `head`, moving the consumer into the next block when `head` starts one.
    PullSlot* slot_at(std::uint64_t head) noexcept {
        const std::size_t place = head % block_slots;
        if (place == 0 && head != 0 && !at_block_start_) {
            // The producer linked the next block before it published this slot.
            Block* done = head_block_;
            head_block_ = done->next;
            done->next = nullptr;
            Block* old = spare_.exchange(done, std::memory_order_acq_rel);
            delete old;
        }
        at_block_start_ = place == 0 && head != 0;
        return &head_block_->slots[place];
    }

    /// Producer: moves to a new block, the spare if the consumer left one.
    bool link_block() noexcept {
        Block* block = spare_.exchange(nullptr, std::memory_order_acq_rel);
        if (block == nullptr) {
            block = new (std::nothrow) Block;
            if (block == nullptr) {
                return false;
            }
        }
        block->next = nullptr;
        tail_block_->next = block;
        tail_block_ = block;
        return true;
    }

    // The producer's line.
    alignas(64) std::atomic<std::uint64_t> tail_{0};
    Block* tail_block_;
    std::uint64_t head_seen_ = 0;
    // The consumer's line.
    alignas(64) std::atomic<std::uint64_t> head_{0};
    Block* head_block_;
    std::uint64_t tail_seen_ = 0;
    /// The consumer has moved into the block that `head_` starts, before popping its first slot.
    bool at_block_start_ = false;
    // Touched once per block by each side.
    alignas(64) std::atomic<Block*> spare_{nullptr};
};

}  // namespace pytarn
