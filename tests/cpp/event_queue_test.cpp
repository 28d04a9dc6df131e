// tests/cpp/event_queue_test.cpp: the event queue's admission, delivery, hooks and teardown.
//
// The test thread plays the device (the single producer). The downstream callback is a
// DownstreamRecorder owned by the test, reached through a hand-made operations table, so that
// what the consumer thread does to it (deliveries, destruction, the thread doing them) is
// recorded and a callback the consumer must leak leaks no memory. Owned chunks point at ReleaseSlots whose
// release function counts calls. Every wait is bounded by `deadline`.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "stream/core/event_queue.hpp"
#include "tarn/device.hpp"

namespace {

using pytarn::ConsumerHooks;
using pytarn::EventQueue;
using tarn::StreamCallback;
using tarn::StreamEvent;
using Kind = tarn::StreamEventKind;

constexpr auto deadline = std::chrono::seconds(20);
constexpr std::int32_t unlimited = INT32_MAX;
constexpr const char* overflow_notice = "Queue Overflow, dropping event";

/// What an owned chunk of the tests points at: its release function counts the calls.
struct ReleaseSlot {
    std::atomic<int> releases{0};
};

void count_release(std::uint8_t* data) {
    reinterpret_cast<ReleaseSlot*>(data)->releases.fetch_add(1);
}

StreamEvent slot_chunk(ReleaseSlot& slot, std::uint64_t length) {
    return StreamEvent(std::in_place_type<tarn::OwnedChunk>, &count_release,
                       reinterpret_cast<std::uint8_t*>(&slot), length);
}

bool each_released_once(const std::vector<ReleaseSlot>& slots) {
    for (const ReleaseSlot& slot : slots) {
        if (slot.releases.load() != 1) {
            return false;
        }
    }
    return true;
}

/// Steps taken on the consumer thread, in order, with the threads that took them.
class Trace {
public:
    void add(std::string step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
        threads_.insert(std::this_thread::get_id());
    }
    std::vector<std::string> steps() const {
        std::lock_guard lock(mutex_);
        return steps_;
    }
    std::set<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> steps_;
    std::set<std::thread::id> threads_;
};

/// Opened once by one thread; waited for, with the deadline, by others.
class Gate {
public:
    void open() { promise_.set_value(); }
    bool wait() const { return future_.wait_for(deadline) == std::future_status::ready; }

private:
    std::promise<void> promise_;
    std::shared_future<void> future_ = promise_.get_future().share();
};

struct Delivery {
    tarn::StreamEventKind kind = tarn::StreamEventKind::end_of_stream;
    std::string text;
    const std::uint8_t* data = nullptr;
    void (*release)(std::uint8_t*) = nullptr;
    std::uint64_t length = 0;
    std::vector<std::uint8_t> bytes;
    std::thread::id thread;
};

/// The downstream callback's state. Leaves every payload in its event, so owned chunks are
/// released by the consumer after each delivery; copies the bytes of chunks that have some.
class DownstreamRecorder {
public:
    /// Runs inside each delivery after it has been recorded, with the delivery's number.
    std::function<void(std::size_t)> on_event;
    /// Runs inside the destruction, after it has been recorded.
    std::function<void()> on_destroy;
    Trace* trace = nullptr;

    StreamCallback callback() { return StreamCallback(&ops, this); }

    std::vector<Delivery> deliveries() const {
        std::lock_guard lock(mutex_);
        return deliveries_;
    }
    int destructions() const {
        std::lock_guard lock(mutex_);
        return destructions_;
    }
    std::thread::id destroyer() const {
        std::lock_guard lock(mutex_);
        return destroyer_;
    }
    bool wait_for_deliveries(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return deliveries_.size() >= count; });
    }
    bool wait_destroyed() const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return destructions_ > 0; });
    }

