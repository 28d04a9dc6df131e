// src/plugin.cpp: the @name@ plug-in: one device, "counter", whose read stream counts until it is
// stopped: byte n of a stream started at `addr` is (addr + n) mod 256.
//
// Start from here: replace the counter with your hardware's acquisition, keep the ownership.
//  - create_manager hands out a new manager; the loader owns it and deletes it while this
//    library is loaded. create_device puts the manager into the device's deleter
//    (shared_from_this), so the manager and the library outlive every device.
//  - start_read_stream moves the module's StreamCallback into the stream, which owns it until
//    stop(). Each chunk is allocated here and carries release_chunk, which the module calls
//    when Python lets go of it, possibly after the device is gone (hence -z nodelete).
//
// Threads: the Python thread calls every device operation. Each stream has one producer
// thread, the only one that invokes its callback. stop() may come from two threads at once and
// from the module's consumer thread (a Python callback stopping its own stream): it joins the
// producer, which never waits for Python, and destroys the callback outside its lock. It never
// sends the end event: that would queue behind every chunk not yet delivered.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tarn/device_manager.hpp>
#include <tarn/plugin_location.hpp>

namespace {

using Status = tarn::BasicDeviceStatus;

constexpr std::uint64_t default_chunk_size = 4096;

void release_chunk(std::uint8_t* data) { std::default_delete<std::uint8_t[]>{}(data); }

class CounterStream final : public tarn::Device::DataStream {
public:
    CounterStream(tarn::StreamCallback&& callback, std::uint32_t addr, std::uint64_t chunk_size)
        : callback_(std::move(callback)),
          producer_([this, addr, chunk_size](std::stop_token stop) { produce(stop, addr, chunk_size); }) {}

    ~CounterStream() override { stop(); }

    void stop() override {
        producer_.request_stop();
        std::optional<tarn::StreamCallback> ending;
        {
            const std::lock_guard lock(stop_mutex_);
            if (producer_.joinable()) {
                producer_.join();
            }
            ending.emplace(std::move(callback_));  // later calls take an empty one
        }
        // Destroyed outside the lock: the module's teardown waits for the delivery under way,
        // which may itself be calling stop().
        ending.reset();
    }

private:
    void produce(const std::stop_token& stop, std::uint32_t addr, std::uint64_t chunk_size) {
        auto next = static_cast<std::uint8_t>(addr);
        while (!stop.stop_requested()) {
            auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size);
            for (std::uint64_t index = 0; index < chunk_size; ++index) {
                bytes[index] = static_cast<std::uint8_t>(next + index);
            }
            next = static_cast<std::uint8_t>(next + chunk_size);
            tarn::StreamEvent event = tarn::OwnedChunk(&release_chunk, bytes.release(), chunk_size);
            callback_(event);
            // A real device waits for its hardware here; the counter paces itself.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    tarn::StreamCallback callback_;  // declared first: outlives the producer that invokes it
    std::mutex stop_mutex_;
    std::jthread producer_;
};

/// Sixteen registers that set_register stages and send_registers applies, 4 KiB of memory for
/// write and read, and the counter stream.
class CounterDevice final : public tarn::Device {
public:
    Status set_register(std::uint32_t addr, std::uint32_t value, std::uint32_t /*operand*/) override {
        if (addr >= staged_.size()) {
            return Status::Failure;
        }
        staged_[addr] = value;
        return Status::Success;
    }
    Status send_registers() override {
        registers_ = staged_;
        return Status::Success;
    }
    std::uint32_t get_register(std::uint32_t addr) override { return addr < registers_.size() ? registers_[addr] : 0; }
    Status read_registers() override { return Status::Success; }
    Status trigger(std::uint32_t /*addr*/, std::int32_t /*operand*/) override { return Status::Success; }

    std::uint64_t write(std::uint32_t addr, std::uint64_t length, std::uint8_t* data) override {
        const auto count = transferable(addr, length);
        std::copy_n(data, count, memory_.begin() + addr);
        return count;
    }
    std::uint64_t read(std::uint32_t addr, std::uint64_t length, std::uint8_t* data) override {
        const auto count = transferable(addr, length);
        std::copy_n(memory_.begin() + addr, count, data);
        return count;
    }

    std::optional<std::unique_ptr<DataStream>> start_read_stream(
        std::uint32_t addr, tarn::StreamCallback&& callback, std::uint64_t chunk_size) override {
        return std::make_unique<CounterStream>(std::move(callback), addr,
                                               chunk_size == 0 ? default_chunk_size : chunk_size);
    }

    // The stream described as pytarn_stream's convention has it (docs/plugins.md, "Streams that
    // describe themselves"): readers and acquisitions take their sample type from it. A device
    // with a sample clock adds "sample_rate" (frames per second); this counter has none.
    std::optional<std::string> get_info() override {
        return R"({"model": "@name@ counter", "streams": [{"addr": 0, "dtype": "|u1", "channels": 1, )"
               R"("channel_info": [{"name": "count", "unit": "count", "scale": 1}]}]})";
    }

private:
    std::uint64_t transferable(std::uint32_t addr, std::uint64_t length) const {
        return addr >= memory_.size() ? 0 : std::min<std::uint64_t>(length, memory_.size() - addr);
    }

    std::array<std::uint32_t, 16> staged_{};
    std::array<std::uint32_t, 16> registers_{};
    std::vector<std::uint8_t> memory_ = std::vector<std::uint8_t>(4096);
};

class CounterManager final : public tarn::DeviceManager {
public:
    std::string info() override { return "@name@: one device, counter, streaming a counting byte pattern"; }
    std::filesystem::path location() override { return tarn::plugin_location(); }
    std::string list_devices() override { return "counter"; }
    std::string get_device_options() override { return "none: create the device with an empty options text"; }
    tarn::DevicePtr create_device(const std::string& options) override {
        if (!options.empty()) {
            throw std::invalid_argument("@name@: the counter takes no options, not '" + options + "'");
        }
        auto device = std::make_unique<CounterDevice>();
        return tarn::DevicePtr(device.release(), tarn::device_deleter{shared_from_this()});
    }
};

}  // namespace

TARN_DEVICE_MANAGER_ENTRY { return std::make_unique<CounterManager>().release(); }
