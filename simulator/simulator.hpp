// simulator/simulator.hpp: the simulator plug-in: a device manager whose devices need no hardware.
//
// The simulator is built like any outside plug-in: a shared library compiled against
// include/tarn/ only, exporting nothing but `create_manager`. Scripts find the installed
// library with `pytarn_simulator.library_path()`.
//
// Options text of `create_device`: whitespace-separated `key=value` pairs, each key at most
// once, values in double quotes when they hold spaces (`\"` and `\\` escape inside quotes).
// `get_device_options()` lists every key as JSON with its type, default and meaning:
//   name=sim0 pattern=counter rate=0 memory=1048576 chunk=65536 total=0 mode=owned
//   error_every=0 error_text="simulated error" timestamp=0 registers=256 ring=0 ring_full=wait
//   frequency=1000 sample_rate=48000 amplitude=12000 noise=2000 seed=1 channels=1 dtype=int16
//   (pattern=sine only; frequency and amplitude take a comma-separated list, one per channel)
// A bad option throws std::invalid_argument "bad simulator option \"key=value\": reason".
//
// The device:
//  - Registers 0 .. registers-1. `set_register(addr, value, operand)` stages a write, with
//    `operand` as the mask of the bits to change (0 = all bits); `send_registers` applies the
//    staged writes in order to the hardware values; `read_registers` fetches the hardware
//    values; `get_register` returns the value last fetched (0 before any fetch or outside the
//    file). A register outside the file makes `set_register` fail and stages nothing.
//  - `trigger(addr, operand)` counts triggers and remembers the last one.
//  - `get_status()`: JSON {"name", "triggers", "last_trigger": null or {"addr", "operand"},
//    "staged_registers", "register_sends", "register_reads", "streams_started",
//    "dropped_chunks", "ring_waits"}; the last two sum over the device's streams.
//  - `get_info()`: JSON {"model", "version", then every option with its value, then "streams":
//    the description of the stream at address 0 (description.cpp)}.
//  - Memory of `memory` bytes (zero at creation): `write`/`read` transfer
//    min(length, memory - addr) bytes and return that count; 0 when addr is at or past the end.
//  - Device operations are called one at a time (the module holds the interpreter lock
//    around them); a stream shares nothing with its device, so either may outlive the other.
//
// Streams (`start_read_stream(addr, callback, chunk_size)`):
//  - Byte n of the stream is the pattern byte at offset addr + n (see pattern.hpp): any
//    consumer can check every byte at any offset. With timestamp=1 the first 8 bytes of every
//    chunk (fewer when the chunk is shorter) are replaced by the steady_clock time in
//    nanoseconds, little-endian, taken just before the chunk is handed over.
//  - Chunks of `chunk_size` bytes, or when it is 0 of the `chunk` option (a paced stream
//    without one: about 10 ms of data, see default_chunk_size); the last
//    chunk of a stream with a `total` is shortened to end exactly there. A `chunk_size` above
//    1 GiB starts nothing (empty result).
//  - mode=owned: each chunk is a block of the stream's ChunkPool (chunk_pool.hpp) with the
//    pool's release function, which recycles it; blocks still out when the stream ends are
//    freed as they come back. With ring=N the pool holds at most N chunks, allocated as
//    needed and then only reused: with N out, the producer waits for one to come back
//    (ring_full=wait; a stop ends the wait) or skips that chunk's bytes and counts it
//    (ring_full=drop), as a device with a fixed ring of DMA buffers would.
//    mode=borrowed: one buffer of the stream, overwritten after each invoke returns.
//  - error_every=N: after every Nth chunk, an error event with error_text.
//  - total=N: the end event after N bytes (0: endless, until stopped). rate=R: chunk k is
//    handed over no earlier than the time its last byte is due at R bytes/s from the
//    stream's start (0 = at once).
//
// Threads and ownership of a stream: the handle owns the callback, the stream's buffer and
// the producer thread (std::jthread), which is the only thread that invokes the callback, so
// there are never two invokes at once. The end event is sent once, when `total` is reached
// (or a chunk's memory cannot be had); a stopped stream sends none. `stop()` ends production,
// joins the producer and destroys the callback: in the module that tears the queue down,
// dropping the events not yet delivered (an end event would only be delivered after them),
// so that once `stop()` returns no further delivery starts. The join never waits for the
// receiver's side and the callback is destroyed outside the mutex that serialises `stop()`,
// so the module's consumer thread may call it from inside a delivery (the queue's teardown
// does not wait on that thread); a second call finds nothing left. Called from inside an
// invoke (the producer thread itself) it only requests the end: the producer invokes nothing
// after that invoke, and the callback goes with the next `stop()` or the handle. Destroying
// the handle stops. An exception thrown by invoke ends production at once without further events.
//
// Library lifetime: owned chunks carry a release function of this library and a handle's
// code lives here too, yet neither holds the library loaded, so the first stream pins the
// library in the process (it is then never unloaded).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chunk_pool.hpp"
#include "pattern.hpp"
#include "tarn/device.hpp"
#include "tarn/device_manager.hpp"

