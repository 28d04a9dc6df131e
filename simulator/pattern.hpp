// simulator/pattern.hpp: the simulator's deterministic stream patterns and their fast fill.
//
// Every byte of a simulated stream is a pure function of its offset, so a consumer can check
// any byte it receives without having seen the bytes before it:
//   counter  the stream is the sequence of 32-bit little-endian words 0, 1, 2, ... (wrapping
//            at 2^32): byte `offset` = bits 8*(offset % 4) .. +7 of the word offset / 4;
//   ramp     byte `offset` = offset % 256;
//   sine     16-bit little-endian signed samples, sample n = offset / 2 (see sine_sample): a
//            tone plus seeded noise, computed in integers only, so that another language
//            reproduces every sample exactly.
// pytarn_simulator.pattern_byte / expected_bytes are the Python reference of these formulas.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tarn_simulator {

enum class Pattern { counter, ramp, sine };

/// The signal of the sine pattern; the initialisers are the simulator's defaults.
struct SineSignal {
    std::uint64_t frequency = 1000;     ///< Hz, at the nominal `sample_rate`
    std::uint64_t sample_rate = 48000;  ///< samples per second the frequency refers to, >= 1
    std::uint64_t amplitude = 12000;    ///< peak of the tone, 0 .. 32767
    std::uint64_t noise = 2000;         ///< each sample adds a noise value in -noise .. noise
    std::uint64_t seed = 1;             ///< selects the noise sequence

    /// The tone's phase at sample `index`, in 2^-32 turns: the fraction of a turn that
    /// index * frequency / sample_rate leaves, rounded down (a frequency above the sample rate
    /// aliases, as sampling does). Tone and noise depend on index % sample_rate only, so the
    /// signal repeats every sample_rate samples. Every product stays below 2^63.
    constexpr std::uint32_t phase_of(std::uint64_t index) const noexcept {
        const std::uint64_t turn_part = (index % sample_rate) * (frequency % sample_rate) % sample_rate;
        return static_cast<std::uint32_t>((turn_part << 32) / sample_rate);
    }

    bool operator==(const SineSignal&) const = default;
};

/// What a stream's bytes are made of.
struct StreamPattern {
    Pattern pattern = Pattern::counter;
    SineSignal sine = {};
};

namespace detail {

/// sin(x * pi / 2^31) for x in [0, 2^30], in units of 2^-30: the Taylor series to the 9th
/// power in fixed point (error below 4e-6, a tenth of the smallest int16 step at full
/// amplitude). Only integer products and floor shifts, so every platform gets the same bits.
constexpr std::int64_t quarter_sine_q30(std::int64_t x) noexcept {
    const std::int64_t y = (x * x) >> 30;
    std::int64_t sum = 172272;               // (pi/2)^9 / 9!, scaled by 2^30
    sum = -5026995 + ((sum * y) >> 30);      // -(pi/2)^7 / 7!
    sum = 85569306 + ((sum * y) >> 30);      // (pi/2)^5 / 5!
    sum = -693598668 + ((sum * y) >> 30);    // -(pi/2)^3 / 3!
    sum = 1686629713 + ((sum * y) >> 30);    // pi/2
    return (sum * x) >> 30;
}

/// SplitMix64's finaliser: a well-mixed 64-bit value for every input.
constexpr std::uint64_t mix64(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace detail

/// A sine sample whose tone is at `phase` (in 2^-32 turns): round(amplitude * sin) plus a
/// uniform noise value drawn from (seed, `noise_index`), clamped to the int16 range.
constexpr std::int16_t sine_sample(const SineSignal& signal, std::uint32_t phase,
                                   std::uint64_t noise_index) noexcept {
    const std::uint32_t quadrant = phase >> 30;
    std::int64_t within = phase & ((1U << 30) - 1);
    if ((quadrant & 1) != 0) {
        within = (std::int64_t{1} << 30) - within;  // the falling quarter mirrors the rising one
    }
    std::int64_t tone = (static_cast<std::int64_t>(signal.amplitude) *
                             detail::quarter_sine_q30(within) + (std::int64_t{1} << 29)) >> 30;
    if (quadrant >= 2) {
        tone = -tone;
    }
    const std::uint64_t draw = detail::mix64(signal.seed * 0x9E3779B97F4A7C15ULL + noise_index) >> 32;
    const auto noise = static_cast<std::int64_t>((draw * (2 * signal.noise + 1)) >> 32) -
                       static_cast<std::int64_t>(signal.noise);
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(tone + noise, -32768, 32767));
}

/// Sample `index` of the sine pattern.
constexpr std::int16_t sine_sample(const SineSignal& signal, std::uint64_t index) noexcept {
    return sine_sample(signal, signal.phase_of(index), index % signal.sample_rate);
}

constexpr std::uint8_t pattern_byte(const StreamPattern& pattern, std::uint64_t offset) noexcept {
    switch (pattern.pattern) {
    case Pattern::ramp:
        return static_cast<std::uint8_t>(offset);
    case Pattern::sine: {
        const auto sample = static_cast<std::uint16_t>(sine_sample(pattern.sine, offset >> 1));
        return static_cast<std::uint8_t>(sample >> (8 * (offset & 1)));
    }
    case Pattern::counter:
        break;
    }
    const auto word = static_cast<std::uint32_t>(offset >> 2);
    return static_cast<std::uint8_t>(word >> (8 * (offset & 3)));
}

/// The pattern with the default sine signal.
constexpr std::uint8_t pattern_byte(Pattern pattern, std::uint64_t offset) noexcept {
    return pattern_byte(StreamPattern{.pattern = pattern}, offset);
}

namespace detail {

inline void store_little_endian(std::uint8_t* destination, std::uint64_t value) noexcept {
    if constexpr (std::endian::native == std::endian::big) {
        value = __builtin_bswap64(value);
    }
    std::memcpy(destination, &value, sizeof value);
}

}  // namespace detail

/// Writes the sine samples from sample `index` on: `count` whole little-endian samples.
inline void fill_sine(const SineSignal& signal, std::uint64_t index, std::uint8_t* destination,
                      std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i, ++index) {
        const auto sample = static_cast<std::uint16_t>(sine_sample(signal, index));
        destination[2 * i] = static_cast<std::uint8_t>(sample);
        destination[2 * i + 1] = static_cast<std::uint8_t>(sample >> 8);
    }
}

