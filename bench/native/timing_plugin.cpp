// bench/native/timing_plugin.cpp: a benchmark-only plug-in that times every invoke on its
// device thread.
//
// Options: `chunk=<bytes> count=<chunks> period_ns=<ns>`. A stream's producer thread makes two
// passes of `count` owned chunks of `chunk` bytes, handed over one every `period_ns` (spinning
// until each is due; 0 hands them over back to back), then sends the end event. The first pass
// starts with the queue empty: when the device outruns the consumer, the queue grows, and an
// invoke that stores into a block the queue has just allocated meets the first touch of its
// pages (a page fault every hundred events or so). Once every chunk of the first pass has been
// released, that is delivered, the second pass runs into the queue grown by the first: the
// admission of a stream that has been running. Each chunk is allocated before its clock starts;
// the time recorded is that of the `invoke` call alone. After the stream has stopped,
// `get_status()` returns the percentiles of both passes of the last stream as JSON:
// {"clock_ns", "drained", "growth": {...}, "steady": {...}}, each pass with
// {"invokes", "p50_ns", "p99_ns", "p999_ns", "max_ns"}; `clock_ns` is the median cost of the
// pair of clock reads around each invoke, already subtracted from the percentiles, and
// `drained` says whether the first pass was delivered in full before the second started.
//
// Threads: the producer thread alone invokes the callback; chunks are released on whichever
// thread drops them (the consumer's, or the one tearing the queue down). The producer publishes
// its results under the recorder's mutex when it ends, and the handle's stop() joins it before
// Python reads them.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarn/device.hpp"
#include "tarn/device_manager.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
    std::uint64_t chunk = 4096;
    std::uint64_t count = 100000;
    std::uint64_t period_ns = 4000;
};

Settings parse(const std::string& text) {
    Settings settings;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        const auto equals = word.find('=');
        if (equals == std::string::npos) {
            throw std::invalid_argument("bad timing option \"" + word + "\"");
        }
        const std::string key = word.substr(0, equals);
        const std::uint64_t value = std::stoull(word.substr(equals + 1));
        if (key == "chunk") {
            settings.chunk = std::max<std::uint64_t>(value, 1);
        } else if (key == "count") {
            settings.count = value;
        } else if (key == "period_ns") {
            settings.period_ns = value;
        } else {
            throw std::invalid_argument("unknown timing option \"" + key + "\"");
        }
    }
    return settings;
}

std::int64_t nanoseconds(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

/// Median cost of two back-to-back clock reads, the overhead inside every recorded time.
std::int64_t clock_pair_cost() {
    std::vector<std::int64_t> costs(10000);
    for (auto& cost : costs) {
        const auto first = Clock::now();
        cost = nanoseconds(Clock::now() - first);
    }
    std::nth_element(costs.begin(), costs.begin() + costs.size() / 2, costs.end());
    return costs[costs.size() / 2];
}

/// "p50_ns"... of one pass, without braces; the samples are sorted in place.
std::string percentiles(std::vector<std::int64_t>& samples, std::int64_t clock_ns) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double quantile) -> std::int64_t {
        if (samples.empty()) {
            return 0;
        }
        const auto index = static_cast<std::size_t>(quantile * static_cast<double>(samples.size() - 1));
        return std::max<std::int64_t>(samples[index] - clock_ns, 0);
    };
    std::ostringstream json;
    json << "\"invokes\": " << samples.size() << ", \"p50_ns\": " << at(0.5)
         << ", \"p99_ns\": " << at(0.99) << ", \"p999_ns\": " << at(0.999)
         << ", \"max_ns\": " << at(1.0);
    return json.str();
}

class InvokeTimeRecorder {
public:
    void publish(std::vector<std::int64_t> growth, std::vector<std::int64_t> steady,
                 std::int64_t clock_ns, bool drained) {
        std::ostringstream json;
        json << "{\"clock_ns\": " << clock_ns << ", \"drained\": " << (drained ? "true" : "false")
             << ", \"growth\": {" << percentiles(growth, clock_ns) << "}, \"steady\": {"
             << percentiles(steady, clock_ns) << "}}";
        const std::lock_guard lock(mutex_);
        status_ = json.str();
    }
    std::string status() {
        const std::lock_guard lock(mutex_);
        return status_;
    }

private:
    std::mutex mutex_;
    std::string status_ = "{}";
};

/// Chunks released by this library so far, by any stream: a chunk's release function carries
/// no context, and the benchmark runs one stream at a time.
std::atomic<std::uint64_t> released_chunks{0};

void release_chunk(std::uint8_t* data) {
    std::free(data);
    released_chunks.fetch_add(1, std::memory_order_relaxed);
}

/// How long the second pass waits for the first to be delivered before it runs regardless.
constexpr auto drain_deadline = std::chrono::seconds(30);

