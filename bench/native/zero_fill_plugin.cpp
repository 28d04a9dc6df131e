// bench/native/zero_fill_plugin.cpp: a benchmark-only plug-in whose streams cost the device
// thread next to nothing, so that a stream's rate shows the module's own cost per delivery.
//
// Options: `chunk=<bytes> total=<bytes>`. A stream hands over owned chunks of `chunk` bytes
// until `total` bytes have gone, then the end event. The chunks come from the device's ring of
// blocks, zero-filled once when the device is created and recycled when the receiver releases
// them, so one stream of a device runs at a time: the
// device thread neither fills nor allocates per chunk (the simulator fills each chunk with its
// pattern, which at 64 KiB and more costs more than the delivery). When its blocks are out, the
// device thread sleeps until an eighth of the ring is back, as a device with a fixed ring of
// buffers waits.
//
// Threads: the stream's producer thread alone invokes the callback and takes blocks; blocks are
// released on whichever thread drops them, onto a lock-free stack that the producer empties in
// one exchange (no pop, so no ABA case).
// Each block starts with a header naming its ring; the ring frees itself with its last block.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "bench_plugin.hpp"
#include "tarn/device.hpp"
#include "tarn/device_manager.hpp"

namespace {

struct Settings {
    std::uint64_t chunk = 65536;
    std::uint64_t total = 64ULL << 20;
};

Settings parse(const std::string& text) {
    Settings settings;
    bench::parse_numbers(text, {{"chunk", &settings.chunk}, {"total", &settings.total}});
    settings.chunk = std::max<std::uint64_t>(settings.chunk, 1);
    return settings;
}

class Ring;

/// Sits in front of every block's bytes, on a cache line of its own.
struct alignas(64) BlockHeader {
    Ring* ring;
    BlockHeader* next;
};

class Ring {
public:
    /// Blocks for 2 MiB, at least 64 of them: mostly a ring that stays in the caches, as a
    /// device's DMA ring would, and deep enough that the consumer never runs dry while the
    /// producer waits for a batch.
    static Ring* create(std::uint64_t chunk) {
        const std::uint64_t blocks = std::max<std::uint64_t>(64, (2ULL << 20) / chunk);
        return new Ring(chunk, blocks);
    }

    /// A free block's bytes, or null while every block is out. Producer thread only. The
    /// producer takes the released blocks all at once and hands them out from a list of its own,
    /// so that the line the releases write is visited once per batch, not once per chunk.
    /// While the producer has none of its own, it waits for an eighth of the ring to come back
    /// before it takes them: taking them one by one as they come would move the line the
    /// releases write to the producer and back once per chunk.
    std::uint8_t* take() noexcept {
        if (taken_ == nullptr) {
            const std::uint64_t back = released_count_.load(std::memory_order_acquire);
            if (back < batch_) {
                return nullptr;
            }
            taken_ = released_.exchange(nullptr, std::memory_order_acquire);
            released_count_.fetch_sub(back, std::memory_order_relaxed);
        }
        BlockHeader* block = std::exchange(taken_, taken_->next);
        return reinterpret_cast<std::uint8_t*>(block + 1);
    }

    /// An owner (the device, a stream) is done with the ring; it goes once its last block is
    /// back.
    void close() noexcept { drop_reference(); }

    static void release(std::uint8_t* data) noexcept {
        auto* header = reinterpret_cast<BlockHeader*>(data) - 1;
        Ring* ring = header->ring;
        BlockHeader* head = ring->released_.load(std::memory_order_relaxed);
        do {
            header->next = head;
        } while (!ring->released_.compare_exchange_weak(head, header, std::memory_order_release,
                                                         std::memory_order_relaxed));
        // Counted after the push, so that a count the producer reads covers blocks it will find.
        ring->released_count_.fetch_add(1, std::memory_order_release);
        ring->drop_reference();
    }

