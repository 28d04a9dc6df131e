// tests/cpp/simulator_test.cpp: the simulator plug-in: options, registers, memory, the stream
// producer seen through a plain recording StreamCallback, and the built library itself.
//
// Stream tests wait for events with a deadline, so a producer that never ends fails the test
// instead of hanging it; ctest's timeout is the last guard.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numbers>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "simulator.hpp"

namespace {

using namespace std::chrono_literals;
using tarn::BasicDeviceStatus;
using tarn_simulator::ChunkMode;
using tarn_simulator::Pattern;
using tarn_simulator::SimulatedDevice;
using tarn_simulator::SimulatorOptions;
using testing::HasSubstr;

// Recording::wait_until uses this as its upper bound. A wait returns as soon as its predicate
// holds, so a passing test doesn't spend the time; only a stream that stalls costs the full 30
// seconds and then fails the ASSERT_TRUE around the wait.
constexpr auto deadline = 30s;

// How a case's parameters read in its ctest name: words, with option texts quoted, their tabs
// and newlines escaped, and long ones cut short (ctest pads every name to the longest).
const char* name_of(Pattern pattern) { return pattern == Pattern::counter ? "counter" : "ramp"; }

void print_quoted(const std::string& text, std::ostream* out) {
    // The limit counts characters of the option text before escaping, so a printed name can be
    // longer than 64: a text of 64 tabs prints as 128 characters between the quotes. A text of
    // exactly 64 characters is printed whole; from 65 on, the closing quote is preceded by three
    // dots.
    constexpr std::size_t longest = 64;
    *out << '"';
    for (const char c : text.substr(0, longest)) {
        switch (c) {
            case '\t': *out << "\\t"; break;
            case '\n': *out << "\\n"; break;
            case '"': *out << "\\\""; break;
            case '\\': *out << "\\\\"; break;
            default: *out << c;
        }
    }
    *out << (text.size() > longest ? "...\"" : "\"");
}

// ---------------------------------------------------------------------------------------------
// Patterns

TEST(Pattern, CounterIsLittleEndianWords) {
    // Three consecutive 32-bit words, 0, 1 and 2, each with its low byte first.
    const std::vector<std::uint8_t> first = {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(tarn_simulator::pattern_byte(Pattern::counter, i), first[i]) << i;
    }
    // Byte offset of the word whose value is 0x01020304, as each word takes four bytes. Its bytes
    // in stream order are 04 03 02 01, which is why byte i is expected to be 4 - i.
    const std::uint64_t word_offset = 4ULL * 0x01020304;
    for (std::uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(tarn_simulator::pattern_byte(Pattern::counter, word_offset + i), 4 - i);
    }
    EXPECT_EQ(tarn_simulator::pattern_byte(Pattern::counter, 4ULL << 32), 0);  // wraps at 2^32
    // The ramp is the offset modulo 256, so offset 257 gives 1.
    EXPECT_EQ(tarn_simulator::pattern_byte(Pattern::ramp, 257), 1);
}

struct FillCase {
    Pattern pattern;
    std::uint64_t offset;
    std::size_t length;
    // GoogleTest finds this friend by argument-dependent lookup and calls it to print the
    // parameter. Without it the struct would be shown as raw bytes, which for the cases that hold
    // strings would differ from run to run.
    friend void PrintTo(const FillCase& c, std::ostream* out) {
        *out << name_of(c.pattern) << " offset=" << c.offset << " length=" << c.length;
    }
};

class FillPattern : public testing::TestWithParam<FillCase> {};

TEST_P(FillPattern, MatchesTheByteFormulaWithoutTouchingNeighbours) {
    const auto [pattern, offset, length] = GetParam();
    // One guard byte on each side of the filled range, preset to 0xA5. The fill starts at data() +
    // 1, so an overrun at either end changes a guard, and the target address is normally odd,
    // which also exercises a fill that works in words. With length 0 the two guards are neighbours
    // and both must survive.
    std::vector<std::uint8_t> buffer(length + 2, 0xA5);
    tarn_simulator::fill_pattern(pattern, offset, buffer.data() + 1, length);
    EXPECT_EQ(buffer.front(), 0xA5);
    EXPECT_EQ(buffer.back(), 0xA5);
    for (std::size_t i = 0; i < length; ++i) {
        ASSERT_EQ(buffer[i + 1], tarn_simulator::pattern_byte(pattern, offset + i)) << "byte " << i;
    }
}

// The offsets and lengths are picked so that fills start and end inside a word or sample. 4 *
// 0xFFFFFFF0 + 5 lies 59 bytes before the counter wraps at 2^32 words, so 200 bytes run across the
// wrap. Ramp offset 250 reaches its wrap after six bytes. The odd sine offsets begin with the high
// byte of a 16-bit sample.
INSTANTIATE_TEST_SUITE_P(Cases, FillPattern, testing::Values(
    FillCase{Pattern::counter, 0, 0}, FillCase{Pattern::counter, 0, 1},
    FillCase{Pattern::counter, 0, 8}, FillCase{Pattern::counter, 3, 5},
    FillCase{Pattern::counter, 7, 1000}, FillCase{Pattern::counter, 4ULL * 0xFFFFFFF0 + 5, 200},
    FillCase{Pattern::ramp, 0, 7}, FillCase{Pattern::ramp, 250, 20},
    FillCase{Pattern::ramp, 1, 4097}, FillCase{Pattern::sine, 0, 0},
    FillCase{Pattern::sine, 1, 1}, FillCase{Pattern::sine, 3, 1000},
    FillCase{Pattern::sine, 2, 4097}, FillCase{Pattern::sine, (1ULL << 40) + 1, 64}));

// The tone without noise is the sine at every phase, exact at the quarter turns; the noise
// stays in its band around the tone, averages out, and the sum is clamped to int16.

TEST(SineSample, ToneFollowsTheSineWithinOneStep) {
    const tarn_simulator::SineSignal signal{.amplitude = 32767, .noise = 0};
    // The phase is a 32-bit fraction of a turn: 2^32 would be a full turn, so 2^30 is a quarter,
    // where the sine is at its peak. Three quarters still fit in 32 bits.
    constexpr std::uint32_t quarter = 1U << 30;
    EXPECT_EQ(tarn_simulator::sine_sample(signal, 0U, 0), 0);
    EXPECT_EQ(tarn_simulator::sine_sample(signal, quarter, 0), 32767);
    EXPECT_EQ(tarn_simulator::sine_sample(signal, 2 * quarter, 0), 0);
    EXPECT_EQ(tarn_simulator::sine_sample(signal, 3 * quarter, 0), -32767);
    // 65537 is 2^16 + 1, so step k visits the phase whose upper and lower 16 bits are both k. That
    // covers 65536 phases evenly spread over the turn, up to 2^32 - 1, with varying low bits as
    // well. The loop variable has 64 bits because a 32-bit one could not reach the bound and the
    // loop would not end.
    for (std::uint64_t phase = 0; phase < (1ULL << 32); phase += 65537) {
        const double turn = static_cast<double>(phase) / 4294967296.0;
        const double exact = 32767.0 * std::sin(2.0 * std::numbers::pi * turn);
        ASSERT_LE(std::abs(tarn_simulator::sine_sample(signal, static_cast<std::uint32_t>(phase), 0) - exact), 1.0)
            << "phase " << phase;
    }
}

TEST(SineSample, NoiseStaysInItsBandAndTheSumIsClamped) {
    // Amplitude 0 removes the tone, so each sample is the noise alone. The seed is fixed, which
    // makes the exact minimum and maximum below repeatable instead of a matter of luck.
    const tarn_simulator::SineSignal quiet{.amplitude = 0, .noise = 100, .seed = 7};
    std::int64_t sum = 0;
    std::int16_t lowest = 0;
    std::int16_t highest = 0;
    for (std::uint64_t index = 0; index < 100000; ++index) {
        const std::int16_t sample = tarn_simulator::sine_sample(quiet, 0U, index);
        lowest = std::min(lowest, sample);
        highest = std::max(highest, sample);
        sum += sample;
    }
    // Both ends of the band must turn up among the 100000 samples: noise=100 means -100 to 100
    // inclusive. The mean is only held to within one step of zero, which catches a band that leans
    // to one side.
    EXPECT_EQ(lowest, -100);
    EXPECT_EQ(highest, 100);
    EXPECT_LT(std::abs(static_cast<double>(sum) / 100000.0), 1.0);
    const tarn_simulator::SineSignal loud{.amplitude = 32767, .noise = 32767};
    std::set<std::int16_t> at_the_peak;
    for (std::uint64_t index = 0; index < 1000; ++index) {
        at_the_peak.insert(tarn_simulator::sine_sample(loud, 1U << 30, index));
    }
    // Tone 32767 plus noise in -32767..32767: clamped at the top, never wrapped to negative.
    EXPECT_TRUE(at_the_peak.contains(32767));
    // The set is sorted, so its first element is the smallest sample. The lowest possible sum at
    // the peak is 32767 - 32767 = 0, so a negative value could only come from a sum that wrapped
    // in 16 bits.
    EXPECT_GE(*at_the_peak.begin(), 0);
    const tarn_simulator::SineSignal other_seed{.amplitude = 0, .noise = 100, .seed = 8};
    std::vector<std::int16_t> first, second;
    for (std::uint64_t index = 0; index < 16; ++index) {
        first.push_back(tarn_simulator::sine_sample(quiet, 0U, index));
        second.push_back(tarn_simulator::sine_sample(other_seed, 0U, index));
    }
    // The sequences are compared as a whole, since two seeds may well agree on a single sample.
    EXPECT_NE(first, second);
}

TEST(SineSample, RepeatsEverySampleRateSamplesAndAliasesAboveIt) {
    const tarn_simulator::SineSignal tone{.frequency = 12000, .sample_rate = 48000};
    EXPECT_EQ(tone.phase_of(1), 1U << 30);  // a quarter turn per sample
    EXPECT_EQ(tone.phase_of(48001), 1U << 30);
    // 60000 Hz sampled at 48000 Hz advances one and a quarter turns per sample. The whole turn
    // drops out of the phase, so this signal has to give the phases of the 12000 Hz tone above.
    const tarn_simulator::SineSignal alias{.frequency = 60000, .sample_rate = 48000};
    // The last index is there for overflow: 2^62 times the frequency does not fit in 64 bits, so
    // phase_of can't simply multiply index and frequency. As 47999 is the last sample of a period,
    // adding 48000 to it lands on the end of the next one.
    for (const std::uint64_t index : {0ULL, 1ULL, 7ULL, 47999ULL, (1ULL << 62) + 3}) {
        EXPECT_EQ(alias.phase_of(index), tone.phase_of(index)) << index;
        EXPECT_EQ(tarn_simulator::sine_sample(tone, index), tarn_simulator::sine_sample(tone, index + 48000)) << index;
    }
    const tarn_simulator::SineSignal largest{.frequency = 999999999, .sample_rate = 1000000000};
    // The expected value is computed in 64 bits without overflow: 999999999 is below 2^30, so
    // shifted left by 32 it stays below 2^62. The quotient is just under a full turn and must not
    // round up to 2^32, which would be cut to phase 0.
    EXPECT_EQ(largest.phase_of(1), static_cast<std::uint32_t>((999999999ULL << 32) / 1000000000ULL));
}

// The period table gives the bytes the formula gives, across the period's end.
struct TableCase {
    std::uint64_t sample_rate;
    std::uint64_t offset;
    std::size_t length;
    friend void PrintTo(const TableCase& c, std::ostream* out) {
        *out << "sample_rate=" << c.sample_rate << " offset=" << c.offset << " length=" << c.length;
    }
};

class PatternFillTable : public testing::TestWithParam<TableCase> {};

TEST_P(PatternFillTable, MatchesTheByteFormula) {
    const auto [sample_rate, offset, length] = GetParam();
    const tarn_simulator::StreamPattern pattern{
        .pattern = Pattern::sine, .sine = {.frequency = 440, .sample_rate = sample_rate, .seed = 9}};
    // The fill object is built once from the pattern and then called with an offset, as opposed to
    // fill_pattern, which takes the pattern on each call. Both must agree with pattern_byte, which
    // serves as the definition here.
    const tarn_simulator::PatternFill fill(pattern);
    std::vector<std::uint8_t> buffer(length + 2, 0xEE);
    fill(offset, buffer.data() + 1, length);
    EXPECT_EQ(buffer.front(), 0xEE);
    EXPECT_EQ(buffer.back(), 0xEE);
    for (std::size_t i = 0; i < length; ++i) {
        ASSERT_EQ(buffer[i + 1], tarn_simulator::pattern_byte(pattern, offset + i)) << "byte " << i;
    }
}

// A period is sample_rate samples of two bytes. Rate 1 repeats every 2 bytes, so 9 bytes cross the
// end several times. Rate 1000 has a period of 2000 bytes: offset 1999 starts on its last byte,
// and 6001 bytes from offset 1 go through three whole periods. The last two cases sit on both
// sides of largest_period, the first starting three bytes before a period ends.
INSTANTIATE_TEST_SUITE_P(Cases, PatternFillTable, testing::Values(
    TableCase{1, 0, 9}, TableCase{1000, 1999, 3}, TableCase{1000, 1, 6001},
    TableCase{tarn_simulator::PatternFill::largest_period, 2 * tarn_simulator::PatternFill::largest_period - 3, 10},
    TableCase{tarn_simulator::PatternFill::largest_period + 1, 5, 100}));

// Several channels and the other sample types: channel c of frame n is the one-channel int16
// sample of its own tone, in the frame's type, wherever a fill starts and ends, from the
// period table or without one.
struct ChannelCase {
    tarn_simulator::SampleType type;
    std::size_t channels;
    std::uint64_t sample_rate;
    std::uint64_t offset;
    std::size_t length;
    friend void PrintTo(const ChannelCase& c, std::ostream* out) {
        *out << "type=" << static_cast<int>(c.type) << " channels=" << c.channels << " sample_rate=" << c.sample_rate
             << " offset=" << c.offset << " length=" << c.length;
    }
};

class ChannelFill : public testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelFill, InterleavesEachChannelsOwnToneInTheSampleType) {
    const auto [type, channels, sample_rate, offset, length] = GetParam();
    tarn_simulator::StreamPattern pattern{.pattern = Pattern::sine, .sine = {.sample_rate = sample_rate}, .type = type};
    // With one channel the loop adds nothing: the list stays empty and the tone comes from the
    // sine field. With several, each channel gets its own frequency and seed, such as 100 Hz and
    // seed 4 for channel 0 and 200 Hz and seed 5 for channel 1, so that swapped channels show up
    // as wrong bytes.
    for (std::size_t c = 0; c < channels && channels > 1; ++c) {
        pattern.channels.push_back({.frequency = 100 * (c + 1), .sample_rate = sample_rate,
                                    .amplitude = 32767 - 1000 * c, .noise = 300, .seed = 4 + c});
    }
    const std::uint32_t size = tarn_simulator::sample_size(type);
    ASSERT_EQ(pattern.frame_size(), size * channels);
    // The reference: each sample by hand, from its int16 value.
    std::vector<std::uint8_t> expected(length);
    // Splits a stream offset into frame, channel and byte. For int16 with 3 channels a frame is 6
    // bytes, so offset 5 is frame 0, channel 5 % 6 / 2 = 2, byte 5 % 2 = 1, the high byte of that
    // sample. Going byte by byte makes the reference indifferent to where the range starts or
    // ends.
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint64_t at = offset + i;
        const std::uint64_t frame = at / pattern.frame_size();
        const std::size_t channel = at % pattern.frame_size() / size;
        const std::int16_t value = tarn_simulator::sine_sample(pattern.tone(channel), frame);
        std::uint64_t bits = 0;
        switch (type) {
            case tarn_simulator::SampleType::int16: bits = static_cast<std::uint16_t>(value); break;
            // Multiplying by 65536 puts the 16-bit value in the upper half of the word: 1 becomes
            // 0x00010000. The lowest value, -32768, becomes exactly -2^31, so the product still
            // fits in an int.
            case tarn_simulator::SampleType::int32: bits = static_cast<std::uint32_t>(value * 65536); break;
            case tarn_simulator::SampleType::float32: {
                // Full scale maps to the range from -1 up to just below 1; 16384 becomes 0.5. The
                // division by a power of two is exact for a 16-bit value in float as well as in
                // double, so the bytes can be compared exactly. memcpy then takes the bit pattern
                // without breaking the aliasing rules.
                const float scaled = static_cast<float>(value) / 32768.0F;
                std::uint32_t word = 0;
                std::memcpy(&word, &scaled, 4);
                bits = word;
                break;
            }
            case tarn_simulator::SampleType::float64: {
                const double scaled = value / 32768.0;
                std::memcpy(&bits, &scaled, 8);
                break;
            }
        }
        // Picks the low byte first, whatever the sample type: byte 1 of a sample is the bits
        // shifted right by 8.
        expected[i] = static_cast<std::uint8_t>(bits >> (8 * (at % size)));
    }
    const tarn_simulator::PatternFill table(pattern);
    // Two separate buffers, since the table and the direct fill are two ways to the same bytes and
    // each is checked against the reference on its own. pattern_byte is the third way and is
    // checked last.
    std::vector<std::uint8_t> filled(length + 2, 0xEE), direct(length + 2, 0xEE);
    table(offset, filled.data() + 1, length);
    tarn_simulator::fill_pattern(pattern, offset, direct.data() + 1, length);
    for (auto* buffer : {&filled, &direct}) {
        EXPECT_EQ(buffer->front(), 0xEE);
        EXPECT_EQ(buffer->back(), 0xEE);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer->begin() + 1));
    }
    for (std::size_t i = 0; i < length; ++i) {
        ASSERT_EQ(tarn_simulator::pattern_byte(pattern, offset + i), expected[i]) << "byte " << i;
    }
}

