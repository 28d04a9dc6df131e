// tests/cpp/stream_stamp_test.cpp: a reader's stamps across forced overflows: every chunk's bytes
// are the stream's at its offset, every gap is located, frames keep their place, and the bytes
// handed out plus those reported lost are the bytes the device handed over. Plain, aligned and
// framed readers, single-threaded (drops forced by sending past the limit) and with a producer
// thread racing the reader.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "stream/core/stream_reader.hpp"
#include "stream_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using Kind = pytarn::ReaderItem::Kind;

using stream_test::pattern;
using stream_test::pattern_chunk;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Shape {
    std::optional<std::uint64_t> alignment;
    std::uint64_t frame;
};

/// Checks every item a reader hands out against the pattern and the stream's accounting.
class Checker {
public:
    Checker(pytarn::StreamReader& reader, const Shape& shape) : reader_(reader), shape_(shape), last_time_(now_ns()) {}

    /// Takes what is ready; true once the end came.
    bool take_ready() {
        pytarn::ReaderItem item;
        while (!ended_ && reader_.next(item)) {
            check(item);
        }
        return ended_;
    }

    /// Drains to the end; returns the bytes handed out plus the bytes reported lost.
    std::uint64_t finish() {
        const auto bound = std::chrono::steady_clock::now() + 20s;
        while (!take_ready()) {
            EXPECT_NE(reader_.shared()->wait(bound), pytarn::ReaderShared::Woke::timed_out) << "no end within the bound";
            if (std::chrono::steady_clock::now() > bound) {
                break;
            }
        }
        EXPECT_EQ(overflow_events_, reader_.shared()->dropped());
        EXPECT_EQ(reported_lost_, reader_.shared()->dropped_bytes() + reader_.cut_bytes());
        return delivered_ + reported_lost_;
    }

    std::uint64_t gaps() const { return gaps_; }

private:
    void check(const pytarn::ReaderItem& item) {
        switch (item.kind) {
            case Kind::chunk:
                EXPECT_EQ(item.offset, position_) << "a chunk out of place";
                for (std::uint64_t i = 0; i < item.length; ++i) {
                    ASSERT_EQ(item.data[i], pattern(item.offset + i)) << "byte " << i << " of the chunk at " << item.offset;
                }
                EXPECT_EQ(item.offset % shape_.frame, 0U) << "a frame out of its place";
                if (!item.partial_frame) {
                    EXPECT_EQ(item.length % shape_.frame, 0U);
                }
                EXPECT_GE(item.time_ns, last_time_);
                EXPECT_LE(item.time_ns, now_ns());
                last_time_ = item.time_ns;
                position_ += item.length;
                delivered_ += item.length;
                break;
            case Kind::overflow:
                EXPECT_EQ(item.offset, position_) << "a gap out of place";
                EXPECT_GT(item.dropped, 0U);
                position_ += item.dropped_bytes;
                reported_lost_ += item.dropped_bytes;
                overflow_events_ += item.dropped;
                ++gaps_;
                break;
            case Kind::end:
                ended_ = true;
                break;
            case Kind::error:
                ADD_FAILURE() << "unexpected error " << item.text;
                break;
        }
    }

    pytarn::StreamReader& reader_;
    Shape shape_;
    std::int64_t last_time_;
    std::uint64_t position_ = 0;
    std::uint64_t delivered_ = 0;
    std::uint64_t reported_lost_ = 0;
    std::uint64_t overflow_events_ = 0;
    std::uint64_t gaps_ = 0;
    bool ended_ = false;
};

class StampTest : public ::testing::TestWithParam<Shape> {};

// Three bursts past the limit, each read out before the next: three gaps, each at its place.
TEST_P(StampTest, GapsAreLocatedAndEveryByteIsAccountedFor) {
    const Shape shape = GetParam();
    pytarn::StreamReader reader(64, shape.alignment, shape.frame);
    Checker checker(reader, shape);
    tarn::StreamCallback head = reader.take_head();
    std::uint64_t offset = 0;
    for (int burst = 0; burst < 3; ++burst) {
        for (int i = 0; i < 100; ++i) {
            const std::uint64_t length = 1 + static_cast<std::uint64_t>((i * 7 + burst) % 23);
            tarn::StreamEvent event = pattern_chunk(offset, length);
            head(event);
            offset += length;
        }
        checker.take_ready();
    }
    tarn::StreamEvent end;
    head(end);
    { const tarn::StreamCallback gone = std::move(head); }
    EXPECT_EQ(checker.finish(), offset);
    EXPECT_EQ(checker.gaps(), 3U);
}

// A producer thread races a small queue: many gaps, wherever they fall.
TEST_P(StampTest, AccountingHoldsWithAProducerThreadRacingTheReader) {
    const Shape shape = GetParam();
    pytarn::StreamReader reader(64, shape.alignment, shape.frame);
    tarn::StreamCallback head = reader.take_head();
    Checker checker(reader, shape);
    std::uint64_t total = 0;
    std::thread producer([&] {
        std::uint64_t offset = 0;
        for (int i = 0; i < 20000; ++i) {
            const std::uint64_t length = 1 + static_cast<std::uint64_t>((i * 13) % 37);
            tarn::StreamEvent event = pattern_chunk(offset, length);
            head(event);
            offset += length;
        }
        tarn::StreamEvent end;
        head(end);
        { const tarn::StreamCallback gone = std::move(head); }
        total = offset;
    });
    const std::uint64_t accounted = checker.finish();
    producer.join();
    EXPECT_EQ(accounted, total);
}

INSTANTIATE_TEST_SUITE_P(Shapes, StampTest,
                         ::testing::Values(Shape{std::nullopt, 1}, Shape{7, 1}, Shape{std::nullopt, 4},
                                           Shape{16, 4}, Shape{std::nullopt, 6}, Shape{12, 6}));

TEST(StampTest, RefusesAFrameOfZeroAndAnAlignmentThatIsNotWholeFrames) {
    EXPECT_THROW(pytarn::StreamReader(64, std::nullopt, 0), std::invalid_argument);
    EXPECT_THROW(pytarn::StreamReader(64, 10, 4), std::invalid_argument);
    EXPECT_NO_THROW(pytarn::StreamReader(64, 12, 4));
}

// A stream of samples whose end cuts a frame hands the cut frame out as a last chunk of its
// own, marked partial, after the whole frames.
TEST(StampTest, TheFrameTheEndCutComesLastAndMarkedPartial) {
    pytarn::StreamReader reader(64, std::nullopt, 4);
    tarn::StreamCallback head = reader.take_head();
    tarn::StreamEvent first = pattern_chunk(0, 10);
    head(first);
    tarn::StreamEvent end;
    head(end);
    std::vector<pytarn::ReaderItem> items(4);
    for (auto& item : items) {
        ASSERT_TRUE(reader.next(item));
    }
    EXPECT_EQ(items[0].kind, Kind::chunk);
    EXPECT_EQ(items[0].length, 8U);
    EXPECT_FALSE(items[0].partial_frame);
    EXPECT_EQ(items[1].kind, Kind::chunk);
    EXPECT_EQ(items[1].length, 2U);
    EXPECT_EQ(items[1].offset, 8U);
    EXPECT_TRUE(items[1].partial_frame);
    EXPECT_EQ(items[1].data[0], pattern(8));
    EXPECT_EQ(items[2].kind, Kind::end);
}

}  // namespace
