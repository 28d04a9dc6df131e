// src/stream/push/calls_under_way.hpp: which consumer thread is inside a call of a stream's
// callback, so that a stop on another thread returns only once that call has ended.
//
// A callback gives the interpreter lock back inside (at the switch interval, in I/O), so a
// stream stopped from another stream's callback may be in the middle of a call. Its teardown
// from a consumer thread cannot join its consumer (both would wait for the other's turn), so
// the stop waits for the call under way alone: the consumer makes no new call once its queue
// is torn down. It does not wait where the call under way waits for this thread: a callback
// stopping its own stream, or a circle of callbacks stopping each other's streams, which could
// never end (each wait is checked against the waits already made, under one mutex).
//
// Threads: the consumer marks its calls with the interpreter lock held; `wait_for_call` runs
// on any thread, with the lock given back.
#pragma once

#include <atomic>
#include <thread>

#include "stream/push/data_stream.hpp"

namespace pytarn {

/// Marks the calling thread as inside a call of `link`'s callable for the object's lifetime.
class CallUnderWay {
public:
    explicit CallUnderWay(CallableLink* link) noexcept : link_(link) {
        // A stop on another thread looks at this after taking the interpreter lock, which this
        // thread held here and gives back only inside the call: that orders the two.
        if (link_ != nullptr) {
            link_->calling.store(std::this_thread::get_id(), std::memory_order_release);
        }
    }
    ~CallUnderWay();
    CallUnderWay(const CallUnderWay&) = delete;
    CallUnderWay& operator=(const CallUnderWay&) = delete;

private:
    CallableLink* link_;
};

/// Waits until no call of `link`'s callable is under way on another thread, unless that call
/// waits, directly or through other such waits, for this thread. Interpreter lock not held.
void wait_for_call(CallableLink& link) noexcept;

}  // namespace pytarn
