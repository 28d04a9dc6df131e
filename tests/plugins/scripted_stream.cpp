// tests/plugins/scripted_stream.cpp: a device whose read stream plays a script of events.
//
// The options text given to create_device is one setting or event per line:
//   start=ok|none|null|throw|sync|gated
//                              what start_read_stream does (default ok: it starts the stream;
//                              sync: plays the owned, error and end steps on the calling
//                              thread, destroys the callback there and returns a handle;
//                              gated: waits up to 10 s for tarn_stream_open_gate(), counting
//                              the starts that saw it open in gated_starts_opened, then starts)
//   stop=end|destroy|record|throw|gated
//                              what the handle's stop() does besides being counted: end the
//                              script and send the end event (default), destroy the callback,
//                              nothing, or end the script and throw std::runtime_error;
//                              gated: waits up to 10 s for tarn_stream_open_gate(), then ends
//                              as end does
//   destroy=now|gated          what the handle's destructor does first: nothing (default), or
//                              wait up to 10 s for tarn_stream_open_gate(), counted in
//                              gated_destroys when the wait begins
//   owner=handle|thread        who destroys the callback: the handle (default) or the device
//                              thread as it ends, which the handle's destructor joins
//   drop=late MS               the handle's destructor hands the callback to a thread of its
//                              own, which destroys it MS milliseconds later; the process waits
//                              for such threads when it exits, after the interpreter is gone
//   chunks=own|pool            where the bytes of owned chunks come from: an allocation each
//                              (default), or one block allocated when the stream starts, from
//                              which handing a chunk out and releasing it neither allocates nor
//                              frees, so that a test can cap memory while the script plays
//   owned N [COUNT]            COUNT (default 1) owned chunks of N bytes, counted releases
//   view N [COUNT]             borrowed views of N bytes, overwritten right after each invoke
//   error TEXT                 an error text (rest of the line)
//   error_hex HEX              an error text given as hex bytes (may be invalid UTF-8)
//   end [COUNT]                COUNT (default 1) end-of-stream events
//   huge                       an owned chunk of 16 real bytes whose length claims 2**63 + 16
//   huge_view [CLAIM]          a borrowed view of 16 real bytes whose length claims CLAIM
//                              (default 2**63 + 16): no copy of it can be had
//   twin N                     two threads at once each send N owned chunks of 8 bytes (a
//                              plug-in that breaks the one-caller-at-a-time contract)
//   wait                       waits until tarn_stream_open_gate() or stop()
// Every data byte at stream offset n is n % 251, over owned chunks and views alike.
// The device thread allocates bytes without throwing: a chunk or view whose bytes cannot be had
// is skipped and counted (allocation_failures). A throw on a thread that has never thrown needs
// libstdc++'s thread-local block first, and when the dynamic linker cannot allocate that, it
// ends the whole process.
//
// Threads: start_read_stream starts one device thread per stream, which alone invokes the
// callback while it runs, holding the stream's lock. stop() and the handle's destructor (on
// any thread, the stream's own consumer thread included) end and join it, and take that lock,
// before they touch the callback themselves; the destructor then destroys the callback if
// stop() has not. The C functions at the bottom,
// called through ctypes, read process-wide counters.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarn/device_manager.hpp"

