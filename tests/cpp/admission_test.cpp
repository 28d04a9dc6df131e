// tests/cpp/admission_test.cpp: the one admission, run over both of its heads: the push queue's
// (EventQueue, a notice per dropped event) and the reader's (StreamReader, a mark per run).
//
// Each head is driven through a small adapter that stores events from the test thread (the
// device), takes out everything stored so far, and describes what the receiver got as the same
// words for both heads: a run of drops is "dropped N" whether it came as N notices or as one
// mark counting N. The push queue's consumer is held inside a first, primer delivery, so that
// what its admission sees stored is exactly what the test stored, as for the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "stream/core/event_queue.hpp"
#include "stream/core/stream_reader.hpp"
#include "stream_test_support.hpp"
#include "tarn/device.hpp"

namespace {

using namespace stream_test;

/// What a receiver got, in words both heads share.
struct Received {
    std::string what;  // "chunk", "error", "dropped" or "end"
    std::uint64_t number = 0;  // chunk: its length; dropped: how many
    std::vector<std::uint8_t> bytes;  // chunk: its bytes, when they are real ones
    friend bool operator==(const Received& a, const Received& b) {
        return a.what == b.what && a.number == b.number;
    }
    friend void PrintTo(const Received& received, std::ostream* out) {
        *out << received.what << " " << received.number;
    }
};

/// The words of a whole stream, consecutive chunks as one range of lengths, so that a
/// failure shows where two streams part.
std::string describe(const std::vector<Received>& stream) {
    std::string words;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        const Received& received = stream[i];
        if (!words.empty()) {
            words += ", ";
        }
        if (received.what != "chunk") {
            words += received.what + (received.what == "dropped" ? " " + std::to_string(received.number) : "");
            continue;
        }
        std::size_t last = i;
        while (last + 1 < stream.size() && stream[last + 1].what == "chunk" &&
               stream[last + 1].number == stream[last].number + 1) {
            ++last;
        }
        words += "chunk " + std::to_string(received.number);
        if (last != i) {
            words += ".." + std::to_string(stream[last].number);
        }
        i = last;
    }
    return words;
}

Received chunk_of(std::uint64_t length) { return {"chunk", length, {}}; }
Received dropped(std::uint64_t count) { return {"dropped", count, {}}; }
Received end() { return {"end", 0, {}}; }

/// A stream head under test: the device's side and a way to take out what it stored.
class HeadUnderTest {
public:
    virtual ~HeadUnderTest() = default;
    virtual StreamCallback& head() = 0;
    /// Takes out everything stored so far, in order: `handed` events were given to the head
    /// since the last call, none of them beyond the notices' bound.
    virtual void take_stored(std::size_t handed) = 0;
    /// Ends the test's stream and takes out the rest; what the receiver got, in order.
    virtual std::vector<Received> finish() = 0;
    /// Places in the storage that the report of a run of drops still takes once everything
    /// stored before it has been taken out: a reader's mark is stored where the run ends.
    virtual std::size_t places_a_report_takes() const = 0;
};