using tarn_simulator::SampleType;
// The offsets begin in the middle of a frame in all but the first case. float32 with 8 channels
// has 32-byte frames, so offset 31 is the last byte of frame 0, and at sample_rate=7 the data
// repeats after 7 * 32 = 224 bytes, which 1000 bytes cross several times. float64 with 2 channels
// starts at offset 17, the second byte of frame 1.
INSTANTIATE_TEST_SUITE_P(Cases, ChannelFill, testing::Values(
    ChannelCase{SampleType::int16, 2, 48000, 0, 4000}, ChannelCase{SampleType::int16, 3, 1000, 5, 6001},
    ChannelCase{SampleType::int32, 1, 48000, 3, 100}, ChannelCase{SampleType::float32, 8, 7, 31, 1000},
    ChannelCase{SampleType::float64, 2, 1000, 17, 33},
    // too long a period for a table: every frame computed
    ChannelCase{SampleType::float32, 8, 1000000, (1ULL << 40) + 3, 999},
    ChannelCase{SampleType::int16, 64, 48000, 1, 4099}));

TEST(ChannelFill, ChannelZeroOfSeveralIsTheOneChannelSine) {
    const tarn_simulator::SineSignal tone{.frequency = 440, .seed = 3};
    const tarn_simulator::StreamPattern mono{.pattern = Pattern::sine, .sine = tone};
    const tarn_simulator::StreamPattern stereo{.pattern = Pattern::sine, .sine = tone, .channels = {tone, tone}};
    for (std::uint64_t n = 0; n < 100; ++n) {
        // A stereo frame is 4 bytes and a mono frame 2. Byte 4n is the low byte of channel 0, and
        // byte 4n + 3 is the high byte of channel 1. Both channels carry the same tone, so the two
        // match the low and the high byte of mono sample n.
        ASSERT_EQ(tarn_simulator::pattern_byte(stereo, 4 * n), tarn_simulator::pattern_byte(mono, 2 * n));
        ASSERT_EQ(tarn_simulator::pattern_byte(stereo, 4 * n + 3), tarn_simulator::pattern_byte(mono, 2 * n + 1));
    }
}

