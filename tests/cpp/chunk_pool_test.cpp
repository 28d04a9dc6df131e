// tests/cpp/chunk_pool_test.cpp: the simulator's recycling pool of owned chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <ostream>
#include <set>
#include <stop_token>
#include <thread>
#include <tuple>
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

// A large pool looks at its released chunks only once in a few takes; a released chunk still
// comes back within them. Every chunk taken is held, so none can reappear through malloc.
TEST(ChunkPool, ALargePoolTakesAReleasedChunkBackSoon) {
    ChunkPool* pool = ChunkPool::create(64, 1 << 14);
    std::uint8_t* first = pool->take(64);
    ChunkPool::release(first);
    std::vector<std::uint8_t*> taken;
    for (int i = 0; i < 64 && std::find(taken.begin(), taken.end(), first) == taken.end(); ++i) {
        taken.push_back(pool->take(64));
    }
    EXPECT_EQ(taken.back(), first);
    for (std::uint8_t* chunk : taken) {
        ChunkPool::release(chunk);
    }
    pool->close();
}

TEST(ChunkPool, TheBoundLimitsWhatIsKept) {
    ChunkPool* pool = ChunkPool::create(32, 2);
    std::uint8_t* chunks[4] = {pool->take(32), pool->take(32), pool->take(32), pool->take(32)};
    for (std::uint8_t* chunk : chunks) {
        ChunkPool::release(chunk);
    }
    // The producer hands out the two released last and frees the others with them.
    EXPECT_EQ(pool->take(32), chunks[3]);
    EXPECT_EQ(pool->take(32), chunks[2]);
    EXPECT_EQ(pool->held(), 0);
    ChunkPool::release(chunks[3]);
    ChunkPool::release(chunks[2]);
    pool->close();
}

// Where the chunks are when the stream closes the pool: out with the receiver, back on the
// released stack, or in the producer's own list. Every chunk is freed once, by close or by
// its release after it (sanitizers see any leak or double free), and the chunks still out
// stay intact until released, also past a batch of reserved references.
struct CloseCase {
    std::int64_t most_pooled;
    int taken;
    int released_then_taken_again;  // the first of the taken ones, then taken back
    int released_before_close;      // the next ones, left on the stack
    friend void PrintTo(const CloseCase& c, std::ostream* out) {
        *out << "most_pooled=" << c.most_pooled << " taken=" << c.taken
             << " taken_again=" << c.released_then_taken_again << " released=" << c.released_before_close;
    }
};

class ChunkPoolClose : public testing::TestWithParam<CloseCase> {};

TEST_P(ChunkPoolClose, EveryChunkIsFreedOnce) {
    const CloseCase& c = GetParam();
    constexpr std::uint64_t size = 64;
    ChunkPool* pool = ChunkPool::create(size, c.most_pooled);
    std::vector<std::uint8_t*> out;
    for (int i = 0; i < c.taken; ++i) {
        out.push_back(pool->take(size));
        ASSERT_NE(out.back(), nullptr);
        std::memset(out.back(), i, size);
    }
    for (int i = 0; i < c.released_then_taken_again; ++i) {
        ChunkPool::release(out[i]);
    }
    if (c.released_then_taken_again != 0) {
        // A large pool may allocate a few before it looks at the released ones; then the rest
        // of that batch is the producer's at close.
        for (int i = 0; i < 64 && pool->held() == 0; ++i) {
            out.push_back(pool->take(size));
            std::memset(out.back(), 0, size);
        }
        EXPECT_GT(pool->held(), 0);
    }
    const int first_out = c.released_then_taken_again;
    for (int i = first_out; i < first_out + c.released_before_close; ++i) {
        ChunkPool::release(out[i]);
    }
    pool->close();
    for (std::size_t i = first_out + c.released_before_close; i < out.size(); ++i) {
        if (static_cast<int>(i) < c.taken) {
            EXPECT_EQ(out[i][size - 1], static_cast<std::uint8_t>(i));
        }
        ChunkPool::release(out[i]);  // the last one deletes the pool
    }
}