/// The push queue, its consumer held in a primer delivery and let through one delivery at a
/// time.
class QueueHead : public HeadUnderTest {
public:
    explicit QueueHead(std::int32_t limit) : head_(create(limit)) {
        StreamEvent primer = slot_chunk(primer_slot_, 0);
        head_(primer);
        EXPECT_TRUE(recorder_.wait_for_deliveries(1));
    }
    ~QueueHead() override {
        permits_.release(1 << 20);
        head_.reset();
    }
    StreamCallback& head() override { return head_; }
    std::size_t places_a_report_takes() const override { return 0; }
    void take_stored(std::size_t handed) override {
        // Each event handed was stored, as itself or as its notice. Each permit lets the
        // delivery in progress return; the consumer then takes out the next event and records
        // it before it waits for the next permit.
        const std::size_t before = recorder_.deliveries().size();
        permits_.release(static_cast<std::ptrdiff_t>(handed));
        EXPECT_TRUE(recorder_.wait_for_deliveries(before + handed));
    }
    std::vector<Received> finish() override {
        permits_.release(1 << 20);
        EXPECT_TRUE(recorder_.wait_destroyed());
        head_.reset();
        std::vector<Received> received;
        const std::vector<Delivery> deliveries = recorder_.deliveries();
        for (std::size_t i = 1; i < deliveries.size(); ++i) {  // the primer is the test's own
            const Delivery& delivery = deliveries[i];
            if (delivery.kind == tarn::StreamEventKind::error_text && delivery.text == overflow_notice) {
                if (!received.empty() && received.back().what == "dropped") {
                    ++received.back().number;
                } else {
                    received.push_back(dropped(1));
                }
            } else if (delivery.kind == tarn::StreamEventKind::error_text) {
                received.push_back({"error", 0, {}});
            } else if (delivery.kind == tarn::StreamEventKind::owned_chunk) {
                received.push_back({"chunk", delivery.length, delivery.bytes});
            } else {
                received.push_back(end());
            }
        }
        return received;
    }

private:
    StreamCallback create(std::int32_t limit) {
        recorder_.on_event = [this](std::size_t) { ASSERT_TRUE(permits_.try_acquire_for(deadline)); };
        return pytarn::EventQueue::create(recorder_.callback(), limit);
    }

    DownstreamRecorder recorder_;
    std::counting_semaphore<INT_MAX> permits_{0};
    ReleaseSlot primer_slot_;
    StreamCallback head_;
};

/// The reader: the test thread is its reader too.
class ReaderHeadUnderTest : public HeadUnderTest {
public:
    explicit ReaderHeadUnderTest(std::int32_t limit) : reader_(limit, std::nullopt), head_(reader_.take_head()) {}
    StreamCallback& head() override { return head_; }
    std::size_t places_a_report_takes() const override { return 1; }
    std::uint64_t counted_drops() const { return reader_.shared()->dropped(); }
    void take_stored(std::size_t /*handed*/) override {
        pytarn::ReaderItem item;
        while (reader_.next(item)) {
            record(item);
        }
    }
    std::vector<Received> finish() override {
        head_.reset();  // the device lets go: the reader then ends after what was stored
        pytarn::ReaderItem item;
        while (reader_.next(item)) {
            const bool ended = item.kind == pytarn::ReaderItem::Kind::end;
            record(item);
            if (ended) {
                break;
            }
        }
        return received_;
    }

private:
    void record(pytarn::ReaderItem& item) {
        switch (item.kind) {
            case pytarn::ReaderItem::Kind::chunk:
                received_.push_back({"chunk", item.length,
                                     item.owner.release == &count_release
                                         ? std::vector<std::uint8_t>()
                                         : std::vector<std::uint8_t>(item.data, item.data + item.length)});
                break;
            case pytarn::ReaderItem::Kind::error:
                received_.push_back({"error", 0, {}});
                break;
            case pytarn::ReaderItem::Kind::overflow:
                received_.push_back(dropped(item.dropped));
                break;
            case pytarn::ReaderItem::Kind::end:
                received_.push_back(end());
                break;
        }
        item = pytarn::ReaderItem();
    }

    pytarn::StreamReader reader_;
    StreamCallback head_;
    std::vector<Received> received_;
};

enum class Head { queue, reader };

void PrintTo(Head head, std::ostream* out) { *out << (head == Head::queue ? "queue" : "reader"); }

std::unique_ptr<HeadUnderTest> make_head(Head head, std::int32_t limit) {
    if (head == Head::queue) {
        return std::make_unique<QueueHead>(limit);
    }
    return std::make_unique<ReaderHeadUnderTest>(limit);
}