// ---------------------------------------------------------------------------------------------
// Options

struct GoodOptions {
    std::string text;
    SimulatorOptions expected;
    friend void PrintTo(const GoodOptions& c, std::ostream* out) { print_quoted(c.text, out); }
};

// Expected result for the long option text below. The ring options are not set here because a ring
// is refused together with mode=borrowed, and channels and dtype are not because they need
// pattern=sine; other cases below cover them. The text and this function have to be changed
// together.
SimulatorOptions all_changed() {
    SimulatorOptions o;
    o.name = "dev7";
    o.pattern = Pattern::ramp;
    o.rate = 5;
    o.memory = 0;
    o.chunk = 1;
    // Records that chunk= was in the text, even if it names the default size. default_chunk_size
    // depends on the difference: pattern=sine rate=96000 gives 960, while the same text with
    // chunk=65536 keeps 65536.
    o.chunk_given = true;
    o.total = 18446744073709551615ULL;
    o.mode = ChunkMode::borrowed;
    o.error_every = 2;
    o.error_text = "two \"quoted\" words";
    o.timestamp = true;
    o.registers = 65536;
    o.sine = {.frequency = 0, .sample_rate = 1, .amplitude = 0, .noise = 0, .seed = 0};
    return o;
}

// The upper limits the parser still accepts; several of the cases in ParseBadOptions are one above
// them, such as chunk=1073741825 and memory=4294967297. The register count is the exception: 1 is
// its lower limit, and its upper one, 65536, is in all_changed.
SimulatorOptions highest_bounds() {
    SimulatorOptions o;
    o.chunk = 1073741824;
    o.chunk_given = true;
    o.memory = 4294967296;
    o.rate = 1000000000000;
    o.registers = 1;
    o.sine = {.frequency = 1000000000, .sample_rate = 1000000000, .amplitude = 32767,
              .noise = 32767, .seed = 18446744073709551615ULL};
    return o;
}

class ParseGoodOptions : public testing::TestWithParam<GoodOptions> {};

TEST_P(ParseGoodOptions, GivesTheExpectedSettings) {
    // Compares the whole settings struct, so a field that an option changed by accident fails the
    // case too. The failure shows just true and false; the option text printed with the case tells
    // which one it was.
    EXPECT_TRUE(tarn_simulator::parse_options(GetParam().text) == GetParam().expected);
}

// The cases also fix the separators: spaces, tabs and newlines, in any number and at either end,
// and a blank text means the defaults. Where a case needs its own settings, a lambda builds them
// and is called on the spot.
INSTANTIATE_TEST_SUITE_P(Cases, ParseGoodOptions, testing::Values(
    GoodOptions{"", SimulatorOptions{}},
    GoodOptions{" \t\n ", SimulatorOptions{}},
    GoodOptions{"name=dev7 pattern=ramp rate=5 memory=0 chunk=1 total=18446744073709551615 "
                "mode=borrowed error_every=2 error_text=\"two \\\"quoted\\\" words\" timestamp=1 "
                "registers=65536 frequency=0 sample_rate=1 amplitude=0 noise=0 seed=0",
                all_changed()},
    GoodOptions{"  chunk=1073741824\tmemory=4294967296 rate=1000000000000 registers=1  "
                "frequency=1000000000 sample_rate=1000000000 amplitude=32767 noise=32767 "
                "seed=18446744073709551615",
                highest_bounds()},
    GoodOptions{"ring_full=drop ring=1048576", [] {
                    SimulatorOptions o;
                    o.ring = 1 << 20;  // checked against ring_full once both are known
                    o.ring_full = tarn_simulator::RingFull::drop;
                    return o;
                }()},
    GoodOptions{"pattern=sine channels=3 frequency=100,200,300 amplitude=5 dtype=float64", [] {
                    SimulatorOptions o;
                    o.pattern = Pattern::sine;
                    o.channels = 3;
                    o.sine.frequency = 100;  // the first of the list, which has them all
                    o.frequencies = {100, 200, 300};
                    o.sine.amplitude = 5;    // one value, for every channel
                    o.sample_type = tarn_simulator::SampleType::float64;
                    return o;
                }()},
    GoodOptions{"error_text=\"a=b\"", [] {
                    SimulatorOptions o;
                    o.error_text = "a=b";  // quoted, a value may hold '='
                    return o;
                }()}));

struct BadOptions {
    std::string text;
    std::string message;
    friend void PrintTo(const BadOptions& c, std::ostream* out) { print_quoted(c.text, out); }
};

class ParseBadOptions : public testing::TestWithParam<BadOptions> {};

TEST_P(ParseBadOptions, RefusesWithAMessageNamingTheOption) {
    // FAIL returns from the test body, so an accepted text is reported once. Any exception type
    // other than std::invalid_argument passes the handler and is reported by GoogleTest as a
    // failure. The message is compared in full, which makes its wording part of what callers can
    // rely on.
    try {
        tarn_simulator::parse_options(GetParam().text);
        FAIL() << "accepted: " << GetParam().text;
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(error.what(), GetParam().message);
    }
}