namespace {

struct Counters {
    std::atomic<std::int64_t> starts{0};
    std::atomic<std::int64_t> stops{0};
    std::atomic<std::int64_t> handles_alive{0};
    std::atomic<std::int64_t> threads_alive{0};
    std::atomic<std::int64_t> chunks_sent{0};
    std::atomic<std::int64_t> chunks_released{0};
    std::atomic<std::uintptr_t> last_owned{0};
    std::atomic<std::uint64_t> last_chunk_size{0};
    std::atomic<std::uint32_t> last_addr{0};
    std::atomic<int> scripts_done{0};
    std::atomic<std::int64_t> allocation_failures{0};
    std::atomic<std::int64_t> gated_starts_opened{0};
    std::atomic<std::int64_t> gated_destroys{0};
};
Counters counters;

/// Callbacks handed to threads of their own by `drop=late`. The process waits for them when
/// it exits (this static's destructor runs after the interpreter has finalized), so that they
/// are destroyed when nothing of Python is left.
struct LateDrops {
    std::atomic<int> pending{0};
    ~LateDrops() {
        while (pending.load() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};
LateDrops late_drops;

// Polled rather than waited on with a condition variable: a stream left running when the
// process exits must not hold up the destruction of a static.
std::atomic<std::uint64_t> gate_openings{0};

void release_chunk(std::uint8_t* data) {
    counters.chunks_released.fetch_add(1);
    delete[] data;
}

/// The bytes of a chunk or view, or null (counted) when no memory can be had.
std::uint8_t* allocate_bytes(std::uint64_t length, bool zeroed = false) {
    auto* data = zeroed ? new (std::nothrow) std::uint8_t[length]() : new (std::nothrow) std::uint8_t[length];
    if (data == nullptr) {
        counters.allocation_failures.fetch_add(1);
    }
    return data;
}

/// The bytes of a stream's owned chunks under `chunks=pool`, carved out of one block. Each
/// chunk is preceded by the pool's address, so that its release function finds the pool; the
/// block goes when the stream and every chunk handed out have let go of it, whichever is last
/// (a receiver may keep a chunk after its stream is gone).
class ChunkPool {
public:
    static constexpr std::uint64_t header = 16;  // keeps each chunk's bytes 16-byte aligned

    static std::uint64_t slot_size(std::uint64_t length) { return header + (length + 15) / 16 * 16; }

    explicit ChunkPool(std::uint64_t bytes) : block_(new std::uint8_t[bytes]), end_(block_.get() + bytes) {}

    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    /// The next chunk of `length` bytes; the pool was sized for every chunk of the script.
    std::uint8_t* take(std::uint64_t length) {
        std::uint8_t* slot = next_;
        next_ += slot_size(length);
        if (next_ > end_) {
            std::abort();  // a script's chunks were miscounted: a fault of this plug-in
        }
        ChunkPool* self = this;
        std::memcpy(slot, &self, sizeof self);
        references_.fetch_add(1, std::memory_order_relaxed);
        return slot + header;
    }

    static void release(std::uint8_t* data) {
        counters.chunks_released.fetch_add(1);
        ChunkPool* pool = nullptr;
        std::memcpy(&pool, data - header, sizeof pool);
        pool->drop();
    }

    void drop() {
        if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

    struct Dropper {
        void operator()(ChunkPool* pool) const { pool->drop(); }
    };

private:
    ~ChunkPool() = default;

    std::unique_ptr<std::uint8_t[]> block_;
    std::uint8_t* next_ = block_.get();
    std::uint8_t* end_;
    std::atomic<std::uint64_t> references_{1};  // the stream's own
};

/// The pattern from every starting phase on, for pieces of up to 64 KiB. Built at compile time,
/// so it is never destroyed: a stream still running when the process exits keeps reading it
/// while static objects are destroyed.
constexpr auto pattern_table = [] {
    std::array<std::uint8_t, 251 + 65536> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i % 251);
    }
    return bytes;
}();

/// Writes the stream's bytes for offsets [offset, offset + length).
void fill_pattern(std::uint8_t* data, std::uint64_t length, std::uint64_t offset) {
    const auto& table = pattern_table;
    while (length > 0) {
        const std::uint64_t piece = std::min<std::uint64_t>(length, 65536);
        std::memcpy(data, table.data() + offset % 251, piece);
        data += piece;
        offset += piece;
        length -= piece;
    }
}

struct Step {
    enum Kind { Owned, View, Error, End, Wait, Huge, HugeView, Twin } kind;
    std::uint64_t length = 0;
    std::uint64_t count = 1;
    std::string text;
};

struct Script {
    std::string start = "ok";
    std::string stop = "end";
    std::string destroy = "now";
    std::string owner = "handle";
    std::string chunks = "own";
    int late_drop_ms = -1;  // no late drop
    std::vector<Step> steps;
};

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

Script parse(const std::string& options) {
    Script script;
    std::istringstream lines(options);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word)) {
            continue;
        }
        if (word.rfind("start=", 0) == 0) {
            script.start = word.substr(6);
        } else if (word.rfind("stop=", 0) == 0) {
            script.stop = word.substr(5);
        } else if (word.rfind("destroy=", 0) == 0) {
            script.destroy = word.substr(8);
        } else if (word.rfind("owner=", 0) == 0) {
            script.owner = word.substr(6);
        } else if (word.rfind("chunks=", 0) == 0) {
            script.chunks = word.substr(7);
        } else if (word == "drop=late") {
            words >> script.late_drop_ms;
        } else if (word == "owned" || word == "view") {
            Step step{word == "owned" ? Step::Owned : Step::View, 0, 1, {}};
            words >> step.length;
            if (!(words >> step.count)) {
                step.count = 1;
            }
            script.steps.push_back(step);
        } else if (word == "error" || word == "error_hex") {
            std::string rest;
            std::getline(words >> std::ws, rest);
            script.steps.push_back(Step{Step::Error, 0, 1, word == "error" ? rest : from_hex(rest)});
        } else if (word == "end") {
            Step step{Step::End, 0, 1, {}};
            if (!(words >> step.count)) {
                step.count = 1;
            }
            script.steps.push_back(step);
        } else if (word == "twin") {
            Step step{Step::Twin, 0, 1, {}};
            words >> step.length;
            script.steps.push_back(step);
        } else if (word == "huge") {
            script.steps.push_back(Step{Step::Huge, 0, 1, {}});
        } else if (word == "huge_view") {
            Step step{Step::HugeView, (std::uint64_t{1} << 63) + 16, 1, {}};
            words >> step.length;
            script.steps.push_back(step);
        } else if (word == "wait") {
            script.steps.push_back(Step{Step::Wait, 0, 1, {}});
        } else {
            throw std::invalid_argument("scripted stream: unknown line '" + line + "'");
        }
    }
    return script;
}