/// Writes the `length` pattern bytes that start at stream offset `offset` to `destination`.
/// The bytes between 8-aligned offsets go out as whole 64-bit words (the producer's hot path
/// at rate 0 is this loop and the chunk allocation, nothing else); sine samples go out whole.
inline void fill_pattern(const StreamPattern& stream_pattern, std::uint64_t offset,
                         std::uint8_t* destination, std::size_t length) noexcept {
    if (stream_pattern.pattern == Pattern::sine) {
        if (length != 0 && (offset & 1) != 0) {
            *destination++ = pattern_byte(stream_pattern, offset++);
            --length;
        }
        fill_sine(stream_pattern.sine, offset >> 1, destination, length / 2);
        if ((length & 1) != 0) {
            destination[length - 1] = pattern_byte(stream_pattern, offset + length - 1);
        }
        return;
    }
    const Pattern pattern = stream_pattern.pattern;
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

/// The pattern with the default sine signal.
inline void fill_pattern(Pattern pattern, std::uint64_t offset, std::uint8_t* destination,
                         std::size_t length) noexcept {
    fill_pattern(StreamPattern{.pattern = pattern}, offset, destination, length);
}

/// What a stream's producer fills its chunks with. A sine whose period (sample_rate samples)
/// is at most `largest_period` samples is computed once per stream, so that a chunk of it
/// costs a copy like the other patterns rather than a multiply-heavy loop per sample.
class PatternFill {
public:
    static constexpr std::uint64_t largest_period = std::uint64_t{1} << 22;

    /// Allocates and computes the period table of a sine (may throw std::bad_alloc).
    explicit PatternFill(const StreamPattern& pattern) : pattern_(pattern) {
        if (pattern.pattern == Pattern::sine && pattern.sine.sample_rate <= largest_period) {
            period_.resize(2 * pattern.sine.sample_rate);
            fill_sine(pattern.sine, 0, period_.data(), pattern.sine.sample_rate);
        }
    }

    void operator()(std::uint64_t offset, std::uint8_t* destination, std::size_t length) const noexcept {
        if (period_.empty()) {
            fill_pattern(pattern_, offset, destination, length);
            return;
        }
        std::size_t at = offset % period_.size();
        while (length != 0) {
            const std::size_t piece = std::min(length, period_.size() - at);
            std::memcpy(destination, period_.data() + at, piece);
            destination += piece;
            length -= piece;
            at = 0;
        }
    }

private:
    StreamPattern pattern_;
    std::vector<std::uint8_t> period_;  // the bytes of one period of a sine; empty otherwise
};

}  // namespace tarn_simulator