// The quoted part of each message is the offending option as it was written, not the whole text. A
// minus sign counts as not a number, so ring=-4 is not reported as out of range, while a number
// too big for 64 bits is. Rules between two options don't depend on their order: ring=8 is refused
// although mode=borrowed comes after it. When text follows a closing quote, the message stops at
// that quote.
INSTANTIATE_TEST_SUITE_P(Cases, ParseBadOptions, testing::Values(
    BadOptions{"foo=1", "bad simulator option \"foo=1\": unknown option; known options are name, "
                        "pattern, rate, memory, chunk, total, mode, error_every, error_text, "
                        "timestamp, ring, ring_full, registers, frequency, sample_rate, "
                        "amplitude, noise, seed, channels, dtype"},
    BadOptions{"name=a rate", "bad simulator option \"rate\": expected key=value"},
    BadOptions{"ring=1048577", "bad simulator option \"ring=1048577\": out of range 0..1048576"},
    BadOptions{"ring=-4", "bad simulator option \"ring=-4\": not a whole number"},
    BadOptions{"ring_full=block",
               "bad simulator option \"ring_full=block\": must be one of wait, drop"},
    BadOptions{"ring=8 mode=borrowed", "bad simulator option \"ring=8\": a ring needs "
                                       "mode=owned (borrowed chunks do not come back)"},
    BadOptions{"ring_full=drop", "bad simulator option \"ring_full=drop\": needs a ring: "
                                 "ring=N with N > 0"},
    BadOptions{"ring=0 ring_full=drop", "bad simulator option \"ring_full=drop\": needs a "
                                        "ring: ring=N with N > 0"},
    BadOptions{"rate=abc", "bad simulator option \"rate=abc\": not a whole number"},
    BadOptions{"rate=-1", "bad simulator option \"rate=-1\": not a whole number"},
    BadOptions{"rate=12x", "bad simulator option \"rate=12x\": not a whole number"},
    BadOptions{"rate=1000000000001",
               "bad simulator option \"rate=1000000000001\": out of range 0..1000000000000"},
    BadOptions{"chunk=0", "bad simulator option \"chunk=0\": out of range 1..1073741824"},
    BadOptions{"chunk=1073741825",
               "bad simulator option \"chunk=1073741825\": out of range 1..1073741824"},
    BadOptions{"memory=4294967297",
               "bad simulator option \"memory=4294967297\": out of range 0..4294967296"},
    BadOptions{"registers=0", "bad simulator option \"registers=0\": out of range 1..65536"},
    BadOptions{"registers=65537", "bad simulator option \"registers=65537\": out of range 1..65536"},
    BadOptions{"total=18446744073709551616",
               "bad simulator option \"total=18446744073709551616\": out of range "
               "0..18446744073709551615"},
    BadOptions{"pattern=square",
               "bad simulator option \"pattern=square\": must be one of counter, ramp, sine"},
    BadOptions{"sample_rate=0", "bad simulator option \"sample_rate=0\": out of range 1..1000000000"},
    BadOptions{"frequency=1000000001",
               "bad simulator option \"frequency=1000000001\": out of range 0..1000000000"},
    BadOptions{"amplitude=32768", "bad simulator option \"amplitude=32768\": out of range 0..32767"},
    BadOptions{"noise=32768", "bad simulator option \"noise=32768\": out of range 0..32767"},
    BadOptions{"mode=shared", "bad simulator option \"mode=shared\": must be one of owned, borrowed"},
    BadOptions{"timestamp=2", "bad simulator option \"timestamp=2\": must be one of 0, 1"},
    BadOptions{"name=", "bad simulator option \"name=\": empty value"},
    BadOptions{"name=a name=b", "bad simulator option \"name=b\": given more than once"},
    BadOptions{"error_text=\"abc", "bad simulator option \"error_text=\"abc\": unterminated quote"},
    BadOptions{"name=x,pattern=ramp,total=4096",
               "bad simulator option \"name=x,pattern=ramp,total=4096\": a value may not hold '=' "
               "(options are separated by spaces; quote a value that holds one)"},
    BadOptions{"name=a error_text=a=b",
               "bad simulator option \"error_text=a=b\": a value may not hold '=' "
               "(options are separated by spaces; quote a value that holds one)"},
    BadOptions{"pattern=sine channels=2 frequency=1,2,3",
               "bad simulator option \"frequency=1,2,3\": 3 values for 2 channels (give one for all, "
               "or one per channel)"},
    BadOptions{"amplitude=1,2 pattern=sine",
               "bad simulator option \"amplitude=1,2\": 2 values for 1 channels (give one for all, "
               "or one per channel)"},
    BadOptions{"pattern=sine frequency=1,x channels=2",
               "bad simulator option \"frequency=1,x\": not a whole number"},
    BadOptions{"pattern=sine frequency=1, channels=2",
               "bad simulator option \"frequency=1,\": not a whole number"},
    BadOptions{"pattern=sine amplitude=1,40000 channels=2",
               "bad simulator option \"amplitude=1,40000\": out of range 0..32767"},
    BadOptions{"pattern=sine channels=65", "bad simulator option \"channels=65\": out of range 1..64"},
    BadOptions{"channels=2", "bad simulator option \"channels=2\": channels need pattern=sine"},
    BadOptions{"dtype=int32 pattern=ramp", "bad simulator option \"dtype=int32\": a sample type needs pattern=sine"},
    BadOptions{"pattern=sine dtype=int8",
               "bad simulator option \"dtype=int8\": must be one of int16, int32, float32, float64"},
    BadOptions{"error_text=\"a\"b",
               "bad simulator option \"error_text=\"a\"\": text after the closing quote"}));

TEST(DeviceOptions, DescribeEveryOptionWithItsDefault) {
    const std::string json = tarn_simulator::device_options_json();
    // The expected piece ends right where the explanation begins, so the wording of the meaning
    // can change without breaking the test, while name, type, limits and default are held fixed.
    EXPECT_THAT(json, HasSubstr("{\"name\": \"chunk\", \"type\": \"integer\", \"min\": 1, "
                                "\"max\": 1073741824, \"default\": 65536, \"meaning\": "));
    EXPECT_THAT(json, HasSubstr("{\"name\": \"mode\", \"type\": \"choice\", \"choices\": "
                                "[\"owned\", \"borrowed\"], \"default\": \"owned\""));
    EXPECT_THAT(json, HasSubstr("{\"name\": \"error_text\", \"type\": \"string\", "
                                "\"default\": \"simulated error\""));
}

