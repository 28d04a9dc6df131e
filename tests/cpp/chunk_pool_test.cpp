// tests/cpp/chunk_pool_test.cpp: the simulator's recycling pool of owned chunks.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "chunk_pool.hpp"

namespace {

using tarn_simulator::ChunkPool;

TEST(ChunkPool, ReleasedChunksAreTakenAgain) {
    ChunkPool* pool = ChunkPool::create(4096, 8);
    std::uint8_t* first = pool->take(4096);
    ASSERT_NE(first, nullptr);
    std::memset(first, 0xAB, 4096);
    ChunkPool::release(first);
    EXPECT_EQ(pool->take(100), first);  // a shorter chunk fits a pooled one
    ChunkPool::release(first);
    std::uint8_t* larger = pool->take(8192);  // a pooled chunk too small is replaced
    ASSERT_NE(larger, nullptr);
    std::memset(larger, 0xCD, 8192);
    ChunkPool::release(larger);
    pool->close();
}

TEST(ChunkPool, ChunksOutliveTheClosedPoolAndFreeThemselves) {
    ChunkPool* pool = ChunkPool::create(64, 8);
    std::vector<std::uint8_t*> out;
    for (int i = 0; i < 20; ++i) {
        out.push_back(pool->take(64));
        std::memset(out.back(), i, 64);
    }
    ChunkPool::release(out[0]);
    pool->close();
    for (std::size_t i = 1; i < out.size(); ++i) {
        EXPECT_EQ(out[i][63], static_cast<std::uint8_t>(i));
        ChunkPool::release(out[i]);  // the last one deletes the pool
    }
}

TEST(ChunkPool, TheBoundLimitsWhatIsKept) {
    ChunkPool* pool = ChunkPool::create(32, 2);
    std::uint8_t* chunks[4] = {pool->take(32), pool->take(32), pool->take(32), pool->take(32)};
    for (std::uint8_t* chunk : chunks) {
        ChunkPool::release(chunk);  // two are kept, two freed
    }
    std::uint8_t* again[2] = {pool->take(32), pool->take(32)};
    EXPECT_TRUE((again[0] == chunks[0] || again[0] == chunks[1]) && again[1] != again[0]);
    ChunkPool::release(again[0]);
    ChunkPool::release(again[1]);
    pool->close();
}

// A producer takes and fills chunks while a receiver thread checks and releases them, as a
// stream and the module's consumer do; every byte arrives as written, and sanitizers see no
// race, leak or double free.
TEST(ChunkPool, ProducerAndReleaserOnTwoThreads) {
    constexpr int chunks = 20000;
    constexpr std::uint64_t size = 512;
    ChunkPool* pool = ChunkPool::create(size, 64);
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<std::uint8_t*, int>> handed;
    int bad = 0;
    std::thread receiver([&] {
        for (int received = 0; received < chunks; ++received) {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return !handed.empty(); });
            auto [data, number] = handed.front();
            handed.pop_front();
            lock.unlock();
            for (std::uint64_t i = 0; i < size; ++i) {
                bad += data[i] != static_cast<std::uint8_t>(number + i);
            }
            ChunkPool::release(data);
        }
    });
    for (int number = 0; number < chunks; ++number) {
        std::uint8_t* data = pool->take(size);
        ASSERT_NE(data, nullptr);
        for (std::uint64_t i = 0; i < size; ++i) {
            data[i] = static_cast<std::uint8_t>(number + i);
        }
        const std::lock_guard lock(mutex);
        handed.emplace_back(data, number);
        ready.notify_one();
    }
    pool->close();
    receiver.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