INSTANTIATE_TEST_SUITE_P(ChunkPool, ChunkPoolClose,
                         testing::Values(CloseCase{8, 20, 0, 1},      // out, one on the stack
                                         CloseCase{8, 1, 0, 0},       // one out, nothing else
                                         CloseCase{8, 2, 0, 2},       // all back before close
                                         CloseCase{8, 600, 0, 300},   // past the reference batch
                                         CloseCase{8, 20, 5, 3},      // own list, stack and out
                                         CloseCase{1024, 600, 400, 100}));

// A producer takes and fills chunks while a receiver thread checks and releases them, as a
// stream and the module's consumer do; every byte arrives as written, and sanitizers see no
// race, leak or double free. The pool closes while the receiver still releases. Without a ring
// both a small bound (frees on most batches) and a large one (looks at the stack seldom) are
// run; with a ring of eight the producer waits for the receiver whenever the ring is full, and
// no more than eight distinct chunks are ever seen.
struct TwoThreadsCase {
    std::uint64_t size;
    std::int64_t most_pooled;
    std::int64_t ring;  // 0: no ring
    friend void PrintTo(const TwoThreadsCase& c, std::ostream* out) {
        *out << "size=" << c.size << " most_pooled=" << c.most_pooled << " ring=" << c.ring;
    }
};

class ChunkPoolTwoThreads : public testing::TestWithParam<TwoThreadsCase> {};

TEST_P(ChunkPoolTwoThreads, ProducerAndReleaser) {
    constexpr int chunks = 20000;
    const auto [size, most_pooled, ring] = GetParam();
    ChunkPool* pool = ChunkPool::create(size, most_pooled, ring);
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
    std::set<std::uint8_t*> seen;
    const std::stop_source never;
    for (int number = 0; number < chunks; ++number) {
        std::uint8_t* data = pool->take(size);
        while (ring > 0 && data == nullptr) {
            ASSERT_TRUE(pool->ring_full());
            pool->wait_for_release(never.get_token());
            data = pool->take(size);
        }
        ASSERT_NE(data, nullptr);
        seen.insert(data);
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
    if (ring > 0) {
        EXPECT_LE(seen.size(), static_cast<std::size_t>(ring));
    }
}

INSTANTIATE_TEST_SUITE_P(ChunkPool, ChunkPoolTwoThreads,
                         testing::Values(TwoThreadsCase{512, 4, 0}, TwoThreadsCase{512, 1 << 14, 0},
                                         TwoThreadsCase{256, 1 << 14, 8}));

// Several receivers release at once, as when Python threads drop chunks they kept, while the
// producer takes chunks of varying size (a pooled one too small is replaced) and closes the
// pool with most of them still out: every byte arrives as written, every chunk is freed once
// and the pool goes with the last release (sanitizers see any race, leak or double free).
class ChunkPoolManyReleasers : public testing::TestWithParam<std::int64_t> {};

TEST_P(ChunkPoolManyReleasers, ConcurrentReleasesAcrossClose) {
    constexpr int receivers = 4;
    constexpr int chunks = 20000;
    constexpr std::uint64_t size = 256;
    ChunkPool* pool = ChunkPool::create(size, GetParam());
    struct Inbox {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::tuple<std::uint8_t*, std::uint64_t, int>> handed;
    };
    std::vector<Inbox> inboxes(receivers);
    std::vector<int> bad(receivers, 0);
    std::vector<std::thread> threads;
    for (int r = 0; r < receivers; ++r) {
        threads.emplace_back([&, r] {
            for (int received = r; received < chunks; received += receivers) {
                std::unique_lock lock(inboxes[r].mutex);
                inboxes[r].ready.wait(lock, [&] { return !inboxes[r].handed.empty(); });
                auto [data, length, number] = inboxes[r].handed.front();
                inboxes[r].handed.pop_front();
                lock.unlock();
                for (std::uint64_t i = 0; i < length; ++i) {
                    bad[r] += data[i] != static_cast<std::uint8_t>(number + i);
                }
                ChunkPool::release(data);
            }
        });
    }
    for (int number = 0; number < chunks; ++number) {
        const std::uint64_t length = number % 7 == 0 ? size * 3 : size;
        std::uint8_t* data = pool->take(length);
        ASSERT_NE(data, nullptr);
        for (std::uint64_t i = 0; i < length; ++i) {
            data[i] = static_cast<std::uint8_t>(number + i);
        }
        Inbox& inbox = inboxes[number % receivers];
        const std::lock_guard lock(inbox.mutex);
        inbox.handed.emplace_back(data, length, number);
        inbox.ready.notify_one();
    }
    pool->close();
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int r = 0; r < receivers; ++r) {
        EXPECT_EQ(bad[r], 0) << r;
    }
}

