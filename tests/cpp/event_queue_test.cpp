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
#include "stream_test_support.hpp"
#include "tarn/device.hpp"

namespace {

using namespace stream_test;
using pytarn::ConsumerHooks;
using pytarn::EventQueue;
using tarn::StreamCallback;
using tarn::StreamEvent;
using Kind = tarn::StreamEventKind;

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
    bool begin_run(const std::stop_token& /*stop*/) noexcept override {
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

// The head callback destroyed on the consumer thread itself: by a delivery (the device drops
// it), or by the downstream callback's destruction at the end of the stream (its receiver held
// the last reference to the device). The thread must not join itself: it ends after that step,
// destroys the downstream callback and frees the events still stored, each released once and
// none delivered.
struct ConsumerTeardownCase {
    const char* name;
    bool on_delivery;  // false: on the downstream callback's destruction
    std::size_t chunks;
    std::size_t chunks_before_end;  // an end of stream follows this many chunks; all: none
    bool continue_answer;
    std::size_t deliveries;
    std::vector<std::string> expected;
};

class EventQueueConsumerTeardown : public testing::TestWithParam<ConsumerTeardownCase> {};

TEST_P(EventQueueConsumerTeardown, LetsTheConsumerFinishOnItsOwn) {
    const ConsumerTeardownCase& test_case = GetParam();
    std::vector<ReleaseSlot> slots(test_case.chunks);
    Trace trace;
    Gate start;
    Gate finished;
    DownstreamRecorder recorder;
    recorder.trace = &trace;
    StreamCallback head(nullptr, nullptr);
    if (test_case.on_delivery) {
        recorder.on_event = [&](std::size_t) { head.reset(); };
    } else {
        recorder.on_destroy = [&] { head.reset(); };
    }
    head = EventQueue::create(recorder.callback(), 4096,
                              std::make_unique<TracingHooks>(
                                  trace, finished, TracingHooks::Options{test_case.continue_answer, 0, &start}));
    push_chunks(head, slots, 0, test_case.chunks_before_end);
    if (test_case.chunks_before_end < slots.size()) {
        push_end(head);
        push_chunks(head, slots, test_case.chunks_before_end, slots.size());
    }
    start.open();
    ASSERT_TRUE(finished.wait());

    EXPECT_FALSE(head);
    EXPECT_EQ(recorder.deliveries().size(), test_case.deliveries);
    EXPECT_EQ(recorder.destructions(), 1);
    EXPECT_TRUE(each_released_once(slots));
    EXPECT_EQ(trace.steps(), test_case.expected);
}

INSTANTIATE_TEST_SUITE_P(
    EventQueueLifecycle, EventQueueConsumerTeardown,
    testing::Values(
        ConsumerTeardownCase{"ByADelivery", true, 3, 3, true, 1,
                             {"start", "begin", "deliver", "end", "begin", "destroy", "end", "exit"}},
        ConsumerTeardownCase{"ByTheDownstreamDestruction", false, 2, 1, false, 2,
                             {"start", "begin", "deliver", "continue", "end", "begin", "deliver", "end",
                              "begin", "destroy", "end", "exit"}}),
    [](const testing::TestParamInfo<ConsumerTeardownCase>& info) { return info.param.name; });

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

// Beyond the limit at most 16 notices per admitted event are stored; further drops leave no
// trace in the queue, so a device that outruns its callback for good cannot fill memory. Their
// count is not lost: it is logged where their run ends, by the end or by the teardown.
class EventQueueNoticeBound : public testing::TestWithParam<bool> {};

TEST_P(EventQueueNoticeBound, NoticesStopAtTheirBoundAndTheDropsBeyondAreLogged) {
    const bool ended = GetParam();
    constexpr std::size_t limit = EventQueue::init_elements;
    constexpr std::size_t notice_bound = 16 * limit;
    constexpr std::size_t dropped = notice_bound + 500;
    CapturedLog log;
    std::vector<ReleaseSlot> slots(1 + limit + dropped);
    Gate resume;
    DownstreamRecorder recorder;
    hold_first_delivery(recorder, resume);
    StreamCallback head = EventQueue::create(recorder.callback(), static_cast<std::int32_t>(limit));
    push_chunks(head, slots, 0, 1);
    ASSERT_TRUE(recorder.wait_for_deliveries(1));
    push_chunks(head, slots, 1, slots.size());
    EXPECT_EQ(log.text(), "") << "nothing is logged while the run goes on";
    if (ended) {
        push_end(head);
    }
    resume.open();
    if (ended) {
        ASSERT_TRUE(recorder.wait_destroyed());
    }
    head.reset();
    if (ended) {
        // A teardown does not deliver what is left, so only an end shows every stored event.
        const std::vector<Delivery> deliveries = recorder.deliveries();
        ASSERT_EQ(deliveries.size(), 1 + limit + notice_bound + 1);
        for (std::size_t i = 1 + limit; i < 1 + limit + notice_bound; ++i) {
            ASSERT_EQ(deliveries[i].text, overflow_notice) << i;
        }
    }
    EXPECT_EQ(log.text(), "Queue Overflow, 500 more events dropped without a notice\n");
    EXPECT_TRUE(each_released_once(slots));
}

INSTANTIATE_TEST_SUITE_P(RunEndedBy, EventQueueNoticeBound, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "TheEnd" : "TheTeardown";
                         });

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