/// Waits up to 10 s for the next tarn_stream_open_gate(); true when it came.
bool wait_for_gate() {
    const std::uint64_t seen = gate_openings.load();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gate_openings.load() == seen && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return gate_openings.load() != seen;
}

class ScriptedStream final : public tarn::Device::DataStream {
public:
    ScriptedStream(Script script, tarn::StreamCallback&& callback)
        : script_(std::move(script)), callback_(std::move(callback)),
          pool_(make_pool(script_)), gate_seen_at_start_(gate_openings.load()) {
        counters.handles_alive.fetch_add(1);
        thread_ = std::thread([this] { play(); });
    }

    ~ScriptedStream() override {
        if (script_.destroy == "gated") {
            counters.gated_destroys.fetch_add(1);
            static_cast<void>(wait_for_gate());
        }
        end_thread();
        if (script_.late_drop_ms >= 0 && callback_) {
            late_drops.pending.fetch_add(1);
            std::thread([callback = std::move(callback_), delay = script_.late_drop_ms]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                callback.reset();
                late_drops.pending.fetch_sub(1);
            }).detach();
        }
        callback_.reset();
        counters.handles_alive.fetch_sub(1);
    }

    void stop() override {
        counters.stops.fetch_add(1);
        if (script_.stop == "record") {
            return;
        }
        if (script_.stop == "gated") {
            static_cast<void>(wait_for_gate());
        }
        end_thread();
        if (script_.stop == "throw") {
            throw std::runtime_error("scripted stream refuses to stop");
        }
        if (script_.stop == "destroy") {
            callback_.reset();
        } else if (callback_ && !ended_) {
            send(tarn::StreamEvent(tarn::EndOfStream{}));
        }
    }

