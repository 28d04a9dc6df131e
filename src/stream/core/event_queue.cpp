// src/stream/core/event_queue.cpp: admission, the consumer thread and the teardown of an EventQueue.
//
// Who runs what and who owns what:
//  - The device's thread runs the queue callback's `invoke` (admission) and usually its
//    `destroy` (teardown). That callback's state, the ProducerSide, owns a reference to the
//    storage, the consumer thread object and a second stop source on the consumer's stop state.
//  - The consumer thread owns the downstream callback, the hooks and its own reference to the
//    storage. It alone removes events, and it alone invokes and destroys the downstream callback.
//  - The storage is shared between the two so that a teardown run on the consumer thread itself
//    (a delivery made the device destroy the queue callback synchronously) can leave that thread
//    to finish on its own: it cannot be joined from itself, and whichever side lets go last
//    frees the storage together with the events still stored.
#include "stream/core/event_queue.hpp"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "stream/core/admission.hpp"
#include "stream/core/callback_error.hpp"
#include "stream/core/event_storage.hpp"
#include "stream/core/parking.hpp"

namespace pytarn {
namespace {

/// True on every consumer thread. A teardown run on one never waits for a consumer thread: a
/// delivery that drops another stream (whose device tears its queue down right there) while
/// that stream's delivery drops this one would have the two consumers join each other.
thread_local bool on_consumer_thread = false;

/// The consumer thread's body and everything it owns. `hooks` is declared first so that it is
/// destroyed last, after the storage reference has been dropped.
class Consumer {
public:
    /// `parking` is null under the active wait policy.
    Consumer(std::shared_ptr<EventStorage> storage, tarn::StreamCallback&& downstream,
             std::unique_ptr<ConsumerHooks> hooks, std::shared_ptr<Parking> parking) noexcept
        : hooks_(std::move(hooks)),
          storage_(std::move(storage)),
          parking_(std::move(parking)),
          downstream_(std::move(downstream)) {}

    // Nothing from the thread's entry down to the delivery is noexcept: a forced unwind (the
    // interpreter ending a thread that asks for its lock while it finalizes) must pass through
    // to the thread's start routine, which lets it end the thread.
    void operator()(std::stop_token stop) {
        on_consumer_thread = true;
        // A stop request wakes a sleeping consumer at once; it runs on the requesting thread.
        std::optional<std::stop_callback<WakeOnStop>> wake_on_stop;
        if (parking_ != nullptr) {
            wake_on_stop.emplace(stop, WakeOnStop{parking_.get()});
        }
        hooks_->on_start();
        while (next_pass(stop)) {
        }
        wake_on_stop.reset();
        // The storage goes first: when this thread holds its last reference (the queue was
        // torn down on this thread), the chunks still stored are released while the code
        // their release functions live in is still held by the downstream callback.
        event_ = tarn::EndOfStream{};
        storage_.reset();
        release_downstream(stop);
        hooks_->on_exit();
    }

private:
    /// One pass of the loop; false when the loop must end.
    bool next_pass(const std::stop_token& stop) {
        if (stop.stop_requested()) {
            return false;
        }
        if (!std::exchange(carried_, false) && !storage_->try_dequeue(event_)) {
            wait_for_event(stop);
            return true;
        }
        idle_since_ = {};
        if (!hooks_->begin_run(stop)) {
            abandon_downstream();
            return false;
        }
        if (stop.stop_requested()) {
            // Stopped while the hooks waited (for the interpreter lock, or a turn at it): the
            // event goes with the rest of the queue, undelivered.
            hooks_->end_run();
            return false;
        }
        const bool ended = deliver_run(stop);
        hooks_->end_run();
        return !ended;
    }

    /// One pass over an empty queue. Polling rather than blocking keeps delivery latency low and
    /// lets a stop request be seen within one pass; the yield gives the core back between
    /// attempts. Under the passive policy the clock is read only here, while the queue is
    /// empty, never per delivery.
    void wait_for_event(const std::stop_token& stop) {
        if (parking_ != nullptr) {
            const auto now = std::chrono::steady_clock::now();
            if (idle_since_ == std::chrono::steady_clock::time_point{}) {
                idle_since_ = now;
            } else if (now - idle_since_ >= poll_window) {
                sleep_until_event(stop);
                idle_since_ = {};
                return;
            }
        }
        std::this_thread::yield();
    }

    /// Sleeps until the device inserts an event or a stop is requested. The re-check after the
    /// announcement reads the storage's count, which every insertion raises with an atomic
    /// read-modify-write (see parking.hpp for why no insertion is slept through).
    void sleep_until_event(const std::stop_token& stop) {
        parking_->announce();
        if (storage_->size_approx() != 0 || stop.stop_requested()) {
            parking_->retract();
            return;
        }
        parking_->sleep();
    }

    struct WakeOnStop {
        Parking* parking;
        void operator()() const noexcept { parking->interrupt(); }
    };

    /// Delivers `event_`, then the events waiting behind it for as long as the hooks keep the
    /// run going; true once the end of the stream has been delivered. An event taken out when
    /// the hooks end the run is carried over to the next one: asking the queue whether one is
    /// waiting before taking it would cost a second visit to the line the device's thread
    /// writes with every event.
    bool deliver_run(const std::stop_token& stop) {
        while (!deliver(event_)) {
            if (stop.stop_requested() || !storage_->try_dequeue(event_)) {
                return false;
            }
            if (!hooks_->continue_run()) {
                carried_ = true;
                return false;
            }
        }
        return true;
    }

