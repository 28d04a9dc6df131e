// bench/native/bench_plugin.hpp: what the benchmark-only plug-ins share: a device that only
// streams, `key=<number>` options, and keeping the plug-in's code loaded for its chunks.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "tarn/device.hpp"

namespace bench {

/// Reads `key=<number>` words into the named fields; throws std::invalid_argument naming the
/// word for anything else.
inline void parse_numbers(const std::string& text,
                          std::initializer_list<std::pair<const char*, std::uint64_t*>> fields) {
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        const auto equals = word.find('=');
        const std::string key = word.substr(0, equals);
        std::uint64_t* field = nullptr;
        for (const auto& [name, target] : fields) {
            if (key == name) {
                field = target;
            }
        }
        if (equals == std::string::npos || field == nullptr) {
            throw std::invalid_argument("unknown benchmark option \"" + word + "\"");
        }
        *field = std::stoull(word.substr(equals + 1));
    }
}

/// A device with nothing but streams: every register and transfer operation fails.
class StreamOnlyDevice : public tarn::Device {
public:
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
};

/// Chunks carry the plug-in's release function and may outlive its manager: the library that
/// holds `anchor` stays loaded for the rest of the process.
inline void keep_loaded(const void* anchor) {
    Dl_info found{};
    if (dladdr(anchor, &found) != 0 && found.dli_fname != nullptr) {
        dlopen(found.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

}  // namespace bench