private:
    void receive(StreamEvent& event) {
        Delivery delivery{tarn::event_kind(event), {}, nullptr, nullptr, 0, {},
                          std::this_thread::get_id()};
        if (auto* text = std::get_if<tarn::ErrorText>(&event)) {
            delivery.text = *text;
        } else if (auto* chunk = std::get_if<tarn::OwnedChunk>(&event)) {
            delivery.data = chunk->data;
            delivery.release = chunk->release;
            delivery.length = chunk->length;
            if (chunk->release != &count_release) {  // real bytes, not a ReleaseSlot
                delivery.bytes.assign(chunk->data, chunk->data + chunk->length);
            }
        } else if (auto* view = std::get_if<tarn::BorrowedView>(&event)) {
            delivery.data = view->data;
            delivery.length = view->length;
        }
        if (trace != nullptr) {
            trace->add("deliver");
        }
        std::size_t number = 0;
        {
            std::lock_guard lock(mutex_);
            deliveries_.push_back(std::move(delivery));
            number = deliveries_.size();
        }
        changed_.notify_all();
        if (on_event) {
            on_event(number);
        }
    }

    void destroyed() {
        if (trace != nullptr) {
            trace->add("destroy");
        }
        {
            std::lock_guard lock(mutex_);
            ++destructions_;
            destroyer_ = std::this_thread::get_id();
        }
        changed_.notify_all();
        if (on_destroy) {
            on_destroy();
        }
    }

    static void invoke_recorder(void* state, StreamEvent* event) {
        static_cast<DownstreamRecorder*>(state)->receive(*event);
    }
    static void destroy_recorder(void* state) { static_cast<DownstreamRecorder*>(state)->destroyed(); }
    static constexpr StreamCallback::Ops ops{&invoke_recorder, &destroy_recorder};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Delivery> deliveries_;
    int destructions_ = 0;
    std::thread::id destroyer_;
};

/// Hooks that trace every step; optionally hold the consumer at its start, answer
/// `continue_run` with a fixed value and refuse the n-th `begin_run`. Their destruction, the
/// consumer thread's very last act on its own state, opens `finished`.
class TracingHooks : public ConsumerHooks {
public:
    struct Options {
        bool continue_answer = false;
        int refuse_begin_at = 0;  // 0: never refuse
        Gate* start_gate = nullptr;
    };

    TracingHooks(Trace& trace, Gate& finished, Options options)
        : trace_(trace), finished_(finished), options_(options) {}
    ~TracingHooks() override { finished_.open(); }

    void on_start() noexcept override {
        trace_.add("start");
        if (options_.start_gate != nullptr) {
            static_cast<void>(options_.start_gate->wait());
        }
    }
    bool begin_run() noexcept override {
        const bool accepted = ++begin_calls_ != options_.refuse_begin_at;
        trace_.add(accepted ? "begin" : "refuse");
        return accepted;
    }
    bool continue_run() noexcept override {
        trace_.add("continue");
        return options_.continue_answer;
    }
    void end_run() noexcept override { trace_.add("end"); }
    void on_exit() noexcept override { trace_.add("exit"); }

private:
    Trace& trace_;
    Gate& finished_;
    Options options_;
    int begin_calls_ = 0;
};

/// Pushes chunks pointing at slots[from, to), each with its slot's number as length.
void push_chunks(StreamCallback& head, std::vector<ReleaseSlot>& slots, std::size_t from,
                 std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        StreamEvent event = slot_chunk(slots[i], i);
        head(event);
    }
}

/// Keeps the consumer inside its first delivery until `resume` opens.
void hold_first_delivery(DownstreamRecorder& recorder, Gate& resume) {
    recorder.on_event = [&resume](std::size_t number) {
        if (number == 1) {
            ASSERT_TRUE(resume.wait());
        }
    };
}

void push_end(StreamCallback& head) {
    StreamEvent end{tarn::EndOfStream{}};
    head(end);
}

// Chunks, texts and views interleaved, pushed while the consumer drains: every event arrives
// once, in order, with its payload.
TEST(EventQueueDelivery, RacingProducerDeliversEveryEventOnceInOrder) {
    constexpr std::size_t count = 30000;
    std::vector<ReleaseSlot> slots(count / 3);
    DownstreamRecorder recorder;
    StreamCallback head = EventQueue::create(recorder.callback(), unlimited);
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 3 == 0) {
            StreamEvent event = slot_chunk(slots[i / 3], i);
            head(event);
        } else if (i % 3 == 1) {
            StreamEvent event(std::in_place_type<tarn::ErrorText>, std::to_string(i));
            head(event);
        } else {
            std::uint64_t value = i;
            StreamEvent event(std::in_place_type<tarn::BorrowedView>,
                              reinterpret_cast<std::uint8_t*>(&value), sizeof value);
            head(event);
        }
    }
    push_end(head);
    ASSERT_TRUE(recorder.wait_destroyed());

    const std::vector<Delivery> deliveries = recorder.deliveries();
    ASSERT_EQ(deliveries.size(), count + 1);
    for (std::size_t i = 0; i < count; ++i) {
        const Delivery& delivery = deliveries[i];
        if (i % 3 == 0) {
            ASSERT_EQ(delivery.kind, Kind::owned_chunk) << i;
            EXPECT_EQ(delivery.data, reinterpret_cast<std::uint8_t*>(&slots[i / 3])) << i;
            EXPECT_EQ(delivery.length, i);
        } else if (i % 3 == 1) {
            ASSERT_EQ(delivery.kind, Kind::error_text) << i;
            EXPECT_EQ(delivery.text, std::to_string(i));
        } else {
            ASSERT_EQ(delivery.kind, Kind::owned_chunk) << i;
            ASSERT_EQ(delivery.bytes.size(), sizeof(std::uint64_t));
            std::uint64_t value = 0;
            std::memcpy(&value, delivery.bytes.data(), sizeof value);
            EXPECT_EQ(value, i);
        }
    }
    EXPECT_EQ(deliveries.back().kind, Kind::end_of_stream);
    head.reset();
    EXPECT_TRUE(each_released_once(slots));
}

