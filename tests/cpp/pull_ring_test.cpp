// tests/cpp/pull_ring_test.cpp: PullRing, a reader's storage, on its own: order across block
// ends and the reuse of blocks, the full and empty edges where each side's copy of the other's
// index is stale, a producer and a consumer racing over millions of slots, and the admission's
// limit held exactly at its bound by the producer's copy of the consumer's index.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "stream/core/admission.hpp"
#include "stream/core/pull_ring.hpp"

namespace {

using pytarn::PullRing;
using pytarn::PullSlot;

std::atomic<int> released{0};

void release_counted(std::uint8_t* data) {
    released.fetch_add(1, std::memory_order_relaxed);
    delete[] data;
}

/// A slot whose length and time both carry `n`, with no bytes.
PullSlot numbered(std::uint64_t n) { return PullSlot::chunk(nullptr, n, nullptr, static_cast<std::int64_t>(n)); }

/// Takes the next slot; fails the test when there is none.
PullSlot take(PullRing& ring) {
    PullSlot* front = ring.front();
    if (front == nullptr) {
        ADD_FAILURE() << "the ring is empty";
        return {};
    }
    const PullSlot slot = *front;
    ring.pop();
    return slot;
}

// Counts of slots kept in the ring at once, across one and several block ends: what comes out is
// what went in, in order, however the two sides' turns fall on a block's edge.
class PullRingWrapTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(PullRingWrapTest, KeepsOrderAcrossBlockEnds) {
    const std::uint64_t kept = GetParam();
    PullRing ring;
    std::uint64_t pushed = 0;
    std::uint64_t taken = 0;
    // Five blocks' worth, `kept` in flight at each step: the consumer enters each block while
    // the producer is somewhere else in the chain.
    while (taken < 5 * PullRing::block_slots + 7) {
        while (pushed - taken < kept) {
            ASSERT_TRUE(ring.push(numbered(pushed++)));
        }
        const PullSlot slot = take(ring);
        ASSERT_EQ(slot.length, taken) << "after " << pushed << " pushed";
        ASSERT_EQ(slot.time_ns, static_cast<std::int64_t>(taken));
        ++taken;
    }
    while (taken < pushed) {
        ASSERT_EQ(take(ring).length, taken++);
    }
    EXPECT_EQ(ring.front(), nullptr);
    EXPECT_TRUE(ring.empty_for_anyone());
}

INSTANTIATE_TEST_SUITE_P(InFlight, PullRingWrapTest,
                         ::testing::Values(1, 2, PullRing::block_slots - 1, PullRing::block_slots,
                                           PullRing::block_slots + 1, 3 * PullRing::block_slots + 5));

TEST(PullRingTest, FrontGivesTheSameSlotUntilPopped) {
    // At a block's first slot too: the consumer moves into the next block once, not per look.
    PullRing ring;
    for (std::uint64_t i = 0; i <= PullRing::block_slots; ++i) {
        ASSERT_TRUE(ring.push(numbered(i)));
    }
    for (std::uint64_t i = 0; i <= PullRing::block_slots; ++i) {
        PullSlot* first = ring.front();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(ring.front(), first);
        EXPECT_EQ(first->length, i);
        ring.pop();
    }
    EXPECT_EQ(ring.front(), nullptr);
}

TEST(PullRingTest, EmptyEdgeReadsTheProducersIndexAgain) {
    // The consumer's copy says empty; a slot pushed after that look must still be found.
    PullRing ring;
    EXPECT_EQ(ring.front(), nullptr);
    EXPECT_EQ(ring.published_front(), nullptr);
    ASSERT_TRUE(ring.push(numbered(7)));
    EXPECT_EQ(ring.published_front(), nullptr) << "the consumer has not looked at the new index yet";
    EXPECT_FALSE(ring.empty_for_anyone());
    ASSERT_NE(ring.front(), nullptr);
    ASSERT_TRUE(ring.push(numbered(8)));
    EXPECT_EQ(take(ring).length, 7U);
    // Its copy says empty again (it saw one slot); the second is found by looking again.
    EXPECT_EQ(ring.published_front(), nullptr);
    EXPECT_EQ(take(ring).length, 8U);
    EXPECT_EQ(ring.front(), nullptr);
    EXPECT_TRUE(ring.empty_for_anyone());
}

TEST(PullRingTest, FullEdgeReadsTheConsumersIndexAgain) {
    // The producer's copy of the consumer's index is refreshed only when it says the limit is
    // reached: below it, the count may be high (never low); at it, it is exact.
    constexpr std::uint64_t limit = 64;
    PullRing ring;
    for (std::uint64_t i = 0; i < limit; ++i) {
        ASSERT_LT(ring.count_for_producer(limit), limit);
        ASSERT_TRUE(ring.push(numbered(i)));
    }
    EXPECT_EQ(ring.count_for_producer(limit), limit);
    take(ring);
    take(ring);
    // Below the limit now, which the producer sees only when it looks again at the full edge.
    EXPECT_EQ(ring.count_for_producer(limit), limit - 2);
    EXPECT_EQ(ring.count_for_producer(limit + 10), limit - 2) << "the copy, refreshed, stays exact";
    take(ring);
    EXPECT_EQ(ring.count_for_producer(limit + 10), limit - 2) << "stale below the limit: high, never low";
    EXPECT_EQ(ring.count_for_producer(limit - 2), limit - 3);
}

TEST(PullRingTest, ReleasesWhatIsLeftAndErrorTexts) {
    released = 0;
    {
        PullRing ring;
        for (std::uint64_t i = 0; i < PullRing::block_slots + 3; ++i) {
            ASSERT_TRUE(ring.push(PullSlot::chunk(new std::uint8_t[4], 4, &release_counted, 0)));
        }
        PullSlot error;
        std::string text = "a text longer than the small-string buffer holds, kept aside";
        ASSERT_TRUE(PullSlot::error(std::move(text), 5, error));
        ASSERT_TRUE(ring.push(error));
        ASSERT_TRUE(ring.push(PullSlot::mark(3, 12, 6)));
        ASSERT_TRUE(ring.push(PullSlot::end()));
        // The consumer took some, across the first block end: they are its to release.
        for (std::uint64_t i = 0; i < PullRing::block_slots + 1; ++i) {
            PullSlot slot = take(ring);
            ASSERT_EQ(slot.kind(), PullSlot::Kind::chunk);
            slot.dispose();
        }
    }
    EXPECT_EQ(released.load(), static_cast<int>(PullRing::block_slots + 3));
}

TEST(PullRingTest, KindsKeepWhatTheyCarry) {
    PullSlot error;
    std::string text = "device fault";
    ASSERT_TRUE(PullSlot::error(std::move(text), 9, error));
    EXPECT_EQ(error.kind(), PullSlot::Kind::error);
    EXPECT_EQ(error.text(), "device fault");
    EXPECT_EQ(error.time_ns, 9);
    error.dispose();
    const PullSlot mark = PullSlot::mark(17, 4096, 3);
    EXPECT_EQ(mark.kind(), PullSlot::Kind::mark);
    EXPECT_EQ(mark.count(), 17U);
    EXPECT_EQ(mark.length, 4096U);
    EXPECT_EQ(PullSlot::end().kind(), PullSlot::Kind::end);
    EXPECT_EQ(numbered(0).kind(), PullSlot::Kind::chunk);
}

// Two threads, millions of slots: every slot arrives once, in order, with what was written
// into it, through block ends and block reuse; the producer holds a limit the way admission
// does, so that the ring's size stays bounded and the full edge is crossed all the time.
TEST(PullRingTest, RacingProducerAndConsumer) {
    constexpr std::uint64_t total = 4'000'000;
    constexpr std::uint64_t limit = 300;  // not a multiple of a block: the edges fall anywhere
    PullRing ring;
    std::atomic<std::uint64_t> most_stored{0};
    std::thread producer([&] {
        std::uint64_t full_seen = 0;
        for (std::uint64_t n = 0; n < total;) {
            const std::uint64_t stored = ring.count_for_producer(limit);
            if (stored >= limit) {
                ++full_seen;
                std::this_thread::yield();
                continue;
            }
            if (stored > most_stored.load(std::memory_order_relaxed)) {
                most_stored.store(stored, std::memory_order_relaxed);
            }
            auto* bytes = new std::uint8_t[1]{static_cast<std::uint8_t>(n)};
            ASSERT_TRUE(ring.push(PullSlot::chunk(bytes, n, &release_counted, static_cast<std::int64_t>(~n))));
            ++n;
        }
        EXPECT_GT(full_seen, 0U) << "the consumer never fell behind: the full edge was not crossed";
    });
    std::uint64_t expected = 0;
    std::uint64_t prefetched_right = 0;
    while (expected < total) {
        if (const PullSlot* next = ring.published_front()) {
            // A published slot is whole: what the producer wrote into it, never a mix.
            ASSERT_EQ(next->time_ns, static_cast<std::int64_t>(~next->length));
            ++prefetched_right;
        }
        PullSlot* front = ring.front();
        if (front == nullptr) {
            continue;
        }
        const PullSlot slot = *front;
        ring.pop();
        ASSERT_EQ(slot.length, expected);
        ASSERT_EQ(slot.time_ns, static_cast<std::int64_t>(~expected));
        ASSERT_EQ(slot.data[0], static_cast<std::uint8_t>(expected));
        PullSlot(slot).dispose();
        ++expected;
    }
    producer.join();
    EXPECT_EQ(ring.front(), nullptr);
    EXPECT_LE(most_stored.load(), limit - 1);
    EXPECT_GT(prefetched_right, 0U);
}

// The admission over the ring: exactly `limit` events are stored, the next is dropped, and once
// the consumer takes one the producer's copy lets exactly one more in.
TEST(PullRingTest, AdmissionLimitExactlyAtItsBound) {
    constexpr std::int32_t limit = 64;
    struct NoWaker {
        void operator()() const noexcept {}
    };
    PullRing ring;
    pytarn::Admission<pytarn::MarkPerRun, NoWaker> admission(ring, limit, NoWaker{});
    auto send_view = [&](std::uint8_t byte) {
        tarn::StreamEvent event(tarn::BorrowedView{&byte, 1});
        admission(event);
    };
    std::uint8_t byte = 1;
    for (std::int32_t i = 0; i < limit; ++i) {
        send_view(byte);
    }
    EXPECT_EQ(admission.dropped(), 0U);
    send_view(byte);
    send_view(byte);
    EXPECT_EQ(admission.dropped(), 2U) << "the limit is " << limit << " stored";
    PullSlot first = take(ring);
    first.dispose();
    // The run's mark and the event that ends the run: the limit is approximate only by the
    // mark the run takes.
    send_view(byte);
    EXPECT_EQ(admission.dropped(), 2U);
    send_view(byte);
    EXPECT_EQ(admission.dropped(), 3U);
    std::uint64_t chunks = 0;
    std::uint64_t marks = 0;
    while (PullSlot* slot = ring.front()) {
        PullSlot taken = *slot;
        ring.pop();
        if (taken.kind() == PullSlot::Kind::mark) {
            ++marks;
            EXPECT_EQ(taken.count(), 2U);
            EXPECT_EQ(taken.length, 2U);
        }
        chunks += taken.kind() == PullSlot::Kind::chunk ? 1 : 0;
        taken.dispose();
    }
    EXPECT_EQ(chunks, static_cast<std::uint64_t>(limit));
    EXPECT_EQ(marks, 1U);
    admission.finish();
    PullSlot last = take(ring);
    EXPECT_EQ(last.kind(), PullSlot::Kind::mark);
    EXPECT_EQ(last.count(), 1U);
}

}  // namespace