TEST(JsonString, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(tarn_simulator::json_string("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u0001\"");
}

// ---------------------------------------------------------------------------------------------
// Registers, triggers, memory

SimulatedDevice make_device(const std::string& options) {
    return SimulatedDevice(tarn_simulator::parse_options(options));
}

// A value passes through three places: the staged writes, the hardware registers and the host's
// copy that get_register reads. set_register reaches the first, send_registers moves it to the
// second and read_registers refreshes the third. The test looks at register 2 after each step, so
// a shortcut between two places shows up.
TEST(Registers, StagedValuesReachHardwareOnSendAndAreSeenAfterRead) {
    auto device = make_device("registers=4");
    EXPECT_EQ(device.set_register(2, 0x1234, 0), BasicDeviceStatus::Success);
    EXPECT_EQ(device.read_registers(), BasicDeviceStatus::Success);
    EXPECT_EQ(device.get_register(2), 0u) << "staged value visible before send";
    EXPECT_EQ(device.send_registers(), BasicDeviceStatus::Success);
    EXPECT_EQ(device.get_register(2), 0u) << "hardware value visible before read";
    EXPECT_EQ(device.read_registers(), BasicDeviceStatus::Success);
    EXPECT_EQ(device.get_register(2), 0x1234u);
}

TEST(Registers, OperandMasksTheBitsAndWritesApplyInOrder) {
    auto device = make_device("");
    device.set_register(0, 0xFFFF'FFFF, 0);
    // A non-zero operand selects the bits that the write changes; the writes with operand 0 set
    // the whole word. Here bits 8 to 15 are taken from the value 0 and the others keep the ones
    // staged just before, giving 0xFFFF00FF. Applied in the other order the result would be
    // 0xFFFFFFFF.
    device.set_register(0, 0x0000'0000, 0x0000'FF00);
    device.set_register(1, 7, 0);
    device.set_register(1, 9, 0);
    // The sync read fetches from the hardware, where the four staged writes have not arrived yet,
    // so it still gives 0.
    EXPECT_EQ(device.get_register_sync(0), 0u);
    EXPECT_EQ(device.send_registers(), BasicDeviceStatus::Success);
    EXPECT_EQ(device.get_register_sync(0), 0xFFFF'00FFu);
    // No separate read is needed here: the sync read of register 0 refreshed the host's copy of
    // register 1 as well. The value is 9 because the later of the two staged writes wins.
    EXPECT_EQ(device.get_register(1), 9u);
}

TEST(Registers, AddressesOutsideTheFileFailAndStageNothing) {
    auto device = make_device("registers=4");
    EXPECT_EQ(device.set_register(3, 1, 0), BasicDeviceStatus::Success);
    EXPECT_EQ(device.set_register(4, 1, 0), BasicDeviceStatus::Failure);
    EXPECT_EQ(device.set_register(0xFFFF'FFFF, 1, 0), BasicDeviceStatus::Failure);
    // With four registers the valid addresses are 0 to 3. One write out of three was accepted, and
    // the count proves that the two refused ones left nothing behind to be sent later.
    EXPECT_THAT(*device.get_status(), HasSubstr("\"staged_registers\": 1,"));
    EXPECT_EQ(device.set_register_sync(3, 5, 0), BasicDeviceStatus::Success);
    EXPECT_EQ(device.get_register_sync(3), 5u);
    // A read outside the register file gives 0 and no error, so a caller can't tell it from a
    // register that holds 0.
    EXPECT_EQ(device.get_register(4), 0u);
}

TEST(Status, CountsTriggersAndNamesTheLastOne) {
    auto device = make_device("name=\"my sim\"");
    EXPECT_THAT(*device.get_status(), HasSubstr("\"triggers\": 0, \"last_trigger\": null"));
    EXPECT_EQ(device.trigger(3, 1), BasicDeviceStatus::Success);
    EXPECT_EQ(device.trigger(9, -2), BasicDeviceStatus::Success);
    const std::string status = *device.get_status();
    EXPECT_THAT(status, HasSubstr("\"name\": \"my sim\""));
    // Only the count and the latest trigger are reported. The operand is signed and must come out
    // as -2, not as a large unsigned number.
    EXPECT_THAT(status, HasSubstr("\"triggers\": 2, \"last_trigger\": {\"addr\": 9, \"operand\": -2}"));
}

// A paced stream's chunks are about 10 ms of data, in whole frames, unless chunk= says; an
// unpaced one keeps the chunk option.
struct ChunkCase {
    std::string options;
    std::uint64_t chunk;
    friend void PrintTo(const ChunkCase& c, std::ostream* out) { print_quoted(c.options, out); }
};

class DefaultChunk : public testing::TestWithParam<ChunkCase> {};

TEST_P(DefaultChunk, FitsTheRate) {
    EXPECT_EQ(tarn_simulator::default_chunk_size(tarn_simulator::parse_options(GetParam().options)),
              GetParam().chunk);
}

// Ten milliseconds are rate / 100 bytes, rounded down to whole frames: 96000 gives 960, and 100000
// with 6-byte frames gives 1000, cut to 996. A result below one frame becomes one frame, so
// rate=50 gives 4 for the counter. The result is also capped by the chunk option, hence 65536 at
// 100000000 bytes per second. A chunk given in the text wins even if it is no multiple of the
// frame.
INSTANTIATE_TEST_SUITE_P(Cases, DefaultChunk, testing::Values(
    ChunkCase{"", 65536}, ChunkCase{"chunk=1000", 1000}, ChunkCase{"pattern=sine rate=96000", 960},
    ChunkCase{"pattern=sine rate=96000 chunk=65536", 65536}, ChunkCase{"rate=100000000", 65536},
    ChunkCase{"rate=100000000 chunk=4096", 4096}, ChunkCase{"rate=1000 chunk=100000", 100000},
    ChunkCase{"pattern=sine channels=3 rate=1000", 6}, ChunkCase{"rate=50", 4},
    ChunkCase{"pattern=ramp rate=1234", 12},
    ChunkCase{"pattern=sine channels=8 dtype=float32 rate=3840000", 38400},
    ChunkCase{"pattern=sine channels=3 rate=100000", 996}));

TEST(Info, DescribesTheStream) {
    EXPECT_THAT(*make_device("").get_info(),
                HasSubstr("\"streams\": [{\"addr\": 0, \"dtype\": \"<u4\", \"channels\": 1, \"sample_rate\": null}]}"));
    // For counter and ramp the sample rate follows from the byte rate: 10 bytes per second are 2.5
    // four-byte words, and an unpaced stream has none and reports null. A sine reports its own
    // sample_rate option instead, as the 44100 below shows.
    EXPECT_THAT(*make_device("rate=10").get_info(), HasSubstr("\"sample_rate\": 2.5}]"));
    EXPECT_THAT(*make_device("pattern=ramp rate=7").get_info(),
                HasSubstr("{\"addr\": 0, \"dtype\": \"|u1\", \"channels\": 1, \"sample_rate\": 7}"));
    // The scale turns a raw sample into a fraction of full scale. For int32 it is 2^-31, about
    // 4.66e-10; the float samples are already in that range, so theirs is 1.
    EXPECT_THAT(*make_device("pattern=sine channels=2 sample_rate=44100 dtype=int32").get_info(),
                HasSubstr("{\"addr\": 0, \"dtype\": \"<i4\", \"channels\": 2, \"sample_rate\": 44100, "
                          "\"channel_info\": [{\"name\": \"ch0\", \"unit\": \"FS\", \"scale\": 4.656612873077393e-10}, "
                          "{\"name\": \"ch1\", \"unit\": \"FS\", \"scale\": 4.656612873077393e-10}]}"));
    EXPECT_THAT(*make_device("pattern=sine dtype=float32").get_info(),
                HasSubstr("\"dtype\": \"<f4\", \"channels\": 1, \"sample_rate\": 48000, \"channel_info\": "
                          "[{\"name\": \"ch0\", \"unit\": \"FS\", \"scale\": 1}]"));
}

TEST(Info, NamesTheModelAndEveryOption) {
    auto device = make_device("name=sim3 memory=64");
    const std::string info = *device.get_info();
    EXPECT_THAT(info, HasSubstr("\"model\": \"tarn-simulator\", \"version\": \"" TARN_SIMULATOR_VERSION "\""));
    EXPECT_THAT(info, HasSubstr("\"name\": \"sim3\", \"pattern\": \"counter\", \"rate\": 0, \"memory\": 64,"));
}

struct TransferCase {
    std::uint32_t addr;
    std::uint64_t length;
    // Bytes expected to move in each direction, after the transfer is cut at the end of the
    // 16-byte memory.
    std::uint64_t count;
    friend void PrintTo(const TransferCase& c, std::ostream* out) {
        *out << "addr=" << c.addr << " length=" << c.length;
    }
};

class MemoryTransfer : public testing::TestWithParam<TransferCase> {};

TEST_P(MemoryTransfer, MovesWhatFitsAndReturnsTheCount) {
    const auto [addr, length, count] = GetParam();
    auto device = make_device("memory=16");
    // One byte more than the transfer, so the vector is not empty even for length 0. The values
    // start at 1, which tells them from the zeroed memory, and they end at 18 at the most, so none
    // equals the 0xEE that marks untouched target bytes.
    std::vector<std::uint8_t> source(length + 1);
    for (std::size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<std::uint8_t>(i + 1);
    }
    EXPECT_EQ(device.write(addr, length, source.data()), count);
    std::vector<std::uint8_t> target(length + 1, 0xEE);
    EXPECT_EQ(device.read(addr, length, target.data()), count);
    for (std::size_t i = 0; i < target.size(); ++i) {
        EXPECT_EQ(target[i], i < count ? source[i] : 0xEE) << "byte " << i;
    }
}

// Address 10 leaves 6 of the 16 bytes, and address 16 is the first with none. At 0xFFFFFFFF a
// 32-bit sum of address and length would wrap round to 7 and look valid; the expected count of 0
// rules that out.
INSTANTIATE_TEST_SUITE_P(Bounds, MemoryTransfer, testing::Values(
    TransferCase{0, 16, 16}, TransferCase{0, 17, 16}, TransferCase{10, 16, 6},
    TransferCase{15, 1, 1}, TransferCase{15, 2, 1}, TransferCase{16, 1, 0},
    TransferCase{17, 4, 0}, TransferCase{0xFFFF'FFFF, 8, 0}, TransferCase{4, 0, 0}));

TEST(Memory, IsZeroAtCreationAndEmptyMemoryTransfersNothing) {
    auto device = make_device("memory=8");
    std::vector<std::uint8_t> bytes(8, 0xFF);
    EXPECT_EQ(device.read(0, 8, bytes.data()), 8u);
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(8, 0));
    auto empty = make_device("memory=0");
    EXPECT_EQ(empty.write(0, 8, bytes.data()), 0u);
    EXPECT_EQ(empty.read(0, 8, bytes.data()), 0u);
}

// ---------------------------------------------------------------------------------------------
// Streams

enum class Kind { end, error, owned, borrowed };

/// What a stream delivered, shared between the receiver (producer thread) and the test.
struct Recording {
    // Guards the vectors and plain counters, which the producer thread writes while the test
    // reads. The two atomics stay outside because the receiver touches them before it takes the
    // lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Kind> kinds;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> chunk_lengths;
    std::vector<std::uint64_t> timestamps;
    std::vector<std::string> errors;
    int events_after_end = 0;
    int receivers_destroyed = 0;
    bool stopped_inside = false;  // set by an after_event hook once its stop() has returned
    std::atomic<int> inside_invoke{0};
    std::atomic<bool> overlapping_invokes{false};
    bool keep_timestamps = false;

    // The caller must hold the mutex. The method doesn't take it itself, so that it can be used in
    // a wait_until predicate, which already runs under the lock.
    int ends() const {
        return static_cast<int>(std::count(kinds.begin(), kinds.end(), Kind::end));
    }
    /// Waits until `done` holds; false when the deadline passes first.
    template <class Predicate>
    bool wait_until(Predicate done) {
        std::unique_lock lock(mutex);
        // The predicate is checked again at each wake-up and once more at the deadline, so a
        // spurious wake-up does no harm and an event just before the deadline still counts. It
        // runs with the mutex held and must not lock it again.
        return changed.wait_for(lock, deadline, [&] { return done(*this); });
    }
    bool wait_for_end() {
        return wait_until([](const Recording& r) { return r.ends() > 0; });
    }
};

struct RecordingReceiver {
    std::shared_ptr<Recording> recording;
    // Runs at the end of each invoke, on the thread that delivered the event and without the
    // mutex. A hook may therefore lock the recording, stop the stream or throw.
    std::function<void(Recording&)> after_event = {};

    void operator()(tarn::StreamEvent& event) {
        // fetch_add returns the count before the increment, so anything but 0 means that another
        // invoke is still recording. The count goes back down before the hook runs, which keeps it
        // balanced when the hook throws.
        if (recording->inside_invoke.fetch_add(1) != 0) {
            recording->overlapping_invokes = true;
        }
        {
            // The lock ends before the notification, so the woken test can take the mutex at once,
            // and before the hook, which may lock it itself.
            const std::lock_guard lock(recording->mutex);
            record(event);
        }
        recording->changed.notify_all();
        recording->inside_invoke.fetch_sub(1);
        if (after_event) {
            after_event(*recording);
        }
    }

    // Expects the mutex to be held by operator(). The event is passed by reference so that an
    // owned chunk can be moved out of it.
    void record(tarn::StreamEvent& event) {
        auto& r = *recording;
        if (r.ends() > 0) {
            ++r.events_after_end;
        }
        if (std::holds_alternative<tarn::EndOfStream>(event)) {
            r.kinds.push_back(Kind::end);
        } else if (auto* text = std::get_if<tarn::ErrorText>(&event)) {
            r.kinds.push_back(Kind::error);
            r.errors.push_back(*text);
        } else if (auto* owned = std::get_if<tarn::OwnedChunk>(&event)) {
            r.kinds.push_back(Kind::owned);
            add_chunk(owned->data, owned->length);
            // The bytes must have been copied by now: the chunk is released when this variable
            // goes out of scope at the end of the branch. The move also leaves the event without a
            // chunk to release a second time.
            tarn::OwnedChunk taken = std::move(*owned);  // released here, by its own function
        } else {
            // std::get throws if the event is none of the four kinds, so a new kind of event would
            // not be mistaken for a borrowed chunk. The view does not own its data, which is why
            // the bytes are copied within the invoke.
            const auto& view = std::get<tarn::BorrowedView>(event);
            r.kinds.push_back(Kind::borrowed);
            add_chunk(view.data, view.length);
        }
    }

    void add_chunk(const std::uint8_t* data, std::uint64_t length) {
        auto& r = *recording;
        r.chunk_lengths.push_back(length);
        if (r.keep_timestamps && length >= 8) {
            std::uint64_t stamp = 0;
            // Puts the stamp together from the highest byte down, as the low byte comes first in
            // the stream: the bytes 02 01 followed by six zeros give 0x0102. A chunk shorter than
            // 8 bytes adds no stamp, so timestamps may hold fewer entries than chunk_lengths.
            for (int i = 7; i >= 0; --i) {
                stamp = (stamp << 8) | data[i];
            }
            r.timestamps.push_back(stamp);
        }
        r.bytes.insert(r.bytes.end(), data, data + length);
    }

    // Counts the destruction of the callback, which owns the receiver. It takes the mutex, so a
    // thread that holds the lock must not stop or destroy the stream, or it would block here. The
    // lock is released before the shared pointer is, which keeps the mutex alive long enough.
    ~RecordingReceiver() {
        if (recording) {
            const std::lock_guard lock(recording->mutex);
            ++recording->receivers_destroyed;
        }
    }
};

struct Started {
    std::shared_ptr<Recording> recording = std::make_shared<Recording>();
    // Declared after the recording and therefore destroyed before it: the stream is stopped first,
    // and then this reference to the recording is dropped.
    std::unique_ptr<tarn::Device::DataStream> stream;
};

Started start(SimulatedDevice& device, std::uint32_t addr, std::uint64_t chunk_size,
              std::function<void(Recording&)> after_event = {}, bool keep_timestamps = false) {
    Started started;
    // Has to be set before the stream starts, because the producer reads it from the first chunk
    // on.
    started.recording->keep_timestamps = keep_timestamps;
    auto callback = tarn::make_stream_callback(
        std::make_unique<RecordingReceiver>(started.recording, std::move(after_event)));
    auto stream = device.start_read_stream(addr, std::move(callback), chunk_size);
    EXPECT_TRUE(stream.has_value());
    // The device takes the callback out of the argument when it accepts the stream, so an empty
    // callback afterwards is the sign of success. These are EXPECT checks because an ASSERT needs
    // a function that returns void.
    EXPECT_FALSE(static_cast<bool>(callback)) << "the device did not take the callback";
    if (stream) {
        started.stream = std::move(*stream);
    }
    return started;
}

/// Every delivered byte is the pattern byte at its stream offset.
void expect_pattern(const Recording& r, Pattern pattern, std::uint64_t addr) {
    for (std::size_t i = 0; i < r.bytes.size(); ++i) {
        ASSERT_EQ(r.bytes[i], tarn_simulator::pattern_byte(pattern, addr + i)) << "stream byte " << i;
    }
}

struct TotalCase {
    std::string options;
    Pattern pattern;
    Kind kind;
    std::uint32_t addr;
    // What the caller asks for; 0 means that the device picks the size from its options.
    // expected_chunk is the size that must result.
    std::uint64_t chunk_size;
    std::uint64_t expected_chunk;
    std::uint64_t total;
    friend void PrintTo(const TotalCase& c, std::ostream* out) {
        print_quoted(c.options, out);
        *out << " addr=" << c.addr << " chunk_size=" << c.chunk_size << " total=" << c.total;
    }
};

class StreamToTotal : public testing::TestWithParam<TotalCase> {};

TEST_P(StreamToTotal, DeliversThePatternInChunksThenOneEnd) {
    const auto& param = GetParam();
    auto device = make_device(param.options + " total=" + std::to_string(param.total));
    auto started = start(device, param.addr, param.chunk_size);
    auto& r = *started.recording;
    ASSERT_TRUE(r.wait_for_end());
    // Comes before the lock is taken, since stopping destroys the receiver and its destructor
    // needs the same mutex.
    started.stream->stop();
    const std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.bytes.size(), param.total);
    ASSERT_FALSE(r.chunk_lengths.empty());
    // Each chunk but the last must be full. With 10007 bytes in chunks of 1000 that is ten full
    // ones and a last one of 7. The bound is written as i + 1 because size() - 1 would wrap on an
    // empty list.
    for (std::size_t i = 0; i + 1 < r.chunk_lengths.size(); ++i) {
        ASSERT_EQ(r.chunk_lengths[i], param.expected_chunk) << "chunk " << i;
    }
    EXPECT_LE(r.chunk_lengths.back(), param.expected_chunk);
    EXPECT_EQ(r.kinds.back(), Kind::end);
    EXPECT_EQ(r.ends(), 1);
    // Equal counts mean that each chunk arrived in the mode asked for and none in the other.
    EXPECT_EQ(std::count(r.kinds.begin(), r.kinds.end(), param.kind),
              static_cast<std::ptrdiff_t>(r.chunk_lengths.size()));
    EXPECT_FALSE(r.overlapping_invokes);
    expect_pattern(r, param.pattern, param.addr);
}

// Two cases pass a chunk size of 0: one falls back to chunk=512 from its options, the other to the
// default 65536, where the total leaves a last chunk of 5 bytes. The addresses 3, 250 and 1 show
// that the pattern starts at the address and not at 0.
INSTANTIATE_TEST_SUITE_P(Cases, StreamToTotal, testing::Values(
    TotalCase{"", Pattern::counter, Kind::owned, 0, 4096, 4096, 40000},
    TotalCase{"mode=borrowed", Pattern::counter, Kind::borrowed, 3, 1000, 1000, 10007},
    TotalCase{"pattern=ramp", Pattern::ramp, Kind::owned, 250, 7, 7, 1000},
    TotalCase{"pattern=ramp mode=borrowed chunk=512", Pattern::ramp, Kind::borrowed, 1, 0, 512, 4096},
    TotalCase{"", Pattern::counter, Kind::owned, 0, 0, 65536, 3 * 65536 + 5}));

TEST(Stream, InjectsTheErrorTextAfterEveryNthChunk) {
    auto device = make_device("error_every=3 error_text=\"injected fault\" total=100");
    auto started = start(device, 0, 10);
    auto& r = *started.recording;
    ASSERT_TRUE(r.wait_for_end());
    // Nothing has stopped the stream yet; the handle does that when the test ends. Locals are
    // destroyed in reverse order, so this lock is released before the handle goes and the
    // receiver's destructor can take the mutex.
    const std::lock_guard lock(r.mutex);
    const Kind C = Kind::owned;
    const Kind E = Kind::error;
    // 100 bytes in chunks of 10 make ten chunks, with an error after the third, sixth and ninth
    // and the end after the tenth. The errors take up no pattern bytes: the data continues across
    // them, as expect_pattern confirms.
    EXPECT_EQ(r.kinds, (std::vector<Kind>{C, C, C, E, C, C, C, E, C, C, C, E, C, Kind::end}));
    EXPECT_EQ(r.errors, std::vector<std::string>(3, "injected fault"));
    expect_pattern(r, Pattern::counter, 0);
}

// A stop ends the stream by destroying its callback, which in the module drops what is still
// queued: no end event, since one sent now would only be delivered after that backlog.
TEST(Stream, StopBeforeTheTotalDestroysTheCallbackAndSendsNoEnd) {
    auto device = make_device("");
    auto started = start(device, 0, 1024);
    auto& r = *started.recording;
    // Waits for eight chunks, so that the stop hits a stream that is well under way. There is no
    // total, so nothing else could end it.
    ASSERT_TRUE(r.wait_until([](const Recording& rec) { return rec.bytes.size() >= 8 * 1024; }));
    started.stream->stop();
    std::size_t events_at_stop = 0;
    {
        const std::lock_guard lock(r.mutex);
        // Taken after stop() has returned, when the count must be final. It is compared again once
        // the handle is gone, to show that neither the second stop nor the destructor delivers
        // anything more.
        events_at_stop = r.kinds.size();
        EXPECT_EQ(r.ends(), 0);
        EXPECT_EQ(r.receivers_destroyed, 1);
        expect_pattern(r, Pattern::counter, 0);
    }
    started.stream->stop();  // nothing left to stop
    started.stream.reset();
    const std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.kinds.size(), events_at_stop);
    EXPECT_EQ(r.receivers_destroyed, 1);
}

TEST(Stream, StopAfterTheEndDestroysTheCallback) {
    auto device = make_device("total=4096");
    auto started = start(device, 0, 1024);
    auto& r = *started.recording;
    ASSERT_TRUE(r.wait_for_end());
    started.stream->stop();
    const std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.ends(), 1);
    // The count is read after the stop, so the test leaves open whether the callback goes at the
    // end event or at the stop; it must go exactly once.
    EXPECT_EQ(r.receivers_destroyed, 1);
}

TEST(Stream, DestroyingTheHandleWithoutStopStopsTheStream) {
    auto device = make_device("mode=borrowed");
    auto started = start(device, 0, 100);
    auto& r = *started.recording;
    ASSERT_TRUE(r.wait_until([](const Recording& rec) { return !rec.bytes.empty(); }));
    // Destroying the handle has to do what stop() does, including waiting for the producer, as the
    // receiver must be gone by the next line.
    started.stream.reset();
    const std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.ends(), 0);
    EXPECT_EQ(r.receivers_destroyed, 1);
}

TEST(Stream, ConcurrentStopsFromOtherThreadsDestroyTheCallbackOnce) {
    auto device = make_device("chunk=256");
    auto started = start(device, 0, 0);
    auto& r = *started.recording;
    ASSERT_TRUE(r.wait_until([](const Recording& rec) { return !rec.bytes.empty(); }));
    {
        // Both threads are joined at the end of this block, so both stops have returned before the
        // counts are read. The mutex must stay free until then, because the receiver's destructor
        // needs it.
        std::jthread first([&] { started.stream->stop(); });
        std::jthread second([&] { started.stream->stop(); });
    }
    const std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.ends(), 0);
    EXPECT_EQ(r.receivers_destroyed, 1);
    EXPECT_FALSE(r.overlapping_invokes);
}

TEST(Stream, StopFromInsideAnInvokeMakesThatInvokeTheLast) {
    auto device = make_device("chunk=64");
    // Written by the test thread and read by the producer, hence atomic. It and stopped_after are
    // declared before the stream, so they outlive the producer whose hook refers to them.
    std::atomic<tarn::Device::DataStream*> handle{nullptr};
    std::size_t stopped_after = 0;  // chunks recorded when the stop ran; under r.mutex
    auto started = start(device, 0, 0, [&](Recording& r) {
        // From the third chunk on, once: on a loaded machine the producer can be past the
        // third before the handle is stored.
        auto* stream = r.chunk_lengths.size() >= 3 ? handle.exchange(nullptr) : nullptr;
        if (stream != nullptr) {
            // Runs on the producer's own thread, so this stop can't wait for that thread to finish
            // without blocking for good. The exchange above has cleared the handle, so no later
            // invoke would stop a second time.
            stream->stop();
            {
                const std::lock_guard lock(r.mutex);
                r.stopped_inside = true;
                stopped_after = r.chunk_lengths.size();
            }
            // The receiver sent its notification before the hook ran, so the change to
            // stopped_inside needs one of its own, or the test could sleep until the deadline.
            r.changed.notify_all();
        }
    });
    handle = started.stream.get();
    auto& r = *started.recording;
    ASSERT_TRUE(r.wait_until([](const Recording& rec) { return rec.stopped_inside; }));
    {
        const std::lock_guard lock(r.mutex);
        EXPECT_EQ(r.receivers_destroyed, 0) << "destroyed inside its own invoke";
    }
    started.stream.reset();  // joins the producer
    const std::lock_guard lock(r.mutex);
    // Exactly the chunks seen at the moment of the stop: nothing was delivered after it, neither a
    // further chunk nor an end event.
    EXPECT_EQ(r.kinds, std::vector<Kind>(stopped_after, Kind::owned));
    EXPECT_EQ(r.receivers_destroyed, 1);
}

TEST(Stream, AReceiverThatThrowsGetsNoFurtherEvents) {
    auto device = make_device("chunk=64");
    auto started = start(device, 0, 0, [](Recording& r) {
        // The hook runs after the second chunk has been recorded and the lock released, so the
        // exception leaves the recording complete and the mutex free. The total must stay at two
        // events, with no end event either.
        if (r.chunk_lengths.size() == 2) {
            throw std::runtime_error("receiver failure");
        }
    });
    auto& r = *started.recording;
    ASSERT_TRUE(r.wait_until([](const Recording& rec) { return rec.chunk_lengths.size() >= 2; }));
    started.stream->stop();
    const std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.kinds.size(), 2u);
    EXPECT_EQ(r.ends(), 0);
}

TEST(Stream, RateIsRespectedAndStopInterruptsTheWait) {
    // 200 kB at 1 MB/s: the last chunk is not due before 0.2 s.
    auto paced = make_device("rate=1000000 total=200000");
    // Taken before the start, so the measured time can only come out longer than the stream
    // itself. The lower limit leaves 10 ms of slack below the 200 ms due, and the upper one is
    // wide enough for a loaded machine.
    const auto begin = std::chrono::steady_clock::now();
    auto started = start(paced, 0, 10000);
    ASSERT_TRUE(started.recording->wait_for_end());
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(elapsed, 190ms);
    EXPECT_LT(elapsed, 20s);

    // At 1 byte/s the first chunk would be due after 1000 s: stop must not wait for it.
    auto slow = make_device("rate=1");
    auto waiting = start(slow, 0, 1000);
    const auto stop_begin = std::chrono::steady_clock::now();
    waiting.stream->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_begin, 20s);
    const std::lock_guard lock(waiting.recording->mutex);
    EXPECT_TRUE(waiting.recording->kinds.empty());
    EXPECT_EQ(waiting.recording->receivers_destroyed, 1);
}