namespace tarn_simulator {

enum class ChunkMode { owned, borrowed };
/// What a producer does with a chunk when every chunk of its ring is out.
enum class RingFull { wait, drop };

/// Largest chunk a stream accepts.
inline constexpr std::uint64_t max_chunk_size = std::uint64_t{1} << 30;

/// Everything `create_device` accepts; the initialisers are the documented defaults.
struct SimulatorOptions {
    std::string name = "sim0";
    Pattern pattern = Pattern::counter;
    std::uint64_t rate = 0;
    std::uint64_t memory = 1 << 20;
    std::uint64_t chunk = 65536;
    std::uint64_t total = 0;
    ChunkMode mode = ChunkMode::owned;
    std::uint64_t error_every = 0;
    std::string error_text = "simulated error";
    bool timestamp = false;
    std::uint64_t registers = 256;
    std::uint64_t ring = 0;
    RingFull ring_full = RingFull::wait;
    SineSignal sine = {};                     // channel 0's tone with several channels
    std::vector<std::uint64_t> frequencies;   // each channel's, when the option lists several
    std::vector<std::uint64_t> amplitudes;    // each channel's, when the option lists several
    std::uint64_t channels = 1;
    SampleType sample_type = SampleType::int16;
    bool chunk_given = false;                 // `chunk` was in the text: paced streams keep it

    bool operator==(const SimulatorOptions&) const = default;
};

/// What a device's streams are made of.
StreamPattern stream_pattern(const SimulatorOptions& options);
/// The chunk size of a stream started with chunk_size 0: the `chunk` option, but for a paced
/// stream without one about 10 ms of data (whole frames, at most `chunk`), so that seconds,
/// an interruption and latency are in step with the rate at audio rates too.
std::uint64_t default_chunk_size(const SimulatorOptions& options);
/// The description of the device's streams, for its info: the JSON array of "streams".
std::string streams_json(const SimulatorOptions& options);

/// Parses an options text; throws std::invalid_argument naming the first bad option.
SimulatorOptions parse_options(std::string_view text);
/// JSON array describing every option: name, type, default, meaning (and range or choices).
std::string device_options_json();
/// The options as the members of a JSON object, without the braces.
std::string options_json_members(const SimulatorOptions& options);
/// `text` as a JSON string literal.
std::string json_string(std::string_view text);

/// Path of the library holding this code.
std::filesystem::path library_location();
/// Keeps the library holding this code loaded for the rest of the process.
void pin_library();

/// Counters of a device's streams that its status shows; shared by the device and its
/// streams, either of which may outlive the other. Written by producer threads, read by
/// `get_status`.
struct StreamCounters {
    std::atomic<std::uint64_t> dropped_chunks{0};  // ring_full=drop: chunks lost to a full ring
    std::atomic<std::uint64_t> ring_waits{0};      // ring_full=wait: waits for a chunk to come back
};

/// What a stream needs of its device's options, copied so the stream depends on nothing else.
struct StreamSettings {
    StreamPattern pattern = {};
    std::uint64_t start_offset = 0;
    std::uint64_t chunk_size = 0;
    std::uint64_t total = 0;
    std::uint64_t rate = 0;
    std::uint64_t error_every = 0;
    std::string error_text;
    ChunkMode mode = ChunkMode::owned;
    bool timestamp = false;
    std::uint64_t ring = 0;
    RingFull ring_full = RingFull::wait;
    std::shared_ptr<StreamCounters> counters;
};

class SimulatedStream final : public tarn::Device::DataStream {
public:
    /// Takes the callback and starts the producer thread.
    SimulatedStream(StreamSettings settings, tarn::StreamCallback&& callback);
    SimulatedStream(const SimulatedStream&) = delete;
    SimulatedStream& operator=(const SimulatedStream&) = delete;
    ~SimulatedStream() override;

