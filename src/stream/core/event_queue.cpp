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
#include <exception>
#include <new>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>

#include "stream/core/byte_array.hpp"
#include "stream/core/event_storage.hpp"

namespace pytarn {
namespace {

constexpr const char* overflow_notice = "Queue Overflow, dropping event";

/// An owned copy of a view's bytes; an empty chunk (null `data`) when no memory can be had.
tarn::OwnedChunk copy_view(const tarn::BorrowedView& view) noexcept {
    try {
        return copy_to_byte_array(view.data, view.length);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

/// The consumer thread's body and everything it owns. `hooks` is declared first so that it is
/// destroyed last, after the storage reference has been dropped.
class Consumer {
public:
    Consumer(std::shared_ptr<EventStorage> storage, tarn::StreamCallback&& downstream,
             std::unique_ptr<ConsumerHooks> hooks) noexcept
        : hooks_(std::move(hooks)), storage_(std::move(storage)), downstream_(std::move(downstream)) {}

    // Nothing from the thread's entry down to the delivery is noexcept: a forced unwind (the
    // interpreter ending a thread that asks for its lock while it finalizes) must pass through
    // to the thread's start routine, which lets it end the thread.
    void operator()(std::stop_token stop) {
        hooks_->on_start();
        while (next_pass(stop)) {
        }
        // The storage goes first: when this thread holds its last reference (the queue was
        // torn down on this thread), the chunks still stored are released while the code
        // their release functions live in is still held by the downstream callback.
        event_ = tarn::EndOfStream{};
        storage_.reset();
        release_downstream();
        hooks_->on_exit();
    }

private:
    /// One pass of the loop; false when the loop must end.
    bool next_pass(const std::stop_token& stop) {
        if (stop.stop_requested()) {
            return false;
        }
        if (!std::exchange(carried_, false) && !storage_->try_dequeue(event_)) {
            // Polling rather than blocking keeps delivery latency low and lets a stop request
            // be seen within one pass; the yield gives the core back between attempts.
            std::this_thread::yield();
            return true;
        }
        if (!hooks_->begin_run()) {
            abandon_downstream();
            return false;
        }
        const bool ended = deliver_run(stop);
        hooks_->end_run();
        return !ended;
    }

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
            spdlog::error("Error in callback: {}", error.what());
        } catch (...) {
            spdlog::error("Error in callback: {}", "unknown exception");
        }
        event = tarn::EndOfStream{};
        return end_of_stream;
    }

    void release_downstream() {
        if (!downstream_) {
            return;
        }
        if (!hooks_->begin_run()) {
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
    tarn::StreamCallback downstream_;
    /// The event being delivered, or one taken out and carried over to the next run.
    tarn::StreamEvent event_;
    bool carried_ = false;
};

/// State of the queue callback, the device's side of the queue. Its call operator is the
/// admission rule; its destructor is the teardown. Both run on whichever thread the device
/// uses, never two at once.
class ProducerSide {
public:
    ProducerSide(std::shared_ptr<EventStorage> storage, std::int32_t max_elements,
                 JoinConsumer join) noexcept
        : storage_(std::move(storage)), max_elements_(max_elements), join_(join) {}

    /// Starts the consumer thread. Throws std::system_error when it cannot be started; the
    /// consumer, and with it the downstream callback, then dies on this thread.
    void start(Consumer consumer) {
        consumer_ = std::jthread(std::move(consumer));
        stop_ = consumer_.get_stop_source();
    }

    ProducerSide(const ProducerSide&) = delete;
    ProducerSide& operator=(const ProducerSide&) = delete;

    ~ProducerSide() {
        stop_.request_stop();
        if (consumer_.get_id() == std::this_thread::get_id()) {
            // Torn down from inside a delivery, or from the downstream callback's destruction:
            // the consumer cannot join itself. It sees the stop once that step returns, ends
            // as usual and, holding the last reference to the storage by then, frees it with
            // the events left in it.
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

    void operator()(tarn::StreamEvent& event) {
        // max_elements_ is at least init_elements, so the conversion keeps its value.
        if (approximate_size() < static_cast<std::uint64_t>(max_elements_)) {
            dropping_ = false;
            try_push(event);
            return;
        }
        if (std::holds_alternative<tarn::EndOfStream>(event)) {
            // The end is never dropped: without it the stream would never end for its
            // receiver, however long the consumer lets it wait. It carries no bytes.
            push_until_stored(tarn::StreamEvent(tarn::EndOfStream{}));
            return;
        }
        // One notice stands in for a whole run of dropped events. A notice per event would
        // let a device that outruns its callback fill memory with notices without bound.
        if (!dropping_) {
            push_notice(overflow_notice);
            dropping_ = true;
        }
    }

private:
    /// May lag behind a removal in progress, which makes the limit approximate.
    std::uint64_t approximate_size() const noexcept { return storage_->size_approx(); }

    /// Stores `event` in its owning form; false when it could not be stored and is lost.
    /// Allocates only for a view's copy or a further block; throws std::bad_variant_access for
    /// an event without a value.
    bool try_push(tarn::StreamEvent& event) {
        tarn::StreamEvent stored;
        switch (tarn::event_kind(event)) {
            case tarn::StreamEventKind::end_of_stream:
                break;
            case tarn::StreamEventKind::error_text:
                stored.emplace<tarn::ErrorText>(
                    std::exchange(std::get<tarn::ErrorText>(event), tarn::ErrorText()));
                break;
            case tarn::StreamEventKind::owned_chunk:
                stored.emplace<tarn::OwnedChunk>(std::move(std::get<tarn::OwnedChunk>(event)));
                break;
            case tarn::StreamEventKind::borrowed_view: {
                tarn::OwnedChunk copy = copy_view(std::get<tarn::BorrowedView>(event));
                if (copy.data == nullptr) {
                    // No memory for the copy: lost like an event whose block cannot be had.
                    return false;
                }
                stored.emplace<tarn::OwnedChunk>(std::move(copy));
                break;
            }
            default:
                throw std::bad_variant_access();
        }
        // A failed enqueue leaves `stored` untouched, so its destruction releases the bytes.
        return storage_->enqueue(std::move(stored));
    }

    /// Inserts an error text, retrying with a yield while no block can be had.
    void push_notice(const char* text) {
        push_until_stored(tarn::StreamEvent(std::in_place_type<tarn::ErrorText>, text));
    }

    /// Inserts a notice or the end, retrying with a yield while no block can be had.
    void push_until_stored(tarn::StreamEvent&& event) {
        while (!storage_->enqueue(std::move(event))) {
            std::this_thread::yield();
        }
    }

    std::shared_ptr<EventStorage> storage_;
    std::jthread consumer_;
    std::stop_source stop_;
    std::int32_t max_elements_;
    JoinConsumer join_;
    bool dropping_ = false;  // the last event met the limit and was dropped
};

}  // namespace

tarn::StreamCallback EventQueue::create(tarn::StreamCallback&& downstream, std::int32_t max_elements,
                                        std::unique_ptr<ConsumerHooks> hooks, JoinConsumer join) {
    if (max_elements < init_elements) {
        throw std::runtime_error("max_elements must be greater than init_elements");
    }
    if (hooks == nullptr) {
        hooks = std::make_unique<ConsumerHooks>();
    }
    auto storage = std::make_shared<EventStorage>(init_elements);
    // Everything that may fail to allocate comes before the thread starts: once it runs, only
    // the producer side's teardown may end it.
    auto producer = std::make_unique<ProducerSide>(storage, max_elements, join);
    producer->start(Consumer(std::move(storage), std::move(downstream), std::move(hooks)));
    return tarn::make_stream_callback(std::move(producer));
}

}  // namespace pytarn