TEST(Stream, APacedStreamHandsOverChunksOfAboutTenMilliseconds) {
    auto device = make_device("pattern=sine rate=96000 total=9600");
    auto started = start(device, 0, 0);
    ASSERT_TRUE(started.recording->wait_for_end());
    const std::lock_guard lock(started.recording->mutex);
    // 96000 bytes per second give 960 bytes in 10 ms, and the total of 9600 divides into ten of
    // them with nothing left over.
    EXPECT_EQ(started.recording->chunk_lengths, std::vector<std::uint64_t>(10, 960));
}

TEST(Stream, TimestampsReplaceTheFirstEightBytesOfEachChunk) {
    auto device = make_device("timestamp=1 total=4000");
    // Reads the steady clock in nanoseconds, the clock and unit the stamps have to use for the
    // comparison with before and after to hold.
    const auto now = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch()).count());
    };
    const std::uint64_t before = now();
    auto started = start(device, 0, 1000, {}, true);
    auto& r = *started.recording;
    ASSERT_TRUE(r.wait_for_end());
    const std::uint64_t after = now();
    const std::lock_guard lock(r.mutex);
    ASSERT_EQ(r.timestamps.size(), 4u);
    for (std::size_t i = 0; i < r.timestamps.size(); ++i) {
        EXPECT_GE(r.timestamps[i], before);
        EXPECT_LE(r.timestamps[i], after);
        if (i > 0) {
            EXPECT_GE(r.timestamps[i], r.timestamps[i - 1]);
        }
    }
    for (std::size_t i = 0; i < r.bytes.size(); ++i) {
        // Skips the eight stamped bytes of each chunk. The stamp overwrites pattern bytes and does
        // not push them back: byte 1008 of the stream is still pattern byte 1008.
        if (i % 1000 >= 8) {
            ASSERT_EQ(r.bytes[i], tarn_simulator::pattern_byte(Pattern::counter, i)) << i;
        }
    }
}

