// simulator/chunk_pool.hpp: the owned chunks of one stream, recycled instead of freed.
//
// A real acquisition driver hands out buffers from a pool; so does the simulator, so that a
// stream's cost is the module's delivery and not the allocator's lock, which a producer
// allocating on one thread and a receiver freeing on another would otherwise fight over.
//
// Threads: only the producer thread takes chunks and closes the pool. Any thread may release
// a chunk (the module releases a chunk's bytes on whichever thread drops them). A release
// pushes the chunk onto a lock-free stack with one compare-exchange and touches nothing else
// of the pool; the producer takes the whole stack at once into a free list of its own when
// that list runs dry, so nothing is ever popped from the shared stack (no ABA). Closing swaps
// a mark into the stack, so a release either pushes before the close takes the stack or sees
// the mark and frees its chunk; none is left behind.
//
// Cache lines: the stack's head is the only field a release writes, and it has a line of its
// own; the producer's fields have another and the producer visits the stack's line once per
// batch. A line written by one core and read by another travels between them on every write.
//
// A ring: created with `ring` N > 0, the pool never has more than N chunks, as a device has a
// fixed ring of DMA buffers. A take with all N out gives nothing, and the producer either waits
// for one to come back (`wait_for_release`) or drops its data. While it sleeps, a mark on the
// stack tells the release that ends the wait to wake it; only that release pays for a wake,
// and it holds one more reference across the wake, so the pool outlives it.
//
// Ownership: every chunk starts with a header naming its pool. The pool counts one reference
// for its stream, one for each chunk out or on the stack, and a credit the producer reserves
// in batches, so that neither a take nor a release writes a shared counter: a pushed chunk
// keeps its reference, and the producer hands it on with the chunk. Whoever drops the last
// reference deletes the pool. Chunks released after the stream closed the pool are freed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>

namespace tarn_simulator {

class ChunkPool {
public:
    /// A new pool for chunks of usually `chunk_size` bytes that keeps about `most_pooled`
    /// released chunks for reuse: of each batch of released chunks the producer takes back,
    /// it hands out that many and frees the rest. The caller holds the stream's reference.
    /// With `ring` > 0, at most that many chunks exist at once, all kept for reuse.
    static ChunkPool* create(std::uint64_t chunk_size, std::int64_t most_pooled,
                             std::int64_t ring = 0);

    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    /// A chunk of at least `length` bytes (at most the chunk size in a ring), reused when one
    /// is pooled; null without memory, or when all chunks of a ring are out (`ring_full`).
    /// Producer thread only.
    std::uint8_t* take(std::uint64_t length) noexcept;

    /// Whether the last `take` found every chunk of the ring out. Producer thread only.
    [[nodiscard]] bool ring_full() const noexcept { return ring_full_; }

    /// Sleeps until a chunk comes back or `stop` is requested. Producer thread only, after a
    /// `take` that found the ring full.
    void wait_for_release(const std::stop_token& stop) noexcept;

    /// Ends the stream's use of the pool, frees the chunks it holds and drops the references
    /// of the stream and of those chunks. Producer thread only, once.
    void close() noexcept;

    /// The release function of every chunk taken from a pool; any thread.
    static void release(std::uint8_t* data) noexcept;

    /// Released chunks the producer holds for reuse right now, counted by walking its list.
    /// Producer thread only.
    [[nodiscard]] std::int64_t held() const noexcept;

private:
    friend struct std::default_delete<ChunkPool>;

    /// Padded to a cache line, so the bytes after it start as aligned as the block itself.
    struct Header {
        ChunkPool* pool;
        Header* next;
        std::uint64_t capacity;
        std::uint64_t padding[5];
    };
    static_assert(sizeof(Header) == 64);

    static constexpr std::size_t cache_line = 64;
    /// References the producer reserves at once: a new chunk costs a shared write once in
    /// this many.
    static constexpr std::int64_t reference_batch = 256;

    /// The stack's head once the pool is closed: never a chunk, never null.
    static Header closed_mark_;
    /// The stack's head while the producer sleeps on an empty stack with the ring full.
    static Header waiting_mark_;

    ChunkPool(std::uint64_t chunk_size, std::int64_t most_pooled, std::int64_t ring) noexcept
        : chunk_size_(chunk_size),
          most_pooled_(ring > 0 ? ring : most_pooled),
          takes_per_look_(std::clamp<std::int64_t>(most_pooled_ / 64, 1, 16)),
          ring_(ring) {}
    ~ChunkPool();

    static std::uint8_t* bytes_of(Header* header) noexcept {
        return reinterpret_cast<std::uint8_t*>(header + 1);
    }
    /// Frees a list of chunks and returns how many there were.
    static std::int64_t free_list(Header* header) noexcept;
    Header* next_free() noexcept;
    /// Takes the stack into the free list; false when it held no chunk.
    bool take_stack() noexcept;
    /// Frees one of the producer's chunks.
    void free_chunk(Header* header) noexcept;
    /// A release that found the producer asleep: hands it `header` and wakes it; false when
    /// the mark was gone meanwhile.
    bool hand_to_sleeper(Header* header) noexcept;
    void drop_references(std::int64_t count) noexcept;

    // The producer's own, beside the settings it alone reads.
    alignas(cache_line) const std::uint64_t chunk_size_;
    const std::int64_t most_pooled_;
    // While its list is dry the producer looks at the stack at most once in this many takes,
    // so a receiver that keeps up fills batches instead of meeting the producer on every
    // chunk. The chunks allocated meanwhile cost at most 1/64 of what the pool may keep.
    const std::int64_t takes_per_look_;
    Header* free_ = nullptr;            // taken off the stack, not yet handed out
    std::int64_t takes_since_look_ = 0;
    std::int64_t left_in_batch_ = 0;    // chunks of the current batch still to hand out
    std::int64_t credit_ = 0;           // references reserved, not yet given to a chunk
    const std::int64_t ring_;           // 0: no ring
    std::int64_t chunks_ = 0;           // chunks of a ring that exist (out, stacked or free)
    bool ring_full_ = false;
    // Changed before every wake of the sleeping producer; its futex word.
    std::atomic<std::uint32_t> wake_{0};
    // Written by the producer once per reference batch; by a release only once the pool is
    // closed, or for the last reference.
    std::atomic<std::int64_t> references_{1};

    // Written by every release.
    alignas(cache_line) std::atomic<Header*> released_{nullptr};
};

}  // namespace tarn_simulator