INSTANTIATE_TEST_SUITE_P(ChunkPool, ChunkPoolManyReleasers, testing::Values(0, 2, 64, 1 << 14));

// A ring of four: four chunks are had, a fifth is not, and a chunk that comes back is the one
// taken next. Chunks still out when the pool closes are freed as they come back.
TEST(ChunkPoolRing, HoldsNoMoreChunksThanItsRing) {
    ChunkPool* pool = ChunkPool::create(128, 1 << 14, 4);
    std::set<std::uint8_t*> out;
    for (int i = 0; i < 4; ++i) {
        std::uint8_t* data = pool->take(128);
        ASSERT_NE(data, nullptr);
        EXPECT_FALSE(pool->ring_full());
        out.insert(data);
    }
    ASSERT_EQ(out.size(), 4U);
    EXPECT_EQ(pool->take(128), nullptr);
    EXPECT_TRUE(pool->ring_full());
    std::uint8_t* back = *out.begin();
    ChunkPool::release(back);
    EXPECT_EQ(pool->take(100), back);
    EXPECT_FALSE(pool->ring_full());
    pool->close();
    for (std::uint8_t* data : out) {
        ChunkPool::release(data);
    }
}

// The producer sleeps on a full ring until a release from another thread, which comes before,
// during or after its sleep begins; a lost wake-up would leave it asleep for good (the watchdog
// then stops the wait and the case fails). The chunk that came back is taken again.
TEST(ChunkPoolRing, AReleaseEndsTheWait) {
    ChunkPool* pool = ChunkPool::create(64, 1 << 14, 1);
    std::uint8_t* data = pool->take(64);
    ASSERT_NE(data, nullptr);
    std::stop_source watchdog_stop;
    std::atomic<bool> finished{false};
    std::jthread watchdog([&](const std::stop_token& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done.stop_requested() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!finished.load()) {
            watchdog_stop.request_stop();
        }
    });
    for (int round = 0; round < 500; ++round) {
        ASSERT_EQ(pool->take(64), nullptr);
        ASSERT_TRUE(pool->ring_full());
        std::thread releaser([data] { ChunkPool::release(data); });
        pool->wait_for_release(watchdog_stop.get_token());
        ASSERT_FALSE(watchdog_stop.stop_requested()) << "round " << round << ": no wake-up";
        releaser.join();
        ASSERT_EQ(pool->take(64), data);
    }
    finished.store(true);
    watchdog.request_stop();
    pool->close();
    ChunkPool::release(data);
}

// A stop ends the wait on a full ring, from another thread or before it began; the pool then
// closes with the producer's mark still on its stack, and the chunk out is freed on its return.
TEST(ChunkPoolRing, AStopEndsTheWait) {
    ChunkPool* pool = ChunkPool::create(64, 1 << 14, 1);
    std::uint8_t* data = pool->take(64);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(pool->take(64), nullptr);
    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    pool->wait_for_release(stop.get_token());
    stopper.join();
    pool->wait_for_release(stop.get_token());  // stopped already
    EXPECT_EQ(pool->take(64), nullptr);
    pool->close();
    ChunkPool::release(data);
}

}  // namespace
