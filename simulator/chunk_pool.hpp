// simulator/chunk_pool.hpp: the owned chunks of one stream, recycled instead of freed.
//
// A real acquisition driver hands out buffers from a pool; so does the simulator, so that a
// stream's cost is the module's delivery and not the allocator's lock, which a producer
// allocating on one thread and a receiver freeing on another would otherwise fight over.
//
// Threads: only the producer thread takes chunks and closes the pool. Any thread may release
// a chunk (the module releases a chunk's bytes on whichever thread drops them). Released
// chunks go onto a lock-free stack that any thread pushes; the producer takes the whole stack
// at once into a free list of its own when that list runs dry, so nothing is ever popped
// from the shared stack (no ABA) and the producer visits it once per batch, not per chunk.
//
// Cache lines: the fields are grouped by who writes them, one line per group, because a line
// written by one core and read by another travels between them on every write. The settings
// and the closed flag are written once and stay in both caches; the free list and the
// reference credit are the producer's alone; the stack, its count and the reference count
// are written by every release and touched by the producer only once per batch.
//
// Ownership: every chunk starts with a header naming its pool. The pool counts one reference
// for its stream, one for each chunk out, and a credit the producer reserves in batches so
// that a take writes no shared counter; whoever drops the last one deletes the pool and the
// chunks left in it. Chunks released after the stream closed the pool are freed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarn_simulator {

class ChunkPool {
public:
    /// A new pool for chunks of usually `chunk_size` bytes that keeps about `most_pooled`
    /// released chunks for reuse. The caller holds the stream's reference.
    static ChunkPool* create(std::uint64_t chunk_size, std::int64_t most_pooled);

    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    /// A chunk of at least `length` bytes, reused when one is pooled; null without memory.
    /// Producer thread only.
    std::uint8_t* take(std::uint64_t length) noexcept;

    /// Ends the stream's use of the pool and drops its reference and unused credit. Producer
    /// thread only, once.
    void close() noexcept;

    /// The release function of every chunk taken from a pool; any thread.
    static void release(std::uint8_t* data) noexcept;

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
    /// References the producer reserves at once: a take costs a shared write once in this many.
    static constexpr std::int64_t reference_batch = 256;

    ChunkPool(std::uint64_t chunk_size, std::int64_t most_pooled) noexcept
        : chunk_size_(chunk_size),
          most_pooled_(most_pooled),
          takes_per_look_(std::clamp<std::int64_t>(most_pooled / 64, 1, 16)) {}
    ~ChunkPool();

    static std::uint8_t* bytes_of(Header* header) noexcept {
        return reinterpret_cast<std::uint8_t*>(header + 1);
    }
    static void free_list(Header* header) noexcept;
    Header* next_free() noexcept;
    void drop_references(std::int64_t count) noexcept;

    // Written once, read by every thread.
    alignas(cache_line) const std::uint64_t chunk_size_;
    const std::int64_t most_pooled_;
    // The producer looks at the stack at most once in this many takes while its list is dry,
    // so a receiver that keeps up fills batches instead of meeting the producer on every
    // chunk. The chunks allocated meanwhile cost at most 1/64 of what the pool may keep.
    const std::int64_t takes_per_look_;
    std::atomic<bool> closed_{false};

    // The producer's own.
    alignas(cache_line) Header* free_ = nullptr;  // taken off the stack, not yet handed out
    std::int64_t taken_since_refill_ = 0;         // handed out of the free list since its refill
    std::int64_t takes_since_look_ = 0;           // since the last look at the stack
    std::int64_t credit_ = 0;                     // references reserved, not yet given to a chunk

    // Written by every release.
    alignas(cache_line) std::atomic<Header*> released_{nullptr};
    // Released chunks kept, on the stack or in the free list; the producer subtracts what it
    // handed out when it refills, so the count is approximate and only bounds the memory kept.
    std::atomic<std::int64_t> pooled_count_{0};
    std::atomic<std::int64_t> references_{1};
};

}  // namespace tarn_simulator
