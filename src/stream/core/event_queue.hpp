// src/stream/core/event_queue.hpp: the per-stream event queue and its consumer thread.
//
// Threads: exactly one producer (the device's thread, inside the queue's `invoke`) and one
// consumer (the queue's own thread). The producer never locks or waits; the consumer is the
// only thread that invokes or destroys the downstream callback. Python-free: what the Python
// side must do around deliveries (take and keep the interpreter lock) comes in through
// ConsumerHooks, run on the consumer thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>

#include "stream/core/admission.hpp"
#include "stream/core/poll_window.hpp"
#include "tarn/device.hpp"

namespace pytarn {

/// Steps the consumer thread runs around its deliveries. All run on the consumer thread.
class ConsumerHooks {
public:
    virtual ~ConsumerHooks() = default;
    /// Before the first pass of the consumer loop.
    virtual void on_start() noexcept {}
    /// Before a run of consecutive deliveries, and before the downstream callback is
    /// destroyed. False means the thread must not touch the downstream callback any more
    /// (the process is shutting down): the consumer then ends at once and leaks it. `stop` is
    /// the consumer's: a hook that waits here ends its wait when a stop is requested.
    virtual bool begin_run(const std::stop_token& stop) noexcept {
        static_cast<void>(stop);
        return true;
    }
    /// After a delivery, with the next event already taken out: true to deliver it in the same
    /// run; false ends the run, and that event opens the next one.
    virtual bool continue_run() noexcept { return false; }
    /// After a run, paired with every `begin_run` that returned true.
    virtual void end_run() noexcept {}
    /// Last step of the consumer thread, after the downstream callback has been destroyed.
    /// Runs in every case, also after a `begin_run` that returned false.
    virtual void on_exit() noexcept {}
};

/// Waits for a consumer thread to end, on the thread that tears its queue down. The Python
/// side gives the interpreter lock back for the wait: the consumer may need it to finish a
/// delivery and to release the Python callable, and a device may tear a stream down on a
/// thread that holds it (inside start_read_stream, in a destructor the collector runs).
using JoinConsumer = void (*)(std::jthread& consumer);

/// What a consumer does while its queue is empty.
enum class WaitPolicy {
    /// Polls, yielding between attempts, and never blocks: the shortest delivery delay, for
    /// one busy core per idle stream.
    active,
    /// Polls for `poll_window` after its last event, then sleeps until the device
    /// inserts an event or a stop is requested.
    passive,
};

/// The first link of a stream's chain: the StreamCallback handed to the device.
class EventQueue {
public:
    /// Fewest events the queue holds before it grows; also the smallest accepted limit.
    static constexpr std::int32_t init_elements = pytarn::init_elements;

    /// Creates the queue and starts its consumer thread, which delivers to `downstream`.
    /// Throws std::runtime_error "max_elements must be greater than init_elements" when
    /// `max_elements` < 64, leaving `downstream` with its owner; std::system_error when the
    /// thread cannot be started. The returned callback's `invoke` is the admission rule (at the
    /// limit events are dropped, an overflow notice taking the place of each of them while the
    /// notices stored stay within 16 per `max_elements`, beyond which the drops are counted
    /// and the count logged at error level where their run ends or at teardown; the first end
    /// is always stored; admission.hpp has the steps; what
    /// it may cost the device's thread is stated beside tarn::StreamCallback) and its `destroy`
    /// stops the consumer thread and joins it through `join` (a plain join when null). A
    /// `destroy` run on a consumer thread, this stream's or another's (from a delivery or from a
    /// downstream callback's destruction), does not wait: the thread ends on its own afterwards
    /// and frees the storage and the events left in it. An
    /// exception escaping the downstream `invoke` is logged ("Error in callback: {}") and costs
    /// only that event. `wait` says what the consumer does while the queue is empty; under the
    /// passive policy admission costs one more load while the consumer is awake, and a
    /// futex wake for the first event after it went to sleep.
    static tarn::StreamCallback create(tarn::StreamCallback&& downstream, std::int32_t max_elements,
                                       std::unique_ptr<ConsumerHooks> hooks = nullptr,
                                       JoinConsumer join = nullptr,
                                       WaitPolicy wait = WaitPolicy::active);
};

}  // namespace pytarn