TEST(Stream, AChunkSizeAboveTheLimitStartsNothingAndLeavesTheCallback) {
    auto device = make_device("");
    auto recording = std::make_shared<Recording>();
    auto callback = tarn::make_stream_callback(std::make_unique<RecordingReceiver>(recording));
    EXPECT_FALSE(device.start_read_stream(0, std::move(callback), tarn_simulator::max_chunk_size + 1));
    // std::move is just a cast, so the callback is still whole if the device doesn't take it. A
    // refused start must leave it with the caller, who can use it again.
    EXPECT_TRUE(static_cast<bool>(callback));
    EXPECT_THAT(*device.get_status(), HasSubstr("\"streams_started\": 0"));
}

TEST(Stream, OutlivesItsDevice) {
    auto device = std::make_unique<SimulatedDevice>(tarn_simulator::parse_options("chunk=128"));
    auto started = start(*device, 0, 0);
    // The producer goes on after this, so the stream has to own whatever it needs from the device,
    // such as the options. The handle alone keeps it running.
    device.reset();
    auto& r = *started.recording;
    ASSERT_TRUE(r.wait_until([](const Recording& rec) { return rec.bytes.size() >= 1024; }));
    started.stream->stop();
    const std::lock_guard lock(r.mutex);
    expect_pattern(r, Pattern::counter, 0);
    EXPECT_EQ(r.receivers_destroyed, 1);
}