    /// Hands one event to the downstream callback and destroys what it left in the event;
    /// true when the event was the end of the stream. An exception escaping the downstream
    /// callback costs that event only: it is logged, the event is destroyed like any other and
    /// delivery goes on, so a faulty receiver can neither end the process nor stall the stream.
    ///
    /// A forced unwind carries no exception object, so the handler that lets it through binds
    /// its reference to nothing, as the C++ ABI intends; UBSan's null check is off here only.
    __attribute__((noinline, no_sanitize("null"))) bool deliver(tarn::StreamEvent& event) {
        const bool end_of_stream = std::holds_alternative<tarn::EndOfStream>(event);
        if (const auto* chunk = std::get_if<tarn::OwnedChunk>(&event)) {
            // The device's thread wrote these bytes on another core, and the receiver reads
            // them from the start: fetching the first line now overlaps that miss with the
            // work that comes before the first read (the lock, the call, a Python frame).
            __builtin_prefetch(chunk->data);
        }
        try {
            downstream_(event);
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended: swallowing this would abort the process
        } catch (const std::exception& error) {
            log_callback_error(error.what());
        } catch (...) {
            log_callback_error("unknown exception");
        }
        event = tarn::EndOfStream{};
        return end_of_stream;
    }

    void release_downstream(const std::stop_token& stop) {
        if (!downstream_) {
            return;
        }
        if (!hooks_->begin_run(stop)) {
            abandon_downstream();
            return;
        }
        downstream_.reset();
        hooks_->end_run();
    }

    /// Forgets the downstream callback without destroying it: the hooks said it may not be
    /// touched any more (the process is shutting down), and leaking is the only safe choice.
    void abandon_downstream() noexcept { static_cast<void>(downstream_.release()); }

    std::unique_ptr<ConsumerHooks> hooks_;
    std::shared_ptr<EventStorage> storage_;
    std::shared_ptr<Parking> parking_;
    tarn::StreamCallback downstream_;
    /// The event being delivered, or one taken out and carried over to the next run.
    tarn::StreamEvent event_;
    bool carried_ = false;
    /// When the queue was first found empty since the last event; zero while events come.
    std::chrono::steady_clock::time_point idle_since_{};
};

/// Wakes a consumer parked under the passive wait policy; nothing under the active one.
struct ParkingWaker {
    Parking* parking;  // null under the active wait policy
    void operator()() const noexcept {
        if (parking != nullptr) {
            // Every insertion ends in the storage's read-modify-write on its count.
            parking->wake_if_parked_after_rmw();
        }
    }
};

/// State of the queue callback, the device's side of the queue: an admission plus the
/// teardown. Its call operator admits; its destructor reports an open run of drops, then tears
/// down. Both run on whichever thread the device uses, never two at once.
class ProducerSide {
public:
    /// Throws std::runtime_error below the smallest limit, before anything has started.
    ProducerSide(std::shared_ptr<EventStorage> storage, std::int32_t max_elements,
                 JoinConsumer join, std::shared_ptr<Parking> parking)
        : storage_(std::move(storage)),
          parking_(std::move(parking)),
          admission_(*storage_, max_elements, ParkingWaker{parking_.get()}),
          join_(join) {}

    /// Starts the consumer thread. Throws std::system_error when it cannot be started; the
    /// consumer, and with it the downstream callback, then dies on this thread.
    void start(Consumer consumer) {
        consumer_ = std::jthread(std::move(consumer));
        stop_ = consumer_.get_stop_source();
    }

    ProducerSide(const ProducerSide&) = delete;
    ProducerSide& operator=(const ProducerSide&) = delete;

    ~ProducerSide() {
        admission_.finish();
        stop_.request_stop();
        if (on_consumer_thread) {
            // Torn down from inside a delivery, or from a downstream callback's destruction, of
            // this stream or of another: a consumer cannot join itself, and two consumers
            // joining each other would wait for good. This one sees the stop once its current
            // step returns, ends as usual and, holding the last reference to the storage by
            // then, frees it with the events left in it.
            consumer_.detach();
        } else if (consumer_.joinable()) {
            if (join_ != nullptr) {
                join_(consumer_);
            } else {
                consumer_.join();
            }
        }
        stop_ = std::stop_source(std::nostopstate);
        consumer_ = std::jthread();
        storage_.reset();
    }

    void operator()(tarn::StreamEvent& event) { admission_(event); }

private:
    std::shared_ptr<EventStorage> storage_;
    std::shared_ptr<Parking> parking_;  // null under the active wait policy
    Admission<NoticePerDrop, ParkingWaker> admission_;
    std::jthread consumer_;
    std::stop_source stop_;
    JoinConsumer join_;
};

}  // namespace

tarn::StreamCallback EventQueue::create(tarn::StreamCallback&& downstream, std::int32_t max_elements,
                                        std::unique_ptr<ConsumerHooks> hooks, JoinConsumer join,
                                        WaitPolicy wait) {
    static_cast<void>(checked_limit(max_elements));  // before anything is built
    if (hooks == nullptr) {
        hooks = std::make_unique<ConsumerHooks>();
    }
    auto storage = std::make_shared<EventStorage>(init_elements);
    // Everything that may fail to allocate comes before the thread starts: once it runs, only
    // the producer side's teardown may end it.
    auto parking = wait == WaitPolicy::passive ? std::make_shared<Parking>() : nullptr;
    auto producer = std::make_unique<ProducerSide>(storage, max_elements, join, parking);
    producer->start(Consumer(std::move(storage), std::move(downstream), std::move(hooks),
                             std::move(parking)));
    return tarn::make_stream_callback(std::move(producer));
}

}  // namespace pytarn
