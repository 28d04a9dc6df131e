// simulator/chunk_pool.hpp: the owned chunks of one stream, recycled instead of freed.
//
// A real acquisition driver hands out buffers from a pool; so does the simulator, so that a
// stream's cost is the module's delivery and not the allocator's lock, which a producer
// allocating on one thread and a receiver freeing on another would otherwise fight over.
//
// Threads: only the producer thread takes chunks and closes the pool. Any thread may release
// a chunk (the module releases a chunk's bytes on whichever thread drops them). Released
// chunks go onto a lock-free stack that any thread pushes and only the producer pops, so a
// node cannot be popped and pushed again between a pop's read and its exchange (no ABA).
//
// Ownership: every chunk starts with a header naming its pool. The pool counts one reference
// for its stream and one for each chunk out; whoever drops the last one deletes the pool and
// the chunks left on its stack. Chunks released after the stream closed the pool are freed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarn_simulator {

class ChunkPool {
public:
    /// A new pool for chunks of usually `chunk_size` bytes that keeps at most `most_pooled`
    /// released chunks for reuse. The caller holds the stream's reference.
    static ChunkPool* create(std::uint64_t chunk_size, std::int64_t most_pooled);

    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    /// A chunk of at least `length` bytes, reused when one is pooled; null without memory.
    /// Producer thread only.
    std::uint8_t* take(std::uint64_t length) noexcept;

    /// Ends the stream's use of the pool and drops its reference. Producer thread only, once.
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

    ChunkPool(std::uint64_t chunk_size, std::int64_t most_pooled) noexcept
        : chunk_size_(chunk_size), most_pooled_(most_pooled) {}
    ~ChunkPool();

    static std::uint8_t* bytes_of(Header* header) noexcept {
        return reinterpret_cast<std::uint8_t*>(header + 1);
    }
    Header* pop() noexcept;
    void drop_reference() noexcept;

    const std::uint64_t chunk_size_;
    const std::int64_t most_pooled_;
    std::atomic<Header*> pooled_{nullptr};
    std::atomic<std::int64_t> pooled_count_{0};  // approximate: only bounds the stack's size
    std::atomic<std::int64_t> references_{1};
    std::atomic<bool> closed_{false};
};

}  // namespace tarn_simulator