/// A head that refuses a limit throws the queue's own text and starts nothing.
std::optional<std::string> refusal_of(Head head, std::int32_t limit) {
    try {
        if (head == Head::queue) {
            DownstreamRecorder recorder;
            StreamCallback downstream = recorder.callback();
            try {
                StreamCallback queue = pytarn::EventQueue::create(std::move(downstream), limit);
            } catch (...) {
                EXPECT_TRUE(downstream) << "a refused limit leaves the downstream with its owner";
                EXPECT_TRUE(recorder.deliveries().empty());
                throw;
            }
        } else {
            pytarn::StreamReader reader(limit, std::nullopt);
        }
    } catch (const std::runtime_error& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

class AdmissionLimit : public testing::TestWithParam<std::tuple<Head, std::int32_t>> {};

// Below 64 (also 0, a negative value and the smallest 32-bit value) both heads refuse with the
// queue's text; 64, 65 and the largest 32-bit value are accepted, and a stream through them
// loses nothing and ends once.
TEST_P(AdmissionLimit, EveryHeadChecksTheLimitTheSameWay) {
    const auto [head_kind, limit] = GetParam();
    const std::optional<std::string> refusal = refusal_of(head_kind, limit);
    if (limit < pytarn::init_elements) {
        EXPECT_EQ(refusal, "max_elements must be greater than init_elements");
        return;
    }
    ASSERT_EQ(refusal, std::nullopt);
    std::vector<ReleaseSlot> slots(3);
    {
        auto head = make_head(head_kind, limit);
        push_chunks(head->head(), slots, 0, slots.size());
        push_end(head->head());
        EXPECT_EQ(describe(head->finish()), "chunk 0..2, end");
    }
    EXPECT_TRUE(each_released_once(slots));
}

INSTANTIATE_TEST_SUITE_P(Bounds, AdmissionLimit,
                         testing::Combine(testing::Values(Head::queue, Head::reader),
                                          testing::Values(0, 63, 64, 65, -1, INT32_MIN, INT32_MAX)));

class AdmissionAtTheLimit : public testing::TestWithParam<std::tuple<Head, std::int32_t>> {};

// At the limit an event stays with the device and is counted; each run of drops is reported
// at its own place with its own count, however its head reports it; the events stored before
// and after a run arrive unchanged; the end is stored although the queue is full, and only the
// first of a thousand ends.
TEST_P(AdmissionAtTheLimit, EachRunOfDropsIsReportedInItsPlaceAndTheEndIsKept) {
    const auto [head_kind, limit_value] = GetParam();
    const auto limit = static_cast<std::size_t>(limit_value);
    // The slots outlive the head, which may still hold chunks of theirs when a check fails.
    std::vector<ReleaseSlot> slots(3 * limit + 3);
    auto head = make_head(head_kind, limit_value);
    const std::size_t first_run = limit + 3;
    const std::size_t second_fill = first_run + limit - head->places_a_report_takes();
    const std::size_t second_run = second_fill + 2;
    std::vector<Received> expected;
    push_chunks(head->head(), slots, 0, limit);
    for (std::size_t i = limit; i < first_run; ++i) {
        StreamEvent event = slot_chunk(slots[i], i);
        head->head()(event);
        EXPECT_NE(std::get<tarn::OwnedChunk>(event).data, nullptr) << "a dropped event stays with the device";
    }
    head->take_stored(first_run);
    push_chunks(head->head(), slots, first_run, second_run);
    for (int i = 0; i < 1000; ++i) {
        push_end(head->head());
    }
    for (std::size_t i = 0; i < limit; ++i) {
        expected.push_back(chunk_of(i));
    }
    expected.push_back(dropped(3));
    for (std::size_t i = first_run; i < second_fill; ++i) {
        expected.push_back(chunk_of(i));
    }
    expected.push_back(dropped(2));
    expected.push_back(end());
    EXPECT_EQ(describe(head->finish()), describe(expected));
    head.reset();
    for (std::size_t i = 0; i < second_run; ++i) {
        EXPECT_EQ(slots[i].releases.load(), 1) << "slot " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, AdmissionAtTheLimit,
                         testing::Combine(testing::Values(Head::queue, Head::reader), testing::Values(64, 65)));

class AdmissionViewCopy : public testing::TestWithParam<std::tuple<Head, std::uint64_t>> {};

// The device reuses its buffer as soon as invoke returns; the receiver gets an owned copy of
// the bytes the view had (also of none), and the device's view is left as it was.
TEST_P(AdmissionViewCopy, AViewIsStoredAsAnOwnedCopyOfItsBytes) {
    const auto [head_kind, length] = GetParam();
    std::vector<std::uint8_t> device_buffer(length + 1);
    std::vector<std::uint8_t> expected(length);
    for (std::uint64_t i = 0; i < length; ++i) {
        device_buffer[i] = expected[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    auto head = make_head(head_kind, 4096);
    StreamEvent view(std::in_place_type<tarn::BorrowedView>, device_buffer.data(), length);
    head->head()(view);
    std::fill(device_buffer.begin(), device_buffer.end(), std::uint8_t{0xEE});
    EXPECT_EQ(std::get<tarn::BorrowedView>(view).data, device_buffer.data());
    EXPECT_EQ(std::get<tarn::BorrowedView>(view).length, length);
    push_end(head->head());
    const std::vector<Received> received = head->finish();
    ASSERT_EQ(received, (std::vector<Received>{chunk_of(length), end()}));
    EXPECT_EQ(received[0].bytes, expected);
}

INSTANTIATE_TEST_SUITE_P(Lengths, AdmissionViewCopy,
                         testing::Combine(testing::Values(Head::queue, Head::reader), testing::Values(0u, 1u, 4096u)));

class AdmissionOwnership : public testing::TestWithParam<Head> {};

// Owned payloads move out of the device's event (a chunk keeps its pointer and release
// function, and the device's event is left without bytes; a text is moved the same way), and
// an event that lost its value is refused without being stored.
TEST_P(AdmissionOwnership, OwnedPayloadsMoveAndAValuelessEventIsRefused) {
    ReleaseSlot slot;
    {
        auto head = make_head(GetParam(), 4096);
        StreamEvent chunk = slot_chunk(slot, 100);
        head->head()(chunk);
        EXPECT_EQ(std::get<tarn::OwnedChunk>(chunk).data, nullptr);
        StreamEvent text(std::in_place_type<tarn::ErrorText>, std::string(40, 'x'));
        head->head()(text);
        EXPECT_EQ(std::get<tarn::ErrorText>(text), "");
        StreamEvent broken;
        // A variant that lost its value: its new alternative threw while being built in place.
        struct Throws {
            operator tarn::OwnedChunk() const { throw std::runtime_error("no value"); }
        };
        EXPECT_THROW(broken.emplace<tarn::OwnedChunk>(Throws{}), std::runtime_error);
        ASSERT_TRUE(broken.valueless_by_exception());
        EXPECT_THROW(head->head()(broken), std::bad_variant_access);
        push_end(head->head());
        EXPECT_EQ(describe(head->finish()), "chunk 100, error, end");
        EXPECT_EQ(slot.releases.load(), 1);
    }
    EXPECT_EQ(slot.releases.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Heads, AdmissionOwnership, testing::Values(Head::queue, Head::reader));

// A device that lets go of its head in the middle of a run of drops, without an end: the run
// is still reported, at its place. (The push queue stores its notices as the drops come; what
// it does with drops beyond their bound is in event_queue_test.cpp.)
TEST(ReaderAdmissionTeardown, ARunOpenWhenTheDeviceLetsGoIsReported) {
    std::vector<ReleaseSlot> slots(64 + 5);
    {
        auto head = std::make_unique<ReaderHeadUnderTest>(64);
        push_chunks(head->head(), slots, 0, slots.size());
        EXPECT_EQ(head->counted_drops(), 5u) << "counted as they come, for the reader's stats";
        std::vector<Received> expected;
        for (std::size_t i = 0; i < 64; ++i) {
            expected.push_back(chunk_of(i));
        }
        expected.push_back(dropped(5));
        expected.push_back(end());
        EXPECT_EQ(describe(head->finish()), describe(expected));
    }
    EXPECT_TRUE(each_released_once(slots));
}

}  // namespace
