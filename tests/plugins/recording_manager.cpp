// tests/plugins/recording_manager.cpp: a well-behaved manager whose devices record every call.
//
// Python tests drive it through the module and observe it through the C functions at the
// bottom, read with ctypes:
//  - a log of lifecycle events (managers and devices created and deleted, and the moment each
//    device's keep_alive reference is released), taken and cleared by `tarn_test_take_events`;
//  - a gate on which `create_device("block")` waits until another thread opens it, so a test
//    can see whether the interpreter lock was released around that call.
// Each device's get_status() is the list of operations it received, one per line.
// Built a second time with TARN_TEST_INVALID_UTF8_INFO, whose info() is not valid UTF-8.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "tarn/device_manager.hpp"

namespace {

std::mutex events_mutex;
std::string events;        // guarded by events_mutex
std::string taken_events;  // guarded by events_mutex; what tarn_test_take_events returned last

void record(const std::string& event) {
    const std::lock_guard lock(events_mutex);
    events += event;
    events += '\n';
}

/// Lets create_device("block") wait for a signal from another thread, with a deadline so that
/// a binding that kept the interpreter lock makes the test fail instead of hanging.
class Gate {
public:
    bool pass() {
        std::unique_lock lock(mutex_);
        waiting_ = true;
        changed_.notify_all();
        const bool opened = changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
        waiting_ = false;
        open_ = false;
        return opened;
    }

    bool wait_until_waiting(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return waiting_; });
    }

    bool open() {
        const std::lock_guard lock(mutex_);
        if (!waiting_) {
            return false;
        }
        open_ = true;
        changed_.notify_all();
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;  // guarded by mutex_
    bool open_ = false;     // guarded by mutex_
};

Gate gate;

class RecordingDevice final : public tarn::Device {
public:
    using Status = tarn::BasicDeviceStatus;

    explicit RecordingDevice(std::string options) : options_(std::move(options)) {
        record("device created " + options_);
    }
    ~RecordingDevice() override { record("device deleted " + options_); }

    Status set_register(std::uint32_t addr, std::uint32_t value, std::uint32_t operand) override {
        calls_ += "set_register " + std::to_string(addr) + " " + std::to_string(value) + " " +
                  std::to_string(operand) + "\n";
        staged_ = value;
        return Status::Success;
    }
    Status send_registers() override {
        calls_ += "send_registers\n";
        return Status::Success;
    }
    std::uint32_t get_register(std::uint32_t addr) override {
        calls_ += "get_register " + std::to_string(addr) + "\n";
        return staged_;
    }
    Status read_registers() override {
        calls_ += "read_registers\n";
        return Status::Success;
    }
    Status trigger(std::uint32_t addr, std::int32_t operand) override {
        calls_ += "trigger " + std::to_string(addr) + " " + std::to_string(operand) + "\n";
        return Status::Failure;
    }
    std::uint64_t write(std::uint32_t addr, std::uint64_t length, std::uint8_t*) override {
        calls_ += "write " + std::to_string(addr) + " " + std::to_string(length) + "\n";
        return length;
    }
    std::uint64_t read(std::uint32_t addr, std::uint64_t length, std::uint8_t*) override {
        calls_ += "read " + std::to_string(addr) + " " + std::to_string(length) + "\n";
        return 0;
    }
    std::optional<std::string> get_status() override { return calls_; }
    std::optional<std::string> get_info() override { return options_; }

private:
    std::string options_;
    std::string calls_;
    std::uint32_t staged_ = 0;
};

/// What a device's deleter keeps alive: the manager that made it (and so the library).
class KeepAlive {
public:
    KeepAlive(std::shared_ptr<tarn::DeviceManager> manager, std::string options)
        : manager_(std::move(manager)), options_(std::move(options)) {}
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;
    ~KeepAlive() { record("keep_alive released " + options_); }

private:
    std::shared_ptr<tarn::DeviceManager> manager_;
    std::string options_;
};

class RecordingManager final : public tarn::DeviceManager {
public:
    RecordingManager() { record("manager created"); }
    ~RecordingManager() override { record("manager deleted"); }

    std::string info() override {
#if defined(TARN_TEST_INVALID_UTF8_INFO)
        return "recording manager \xff\xfe";
#else
        return "recording manager 1.0 \xc3\xa9";  // one non-ASCII letter, valid UTF-8
#endif
    }

    std::filesystem::path location() override {
        Dl_info library{};
        if (::dladdr(reinterpret_cast<void*>(&record), &library) == 0 || library.dli_fname == nullptr) {
            throw std::runtime_error("recording manager: dladdr found no library");
        }
        return library.dli_fname;
    }

    std::string list_devices() override { return "recorder"; }

    std::string get_device_options() override {
        return "any text: a device recording its calls; 'empty': no device; "
               "'block': waits for tarn_test_open_gate; 'throw': std::invalid_argument; "
               "'no keep_alive': a device whose deleter keeps nothing alive";
    }

    tarn::DevicePtr create_device(const std::string& options) override {
        record("create_device " + options);
        if (options == "empty") {
            return {};
        }
        if (options == "throw") {
            throw std::invalid_argument("recording manager refuses option 'throw'");
        }
        if (options == "block" && !gate.pass()) {
            return {};
        }
        if (options == "no keep_alive") {  // a careless plug-in: nothing keeps its library loaded
            return tarn::DevicePtr(new RecordingDevice(options));
        }
        auto keep_alive = std::make_shared<KeepAlive>(shared_from_this(), options);
        return tarn::DevicePtr(new RecordingDevice(options), tarn::device_deleter{std::move(keep_alive)});
    }
};

}  // namespace

TARN_DEVICE_MANAGER_ENTRY { return new RecordingManager(); }

/// The events since the last call, one per line; valid until the next call.
TARN_PLUGIN_EXPORT const char* tarn_test_take_events() {
    const std::lock_guard lock(events_mutex);
    taken_events = std::exchange(events, {});
    return taken_events.c_str();
}

/// 1 once a create_device("block") waits at the gate, 0 if none did within `timeout_ms`.
TARN_PLUGIN_EXPORT int tarn_test_wait_for_gate(int timeout_ms) {
    return gate.wait_until_waiting(std::chrono::milliseconds(timeout_ms)) ? 1 : 0;
}

/// Lets the waiting create_device("block") go on; 0 if none was waiting.
TARN_PLUGIN_EXPORT int tarn_test_open_gate() { return gate.open() ? 1 : 0; }
