// src/plugin.cpp: the @name@ plug-in: one device, "counter", whose read stream counts: byte n
// of a stream started at `addr` is (addr + n) mod 256. Created with "chunks=<count>" it sends
// that many chunks and then its own end; with an empty options text (or chunks=0) it streams
// until it is stopped.
//
// Start from here: replace the counter with your hardware's acquisition, keep the ownership.
// Who owns what across the plug-in boundary:
//  - create_manager hands out a new manager; the loader owns it from then on and deletes it
//    through its virtual destructor, while this library is still loaded.
//  - create_device hands out the device in a DevicePtr whose deleter holds the manager
//    (shared_from_this), so the manager, and with it this library, outlives every device.
//  - start_read_stream moves the module's StreamCallback into the stream, which owns it until
//    stop() (or the handle's destructor, which stops). Destroying it tears down the module's
//    queue and drops the events still queued, which is how a stopped stream ends: once stop()
//    returns, the script's callback is not called again. A stream that ends on its own sends
//    the end event and keeps the callback, so that everything queued arrives.
//  - Every chunk is allocated here and goes out with release_chunk, our own function; the
//    module calls it whenever Python drops the chunk, which may be after the device and the
//    manager are gone. CMakeLists.txt therefore links this library -z nodelete.
//  - A borrowed view (none is sent here) needs to stay valid only during the callback's call:
//    the module copies it.
//
// Threads: the Python thread calls every device operation, stop() and the destructor. Each
// stream has one producer thread, the only thread that invokes its callback, so its calls never
// overlap; a call only queues the event and never waits for Python. stop() may also come from
// the module's consumer thread (a Python callback stopping its own stream) and from two
// threads at once: it joins the producer, which never waits for the consumer, and destroys the
// callback outside the lock that serialises the joins. It never sends the end event: that
// would queue behind every chunk not yet delivered.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <tarn/device_manager.hpp>
#include <tarn/plugin_location.hpp>

namespace {

using Status = tarn::BasicDeviceStatus;

constexpr std::uint64_t default_chunk_size = 4096;

void release_chunk(std::uint8_t* data) { std::default_delete<std::uint8_t[]>{}(data); }

/// A chunk of the pattern starting with `first`, owned by the event that carries it.
tarn::OwnedChunk make_chunk(std::uint8_t first, std::uint64_t length) {
    auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(length);
    for (std::uint64_t index = 0; index < length; ++index) {
        bytes[index] = static_cast<std::uint8_t>(first + index);
    }
    return tarn::OwnedChunk(&release_chunk, bytes.release(), length);
}

/// A running stream: `chunks` chunks (0: until stopped), then the end event unless stopped.
class CounterStream final : public tarn::Device::DataStream {
public:
    CounterStream(tarn::StreamCallback&& callback, std::uint32_t addr, std::uint64_t chunk_size,
                  std::uint64_t chunks)
        : callback_(std::move(callback)),
          producer_([this, addr, chunk_size, chunks](std::stop_token stop) {
              produce(stop, static_cast<std::uint8_t>(addr), chunk_size, chunks);
          }) {}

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
        // and that delivery may be calling stop() itself, which must not wait for this one.
        ending.reset();
    }

private:
    void produce(const std::stop_token& stop, std::uint8_t next, std::uint64_t chunk_size,
                 std::uint64_t chunks) {
        for (std::uint64_t sent = 0; (chunks == 0 || sent < chunks) && !stop.stop_requested(); ++sent) {
            tarn::StreamEvent event = make_chunk(next, chunk_size);
            callback_(event);
            // The event is ours again: if the module moved the chunk out, it releases nothing.
            next = static_cast<std::uint8_t>(next + chunk_size);
            if (chunks == 0) {
                // A real device waits for its hardware here; the endless counter paces itself.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (!stop.stop_requested()) {
            // Only an end of its own: an end sent on stop would queue behind every undelivered
            // chunk, and stop() drops those anyway.
            tarn::StreamEvent end{tarn::EndOfStream{}};
            callback_(end);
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
    explicit CounterDevice(std::uint64_t chunks) : chunks_(chunks) {}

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
                                               chunk_size == 0 ? default_chunk_size : chunk_size, chunks_);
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

    std::uint64_t chunks_;
    std::array<std::uint32_t, 16> staged_{};
    std::array<std::uint32_t, 16> registers_{};
    std::vector<std::uint8_t> memory_ = std::vector<std::uint8_t>(4096);
};

/// Reads "chunks=<count>"; an empty text streams until stopped.
std::uint64_t parse_chunks(const std::string& options) {
    if (options.empty()) {
        return 0;
    }
    constexpr std::string_view key = "chunks=";
    std::uint64_t chunks = 0;
    const char* end = options.data() + options.size();
    if (options.starts_with(key)) {
        const auto [last, error] = std::from_chars(options.data() + key.size(), end, chunks);
        if (error == std::errc{} && last == end) {
            return chunks;
        }
    }
    throw std::invalid_argument("@name@: options must be chunks=<count>, not '" + options + "'");
}

class CounterManager final : public tarn::DeviceManager {
public:
    std::string info() override { return "@name@: one device, counter, streaming a counting byte pattern"; }
    std::filesystem::path location() override { return tarn::plugin_location(); }
    std::string list_devices() override { return "counter"; }
    std::string get_device_options() override {
        return "chunks=<count>: chunks per stream, 0 or none streams until stopped";
    }
    tarn::DevicePtr create_device(const std::string& options) override {
        auto device = std::make_unique<CounterDevice>(parse_chunks(options));
        return tarn::DevicePtr(device.release(), tarn::device_deleter{shared_from_this()});
    }
};

}  // namespace

TARN_DEVICE_MANAGER_ENTRY { return std::make_unique<CounterManager>().release(); }