// ---------------------------------------------------------------------------------------------
// Manager and the built library

TEST(Manager, DeviceKeepsItsManagerAlive) {
    auto manager = std::make_shared<tarn_simulator::SimulatorManager>();
    // Watches the manager without keeping it alive, so expired() tells whether the device still
    // holds a reference to it.
    std::weak_ptr<tarn_simulator::SimulatorManager> watch = manager;
    auto device = manager->create_device("memory=4");
    ASSERT_TRUE(device);
    manager.reset();
    EXPECT_FALSE(watch.expired());
    std::uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(device->write(0, 4, bytes), 4u);
    device = tarn::DevicePtr{};  // reset() would keep the deleter and its reference
    EXPECT_TRUE(watch.expired());
}

TEST(Manager, RefusesBadOptions) {
    auto manager = std::make_shared<tarn_simulator::SimulatorManager>();
    EXPECT_THROW(manager->create_device("chunk=none"), std::invalid_argument);
}

/// The plug-in as the loader sees it: opened by path, reached only through create_manager.
class BuiltLibrary : public testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves the library's symbols at once, so a missing one fails here and not in
        // the middle of a test. RTLD_LOCAL keeps its symbols from being used by libraries loaded
        // later, which leaves dlsym as the way in.
        handle = dlopen(TARN_SIMULATOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto* create = reinterpret_cast<tarn::create_manager_fn*>(dlsym(handle, "create_manager"));
        ASSERT_NE(create, nullptr);
        manager = std::shared_ptr<tarn::DeviceManager>(create());
    }
    void TearDown() override {
        // The manager's code lives in the library, so it must be destroyed before the library is
        // closed. GoogleTest runs TearDown even when an ASSERT in SetUp has failed, hence the
        // check for a null handle.
        manager.reset();
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
    void* handle = nullptr;
    std::shared_ptr<tarn::DeviceManager> manager;
};

TEST_F(BuiltLibrary, KnowsItsLocationAndStreamsAndStaysLoadedOnceItHasStreamed) {
    EXPECT_EQ(manager->location(), std::filesystem::canonical(TARN_SIMULATOR_LIBRARY));
    EXPECT_THAT(manager->info(), HasSubstr(TARN_SIMULATOR_VERSION));
    EXPECT_THAT(manager->list_devices(), HasSubstr("\"model\": \"tarn-simulator\""));
    // The exception is thrown inside the library and caught by type out here, so the two sides
    // must agree on std::invalid_argument.
    EXPECT_THROW(manager->create_device("bogus=1"), std::invalid_argument);
    auto device = manager->create_device("total=1000 chunk=100");
    auto recording = std::make_shared<Recording>();
    auto stream = device->start_read_stream(
        0, tarn::make_stream_callback(std::make_unique<RecordingReceiver>(recording)), 0);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(recording->wait_for_end());
    // This is the reset of the unique_ptr inside the optional, which destroys the stream handle
    // and so stops the stream. stream, device and manager are let go in that order, before the
    // library that holds their code is closed.
    stream->reset();
    device = tarn::DevicePtr{};
    manager.reset();
    // Leaves the member null, so TearDown does not close the same handle a second time.
    dlclose(std::exchange(handle, nullptr));
    // RTLD_NOLOAD opens nothing new: it returns a handle only if the library is still in memory
    // after the close above. That handle counts as one more reference, so it has to be closed as
    // well.
    void* again = dlopen(TARN_SIMULATOR_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(again, nullptr) << "the library was unloaded although chunks may still name its code";
    if (again != nullptr) {
        dlclose(again);
    }
    const std::lock_guard lock(recording->mutex);
    EXPECT_EQ(recording->bytes.size(), 1000u);
    expect_pattern(*recording, Pattern::counter, 0);
}

}  // namespace