// With the consumer held inside its first delivery, the queue takes far more than its initial
// room of 64 events, and hands them all over once the consumer moves on.
TEST(EventQueueDelivery, GrowsPastInitialRoomWhileConsumerStalls) {
    constexpr std::size_t stored = 1000;
    std::vector<ReleaseSlot> slots(stored + 1);
    Gate resume;
    DownstreamRecorder recorder;
    hold_first_delivery(recorder, resume);
    StreamCallback head = EventQueue::create(recorder.callback(), 4096);
    StreamEvent first = slot_chunk(slots[0], 0);
    head(first);
    ASSERT_TRUE(recorder.wait_for_deliveries(1));
    push_chunks(head, slots, 1, slots.size());
    resume.open();
    push_end(head);
    ASSERT_TRUE(recorder.wait_destroyed());

    const std::vector<Delivery> deliveries = recorder.deliveries();
    ASSERT_EQ(deliveries.size(), stored + 2);
    for (std::size_t i = 0; i <= stored; ++i) {
        ASSERT_EQ(deliveries[i].kind, Kind::owned_chunk) << i;
        EXPECT_EQ(deliveries[i].length, i);
    }
    head.reset();
    EXPECT_TRUE(each_released_once(slots));
}

class EventQueueViewCopy : public testing::TestWithParam<std::uint64_t> {};

