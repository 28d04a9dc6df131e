// tests/cpp/stream_reader_test.cpp: StreamReader and its wake-up, without Python: order across
// two threads, the parking handshake under a producer that races the waiter, timeouts, close
// and the producer's end waking a waiter, and the release of every chunk. Admission, which the
// reader shares with the push queue, is tested over both in admission_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "stream/core/stream_reader.hpp"

namespace {

using namespace std::chrono_literals;
using Kind = pytarn::ReaderItem::Kind;

// Atomic because chunks may be released on the producer's thread as well as on the reader's.
std::atomic<int> released{0};

// A plain function, as OwnedChunk takes a function pointer; this is why the counter is a global.
// It must match the new[] in `chunk`.
void release_counted(std::uint8_t* data) {
    released.fetch_add(1);
    delete[] data;
}

/// An owned chunk whose bytes are offset + i (mod 256), released through `release_counted`.
tarn::StreamEvent chunk(std::uint64_t offset, std::uint64_t length) {
    auto* data = new std::uint8_t[length];
    for (std::uint64_t i = 0; i < length; ++i) {
        data[i] = static_cast<std::uint8_t>(offset + i);
    }
    return tarn::StreamEvent(tarn::OwnedChunk(&release_counted, data, length));
}

// Takes the event by value so that tests can pass temporaries; whatever the callback leaves in it
// is destroyed on return.
void send(tarn::StreamCallback& head, tarn::StreamEvent event) { head(event); }

/// Takes the next item, waiting for it; fails the test after a bound.
pytarn::ReaderItem next_item(pytarn::StreamReader& reader) {
    pytarn::ReaderItem item;
    // One deadline for the whole call, so repeated wake-ups cannot stretch the bound.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Tries before it waits, and tries again after each wake-up, because being woken does not
    // promise an item: a close or the producer's end wakes a waiter too.
    while (!reader.next(item)) {
        EXPECT_EQ(reader.shared()->wait(deadline), pytarn::ReaderShared::Woke::ready);
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "no item within the bound";
            return item;
        }
    }
    return item;
}

class StreamReaderTest : public ::testing::Test {
protected:
    void SetUp() override { released = 0; }
};

// The limit's bounds are in admission_test.cpp, with the push queue's.
TEST_F(StreamReaderTest, RefusesAlignmentZero) {
    EXPECT_THROW(pytarn::StreamReader(64, 0), std::invalid_argument);
}

// A producer thread races a reader that parks whenever it finds nothing: every byte arrives
// once, in order, and no wake-up is lost (a lost one would hang until the bound).
TEST_F(StreamReaderTest, TwoThreadsDeliverEveryByteInOrderThroughTheHandshake) {
    for (const std::optional<std::uint64_t> alignment : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(7)}) {
        released = 0;
        constexpr int chunks = 20000;
        std::uint64_t received = 0;
        {
            pytarn::StreamReader reader(1 << 20, alignment);  // nothing is dropped
            tarn::StreamCallback head = reader.take_head();
            std::thread producer([&] {
                std::uint64_t offset = 0;
                for (int i = 0; i < chunks; ++i) {
                    const std::uint64_t length = 1 + static_cast<std::uint64_t>(i % 13);
                    send(head, chunk(offset, length));
                    offset += length;
                    if (i % 64 == 0) {
                        std::this_thread::sleep_for(10us);  // lets the reader park now and then
                    }
                }
                send(head, tarn::StreamEvent());
            });
            for (;;) {
                pytarn::ReaderItem item = next_item(reader);
                reader.prefetch_next();  // peeks at the storage while the producer adds to it
                if (item.kind == Kind::end) {
                    break;
                }
                ASSERT_EQ(item.kind, Kind::chunk);
                if (alignment && item.length % *alignment != 0) {
                    // Only the remainder at the end may be partial.
                    pytarn::ReaderItem last = next_item(reader);
                    ASSERT_EQ(last.kind, Kind::end);
                }
                for (std::uint64_t i = 0; i < item.length; ++i) {
                    ASSERT_EQ(item.data[i], static_cast<std::uint8_t>(received + i));
                }
                received += item.length;
                if (alignment && item.length % *alignment != 0) {
                    break;
                }
            }
            producer.join();
            EXPECT_EQ(reader.shared()->dropped(), 0u);
        }
        std::uint64_t expected = 0;
        for (int i = 0; i < chunks; ++i) {
            expected += 1 + static_cast<std::uint64_t>(i % 13);
        }
        EXPECT_EQ(received, expected);
        EXPECT_EQ(released.load(), chunks);
    }
}

