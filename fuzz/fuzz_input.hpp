// fuzz/fuzz_input.hpp: what every fuzz target shares: reading the fuzzer's bytes, and failing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace fuzz {

/// Reads the fuzzer's bytes front to back; zero once they run out.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

/// A broken expectation: abort, which libFuzzer reports as a crash with the input kept.
inline void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace fuzz