class TimedStream final : public tarn::Device::DataStream {
public:
    TimedStream(Settings settings, tarn::StreamCallback&& callback,
                std::shared_ptr<InvokeTimeRecorder> recorder)
        : settings_(settings),
          callback_(std::move(callback)),
          recorder_(std::move(recorder)),
          producer_([this](std::stop_token stop) { produce(stop); }) {}
    ~TimedStream() override {
        stop();
        callback_.reset();
    }
    void stop() override {
        producer_.request_stop();
        const std::lock_guard lock(stop_mutex_);
        if (producer_.joinable() && producer_.get_id() != std::this_thread::get_id()) {
            producer_.join();
        }
    }

private:
    void produce(const std::stop_token& stop) {
        const std::int64_t clock_ns = clock_pair_cost();
        const std::uint64_t released_before = released_chunks.load(std::memory_order_relaxed);
        std::vector<std::int64_t> growth = run_pass(stop);
        bool drained = false;
        const auto deadline = Clock::now() + drain_deadline;
        while (!stop.stop_requested() && Clock::now() < deadline) {
            if (released_chunks.load(std::memory_order_relaxed) - released_before >= growth.size()) {
                drained = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::vector<std::int64_t> steady = run_pass(stop);
        recorder_->publish(std::move(growth), std::move(steady), clock_ns, drained);
        tarn::StreamEvent end{tarn::EndOfStream{}};
        callback_(end);
    }

    /// Hands over one pass of chunks; the time of each invoke, clock pair included.
    std::vector<std::int64_t> run_pass(const std::stop_token& stop) {
        std::vector<std::int64_t> samples;
        samples.reserve(settings_.count);
        const auto period = std::chrono::nanoseconds(settings_.period_ns);
        const auto start = Clock::now();
        for (std::uint64_t i = 0; i < settings_.count && !stop.stop_requested(); ++i) {
            const auto due = start + period * static_cast<std::int64_t>(i);
            while (Clock::now() < due) {
            }
            auto* data = static_cast<std::uint8_t*>(std::malloc(settings_.chunk));
            if (data == nullptr) {
                break;
            }
            data[0] = 1;
            data[settings_.chunk - 1] = 2;
            tarn::StreamEvent event(std::in_place_type<tarn::OwnedChunk>, &release_chunk, data,
                                    settings_.chunk);
            const auto before = Clock::now();
            callback_(event);
            const auto after = Clock::now();
            samples.push_back(nanoseconds(after - before));
        }
        return samples;
    }

    const Settings settings_;
    tarn::StreamCallback callback_;
    std::shared_ptr<InvokeTimeRecorder> recorder_;
    std::mutex stop_mutex_;
    std::jthread producer_;
};

class TimingDevice final : public tarn::Device {
public:
    explicit TimingDevice(Settings settings) : settings_(settings) {}

    tarn::BasicDeviceStatus set_register(std::uint32_t, std::uint32_t, std::uint32_t) override {
        return tarn::BasicDeviceStatus::Failure;
    }
    tarn::BasicDeviceStatus send_registers() override { return tarn::BasicDeviceStatus::Failure; }
    std::uint32_t get_register(std::uint32_t) override { return 0; }
    tarn::BasicDeviceStatus read_registers() override { return tarn::BasicDeviceStatus::Failure; }
    tarn::BasicDeviceStatus trigger(std::uint32_t, std::int32_t) override {
        return tarn::BasicDeviceStatus::Failure;
    }
    std::uint64_t write(std::uint32_t, std::uint64_t, std::uint8_t*) override { return 0; }
    std::uint64_t read(std::uint32_t, std::uint64_t, std::uint8_t*) override { return 0; }
    std::optional<std::unique_ptr<DataStream>> start_read_stream(
        std::uint32_t, tarn::StreamCallback&& callback, std::uint64_t) override {
        return std::make_unique<TimedStream>(settings_, std::move(callback), recorder_);
    }
    std::optional<std::string> get_status() override { return recorder_->status(); }

private:
    const Settings settings_;
    std::shared_ptr<InvokeTimeRecorder> recorder_ = std::make_shared<InvokeTimeRecorder>();
};

const char library_anchor = 0;

class TimingManager final : public tarn::DeviceManager {
public:
    std::string info() override { return "benchmark-only: times every invoke on the device thread"; }
    std::filesystem::path location() override { return {}; }
    std::string list_devices() override { return "[]"; }
    std::string get_device_options() override { return "chunk=<bytes> count=<chunks> period_ns=<ns>"; }
    tarn::DevicePtr create_device(const std::string& options) override {
        // Chunks carry this library's release function and may outlive the manager.
        Dl_info found{};
        if (dladdr(&library_anchor, &found) != 0 && found.dli_fname != nullptr) {
            dlopen(found.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        }
        return tarn::DevicePtr(new TimingDevice(parse(options)), tarn::device_deleter{});
    }
};

}  // namespace

TARN_DEVICE_MANAGER_ENTRY { return std::make_unique<TimingManager>().release(); }
