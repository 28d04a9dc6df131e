// simulator/pattern.hpp: the simulator's deterministic stream patterns and their fast fill.
//
// Every byte of a simulated stream is a pure function of its offset, so a consumer can check
// any byte it receives without having seen the bytes before it:
//   counter  the stream is the sequence of 32-bit little-endian words 0, 1, 2, ... (wrapping
//            at 2^32): byte `offset` = bits 8*(offset % 4) .. +7 of the word offset / 4;
//   ramp     byte `offset` = offset % 256;
//   sine     frames of `channels` interleaved little-endian samples of one type (int16 by
//            default), frame n at offset n * frame_size: channel c of frame n is a tone plus
//            seeded noise (see sine_sample), computed in integers only, so that another
//            language reproduces every sample exactly; the other sample types carry the same
//            int16 value s, as s * 65536 (int32) or s / 32768 (float32, float64).
// pytarn_simulator.pattern_byte / expected_bytes are the Python reference of these formulas.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tarn_simulator {

enum class Pattern { counter, ramp, sine };

/// The sample types of the sine pattern, in the order of the `dtype` option's choices.
enum class SampleType { int16, int32, float32, float64 };

/// Most channels of a sine pattern.
inline constexpr std::size_t max_channels = 64;

constexpr std::uint32_t sample_size(SampleType type) noexcept {
    switch (type) {
    case SampleType::int16: return 2;
    case SampleType::int32:
    case SampleType::float32: return 4;
    case SampleType::float64: return 8;
    }
    return 2;
}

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
    SineSignal sine = {};                 ///< the tone of a sine with one channel
    SampleType type = SampleType::int16;  ///< sine only
    std::vector<SineSignal> channels = {};  ///< sine with several channels: each one's tone

    constexpr std::size_t channel_count() const noexcept { return channels.empty() ? 1 : channels.size(); }
    constexpr const SineSignal& tone(std::size_t channel) const noexcept {
        return channels.empty() ? sine : channels[channel];
    }
    /// Bytes of one frame: a sample of each channel (the counter's word, the ramp's byte).
    constexpr std::uint64_t frame_size() const noexcept {
        switch (pattern) {
        case Pattern::counter: return 4;
        case Pattern::ramp: return 1;
        case Pattern::sine: break;
        }
        return std::uint64_t{sample_size(type)} * channel_count();
    }
    /// A one-channel int16 sine: the bytes are the samples themselves.
    constexpr bool plain_sine() const noexcept { return channels.empty() && type == SampleType::int16; }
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

/// The bits of the int16 sample `value` in `type` (s * 65536, or s / 32768 as a float; every
/// one exact), in the low sample_size(type) bytes.
constexpr std::uint64_t encoded_sample(SampleType type, std::int16_t value) noexcept {
    switch (type) {
    case SampleType::int16: return static_cast<std::uint16_t>(value);
    case SampleType::int32: return static_cast<std::uint32_t>(std::int32_t{value} * 65536);
    case SampleType::float32: return std::bit_cast<std::uint32_t>(static_cast<float>(value) / 32768.0F);
    case SampleType::float64: return std::bit_cast<std::uint64_t>(static_cast<double>(value) / 32768.0);
    }
    return 0;
}

/// Frame `index` of a sine pattern, little-endian, into `destination` (frame_size() bytes).
inline void sine_frame(const StreamPattern& pattern, std::uint64_t index, std::uint8_t* destination) noexcept {
    const std::uint32_t size = sample_size(pattern.type);
    for (std::size_t channel = 0; channel < pattern.channel_count(); ++channel) {
        std::uint64_t bits = encoded_sample(pattern.type, sine_sample(pattern.tone(channel), index));
        for (std::uint32_t i = 0; i < size; ++i, bits >>= 8) {
            *destination++ = static_cast<std::uint8_t>(bits);
        }
    }
}

constexpr std::uint8_t pattern_byte(const StreamPattern& pattern, std::uint64_t offset) noexcept {
    switch (pattern.pattern) {
    case Pattern::ramp:
        return static_cast<std::uint8_t>(offset);
    case Pattern::sine: {
        const std::uint64_t frame = pattern.frame_size();
        const std::uint64_t size = sample_size(pattern.type);
        const std::uint64_t within = offset % frame;
        const std::uint64_t bits = encoded_sample(
            pattern.type, sine_sample(pattern.tone(within / size), offset / frame));
        return static_cast<std::uint8_t>(bits >> (8 * (within % size)));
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
    if (stream_pattern.pattern == Pattern::sine && !stream_pattern.plain_sine()) {
        // Whole frames straight to the destination, the frames the edges cut through a copy.
        const std::uint64_t frame = stream_pattern.frame_size();
        std::array<std::uint8_t, max_channels * 8> cut{};
        std::uint64_t index = offset / frame;
        std::uint64_t within = offset % frame;
        while (length != 0) {
            if (within == 0 && length >= frame) {
                sine_frame(stream_pattern, index, destination);
            } else {
                sine_frame(stream_pattern, index, cut.data());
                const std::size_t piece = std::min<std::size_t>(length, frame - within);
                std::memcpy(destination, cut.data() + within, piece);
                destination += piece;
                length -= piece;
                within = 0;
                ++index;
                continue;
            }
            destination += frame;
            length -= frame;
            ++index;
        }
        return;
    }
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

/// What a stream's producer fills its chunks with. A sine whose period (sample_rate frames)
/// takes at most `largest_period_bytes` is computed once per stream, so that a chunk of it
/// costs a copy like the other patterns rather than a multiply-heavy loop per sample.
class PatternFill {
public:
    static constexpr std::uint64_t largest_period_bytes = std::uint64_t{1} << 23;
    /// The longest period of a one-channel int16 sine that is computed once.
    static constexpr std::uint64_t largest_period = largest_period_bytes / 2;

    /// Allocates and computes the period table of a sine (may throw std::bad_alloc).
    explicit PatternFill(const StreamPattern& pattern) : pattern_(pattern) {
        const std::uint64_t sample_rate = pattern.sine.sample_rate;
        if (pattern.pattern == Pattern::sine && sample_rate <= largest_period_bytes / pattern.frame_size()) {
            period_.resize(sample_rate * pattern.frame_size());
            fill_pattern(pattern, 0, period_.data(), period_.size());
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
