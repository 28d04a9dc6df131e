// simulator/device.cpp: a simulated device: register file, trigger counter, memory, streams.
//
// Every operation runs on the caller's thread, one at a time; only streams have threads of
// their own, and they share nothing with the device (see simulator.hpp).
#include <algorithm>
#include <cstring>
#include <utility>

#include "simulator.hpp"

namespace tarn_simulator {

using tarn::BasicDeviceStatus;

// The parameter is moved from in the first initialiser, so the later ones read `options_`; it must
// stay declared before the members built from it. Both register copies get the same length, so an
// address `set_register` accepts can also be read back.
SimulatedDevice::SimulatedDevice(SimulatorOptions options)
    : options_(std::move(options)),
      hardware_registers_(options_.registers),
      fetched_registers_(options_.registers),
      memory_(options_.memory) {}

// Only stages the write: the hardware copy changes in `send_registers`, and `get_register` shows
// the result after a `read_registers` that follows.
BasicDeviceStatus SimulatedDevice::set_register(std::uint32_t addr, std::uint32_t value,
                                                std::uint32_t operand) {
    // The one range check for staged writes; `send_registers` indexes with the stored address
    // unchecked.
    if (addr >= hardware_registers_.size()) {
        return BasicDeviceStatus::Failure;
    }
    // The operand is a bit mask, and 0 stands for all 32 bits, so a plain write replaces the whole
    // register.
    staged_.push_back({addr, value, operand == 0 ? ~std::uint32_t{0} : operand});
    return BasicDeviceStatus::Success;
}

BasicDeviceStatus SimulatedDevice::send_registers() {
    for (const auto& staged : staged_) {
        auto& hardware = hardware_registers_[staged.addr];
        // Bits outside the mask keep their old value: 0xF0 with value 0x0F and mask 0x3C becomes
        // 0xC0 | 0x0C = 0xCC. Writes apply in the order staged, so of two that overlap the later
        // one wins.
        hardware = (hardware & ~staged.mask) | (staged.value & staged.mask);
    }
    staged_.clear();
    ++register_sends_;
    return BasicDeviceStatus::Success;
}

std::uint32_t SimulatedDevice::get_register(std::uint32_t addr) {
    // Answers from the last fetched copy. An address out of range gives 0, just as a register
    // holding 0 does.
    return addr < fetched_registers_.size() ? fetched_registers_[addr] : 0;
}

BasicDeviceStatus SimulatedDevice::read_registers() {
    fetched_registers_ = hardware_registers_;
    ++register_reads_;
    return BasicDeviceStatus::Success;
}

BasicDeviceStatus SimulatedDevice::trigger(std::uint32_t addr, std::int32_t operand) {
    ++triggers_;
    last_trigger_ = Trigger{addr, operand};
    return BasicDeviceStatus::Success;
}

std::uint64_t SimulatedDevice::transfer_length(std::uint32_t addr, std::uint64_t length) const noexcept {
    // Testing `addr` first keeps the subtraction from wrapping. With 100 bytes of memory, 20 bytes
    // at address 90 are cut to 10, and address 100 gives 0.
    return addr >= memory_.size() ? 0 : std::min<std::uint64_t>(length, memory_.size() - addr);
}

std::uint64_t SimulatedDevice::write(std::uint32_t addr, std::uint64_t length, std::uint8_t* data) {
    const std::uint64_t count = transfer_length(addr, length);
    // A transfer that starts past the end copies nothing and returns 0, without touching `data`.
    if (count != 0) {
        std::memcpy(memory_.data() + addr, data, count);
    }
    return count;
}

std::uint64_t SimulatedDevice::read(std::uint32_t addr, std::uint64_t length, std::uint8_t* data) {
    const std::uint64_t count = transfer_length(addr, length);
    if (count != 0) {
        std::memcpy(data, memory_.data() + addr, count);
    }
    return count;
}

std::optional<std::unique_ptr<tarn::Device::DataStream>> SimulatedDevice::start_read_stream(
    std::uint32_t addr, tarn::StreamCallback&& callback, std::uint64_t chunk_size) {
    if (chunk_size == 0) {
        chunk_size = default_chunk_size(options_);
    }
    // Refused before anything is pinned, created or counted.
    if (chunk_size > max_chunk_size) {
        return std::nullopt;
    }
    // Comes before the stream exists, because the stream's thread runs code of this library, which
    // must stay mapped from then on.
    pin_library();
    auto stream = std::make_unique<SimulatedStream>(
        StreamSettings{.pattern = stream_pattern(options_),
                       .start_offset = addr,
                       .chunk_size = chunk_size,
                       .total = options_.total,
                       .rate = options_.rate,
                       .error_every = options_.error_every,
                       .error_text = options_.error_text,
                       .mode = options_.mode,
                       .timestamp = options_.timestamp,
                       .ring = options_.ring,
                       .ring_full = options_.ring_full,
                       .counters = stream_counters_},
        std::move(callback));
    // Counted after construction, so a stream whose creation throws is not included.
    ++streams_started_;
    return stream;
}

// The dropped chunks and ring waits come from one counter object handed to each stream, so they
// are totals for the device. Relaxed loads do: each number stands alone and orders no other data.
std::optional<std::string> SimulatedDevice::get_status() {
    std::string last = "null";
    if (last_trigger_) {
        last = "{\"addr\": " + std::to_string(last_trigger_->addr) +
               ", \"operand\": " + std::to_string(last_trigger_->operand) + "}";
    }
    return "{\"name\": " + json_string(options_.name) +
           ", \"triggers\": " + std::to_string(triggers_) +
           ", \"last_trigger\": " + last +
           ", \"staged_registers\": " + std::to_string(staged_.size()) +
           ", \"register_sends\": " + std::to_string(register_sends_) +
           ", \"register_reads\": " + std::to_string(register_reads_) +
           ", \"streams_started\": " + std::to_string(streams_started_) +
           ", \"dropped_chunks\": " +
           std::to_string(stream_counters_->dropped_chunks.load(std::memory_order_relaxed)) +
           ", \"ring_waits\": " +
           std::to_string(stream_counters_->ring_waits.load(std::memory_order_relaxed)) + "}";
}

// The options are spliced in beside the fixed members, so no option may be called "model",
// "version" or "streams".
std::optional<std::string> SimulatedDevice::get_info() {
    return "{\"model\": \"tarn-simulator\", \"version\": \"" TARN_SIMULATOR_VERSION "\", " +
           options_json_members(options_) + ", \"streams\": " + streams_json(options_) + "}";
}

}  // namespace tarn_simulator
