// src/bindings/py_device.hpp: PyDevice, the device implemented by a Python subclass of Device.
//
// Every operation may be entered from any thread: each takes the interpreter lock itself for
// the override lookup and the Python call, and gives it back before it falls back to the base
// behaviour, so the base defaults dispatch again (and take the lock again) on their own.
// A Python write or read is called as (addr, length, data): `data` is a memoryview over the
// caller's bytes, read-only for write and writable for read, lent for that call only
// (lent_bytes.hpp), or None for a null pointer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tarn/device.hpp"

namespace pytarn {

class PyDevice : public tarn::Device {
public:
    using Status = tarn::BasicDeviceStatus;

    Status set_register_sync(std::uint32_t addr, std::uint32_t value, std::uint32_t operand) override;
    Status set_register(std::uint32_t addr, std::uint32_t value, std::uint32_t operand) override;
    Status send_registers() override;
    std::optional<std::uint32_t> get_register_sync(std::uint32_t addr) override;
    std::uint32_t get_register(std::uint32_t addr) override;
    Status read_registers() override;
    Status trigger(std::uint32_t addr, std::int32_t operand) override;
    std::uint64_t write(std::uint32_t addr, std::uint64_t length, std::uint8_t* data) override;
    std::uint64_t read(std::uint32_t addr, std::uint64_t length, std::uint8_t* data) override;
    std::optional<std::string> get_status() override;
    std::optional<std::string> get_info() override;
};

}  // namespace pytarn