// The device reuses its buffer as soon as invoke returns; the delivered copy keeps the bytes
// the view had, in an owned chunk of the view's length (also 0) that the queue releases.
TEST_P(EventQueueViewCopy, ViewArrivesAsOwnedCopyOfItsBytes) {
    const std::uint64_t length = GetParam();
    std::vector<std::uint8_t> device_buffer(length + 1);
    std::vector<std::uint8_t> expected(length);
    for (std::uint64_t i = 0; i < length; ++i) {
        device_buffer[i] = expected[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    DownstreamRecorder recorder;
    StreamCallback head = EventQueue::create(recorder.callback(), 4096);
    StreamEvent view(std::in_place_type<tarn::BorrowedView>, device_buffer.data(), length);
    head(view);
    std::fill(device_buffer.begin(), device_buffer.end(), std::uint8_t{0xEE});
    EXPECT_EQ(std::get<tarn::BorrowedView>(view).data, device_buffer.data());
    EXPECT_EQ(std::get<tarn::BorrowedView>(view).length, length);
    push_end(head);
    ASSERT_TRUE(recorder.wait_destroyed());

    const std::vector<Delivery> deliveries = recorder.deliveries();
    ASSERT_EQ(deliveries.size(), 2u);
    ASSERT_EQ(deliveries[0].kind, Kind::owned_chunk);
    EXPECT_EQ(deliveries[0].length, length);
    EXPECT_EQ(deliveries[0].bytes, expected);
    EXPECT_NE(deliveries[0].data, device_buffer.data());
    EXPECT_NE(deliveries[0].release, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Lengths, EventQueueViewCopy, testing::Values(0u, 1u, 4096u));

// Owned payloads move into the queue: the chunk arrives with the device's pointer and release
// function and the device's event is left without bytes; a text is moved out the same way.
TEST(EventQueueDelivery, OwnedPayloadsMoveFromTheDevicesEvent) {
    std::vector<ReleaseSlot> slots(1);
    DownstreamRecorder recorder;
    StreamCallback head = EventQueue::create(recorder.callback(), 4096);
    StreamEvent chunk = slot_chunk(slots[0], 100);
    head(chunk);
    EXPECT_EQ(std::get<tarn::OwnedChunk>(chunk).data, nullptr);
    StreamEvent text(std::in_place_type<tarn::ErrorText>, std::string(40, 'x'));
    head(text);
    EXPECT_EQ(std::get<tarn::ErrorText>(text), "");
    push_end(head);
    ASSERT_TRUE(recorder.wait_destroyed());

    const std::vector<Delivery> deliveries = recorder.deliveries();
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[0].data, reinterpret_cast<std::uint8_t*>(&slots[0]));
    EXPECT_EQ(deliveries[0].release, &count_release);
    EXPECT_EQ(deliveries[0].length, 100u);
    EXPECT_EQ(deliveries[1].text, std::string(40, 'x'));
    EXPECT_EQ(slots[0].releases.load(), 1);
}

TEST(EventQueueDelivery, EventWithoutValueIsRefused) {
    DownstreamRecorder recorder;
    StreamCallback head = EventQueue::create(recorder.callback(), 4096);
    StreamEvent broken;
    // A variant that lost its value: its new alternative threw while being built in place.
    struct Throws {
        operator tarn::OwnedChunk() const { throw std::runtime_error("no value"); }
    };
    EXPECT_THROW(broken.emplace<tarn::OwnedChunk>(Throws{}), std::runtime_error);
    ASSERT_TRUE(broken.valueless_by_exception());
    EXPECT_THROW(head(broken), std::bad_variant_access);
    head.reset();
    EXPECT_TRUE(recorder.deliveries().empty());
}

// The end of the stream ends the consumer: the downstream callback is destroyed on the
// consumer thread before anyone tears the queue down. Events pushed afterwards stay stored,
// and teardown releases each of them exactly once without delivering it.
TEST(EventQueueLifecycle, EndDestroysDownstreamOnConsumerAndLaterEventsAreReleasedByTeardown) {
    std::vector<ReleaseSlot> slots(5);
    DownstreamRecorder recorder;
    StreamCallback head = EventQueue::create(recorder.callback(), 4096);
    push_end(head);
    ASSERT_TRUE(recorder.wait_destroyed());
    ASSERT_EQ(recorder.deliveries().size(), 1u);
    EXPECT_EQ(recorder.destroyer(), recorder.deliveries()[0].thread);
    EXPECT_NE(recorder.destroyer(), std::this_thread::get_id());
    EXPECT_TRUE(head);

    push_chunks(head, slots, 0, slots.size());
    for (const ReleaseSlot& slot : slots) {
        EXPECT_EQ(slot.releases.load(), 0);
    }
    head.reset();
    EXPECT_TRUE(each_released_once(slots));
    EXPECT_EQ(recorder.deliveries().size(), 1u);
    EXPECT_EQ(recorder.destructions(), 1);
}

// Teardown from another thread while the downstream callback is inside a delivery: it waits
// for that delivery, the downstream callback is destroyed before it returns, and every chunk,
// delivered or still stored, is released exactly once.
TEST(EventQueueLifecycle, TeardownWaitsForRunningDeliveryAndReleasesEveryChunkOnce) {
    std::vector<ReleaseSlot> slots(50);
    Gate resume;
    DownstreamRecorder recorder;
    hold_first_delivery(recorder, resume);
    StreamCallback head = EventQueue::create(recorder.callback(), 4096);
    push_chunks(head, slots, 0, slots.size());
    ASSERT_TRUE(recorder.wait_for_deliveries(1));
    auto teardown =
        std::async(std::launch::async, [head = std::move(head)]() mutable { head.reset(); });
    EXPECT_EQ(teardown.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(recorder.destructions(), 0);
    resume.open();
    ASSERT_EQ(teardown.wait_for(deadline), std::future_status::ready);
    EXPECT_EQ(recorder.destructions(), 1);
    EXPECT_TRUE(each_released_once(slots));
    const std::vector<Delivery> deliveries = recorder.deliveries();
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
        EXPECT_EQ(deliveries[i].length, i);
    }
}

// Torn down at once, whatever the consumer thread had reached: nothing is delivered and the
// downstream callback is destroyed once.
TEST(EventQueueLifecycle, TeardownRightAfterCreationNeverDelivers) {
    for (int round = 0; round < 50; ++round) {
        DownstreamRecorder recorder;
        StreamCallback head = EventQueue::create(recorder.callback(), 4096);
        head.reset();
        EXPECT_TRUE(recorder.deliveries().empty());
        ASSERT_EQ(recorder.destructions(), 1) << round;
    }
}

// A delivery makes the device destroy the head callback on the consumer thread itself. The
// thread must not join itself: it ends after that delivery, destroys the downstream callback
// and frees the events still stored, each released once and none delivered.
TEST(EventQueueLifecycle, TeardownOnConsumerThreadLetsItFinishOnItsOwn) {
    std::vector<ReleaseSlot> slots(3);
    Trace trace;
    Gate start;
    Gate finished;
    DownstreamRecorder recorder;
    recorder.trace = &trace;
    StreamCallback head(nullptr, nullptr);
    recorder.on_event = [&](std::size_t) { head.reset(); };
    head = EventQueue::create(
        recorder.callback(), 4096,
        std::make_unique<TracingHooks>(trace, finished, TracingHooks::Options{true, 0, &start}));
    push_chunks(head, slots, 0, slots.size());
    start.open();
    ASSERT_TRUE(finished.wait());

    EXPECT_FALSE(head);
    EXPECT_EQ(recorder.deliveries().size(), 1u);
    EXPECT_EQ(recorder.destructions(), 1);
    EXPECT_TRUE(each_released_once(slots));
    const std::vector<std::string> expected{"start", "begin",   "deliver", "end",
                                            "begin", "destroy", "end",     "exit"};
    EXPECT_EQ(trace.steps(), expected);
}

// The downstream callback's destruction at the end of the stream destroys the head callback
// (its receiver held the last reference to the device): same rule, on the consumer thread.
TEST(EventQueueLifecycle, TeardownFromDownstreamDestructionLetsConsumerFinish) {
    std::vector<ReleaseSlot> slots(2);
    Trace trace;
    Gate start;
    Gate finished;
    DownstreamRecorder recorder;
    recorder.trace = &trace;
    StreamCallback head(nullptr, nullptr);
    recorder.on_destroy = [&] { head.reset(); };
    head = EventQueue::create(
        recorder.callback(), 4096,
        std::make_unique<TracingHooks>(trace, finished, TracingHooks::Options{false, 0, &start}));
    push_chunks(head, slots, 0, 1);
    push_end(head);
    push_chunks(head, slots, 1, 2);
    start.open();
    ASSERT_TRUE(finished.wait());

    EXPECT_FALSE(head);
    EXPECT_EQ(recorder.deliveries().size(), 2u);
    EXPECT_TRUE(each_released_once(slots));
    const std::vector<std::string> expected{"start", "begin",   "deliver", "continue",
                                            "end",   "begin",   "deliver", "end",
                                            "begin", "destroy", "end",     "exit"};
    EXPECT_EQ(trace.steps(), expected);
}

/// Makes spdlog's default logger write bare messages into a string for the life of the object.
class CapturedLog {
public:
    CapturedLog() : previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>(
            "captured", std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_));
        logger->set_pattern("%v");
        spdlog::set_default_logger(std::move(logger));
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    ~CapturedLog() { spdlog::set_default_logger(previous_); }
    std::string text() const { return stream_.str(); }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::logger> previous_;
};

// An exception escaping the downstream callback is logged and costs only its own event: the
// chunk is still released once, later events are still delivered and the end still ends.
TEST(EventQueueLifecycle, ExceptionFromDownstreamIsLoggedAndDeliveryGoesOn) {
    CapturedLog log;
    std::vector<ReleaseSlot> slots(4);
    DownstreamRecorder recorder;
    recorder.on_event = [](std::size_t number) {
        if (number == 2) {
            throw std::runtime_error("receiver broke");
        }
        if (number == 3) {
            throw 7;
        }
    };
    StreamCallback head = EventQueue::create(recorder.callback(), 4096);
    push_chunks(head, slots, 0, slots.size());
    push_end(head);
    ASSERT_TRUE(recorder.wait_destroyed());
    head.reset();

    const std::vector<Delivery> deliveries = recorder.deliveries();
    ASSERT_EQ(deliveries.size(), 5u);
    EXPECT_EQ(deliveries[3].length, 3u);
    EXPECT_EQ(deliveries[4].kind, Kind::end_of_stream);
    EXPECT_TRUE(each_released_once(slots));
    EXPECT_EQ(log.text(), "Error in callback: receiver broke\nError in callback: unknown exception\n");
}

// A consumer thread ended by forced unwinding (as the interpreter ends a thread that asks for
// its lock while it finalizes) ends alone: the process goes on, the unwinding destroys the
// downstream callback and the event in delivery, and teardown still joins and releases the rest.
TEST(EventQueueLifecycle, ForcedUnwindEndsOnlyTheConsumerThread) {
    std::vector<ReleaseSlot> slots(2);
    DownstreamRecorder recorder;
    recorder.on_event = [](std::size_t) { pthread_exit(nullptr); };
    StreamCallback head = EventQueue::create(recorder.callback(), 4096);
    push_chunks(head, slots, 0, 1);
    ASSERT_TRUE(recorder.wait_destroyed());
    push_chunks(head, slots, 1, 2);
    head.reset();

    EXPECT_EQ(recorder.deliveries().size(), 1u);
    EXPECT_EQ(recorder.destructions(), 1);
    EXPECT_TRUE(each_released_once(slots));
}

/// Streams the chunks of `slots` and the end into a queue limited to `limit` while its consumer
/// is held inside the first delivery, then lets it go on; what it delivered, once it has ended.
std::vector<Delivery> deliveries_behind_a_held_first(std::vector<ReleaseSlot>& slots, std::size_t limit) {
    Gate resume;
    DownstreamRecorder recorder;
    hold_first_delivery(recorder, resume);
    StreamCallback head = EventQueue::create(recorder.callback(), static_cast<std::int32_t>(limit));
    push_chunks(head, slots, 0, 1);
    EXPECT_TRUE(recorder.wait_for_deliveries(1));
    push_chunks(head, slots, 1, slots.size());
    push_end(head);
    resume.open();
    EXPECT_TRUE(recorder.wait_destroyed());
    head.reset();
    return recorder.deliveries();
}

// At the limit the events stay with the device and a notice takes the place of each of them;
// the events stored before them arrive unchanged. The notices go in although the queue is full,
// and once there is room again, events are stored again.
TEST(EventQueueAdmission, EachDroppedEventIsReplacedByOneNotice) {
    constexpr std::size_t limit = EventQueue::init_elements;
    constexpr std::size_t dropped = 3;
    std::vector<ReleaseSlot> slots(1 + limit + dropped);
    Gate resume;
    DownstreamRecorder recorder;
    hold_first_delivery(recorder, resume);
    StreamCallback head = EventQueue::create(recorder.callback(), static_cast<std::int32_t>(limit));
    StreamEvent first = slot_chunk(slots[0], 0);
    head(first);
    ASSERT_TRUE(recorder.wait_for_deliveries(1));
    for (std::size_t i = 1; i <= limit; ++i) {
        StreamEvent event = slot_chunk(slots[i], i);
        head(event);
        EXPECT_EQ(std::get<tarn::OwnedChunk>(event).data, nullptr) << i;
    }
    for (std::size_t i = limit + 1; i < slots.size(); ++i) {
        StreamEvent event = slot_chunk(slots[i], i);
        head(event);
        EXPECT_NE(std::get<tarn::OwnedChunk>(event).data, nullptr) << i;
    }
    for (std::size_t i = limit + 1; i < slots.size(); ++i) {
        EXPECT_EQ(slots[i].releases.load(), 1) << "a dropped event is released by the device";
    }
    resume.open();
    ASSERT_TRUE(recorder.wait_for_deliveries(1 + limit + dropped));
    ReleaseSlot after_room;
    StreamEvent admitted = slot_chunk(after_room, 1000);
    head(admitted);
    push_end(head);
    ASSERT_TRUE(recorder.wait_destroyed());
    head.reset();

    const std::vector<Delivery> deliveries = recorder.deliveries();
    ASSERT_EQ(deliveries.size(), 1 + limit + dropped + 2);
    for (std::size_t i = 0; i <= limit; ++i) {
        ASSERT_EQ(deliveries[i].kind, Kind::owned_chunk) << i;
        EXPECT_EQ(deliveries[i].length, i);
    }
    for (std::size_t i = limit + 1; i <= limit + dropped; ++i) {
        ASSERT_EQ(deliveries[i].kind, Kind::error_text) << i;
        EXPECT_EQ(deliveries[i].text, overflow_notice) << i;
    }
    EXPECT_EQ(deliveries[limit + dropped + 1].length, 1000u);
    EXPECT_EQ(deliveries.back().kind, Kind::end_of_stream);
    EXPECT_TRUE(each_released_once(slots));
    EXPECT_EQ(after_room.releases.load(), 1);
}

// Beyond the limit at most 16 notices per admitted event are stored; further drops leave no
// trace in the queue, so a device that outruns its callback for good cannot fill memory.
TEST(EventQueueAdmission, NoticesStopAtTheirBound) {
    constexpr std::size_t limit = EventQueue::init_elements;
    constexpr std::size_t notice_bound = 16 * limit;
    constexpr std::size_t dropped = notice_bound + 500;
    std::vector<ReleaseSlot> slots(1 + limit + dropped);
    const std::vector<Delivery> deliveries = deliveries_behind_a_held_first(slots, limit);
    ASSERT_EQ(deliveries.size(), 1 + limit + notice_bound + 1);
    for (std::size_t i = 1 + limit; i < deliveries.size() - 1; ++i) {
        ASSERT_EQ(deliveries[i].text, overflow_notice) << i;
    }
    EXPECT_EQ(deliveries.back().kind, Kind::end_of_stream);
    EXPECT_TRUE(each_released_once(slots));
}

// The end of the stream is stored even at the limit, behind the notices: the stream still ends
// for its receiver, which would otherwise wait for it until the teardown.
TEST(EventQueueAdmission, EndIsStoredEvenAtTheLimit) {
    constexpr std::size_t limit = EventQueue::init_elements;
    std::vector<ReleaseSlot> slots(1 + limit + 1);  // the last one meets the full queue
    const std::vector<Delivery> deliveries = deliveries_behind_a_held_first(slots, limit);
    ASSERT_EQ(deliveries.size(), 1 + limit + 2);
    EXPECT_EQ(deliveries[limit + 1].text, overflow_notice);
    EXPECT_EQ(deliveries.back().kind, Kind::end_of_stream);
    EXPECT_TRUE(each_released_once(slots));
}

struct LimitCase {
    std::int32_t max_elements;
    bool accepted;
    friend void PrintTo(const LimitCase& limit, std::ostream* out) {
        *out << "max_elements=" << limit.max_elements << (limit.accepted ? " accepted" : " refused");
    }
};

class EventQueueLimit : public testing::TestWithParam<LimitCase> {};

// A refused limit starts nothing and leaves the downstream callback with its owner.
TEST_P(EventQueueLimit, CreationChecksTheLimit) {
    DownstreamRecorder recorder;
    StreamCallback downstream = recorder.callback();
    if (GetParam().accepted) {
        StreamCallback head = EventQueue::create(std::move(downstream), GetParam().max_elements);
        EXPECT_FALSE(downstream);
        head.reset();
    } else {
        try {
            static_cast<void>(EventQueue::create(std::move(downstream), GetParam().max_elements));
            ADD_FAILURE() << "limit accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "max_elements must be greater than init_elements");
        }
        EXPECT_TRUE(downstream);
        EXPECT_EQ(recorder.destructions(), 0);
        downstream.reset();
    }
    EXPECT_EQ(recorder.destructions(), 1);
    EXPECT_TRUE(recorder.deliveries().empty());
}

INSTANTIATE_TEST_SUITE_P(Bounds, EventQueueLimit,
                         testing::Values(LimitCase{63, false}, LimitCase{64, true}, LimitCase{65, true},
                                         LimitCase{0, false}, LimitCase{-1, false},
                                         LimitCase{INT32_MIN, false}, LimitCase{INT32_MAX, true}));

struct HooksCase {
    const char* name;
    TracingHooks::Options options;
    std::size_t chunks;
    std::vector<std::string> expected;
};

class EventQueueHooks : public testing::TestWithParam<HooksCase> {};

// The consumer's steps, all on the consumer thread: runs bracketed by begin/end, continue
// asked only while events wait, destruction in its own run, a refused run ending the thread
// without touching the downstream callback again.
TEST_P(EventQueueHooks, StepsComeInTheirPairing) {
    const HooksCase& test_case = GetParam();
    std::vector<ReleaseSlot> slots(test_case.chunks);
    Trace trace;
    Gate start;
    Gate finished;
    TracingHooks::Options options = test_case.options;
    options.start_gate = &start;
    DownstreamRecorder recorder;
    recorder.trace = &trace;
    StreamCallback head = EventQueue::create(recorder.callback(), 4096,
                                             std::make_unique<TracingHooks>(trace, finished, options));
    push_chunks(head, slots, 0, slots.size());
    push_end(head);
    start.open();
    ASSERT_TRUE(finished.wait());
    head.reset();

    EXPECT_EQ(trace.steps(), test_case.expected);
    const std::set<std::thread::id> threads = trace.threads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    EXPECT_TRUE(each_released_once(slots));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, EventQueueHooks,
    testing::Values(
        HooksCase{"OneDeliveryPerRun", {false, 0, nullptr}, 2,
                  {"start", "begin", "deliver", "continue", "end",      // first chunk
                   "begin", "deliver", "continue", "end",               // second chunk
                   "begin", "deliver", "end",                           // end of stream
                   "begin", "destroy", "end", "exit"}},
        HooksCase{"OneRunWhileEventsWait", {true, 0, nullptr}, 2,
                  {"start", "begin", "deliver", "continue", "deliver", "continue", "deliver",
                   "end", "begin", "destroy", "end", "exit"}},
        HooksCase{"RefusedFirstRunLeaksDownstream", {true, 1, nullptr}, 2, {"start", "refuse", "exit"}},
        // The run ends with the second chunk already taken out; the next run is refused, and
        // that chunk is released without being delivered.
        HooksCase{"RefusedRunAfterACarriedEvent", {false, 2, nullptr}, 2,
                  {"start", "begin", "deliver", "continue", "end", "refuse", "exit"}},
        HooksCase{"RefusedDestructionLeaksDownstream", {true, 2, nullptr}, 0,
                  {"start", "begin", "deliver", "end", "refuse", "exit"}}),
    [](const testing::TestParamInfo<HooksCase>& info) { return info.param.name; });

// Bursts separated by gaps longer than the poll window, so that a passive consumer sleeps
// before most bursts and the first event of each wakes it; the active one polls throughout.
class EventQueueWaitPolicy : public testing::TestWithParam<pytarn::WaitPolicy> {};

TEST_P(EventQueueWaitPolicy, BurstsAfterIdleGapsArriveInOrderAndOnce) {
    constexpr std::size_t bursts = 40;
    constexpr std::size_t per_burst = 5;
    std::vector<ReleaseSlot> slots(bursts * per_burst);
    DownstreamRecorder recorder;
    StreamCallback queue = EventQueue::create(recorder.callback(), 4096, nullptr, nullptr, GetParam());
    for (std::size_t burst = 0; burst < bursts; ++burst) {
        push_chunks(queue, slots, burst * per_burst, (burst + 1) * per_burst);
        ASSERT_TRUE(recorder.wait_for_deliveries((burst + 1) * per_burst)) << burst;
        std::this_thread::sleep_for(pytarn::poll_window * (burst % 4 == 0 ? 1 : 5));
    }
    push_end(queue);
    ASSERT_TRUE(recorder.wait_destroyed());
    const std::vector<Delivery> deliveries = recorder.deliveries();
    ASSERT_EQ(deliveries.size(), slots.size() + 1);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        EXPECT_EQ(deliveries[i].data, reinterpret_cast<std::uint8_t*>(&slots[i])) << i;
    }
    queue.reset();
    EXPECT_TRUE(each_released_once(slots));
}