    /// Every handed-out block holds a reference, so that a late release finds its ring.
    void hold() noexcept { references_.fetch_add(1, std::memory_order_relaxed); }

private:
    Ring(std::uint64_t chunk, std::uint64_t blocks)
        : batch_(blocks / 8),
          stride_(sizeof(BlockHeader) + (chunk + 63) / 64 * 64),
          storage_(static_cast<std::uint8_t*>(std::aligned_alloc(64, stride_ * blocks))) {
        if (storage_ == nullptr) {
            throw std::bad_alloc();
        }
        std::memset(storage_, 0, stride_ * blocks);
        for (std::uint64_t i = 0; i < blocks; ++i) {
            auto* header = reinterpret_cast<BlockHeader*>(storage_ + i * stride_);
            header->ring = this;
            header->next = taken_;
            taken_ = header;
        }
    }
    ~Ring() { std::free(storage_); }

    void drop_reference() noexcept {
        if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

    const std::uint64_t batch_;
    const std::uint64_t stride_;
    std::uint8_t* const storage_;
    BlockHeader* taken_ = nullptr;  // the producer's own list
    alignas(64) std::atomic<BlockHeader*> released_{nullptr};
    std::atomic<std::uint64_t> released_count_{0};  // on the same line: the release owns it
    std::atomic<std::uint64_t> references_{1};  // the device's own
};

class ZeroFillStream final : public tarn::Device::DataStream {
public:
    ZeroFillStream(Settings settings, Ring* ring, tarn::StreamCallback&& callback)
        : settings_(settings),
          ring_(ring),
          callback_(std::move(callback)),
          producer_([this](std::stop_token stop) { produce(stop); }) {}
    ~ZeroFillStream() override {
        stop();
        callback_.reset();
        ring_->close();
    }
    void stop() override {
        producer_.request_stop();
        if (producer_.joinable() && producer_.get_id() != std::this_thread::get_id()) {
            producer_.join();
        }
    }

private:
    void produce(const std::stop_token& stop) {
        for (std::uint64_t sent = 0; sent + settings_.chunk <= settings_.total;
             sent += settings_.chunk) {
            std::uint8_t* data = nullptr;
            while ((data = ring_->take()) == nullptr) {
                if (stop.stop_requested()) {
                    return;
                }
                // Sleeping, not polling: a poll reads the line that every release writes. The
                // seven eighths of the ring still queued keep the consumer busy meanwhile.
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
            ring_->hold();
            tarn::StreamEvent event(std::in_place_type<tarn::OwnedChunk>, &Ring::release, data, settings_.chunk);
            callback_(event);
        }
        tarn::StreamEvent end;
        callback_(end);
    }

    const Settings settings_;
    Ring* const ring_;
    tarn::StreamCallback callback_;
    std::jthread producer_;
};

class ZeroFillDevice final : public bench::StreamOnlyDevice {
public:
    explicit ZeroFillDevice(Settings settings)
        : settings_(settings), ring_(Ring::create(settings.chunk)) {}
    ~ZeroFillDevice() override { ring_->close(); }
    ZeroFillDevice(const ZeroFillDevice&) = delete;
    ZeroFillDevice& operator=(const ZeroFillDevice&) = delete;

    std::optional<std::unique_ptr<DataStream>> start_read_stream(
        std::uint32_t, tarn::StreamCallback&& callback, std::uint64_t chunk_size) override {
        if (chunk_size != 0 && chunk_size != settings_.chunk) {
            throw std::invalid_argument("zero-fill device: chunk_size must be 0 or the chunk option");
        }
        ring_->hold();  // the stream's reference
        return std::make_unique<ZeroFillStream>(settings_, ring_, std::move(callback));
    }
    std::optional<std::string> get_status() override { return std::nullopt; }

private:
    const Settings settings_;
    Ring* const ring_;
};

const char library_anchor = 0;

class ZeroFillManager final : public tarn::DeviceManager {
public:
    std::string info() override { return "benchmark-only: recycled zero-filled chunks"; }
    std::filesystem::path location() override { return {}; }
    std::string list_devices() override { return "[]"; }
    std::string get_device_options() override { return "chunk=<bytes> total=<bytes>"; }
    tarn::DevicePtr create_device(const std::string& options) override {
        bench::keep_loaded(&library_anchor);
        return tarn::DevicePtr(new ZeroFillDevice(parse(options)), tarn::device_deleter{});
    }
};

}  // namespace

TARN_DEVICE_MANAGER_ENTRY { return std::make_unique<ZeroFillManager>().release(); }