private:
    using PoolPtr = std::unique_ptr<ChunkPool, ChunkPool::Dropper>;

    /// Made on the starting thread, before the device thread runs.
    static PoolPtr make_pool(const Script& script) {
        if (script.chunks != "pool") {
            return nullptr;
        }
        std::uint64_t bytes = 0;
        for (const Step& step : script.steps) {
            if (step.kind == Step::Owned) {
                bytes += step.count * ChunkPool::slot_size(step.length);
            }
        }
        return PoolPtr(new ChunkPool(bytes));
    }

    void play() {
        // Held while the script plays, as a device's thread guards its state with a lock; the
        // stop takes it after the join. In a child of a fork, where this thread is gone, it
        // stays held for good.
        const std::lock_guard playing(playing_);
        counters.threads_alive.fetch_add(1);
        std::uint64_t gate_seen = gate_seen_at_start_;
        for (Step& step : script_.steps) {
            for (std::uint64_t i = 0; i < step.count && !stopping_.load(); ++i) {
                play_step(step, gate_seen);
            }
        }
        counters.scripts_done.fetch_add(1);
        if (script_.owner == "thread") {
            // The device's own thread ends the stream: the handle's destructor joins it.
            callback_.reset();
        }
        counters.threads_alive.fetch_sub(1);
    }

    void play_step(Step& step, std::uint64_t& gate_seen) {
        switch (step.kind) {
            case Step::Owned: {
                auto* data = pool_ ? pool_->take(step.length) : allocate_bytes(step.length);
                if (data == nullptr) {
                    break;
                }
                fill_pattern(data, step.length, offset_);
                offset_ += step.length;
                counters.chunks_sent.fetch_add(1);
                counters.last_owned.store(reinterpret_cast<std::uintptr_t>(data));
                send(tarn::StreamEvent(tarn::OwnedChunk(pool_ ? &ChunkPool::release : &release_chunk, data,
                                                        step.length)));
                break;
            }
            case Step::View: {
                const std::unique_ptr<std::uint8_t[]> bytes(allocate_bytes(step.length));
                if (bytes == nullptr) {
                    break;
                }
                fill_pattern(bytes.get(), step.length, offset_);
                offset_ += step.length;
                send(tarn::StreamEvent(tarn::BorrowedView{bytes.get(), step.length}));
                std::fill_n(bytes.get(), step.length, std::uint8_t{0xEE});
                break;
            }
            case Step::Error:
                // Played once, so the text moves out of the script instead of being copied.
                send(tarn::StreamEvent(std::move(step.text)));
                break;
            case Step::End:
                send(tarn::StreamEvent(tarn::EndOfStream{}));
                break;
            case Step::Huge: {
                auto* data = allocate_bytes(16, true);
                if (data == nullptr) {
                    break;
                }
                counters.chunks_sent.fetch_add(1);
                send(tarn::StreamEvent(tarn::OwnedChunk(&release_chunk, data, (std::uint64_t{1} << 63) + 16)));
                break;
            }
            case Step::HugeView: {
                std::array<std::uint8_t, 16> bytes{};
                send(tarn::StreamEvent(tarn::BorrowedView{bytes.data(), step.length}));
                break;
            }
            case Step::Twin: {
                auto send_chunks = [this, count = step.length] {
                    for (std::uint64_t i = 0; i < count; ++i) {
                        auto* data = allocate_bytes(8, true);
                        if (data == nullptr) {
                            continue;
                        }
                        counters.chunks_sent.fetch_add(1);
                        tarn::StreamEvent event(tarn::OwnedChunk(&release_chunk, data, 8));
                        callback_(event);
                    }
                };
                std::thread first(send_chunks);
                std::thread second(send_chunks);
                first.join();
                second.join();
                break;
            }
            case Step::Wait:
                while (gate_openings.load() == gate_seen && !stopping_.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                gate_seen = gate_openings.load();
                break;
        }
    }

    void send(tarn::StreamEvent event) {
        ended_ = ended_ || std::holds_alternative<tarn::EndOfStream>(event);
        callback_(event);
    }

    void end_thread() {
        stopping_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
        const std::lock_guard played(playing_);
    }

    Script script_;
    tarn::StreamCallback callback_;
    PoolPtr pool_;  // under chunks=pool; chunks a receiver keeps hold the block beyond the stream
    std::uint64_t offset_ = 0;
    std::uint64_t gate_seen_at_start_;  // an opening after start_read_stream passes the gate
    bool ended_ = false;  // touched by the device thread, then (after the join) by stop()
    std::atomic<bool> stopping_{false};
    std::mutex playing_;
    std::thread thread_;
};

class ScriptedDevice final : public tarn::Device {
public:
    using Status = tarn::BasicDeviceStatus;

    explicit ScriptedDevice(Script script) : script_(std::move(script)) {}

    Status set_register(std::uint32_t, std::uint32_t, std::uint32_t) override { return Status::Success; }
    Status send_registers() override { return Status::Success; }
    std::uint32_t get_register(std::uint32_t) override { return 0; }
    Status read_registers() override { return Status::Success; }
    Status trigger(std::uint32_t, std::int32_t) override { return Status::Success; }
    std::uint64_t write(std::uint32_t, std::uint64_t length, std::uint8_t*) override { return length; }
    std::uint64_t read(std::uint32_t, std::uint64_t, std::uint8_t*) override { return 0; }

