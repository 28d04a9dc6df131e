// tests/cpp/stream_test_support.hpp: what the C++ stream tests share: chunks whose release is
// counted, a gate, and a downstream callback that records what a consumer thread does to it.
//
// The test thread plays the device (the single producer). The DownstreamRecorder is owned by
// the test and reached through a hand-made operations table, so that what the consumer thread
// does to it (deliveries, destruction, the thread doing them) is recorded and a callback the
// consumer must leak leaks no memory. Owned chunks point at ReleaseSlots whose release function
// counts calls. Every wait is bounded by `deadline`.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tarn/device.hpp"

namespace stream_test {

using tarn::StreamCallback;
using tarn::StreamEvent;

constexpr auto deadline = std::chrono::seconds(20);
constexpr std::int32_t unlimited = INT32_MAX;
constexpr const char* overflow_notice = "Queue Overflow, dropping event";

/// What an owned chunk of the tests points at: its release function counts the calls.
struct ReleaseSlot {
    std::atomic<int> releases{0};
};

inline void count_release(std::uint8_t* data) {
    reinterpret_cast<ReleaseSlot*>(data)->releases.fetch_add(1);
}

inline StreamEvent slot_chunk(ReleaseSlot& slot, std::uint64_t length) {
    return StreamEvent(std::in_place_type<tarn::OwnedChunk>, &count_release,
                       reinterpret_cast<std::uint8_t*>(&slot), length);
}

inline bool each_released_once(const std::vector<ReleaseSlot>& slots) {
    for (const ReleaseSlot& slot : slots) {
        if (slot.releases.load() != 1) {
            return false;
        }
    }
    return true;
}

inline void release_array(std::uint8_t* data) { delete[] data; }

/// A device's pattern: the byte at stream offset n is n mod 251 (a prime, so that no chunk or
/// frame length lines up with it).
inline std::uint8_t pattern(std::uint64_t offset) { return static_cast<std::uint8_t>(offset % 251); }

/// An owned chunk of the pattern's bytes from `offset`.
inline StreamEvent pattern_chunk(std::uint64_t offset, std::uint64_t length) {
    auto* data = new std::uint8_t[length];
    for (std::uint64_t i = 0; i < length; ++i) {
        data[i] = pattern(offset + i);
    }
    return StreamEvent(tarn::OwnedChunk(&release_array, data, length));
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

/// Pushes chunks pointing at slots[from, to), each with its slot's number as length.
inline void push_chunks(StreamCallback& head, std::vector<ReleaseSlot>& slots, std::size_t from,
                 std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        StreamEvent event = slot_chunk(slots[i], i);
        head(event);
    }
}

/// Keeps the consumer inside its first delivery until `resume` opens.
inline void hold_first_delivery(DownstreamRecorder& recorder, Gate& resume) {
    recorder.on_event = [&resume](std::size_t number) {
        if (number == 1) {
            ASSERT_TRUE(resume.wait());
        }
    };
}

inline void push_end(StreamCallback& head) {
    StreamEvent end{tarn::EndOfStream{}};
    head(end);
}

}  // namespace stream_test
