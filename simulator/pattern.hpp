// simulator/pattern.hpp: the simulator's deterministic stream patterns and their fast fill.
//
// Every byte of a simulated stream is a pure function of its offset, so a consumer can check
// any byte it receives without having seen the bytes before it:
//   counter  the stream is the sequence of 32-bit little-endian words 0, 1, 2, ... (wrapping
//            at 2^32): byte `offset` = bits 8*(offset % 4) .. +7 of the word offset / 4;
//   ramp     byte `offset` = offset % 256.
// pytarn_simulator.pattern_byte / expected_bytes are the Python reference of these formulas.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarn_simulator {

enum class Pattern { counter, ramp };

constexpr std::uint8_t pattern_byte(Pattern pattern, std::uint64_t offset) noexcept {
    if (pattern == Pattern::ramp) {
        return static_cast<std::uint8_t>(offset);
    }
    const auto word = static_cast<std::uint32_t>(offset >> 2);
    return static_cast<std::uint8_t>(word >> (8 * (offset & 3)));
}

namespace detail {

inline void store_little_endian(std::uint8_t* destination, std::uint64_t value) noexcept {
    if constexpr (std::endian::native == std::endian::big) {
        value = __builtin_bswap64(value);
    }
    std::memcpy(destination, &value, sizeof value);
}

}  // namespace detail

/// Writes the `length` pattern bytes that start at stream offset `offset` to `destination`.
/// The bytes between 8-aligned offsets go out as whole 64-bit words (the producer's hot path
/// at rate 0 is this loop and the chunk allocation, nothing else).
inline void fill_pattern(Pattern pattern, std::uint64_t offset, std::uint8_t* destination,
                         std::size_t length) noexcept {
    while (length != 0 && (offset & 7) != 0) {
        *destination++ = pattern_byte(pattern, offset++);
        --length;
    }
    const std::size_t words = length / 8;
    if (pattern == Pattern::counter) {
        // Two counter words per store; each half wraps on its own at 2^32.
        std::uint64_t word = offset >> 2;
        for (std::size_t i = 0; i < words; ++i, word += 2) {
            const auto low = static_cast<std::uint32_t>(word);
            const auto high = static_cast<std::uint32_t>(word + 1);
            detail::store_little_endian(destination + 8 * i,
                                        low | (static_cast<std::uint64_t>(high) << 32));
        }
    } else {
        // Eight consecutive byte values starting at a multiple of 8 never carry between bytes.
        std::uint64_t start = offset & 0xff;
        for (std::size_t i = 0; i < words; ++i, start = (start + 8) & 0xff) {
            detail::store_little_endian(destination + 8 * i,
                                        0x0706050403020100ULL + start * 0x0101010101010101ULL);
        }
    }
    offset += 8 * words;
    destination += 8 * words;
    length -= 8 * words;
    while (length != 0) {
        *destination++ = pattern_byte(pattern, offset++);
        --length;
    }
}

}  // namespace tarn_simulator