    std::optional<std::unique_ptr<DataStream>> start_read_stream(std::uint32_t addr,
                                                                 tarn::StreamCallback&& callback,
                                                                 std::uint64_t chunk_size) override {
        counters.starts.fetch_add(1);
        counters.last_addr.store(addr);
        counters.last_chunk_size.store(chunk_size);
        if (script_.start == "none") {
            return std::nullopt;
        }
        if (script_.start == "null") {
            return std::unique_ptr<DataStream>();
        }
        if (script_.start == "throw") {
            throw std::runtime_error("scripted device refuses to start");
        }
        if (script_.start == "gated" && wait_for_gate()) {
            counters.gated_starts_opened.fetch_add(1);
        }
        if (script_.start == "sync") {
            return play_on_calling_thread(std::move(callback));
        }
        return std::make_unique<ScriptedStream>(script_, std::move(callback));
    }

private:
    /// A stream over before start_read_stream returns: its callback is destroyed on the
    /// starting thread, which holds the interpreter lock there.
    std::unique_ptr<DataStream> play_on_calling_thread(tarn::StreamCallback&& callback) {
        struct Finished final : DataStream {
            void stop() override { counters.stops.fetch_add(1); }
        };
        tarn::StreamCallback local(std::move(callback));
        std::uint64_t offset = 0;
        for (const Step& step : script_.steps) {
            tarn::StreamEvent event;
            if (step.kind == Step::Owned) {
                auto* data = new std::uint8_t[step.length];
                fill_pattern(data, step.length, offset);
                offset += step.length;
                counters.chunks_sent.fetch_add(1);
                event = tarn::OwnedChunk(&release_chunk, data, step.length);
            } else if (step.kind == Step::Error) {
                event = step.text;
            } else if (step.kind != Step::End) {
                continue;
            }
            local(event);
        }
        local.reset();
        return std::make_unique<Finished>();
    }

    Script script_;
};

class ScriptedManager final : public tarn::DeviceManager {
public:
    std::string info() override { return "scripted stream manager"; }
    std::filesystem::path location() override { return {}; }
    std::string list_devices() override { return "scripted"; }
    std::string get_device_options() override { return "one setting or stream event per line"; }
    tarn::DevicePtr create_device(const std::string& options) override {
        return tarn::DevicePtr(new ScriptedDevice(parse(options)),
                               tarn::device_deleter{shared_from_this()});
    }
};

}  // namespace

TARN_DEVICE_MANAGER_ENTRY { return new ScriptedManager(); }

TARN_PLUGIN_EXPORT void tarn_stream_reset() {
    counters.starts = 0;
    counters.stops = 0;
    counters.chunks_sent = 0;
    counters.chunks_released = 0;
    counters.last_owned = 0;
    counters.scripts_done = 0;
    counters.allocation_failures = 0;
    counters.gated_starts_opened = 0;
}

/// Reads one counter by name; -1 for an unknown name.
TARN_PLUGIN_EXPORT std::int64_t tarn_stream_counter(const char* name) {
    const std::string which(name);
    if (which == "starts") return counters.starts.load();
    if (which == "gated_starts_opened") return counters.gated_starts_opened.load();
    if (which == "gated_destroys") return counters.gated_destroys.load();
    if (which == "stops") return counters.stops.load();
    if (which == "handles_alive") return counters.handles_alive.load();
    if (which == "threads_alive") return counters.threads_alive.load();
    if (which == "chunks_sent") return counters.chunks_sent.load();
    if (which == "chunks_released") return counters.chunks_released.load();
    if (which == "last_owned") return static_cast<std::int64_t>(counters.last_owned.load());
    if (which == "last_chunk_size") return static_cast<std::int64_t>(counters.last_chunk_size.load());
    if (which == "last_addr") return counters.last_addr.load();
    if (which == "scripts_done") return counters.scripts_done.load();
    if (which == "allocation_failures") return counters.allocation_failures.load();
    return -1;
}

/// Lets every stream waiting at a `wait` step go on.
TARN_PLUGIN_EXPORT void tarn_stream_open_gate() { gate_openings.fetch_add(1); }