// Teardown of a queue whose consumer has gone to sleep: the stop request alone must wake it,
// since no event will come.
TEST_P(EventQueueWaitPolicy, TeardownEndsASleepingConsumer) {
    std::vector<ReleaseSlot> slots(1);
    DownstreamRecorder recorder;
    auto queue = std::make_shared<StreamCallback>(
        EventQueue::create(recorder.callback(), 4096, nullptr, nullptr, GetParam()));
    push_chunks(*queue, slots, 0, 1);
    ASSERT_TRUE(recorder.wait_for_deliveries(1));
    std::this_thread::sleep_for(pytarn::poll_window * 20);
    // On a thread of its own, detached, so that a teardown that never returns fails the case
    // instead of hanging the suite.
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> teardown = finished->get_future();
    std::thread([queue, finished] {
        queue->reset();
        finished->set_value();
    }).detach();
    ASSERT_EQ(teardown.wait_for(deadline), std::future_status::ready);
    EXPECT_EQ(recorder.destructions(), 1);
    EXPECT_TRUE(each_released_once(slots));
}

INSTANTIATE_TEST_SUITE_P(Policies, EventQueueWaitPolicy,
                         testing::Values(pytarn::WaitPolicy::active, pytarn::WaitPolicy::passive),
                         [](const testing::TestParamInfo<pytarn::WaitPolicy>& info) {
                             return info.param == pytarn::WaitPolicy::active ? "Active" : "Passive";
                         });

}  // namespace
