// bench/cpp/event_queue_bench.cpp: cost of admission on the device's thread while the consumer
// drains, and the consumer's delivery rate.
//
// The downstream callback only counts, so the figures are the queue's own: what a device pays
// per `invoke`, and how many events per second one consumer thread hands over.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "stream/core/event_queue.hpp"
#include "tarn/device.hpp"

namespace {

using pytarn::EventQueue;
using tarn::StreamCallback;
using tarn::StreamEvent;

constexpr std::int32_t default_limit = 4096;  // the stream methods' default max_queue_elements

void keep_bytes(std::uint8_t*) {}

/// Downstream callback: counts on the consumer thread only, and says when the end has come,
/// so that nothing else touches its cache lines while the consumer is timed.
struct Counter {
    std::uint64_t* delivered;
    std::uint64_t* notices;
    std::atomic<bool>* ended;

    void operator()(StreamEvent& event) {
        ++*delivered;
        if (std::holds_alternative<tarn::ErrorText>(event)) {
            ++*notices;
        } else if (std::holds_alternative<tarn::EndOfStream>(event)) {
            ended->store(true, std::memory_order_release);
        }
    }
};

/// Read only once the consumer has ended (teardown joined it, or `ended` was seen).
struct Totals {
    std::uint64_t delivered = 0;
    std::uint64_t notices = 0;
    std::atomic<bool> ended{false};

    StreamCallback downstream() {
        return tarn::make_stream_callback(
            std::make_unique<Counter>(Counter{&delivered, &notices, &ended}));
    }
};

/// Holds the consumer at its start until released, so that a full queue can be timed.
class HeldStart : public pytarn::ConsumerHooks {
public:
    explicit HeldStart(std::atomic<bool>& released) : released_(released) {}
    void on_start() noexcept override {
        while (!released_.load(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }

private:
    std::atomic<bool>& released_;
};

/// Admission at the default limit: when the producer outruns the consumer, the counter shows
/// how many events were replaced by overflow notices.
void report_admission(benchmark::State& state, const Totals& totals) {
    state.SetItemsProcessed(state.iterations());
    state.counters["overflow_notices"] = static_cast<double>(totals.notices);
}

void BM_InvokeOwnedChunk(benchmark::State& state) {
    static std::uint8_t byte = 0;
    Totals totals;
    StreamCallback head = EventQueue::create(totals.downstream(), default_limit);
    for (auto _ : state) {
        StreamEvent event(std::in_place_type<tarn::OwnedChunk>, &keep_bytes, &byte, std::uint64_t{1});
        head(event);
    }
    head.reset();
    report_admission(state, totals);
}
BENCHMARK(BM_InvokeOwnedChunk);

void BM_InvokeBorrowedView(benchmark::State& state) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)), 0x5A);
    Totals totals;
    StreamCallback head = EventQueue::create(totals.downstream(), default_limit);
    for (auto _ : state) {
        StreamEvent event(std::in_place_type<tarn::BorrowedView>, bytes.data(), std::uint64_t{bytes.size()});
        head(event);
    }
    head.reset();
    report_admission(state, totals);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InvokeBorrowedView)->Arg(4096);

// Time from releasing a consumer that faces `range(0)` stored chunks and the end event until it
// has delivered the end.
void BM_ConsumerDelivery(benchmark::State& state) {
    static std::uint8_t byte = 0;
    const auto count = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        Totals totals;
        std::atomic<bool> released{false};
        StreamCallback head =
            EventQueue::create(totals.downstream(), INT32_MAX, std::make_unique<HeldStart>(released));
        for (std::uint64_t i = 0; i < count; ++i) {
            StreamEvent event(std::in_place_type<tarn::OwnedChunk>, &keep_bytes, &byte, std::uint64_t{1});
            head(event);
        }
        StreamEvent end{tarn::EndOfStream{}};
        head(end);
        const auto start = std::chrono::steady_clock::now();
        released.store(true, std::memory_order_release);
        while (!totals.ended.load(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
        const auto stop = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        head.reset();
    }
    state.SetItemsProcessed(state.iterations() * (state.range(0) + 1));
}
BENCHMARK(BM_ConsumerDelivery)->Arg(1 << 16)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