// Prefetching looks at the next item of every kind (a chunk, an error, an overflow mark, the end,
// an aligner's pending block) and takes none of them.
TEST_F(StreamReaderTest, PrefetchingTheNextChunkTakesNothing) {
    for (const std::optional<std::uint64_t> alignment : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(2)}) {
        pytarn::StreamReader reader(64, alignment);
        reader.prefetch_next();  // nothing stored yet
        tarn::StreamCallback head = reader.take_head();
        std::uint64_t offset = 0;
        for (int i = 0; i < 64; ++i) {  // up to the limit
            send(head, chunk(offset, 4));
            offset += 4;
        }
        send(head, chunk(offset, 4));  // dropped: a mark stands before the error
        std::vector<Kind> kinds;
        std::uint64_t bytes = 0;
        {
            pytarn::ReaderItem first;
            ASSERT_TRUE(reader.next(first));  // room for the mark and the error
            kinds.push_back(first.kind);
            bytes += first.length;
        }
        send(head, tarn::StreamEvent(std::in_place_type<tarn::ErrorText>, "late"));
        send(head, tarn::StreamEvent());
        for (;;) {
            reader.prefetch_next();
            reader.prefetch_next();
            pytarn::ReaderItem item;
            ASSERT_TRUE(reader.next(item));
            kinds.push_back(item.kind);
            bytes += item.kind == Kind::chunk ? item.length : 0;
            if (item.kind == Kind::end) {
                break;
            }
        }
        reader.prefetch_next();  // after the end
        ASSERT_EQ(kinds.size(), 67u);
        EXPECT_EQ(kinds[64], Kind::overflow);
        EXPECT_EQ(kinds[65], Kind::error);
        EXPECT_EQ(bytes, 64u * 4);
    }
}

TEST_F(StreamReaderTest, AWaitTimesOutWithNothingReadyAndCloseWakesAWaiterAtOnce) {
    pytarn::StreamReader reader(64, std::nullopt);
    // Held to the end of the test although nothing is sent: a destroyed head counts as the
    // producer letting go, and the first wait would then return ready instead of timing out.
    tarn::StreamCallback head = reader.take_head();
    auto shared = reader.shared();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(shared->wait(started + 20ms), pytarn::ReaderShared::Woke::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);

    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        shared->close();
    });
    EXPECT_EQ(shared->wait(std::chrono::steady_clock::now() + 10s), pytarn::ReaderShared::Woke::ready);
    closer.join();
    EXPECT_TRUE(shared->closed());
    // Sticky: every later wait returns at once.
    EXPECT_EQ(shared->wait(std::nullopt), pytarn::ReaderShared::Woke::ready);
}

TEST_F(StreamReaderTest, TheProducerLettingGoWakesTheWaiterAndEndsTheStream) {
    pytarn::StreamReader reader(64, 4);
    // On the heap so that the other thread can destroy it at a chosen moment.
    auto head = std::make_unique<tarn::StreamCallback>(reader.take_head());
    // With alignment 4, the first 4 bytes are ready at once and 2 are held back.
    send(*head, chunk(0, 6));
    pytarn::ReaderItem item = next_item(reader);
    EXPECT_EQ(item.length, 4u);
    std::thread device([&] {
        // The pause gives this test time to find the reader empty before the head goes.
        std::this_thread::sleep_for(20ms);
        head.reset();  // without an end event
    });
    // The 2 held bytes do not count as an item while more could still arrive.
    EXPECT_FALSE(reader.next(item));
    EXPECT_EQ(reader.shared()->wait(std::chrono::steady_clock::now() + 10s), pytarn::ReaderShared::Woke::ready);
    device.join();
    item = next_item(reader);  // the remainder, then the end, and the end again
    EXPECT_EQ(item.kind, Kind::chunk);
    EXPECT_EQ(item.length, 2u);
    EXPECT_EQ(item.data[0], 4);
    EXPECT_EQ(next_item(reader).kind, Kind::end);
    EXPECT_EQ(next_item(reader).kind, Kind::end);
}

// An error keeps its place between chunks (how views are copied, and drops counted, is in
// admission_test.cpp).
TEST_F(StreamReaderTest, ErrorsKeepTheirPlace) {
    pytarn::StreamReader reader(64, std::nullopt);
    tarn::StreamCallback head = reader.take_head();
    send(head, chunk(0, 3));
    send(head, tarn::StreamEvent(std::in_place_type<tarn::ErrorText>, "lost"));
    send(head, chunk(3, 2));
    send(head, tarn::StreamEvent());
    pytarn::ReaderItem item = next_item(reader);
    ASSERT_EQ(item.kind, Kind::chunk);
    EXPECT_EQ(item.length, 3u);
    item = next_item(reader);
    EXPECT_EQ(item.kind, Kind::error);
    EXPECT_EQ(item.text, "lost");
    item = next_item(reader);
    ASSERT_EQ(item.kind, Kind::chunk);
    EXPECT_EQ(item.data[0], 3);
    EXPECT_EQ(next_item(reader).kind, Kind::end);
}

TEST_F(StreamReaderTest, EventsLeftWhenBothSidesLetGoAreReleasedOnce) {
    // Whichever side goes last has to release the queue. The zero after the first reset shows that
    // the side still there keeps the events, and the final 10 that each chunk went exactly once.
    for (const bool reader_last : {false, true}) {
        released = 0;
        auto reader = std::make_unique<pytarn::StreamReader>(64, std::nullopt);
        auto head = std::make_unique<tarn::StreamCallback>(reader->take_head());
        for (int i = 0; i < 10; ++i) {
            send(*head, chunk(0, 4));
        }
        if (reader_last) {
            head.reset();
            EXPECT_EQ(released.load(), 0);
            reader.reset();
        } else {
            reader.reset();
            EXPECT_EQ(released.load(), 0);
            head.reset();
        }
        EXPECT_EQ(released.load(), 10);
    }
}

}  // namespace