    void stop() override;

private:
    // Producer thread only.
    void produce(const std::stop_token& stop);
    bool wait_until_due(const std::stop_token& stop, std::uint64_t bytes_due);
    /// False when production must end; a chunk dropped on a full ring counts as sent.
    bool send_chunk(const std::stop_token& stop, std::uint64_t offset, std::uint64_t length);
    /// A chunk of the pool, waiting on a full ring; null when dropped, stopped or out of
    /// memory (`stop` and the pool's ring_full tell which).
    std::uint8_t* take_chunk(const std::stop_token& stop, std::uint64_t length);
    void send(tarn::StreamEvent event);

    const StreamSettings settings_;
    const PatternFill fill_;                        // read by the producer only
    std::vector<std::uint8_t> borrowed_buffer_;     // mode=borrowed: written by the producer only
    ChunkPool* pool_;                               // mode=owned: closed by the producer as it ends
    tarn::StreamCallback callback_;                 // invoked by the producer only
    std::chrono::steady_clock::time_point started_; // set by the producer before its first chunk
    std::mutex pacing_mutex_;
    std::condition_variable_any pacing_;
    std::stop_source stop_source_;                  // stop() requests the end through it
    std::mutex stop_mutex_;                         // serialises stop()
    std::jthread producer_;                         // last: starts once every member exists
};

class SimulatedDevice final : public tarn::Device {
public:
    explicit SimulatedDevice(SimulatorOptions options);

    tarn::BasicDeviceStatus set_register(std::uint32_t addr, std::uint32_t value,
                                         std::uint32_t operand) override;
    tarn::BasicDeviceStatus send_registers() override;
    std::uint32_t get_register(std::uint32_t addr) override;
    tarn::BasicDeviceStatus read_registers() override;
    tarn::BasicDeviceStatus trigger(std::uint32_t addr, std::int32_t operand) override;
    std::uint64_t write(std::uint32_t addr, std::uint64_t length, std::uint8_t* data) override;
    std::uint64_t read(std::uint32_t addr, std::uint64_t length, std::uint8_t* data) override;
    std::optional<std::unique_ptr<DataStream>> start_read_stream(
        std::uint32_t addr, tarn::StreamCallback&& callback, std::uint64_t chunk_size) override;
    std::optional<std::string> get_status() override;
    std::optional<std::string> get_info() override;

private:
    struct StagedWrite {
        std::uint32_t addr;
        std::uint32_t value;
        std::uint32_t mask;
    };
    struct Trigger {
        std::uint32_t addr;
        std::int32_t operand;
    };

    /// Bytes of memory reachable from `addr` for a transfer of `length`.
    std::uint64_t transfer_length(std::uint32_t addr, std::uint64_t length) const noexcept;

    const SimulatorOptions options_;
    std::vector<StagedWrite> staged_;
    std::vector<std::uint32_t> hardware_registers_;
    std::vector<std::uint32_t> fetched_registers_;
    std::vector<std::uint8_t> memory_;
    std::uint64_t triggers_ = 0;
    std::optional<Trigger> last_trigger_;
    std::uint64_t register_sends_ = 0;
    std::uint64_t register_reads_ = 0;
    std::uint64_t streams_started_ = 0;
    std::shared_ptr<StreamCounters> stream_counters_ = std::make_shared<StreamCounters>();
};

class SimulatorManager final : public tarn::DeviceManager {
public:
    std::string info() override;
    std::filesystem::path location() override;
    std::string list_devices() override;
    std::string get_device_options() override;
    /// The device's deleter holds this manager, so a device outlives the manager's owners.
    tarn::DevicePtr create_device(const std::string& options) override;
};

}  // namespace tarn_simulator
