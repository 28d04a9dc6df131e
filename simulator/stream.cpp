// simulator/stream.cpp: a simulated read stream: its producer thread and its handle.
//
// The producer thread is the only one that invokes the callback. The thread that calls
// stop() or destroys the handle (a Python thread, or the module's consumer thread) requests
// the end, joins the producer and destroys the callback; see simulator.hpp for the whole contract.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "simulator.hpp"

namespace tarn_simulator {

namespace {

/// The stream whose producer runs on this thread, so that a stop() coming from inside an
/// invoke does not try to join the thread it runs on.
thread_local const SimulatedStream* producing_stream = nullptr;

/// Released chunks a pool keeps for reuse: enough for a deep queue of small chunks, bounded
/// in bytes for large ones.
std::int64_t most_pooled(std::uint64_t chunk_size) {
    constexpr std::uint64_t pooled_bytes = 64ULL << 20;
    return static_cast<std::int64_t>(std::max<std::uint64_t>(8, pooled_bytes / std::max<std::uint64_t>(chunk_size, 1)));
}

void write_timestamp(std::uint8_t* data, std::uint64_t length) noexcept {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    auto nanoseconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(length, 8); ++i, nanoseconds >>= 8) {
        data[i] = static_cast<std::uint8_t>(nanoseconds);
    }
}

}  // namespace

SimulatedStream::SimulatedStream(StreamSettings settings, tarn::StreamCallback&& callback)
    : settings_(std::move(settings)),
      fill_(settings_.pattern),
      borrowed_buffer_(settings_.mode == ChunkMode::borrowed ? settings_.chunk_size : 0),
      pool_(settings_.mode == ChunkMode::owned
                ? ChunkPool::create(settings_.chunk_size, most_pooled(settings_.chunk_size),
                                    static_cast<std::int64_t>(settings_.ring))
                : nullptr),
      callback_(std::move(callback)),
      producer_([this] { produce(stop_source_.get_token()); }) {}

SimulatedStream::~SimulatedStream() { stop(); }

void SimulatedStream::stop() {
    stop_source_.request_stop();
    if (producing_stream == this) {
        return;  // inside an invoke: the producer ends once it returns and invokes nothing more
    }
    std::optional<tarn::StreamCallback> ending;
    {
        const std::lock_guard lock(stop_mutex_);
        if (producer_.joinable()) {
            producer_.join();
        }
        ending.emplace(std::move(callback_));
    }
    // Destroyed outside the lock: the module's teardown waits for the delivery in progress,
    // and that delivery may itself be calling stop(), which must not wait for this one. The
    // teardown drops what is still queued; an end event sent now would only queue behind it.
}

void SimulatedStream::produce(const std::stop_token& stop) {
    producing_stream = this;
    // Chunks still out keep the pool until they come back; the stream's part ends here.
    struct ClosePool {
        ChunkPool* pool;
        ~ClosePool() {
            if (pool != nullptr) {
                pool->close();
            }
        }
    } close_pool{pool_};
    started_ = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    std::uint64_t chunks = 0;
    try {
        while (!stop.stop_requested() && (settings_.total == 0 || sent < settings_.total)) {
            const std::uint64_t length =
                settings_.total == 0 ? settings_.chunk_size
                                     : std::min(settings_.chunk_size, settings_.total - sent);
            if (settings_.rate != 0 && !wait_until_due(stop, sent + length)) {
                break;
            }
            if (!send_chunk(stop, settings_.start_offset + sent, length)) {
                break;
            }
            sent += length;
            ++chunks;
            if (settings_.error_every != 0 && chunks % settings_.error_every == 0) {
                send(tarn::StreamEvent(std::in_place_type<tarn::ErrorText>, settings_.error_text));
            }
        }
        if (!stop.stop_requested()) {
            send(tarn::StreamEvent(tarn::EndOfStream{}));
        }
    } catch (...) {
        // The receiver threw out of invoke: it cannot take more events, the end included.
    }
    producing_stream = nullptr;
}

bool SimulatedStream::wait_until_due(const std::stop_token& stop, std::uint64_t bytes_due) {
    const auto due = started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(bytes_due) /
                                                                  static_cast<double>(settings_.rate)));
    // A sleep ends tens of microseconds late, which at a high rate of small chunks would hold
    // the stream far below its rate: the last stretch of every wait yields instead of sleeping.
    constexpr auto shortest_sleep = std::chrono::microseconds(200);
    for (auto now = std::chrono::steady_clock::now(); now < due && !stop.stop_requested();
         now = std::chrono::steady_clock::now()) {
        if (due - now > shortest_sleep) {
            std::unique_lock lock(pacing_mutex_);
            pacing_.wait_until(lock, stop, due - shortest_sleep, [] { return false; });
        } else {
            std::this_thread::yield();
        }
    }
    return !stop.stop_requested();
}

std::uint8_t* SimulatedStream::take_chunk(const std::stop_token& stop, std::uint64_t length) {
    for (;;) {
        std::uint8_t* data = pool_->take(length);
        if (data != nullptr || !pool_->ring_full() || settings_.ring_full == RingFull::drop) {
            return data;
        }
        settings_.counters->ring_waits.fetch_add(1, std::memory_order_relaxed);
        pool_->wait_for_release(stop);
        if (stop.stop_requested()) {
            return nullptr;
        }
    }
}

bool SimulatedStream::send_chunk(const std::stop_token& stop, std::uint64_t offset,
                                 std::uint64_t length) {
    if (settings_.mode == ChunkMode::borrowed) {
        std::uint8_t* data = borrowed_buffer_.data();
        fill_(offset, data, length);
        if (settings_.timestamp) {
            write_timestamp(data, length);
        }
        send(tarn::StreamEvent(tarn::BorrowedView{data, length}));
        return true;
    }
    std::uint8_t* data = take_chunk(stop, length);
    if (data == nullptr && stop.stop_requested()) {
        return false;
    }
    if (data == nullptr && pool_->ring_full()) {
        settings_.counters->dropped_chunks.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (data == nullptr) {
        send(tarn::StreamEvent(std::in_place_type<tarn::ErrorText>,
                               "simulator: out of memory for a chunk of " +
                                   std::to_string(length) + " bytes"));
        return false;
    }
    // From here the event owns the block, also if invoke throws.
    tarn::StreamEvent event(std::in_place_type<tarn::OwnedChunk>, &ChunkPool::release, data, length);
    fill_(offset, data, length);
    if (settings_.timestamp) {
        write_timestamp(data, length);
    }
    callback_(event);
    return true;
}

void SimulatedStream::send(tarn::StreamEvent event) { callback_(event); }

}  // namespace tarn_simulator
