// tests/cpp/view_summary_test.cpp: the view summary against a straightforward reference on random
// data of every sample type: the envelope with columns across chunk edges, frames split between
// chunks, unaligned chunks, gaps shorter and longer than the window; the latest samples; the
// spectrum against a direct DFT; and the shapes and types refused.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "stream/core/view_summary.hpp"

namespace {

using pytarn::ViewGap;
using pytarn::ViewSampleType;
using pytarn::ViewSummary;
using pytarn::ViewSummaryShape;

constexpr double pi = 3.14159265358979323846;

// Appends count samples, not bytes, so callers multiply frames by channels. Integers cover the
// whole range of T and are drawn as long long, because the standard distribution is not defined
// for 8-bit types. Floats stay within a million either side of zero and are never NaN, which lets
// the envelope reference use plain min and max.
template <typename T>
void append_random(std::vector<std::byte>& bytes, std::size_t count, std::mt19937_64& random) {
    for (std::size_t i = 0; i < count; ++i) {
        T value;
        if constexpr (std::is_floating_point_v<T>) {
            value = static_cast<T>(std::uniform_real_distribution<double>(-1e6, 1e6)(random));
        } else {
            value = static_cast<T>(std::uniform_int_distribution<long long>(std::numeric_limits<T>::min(),
                                                                            std::numeric_limits<T>::max())(random));
        }
        const std::size_t at = bytes.size();
        // The buffer is raw bytes with no promise of alignment for T, so the sample is copied in
        // rather than written through a cast pointer.
        bytes.resize(at + sizeof(T));
        std::memcpy(bytes.data() + at, &value, sizeof(T));
    }
}

// Reads one sample at any address, aligned or not. Every type in type_cases converts to double
// without rounding, which is why the envelope and latest-frame checks can compare for exact
// equality.
template <typename T>
double value_of(const std::byte* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return static_cast<double>(value);
}

// One sample type with its template functions held as plain pointers, so a test parameter chosen
// at run time can make and read samples without being a template itself.
struct TypeCase {
    const char* name;  // as a user names it
    ViewSampleType type;
    void (*random)(std::vector<std::byte>&, std::size_t, std::mt19937_64&);
    double (*value)(const std::byte*);
};

template <typename T>
TypeCase type_case(const char* name, ViewSampleType type) {
    return {name, type, &append_random<T>, &value_of<T>};
}

// Cases keep pointers into this array, so it has to live as long as the tests run. The spellings
// differ on purpose of coverage: plain names, short codes and byte-order prefixes all pass through
// view_sample_type in the envelope test.
const TypeCase type_cases[] = {
    type_case<std::int8_t>("int8", ViewSampleType::int8),
    type_case<std::uint8_t>("uint8", ViewSampleType::uint8),
    type_case<std::int16_t>("<i2", ViewSampleType::int16),
    type_case<std::uint16_t>("uint16", ViewSampleType::uint16),
    type_case<std::int32_t>("i4", ViewSampleType::int32),
    type_case<float>("float32", ViewSampleType::float32),
    type_case<double>("=f8", ViewSampleType::float64),
};

/// What was fed, frame by frame, with the stream position of each, and the gaps.
struct Fed {
    // Only frames that arrived whole are kept. Entry i of positions belongs to entry i of frames,
    // and the positions jump wherever a gap fell.
    std::vector<std::vector<double>> frames;  // [frame][channel]
    std::vector<std::uint64_t> positions;
    std::vector<ViewGap> gaps;
    // Stream position of the next frame, counting dropped frames as well as delivered ones. It
    // equals frames.size() only while nothing has been dropped.
    std::uint64_t position = 0;
};

struct Case {
    const TypeCase* type;
    std::uint32_t channels;
    std::uint32_t columns;
    std::uint64_t frames_per_column;
    // Total over the test, fed in two halves of frames / 2 each.
    std::size_t frames;
    std::size_t largest_chunk;  // bytes; chunks are 1 to this many, cutting frames anywhere
    std::uint64_t gap_frames;   // 0: no gaps; else gaps of up to this many frames between chunks
};

// Builds a readable test name, which the envelope test also hashes into its random seed.
// GoogleTest takes only letters, digits and underscores, so other characters are replaced: "<i2"
// with 3 channels, 8 columns of 3, chunks to 300 and gaps to 40 becomes
// "_i2_ch3_col8x3_chunk300_gap40". Names must also be unique within the suite, hence every field
// that varies independently is in it.
std::string case_name(const testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    std::string type = c.type->name;
    for (char& letter : type) {
        if (!std::isalnum(static_cast<unsigned char>(letter))) letter = '_';
    }
    return type + "_ch" + std::to_string(c.channels) + "_col" + std::to_string(c.columns) + "x" +
           std::to_string(c.frames_per_column) + "_chunk" + std::to_string(c.largest_chunk) + "_gap" +
           std::to_string(c.gap_frames);
}

class ViewSummaryEnvelope : public testing::TestWithParam<Case> {};

/// Feeds `data` in random chunks, with random gaps between some of them, from an odd address so
/// that chunks arrive unaligned too; records in `fed` what a reference needs. A gap that comes
/// inside a frame lets its first bytes go, and the data goes on at the next frame.
void feed(ViewSummary& view, const Case& c, const std::vector<std::byte>& data, std::mt19937_64& random, Fed& fed) {
    const std::size_t frame_bytes = view.frame_bytes();
    const std::size_t sample_bytes = frame_bytes / c.channels;
    // One spare byte in front puts the start of the data at an odd offset from the allocation. The
    // reference values below are read from the unshifted data.
    std::vector<std::byte> shifted(1);
    shifted.insert(shifted.end(), data.begin(), data.end());
    std::size_t at = 0;
    std::size_t whole = 0;  // frames of `data` completed (or cut by a gap)
    while (at < data.size()) {
        const std::size_t size =
            std::min(data.size() - at, std::uniform_int_distribution<std::size_t>(1, c.largest_chunk)(random));
        view.add(std::span(shifted.data() + 1 + at, size));
        at += size;
        // Records each frame this chunk completed, possibly none. With 6-byte frames and at now
        // 14, frames 0 and 1 are recorded and whole stops at 2, since the third frame needs 18
        // bytes.
        for (; (whole + 1) * frame_bytes <= at; ++whole) {
            std::vector<double> frame;
            for (std::uint32_t channel = 0; channel < c.channels; ++channel) {
                frame.push_back(c.type->value(data.data() + whole * frame_bytes + channel * sample_bytes));
            }
            fed.frames.push_back(frame);
            fed.positions.push_back(fed.position++);
        }
        // About one chunk in ten is followed by a gap. The size drawn may be 0, and such a gap
        // still counts as one in gap_count().
        if (c.gap_frames > 0 && std::uniform_int_distribution<int>(0, 9)(random) == 0) {
            const std::uint64_t dropped = std::uniform_int_distribution<std::uint64_t>(0, c.gap_frames)(random);
            view.add_gap(dropped);
            // The frame the gap cut is never recorded, and its remaining bytes are skipped so that
            // the next chunk starts on a frame boundary. With 6-byte frames and at 14, whole
            // becomes 3 and at becomes 18. Without the skip, the view and the reference would
            // disagree on where frames begin.
            if (at % frame_bytes != 0) {
                whole = at / frame_bytes + 1;
                at = std::min(data.size(), whole * frame_bytes);
            }
            // The position moves by the dropped count alone; a cut frame adds nothing of its own.
            // It moves before the gap is recorded, so a gap carries the position of the first
            // frame after it: at position 2 with 5 dropped, the entry is 7, with 2 frames
            // delivered and 5 dropped.
            fed.position += dropped;
            fed.gaps.push_back({fed.position, fed.frames.size(), dropped});
        }
    }
}

// Rebuilds the window from every frame fed so far and compares it with the view's. A failed ASSERT
// returns only from this function, so the caller has to check HasFatalFailure().
void expect_envelope(const ViewSummary& view, const Case& c, const Fed& fed) {
    const std::uint64_t per_column = c.frames_per_column;
    // Values are laid out channel after channel, with index channel * columns + column. Counts
    // have one entry per column, shared by the channels, because they count frames.
    std::vector<double> minima(std::size_t{c.columns} * c.channels), maxima(minima.size());
    std::vector<std::uint64_t> counts(c.columns);
    const std::uint64_t first = view.envelope(minima, maxima, counts);
    // The newest column follows the stream position, so a gap at the end scrolls the window too
    // and can leave it empty. Position 0 is handled apart because subtracting 1 would wrap.
    const std::uint64_t newest = fed.position == 0 ? 0 : (fed.position - 1) / per_column;
    // The window is the last c.columns columns, or starts at 0 until that many exist. With 8
    // columns of 3 frames at position 100, the newest column is 33 and the first is 26. Comparing
    // before subtracting keeps the unsigned result from wrapping.
    ASSERT_EQ(first, newest + 1 > c.columns ? newest + 1 - c.columns : 0);
    std::vector<double> want_min(minima.size(), std::numeric_limits<double>::infinity());
    std::vector<double> want_max(minima.size(), -std::numeric_limits<double>::infinity());
    std::vector<std::uint64_t> want_counts(c.columns, 0);
    for (std::size_t i = 0; i < fed.frames.size(); ++i) {
        const std::uint64_t column = fed.positions[i] / per_column;
        if (column < first || column >= first + c.columns) continue;
        const std::size_t at = column - first;
        ++want_counts[at];
        for (std::uint32_t channel = 0; channel < c.channels; ++channel) {
            double& lo = want_min[channel * c.columns + at];
            double& hi = want_max[channel * c.columns + at];
            lo = std::min(lo, fed.frames[i][channel]);
            hi = std::max(hi, fed.frames[i][channel]);
        }
    }
    ASSERT_EQ(counts, want_counts);
    for (std::size_t at = 0; at < minima.size(); ++at) {
        // A column no frame fell into must read NaN in both arrays, while the reference still
        // holds its starting infinities there, so it is tested separately.
        if (want_counts[at % c.columns] == 0) {
            ASSERT_TRUE(std::isnan(minima[at]) && std::isnan(maxima[at])) << "column " << at % c.columns;
        } else {
            ASSERT_EQ(minima[at], want_min[at]) << "channel " << at / c.columns << " column " << at % c.columns;
            ASSERT_EQ(maxima[at], want_max[at]) << "channel " << at / c.columns << " column " << at % c.columns;
        }
    }
}

TEST_P(ViewSummaryEnvelope, MatchesTheReferenceAsItGoesWithLatestFramesAndGaps) {
    const Case& c = GetParam();
    // Seeding from the case's name gives each case its own data and repeats it on the next run
    // with the same library.
    std::mt19937_64 random(std::hash<std::string>{}(case_name({c, 0})));
    ViewSummaryShape shape;
    shape.type = pytarn::view_sample_type(c.type->name);
    ASSERT_EQ(shape.type, c.type->type);
    shape.channels = c.channels;
    shape.columns = c.columns;
    shape.frames_per_column = c.frames_per_column;
    shape.latest_frames = 37;
    shape.max_gaps = 5;
    ViewSummary view(shape);
    Fed fed;
    // The window checked half-way (still filling, for the long cases) and at the end.
    for (int half = 0; half < 2; ++half) {
        std::vector<std::byte> data;
        c.type->random(data, c.frames / 2 * c.channels, random);
        feed(view, c, data, random, fed);
        ASSERT_EQ(view.position(), fed.position);
        ASSERT_EQ(view.delivered(), fed.frames.size());
        expect_envelope(view, c, fed);
        if (HasFatalFailure()) return;
    }

    std::vector<std::byte> latest(37 * view.frame_bytes());
    // The latest frames come back oldest first, in the sample format they were fed in. They are
    // consecutive delivered frames, so a gap between two of them leaves no hole.
    const std::uint64_t held = view.latest(latest);
    ASSERT_EQ(held, std::min<std::size_t>(37, fed.frames.size()));
    for (std::uint64_t i = 0; i < held; ++i) {
        const auto& frame = fed.frames[fed.frames.size() - held + i];
        for (std::uint32_t channel = 0; channel < c.channels; ++channel) {
            ASSERT_EQ(c.type->value(latest.data() + i * view.frame_bytes() + channel * (view.frame_bytes() / c.channels)),
                      frame[channel]);
        }
    }

    // gap_count() covers every gap ever added, while gaps() hands out just the last max_gaps of
    // them, oldest first. The buffer may be larger than the number held, as in the cases without
    // gaps.
    ASSERT_EQ(view.gap_count(), fed.gaps.size());
    std::vector<ViewGap> gaps(5);
    const std::size_t kept = view.gaps(gaps);
    ASSERT_EQ(kept, std::min<std::size_t>(5, fed.gaps.size()));
    for (std::size_t i = 0; i < kept; ++i) {
        const ViewGap& want = fed.gaps[fed.gaps.size() - kept + i];
        EXPECT_EQ(gaps[i].frame, want.frame);
        EXPECT_EQ(gaps[i].delivered, want.delivered);
        EXPECT_EQ(gaps[i].dropped_frames, want.dropped_frames);
    }
}

std::vector<Case> envelope_cases() {
    std::vector<Case> cases;
    // The loop variable must be a reference: each case stores its address, which has to be that of
    // the array element.
    for (const TypeCase& type : type_cases) {
        // One channel and a lane-dividing count take the fast path, three the strided one.
        for (const std::uint32_t channels : {1u, 3u, 4u}) {
            // Columns of many chunks, chunks of many columns, a window that scrolls far, gaps
            // longer than the whole window.
            cases.push_back({&type, channels, 16, 50, 1000, 64, 0});
            // The window spans 8 * 3 = 24 frames, so a gap of up to 40 can pass it entirely, and
            // one 300-byte chunk of single-channel int8 can cover 100 columns.
            cases.push_back({&type, channels, 8, 3, 4000, 300, 40});
            // Chunks of at most 7 bytes mean a four-channel float64 frame of 32 bytes takes at
            // least five of them, so frames are put together from many pieces.
            cases.push_back({&type, channels, 5, 1, 600, 7, 1000});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Types, ViewSummaryEnvelope, testing::ValuesIn(envelope_cases()), case_name);

/// The one-sided, Hann-windowed power spectrum as the header defines it, by a direct DFT.
std::vector<double> reference_spectrum(const std::vector<double>& block) {
    const std::size_t size = block.size();
    std::vector<double> window(size);
    double squares = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // The cosine divides by size, not size - 1, which makes this the periodic form of the Hann
        // window. The symmetric form would give different bins.
        window[i] = 0.5 - 0.5 * std::cos(2 * pi * i / size);
        squares += window[i] * window[i];
    }
    std::vector<double> power(size / 2 + 1);
    for (std::size_t k = 0; k <= size / 2; ++k) {
        std::complex<double> sum = 0;
        for (std::size_t n = 0; n < size; ++n) {
            // The product k * n is reduced modulo size while still an integer, since whole turns
            // do not change the factor and small angles lose less precision. For size 64, k 32 and
            // n 63, 2016 becomes 32, half a turn.
            sum += block[n] * window[n] * std::polar(1.0, -2 * pi * double(k * n % size) / size);
        }
        // Dividing by size times the sum of squared window values makes the bins add up to the
        // window-weighted mean square of the block. Inner bins count twice, for the negative
        // frequency they also stand for; bin 0 and bin size / 2 have no such twin.
        power[k] = std::norm(sum) / (size * squares) * (k == 0 || k == size / 2 ? 1 : 2);
    }
    return power;
}

class ViewSummarySpectrum : public testing::TestWithParam<TypeCase> {};

TEST_P(ViewSummarySpectrum, IsTheMeanOfTheBlocksDirectDfts) {
    const TypeCase& type = GetParam();
    // The stride exceeds the block size, so 32 frames between one block and the next belong to no
    // block and must not affect the result.
    constexpr std::uint32_t channels = 2, size = 64, stride = 96;
    std::mt19937_64 random(7);
    std::vector<std::byte> data;
    type.random(data, 1000 * channels, random);
    ViewSummaryShape shape;
    shape.type = type.type;
    shape.channels = channels;
    shape.fft_size = size;
    shape.spectrum_stride = stride;
    ViewSummary view(shape);
    for (std::size_t at = 0; at < data.size(); at += 77) {  // 77 bytes: frames cut anywhere
        view.add(std::span(data.data() + at, std::min<std::size_t>(77, data.size() - at)));
    }
    const std::size_t sample = view.frame_bytes() / channels;
    std::vector<double> power(view.spectrum_bins() * channels);
    // Blocks start every 96 frames; the last that fits whole in 1000 frames starts at 864.
    ASSERT_EQ(view.spectrum(power), 10u);
    // The view's bins are laid out channel after channel, 33 for each channel here.
    for (std::uint32_t channel = 0; channel < channels; ++channel) {
        std::vector<double> want(size / 2 + 1, 0.0);
        for (std::size_t start = 0; start + size <= 1000; start += stride) {
            std::vector<double> block;
            for (std::size_t frame = start; frame < start + size; ++frame) {
                block.push_back(type.value(data.data() + (frame * channels + channel) * sample));
            }
            const std::vector<double> one = reference_spectrum(block);
            for (std::size_t k = 0; k < want.size(); ++k) want[k] += one[k] / 10;
        }
        double largest = 0;
        for (const double value : want) largest = std::max(largest, value);
        for (std::size_t k = 0; k < want.size(); ++k) {
            // The tolerance is relative to the channel's largest bin, because rounding errors in a
            // transform scale with the whole block; a nearly empty bin could not meet a bound
            // relative to itself.
            ASSERT_NEAR(power[channel * want.size() + k], want[k], largest * 1e-9) << "channel " << channel << " bin " << k;
        }
    }
    // The power vector still holds the previous result, so the zeros expected below show that
    // spectrum() writes its output even when it has no block to average.
    view.reset_spectrum();
    ASSERT_EQ(view.spectrum(power), 0u);
    EXPECT_EQ(power, std::vector<double>(power.size(), 0.0));
}

INSTANTIATE_TEST_SUITE_P(Types, ViewSummarySpectrum, testing::ValuesIn(type_cases),
                         [](const testing::TestParamInfo<TypeCase>& info) {
                             // Some type names hold characters GoogleTest refuses, so the test is
                             // named by its index and the enum's number.
                             return std::to_string(info.index) + "_" + std::to_string(static_cast<int>(info.param.type));
                         });

// The tone makes 8 whole cycles in each 256-frame block, so its power centres on bin 8 whatever
// phase the block starts at.
TEST(ViewSummarySpectrumOfATone, PeaksAtItsBinAndSumsToItsMeanSquareAndAGapDiscardsTheBlockBegun) {
    constexpr std::uint32_t size = 256;
    constexpr double amplitude = 1000;
    ViewSummaryShape shape;
    shape.type = ViewSampleType::float32;
    shape.fft_size = size;
    ViewSummary view(shape);
    std::vector<float> tone(4 * size);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<float>(amplitude * std::sin(2 * pi * 8 * i / size));
    }
    view.add(std::as_bytes(std::span(tone).first(100)));
    view.add_gap(3);  // the 100 frames begun are let go: no block spans a gap
    // 768 frames after the gap fill exactly three blocks, the count expected below.
    view.add(std::as_bytes(std::span(tone).subspan(100, 3 * size)));
    std::vector<double> power(view.spectrum_bins());
    ASSERT_EQ(view.spectrum(power), 3u);
    double total = 0;
    std::size_t peak = 0;
    for (std::size_t k = 0; k < power.size(); ++k) {
        total += power[k];
        if (power[k] > power[peak]) peak = k;
    }
    EXPECT_EQ(peak, 8u);
    // The mean square of a sine is half its squared amplitude, 500000 here, with 1000 allowed
    // either way. The Hann window spreads the tone over neighbouring bins, so the sum is checked
    // rather than the peak.
    EXPECT_NEAR(total, amplitude * amplitude / 2, amplitude * amplitude * 1e-3);
}

TEST(ViewSummaryFloats, NanSamplesArePassedOverAndAColumnOfNothingElseIsEmpty) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    ViewSummaryShape shape;
    shape.type = ViewSampleType::float32;
    shape.channels = 2;
    shape.columns = 3;
    shape.frames_per_column = 40;  // 80 samples: the vector blocks and the scalar tail
    ViewSummary view(shape);
    std::vector<float> samples(2 * 120, 1.0f);
    for (std::size_t frame = 0; frame < 80; ++frame) {
        samples[2 * frame] = frame % 3 == 0 ? nan : static_cast<float>(frame);
    }
    // Channel 1 of frame 79, the last frame of column 1.
    samples[2 * 79 + 1] = -std::numeric_limits<float>::infinity();
    for (std::size_t frame = 80; frame < 120; ++frame) {
        samples[2 * frame] = nan;
    }
    view.add(std::as_bytes(std::span(samples)));
    std::vector<double> minima(6), maxima(6);
    std::vector<std::uint64_t> counts(3);
    view.envelope(minima, maxima, counts);
    // NaN samples still count here, because the counts are of frames and not of usable samples.
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{40, 40, 40}));
    // Channel 0: frames 1..38 then 40..79 less the multiples of 3; the last column all NaN.
    EXPECT_EQ(minima[0], 1.0);
    EXPECT_EQ(maxima[0], 38.0);
    EXPECT_EQ(minima[1], 40.0);
    EXPECT_EQ(maxima[1], 79.0);
    // Frames that came but held nothing except NaN leave the starting infinities, minimum above
    // maximum. That tells such a column from one with no frames, which reads NaN.
    EXPECT_TRUE(std::isinf(minima[2]) && minima[2] > 0 && std::isinf(maxima[2]) && maxima[2] < 0);
    // Channel 1: ones, and an infinity that is a sample like any other.
    EXPECT_EQ(minima[3], 1.0);
    EXPECT_EQ(minima[4], -std::numeric_limits<double>::infinity());
    EXPECT_EQ(maxima[5], 1.0);
}

// Each shape starts from the defaults and changes only a few fields, so a refusal can be traced to
// the field under test.
TEST(ViewSummaryShapes, EachBoundIsAcceptedAtItsEndsAndRefusedOnePast) {
    const auto shape_with = [](auto change) {
        ViewSummaryShape shape;
        change(shape);
        return shape;
    };
    // The third shape's window spans 2^20 columns of 2^48 frames, 2^68 in all, which is more than
    // a 64-bit count can hold.
    const ViewSummaryShape accepted[] = {
        shape_with([](ViewSummaryShape& s) { s.channels = 1; s.columns = 1; s.frames_per_column = 1; }),
        shape_with([](ViewSummaryShape& s) { s.type = ViewSampleType::float64; s.channels = 65535; s.columns = 2; }),
        shape_with([](ViewSummaryShape& s) { s.columns = 1u << 20; s.frames_per_column = std::uint64_t{1} << 48; }),
        shape_with([](ViewSummaryShape& s) { s.fft_size = 16; s.spectrum_stride = 16; s.max_gaps = 0; }),
        shape_with([](ViewSummaryShape& s) { s.fft_size = 65536; s.max_gaps = 65536; s.latest_frames = 1u << 24; }),
    };
    for (const ViewSummaryShape& shape : accepted) {
        EXPECT_NO_THROW(ViewSummary{shape});
    }
    // Sizes 8 and 131072 are powers of two just outside the range, while 48 is inside it but no
    // power of two, so both conditions are covered.
    const std::pair<ViewSummaryShape, const char*> refused[] = {
        {shape_with([](ViewSummaryShape& s) { s.channels = 0; }), "1 to 65535 channels, not 0"},
        {shape_with([](ViewSummaryShape& s) { s.channels = 65536; }), "not 65536"},
        {shape_with([](ViewSummaryShape& s) { s.columns = 0; }), "columns, not 0"},
        {shape_with([](ViewSummaryShape& s) { s.columns = (1u << 20) + 1; }), "columns, not 1048577"},
        {shape_with([](ViewSummaryShape& s) { s.frames_per_column = 0; }), "frames per column, not 0"},
        {shape_with([](ViewSummaryShape& s) { s.frames_per_column = (std::uint64_t{1} << 48) + 1; }), "per column, not"},
        {shape_with([](ViewSummaryShape& s) { s.latest_frames = (1u << 24) + 1; }), "not 16777217"},
        {shape_with([](ViewSummaryShape& s) { s.fft_size = 8; }), "power of two from 16 to 65536, not 8"},
        {shape_with([](ViewSummaryShape& s) { s.fft_size = 48; }), "not 48"},
        {shape_with([](ViewSummaryShape& s) { s.fft_size = 131072; }), "not 131072"},
        {shape_with([](ViewSummaryShape& s) { s.fft_size = 64; s.spectrum_stride = 63; }), "at least fft_size (64), not 63"},
        {shape_with([](ViewSummaryShape& s) { s.max_gaps = 65537; }), "not 65537"},
    };
    for (const auto& [shape, message] : refused) {
        // Caught by hand because the message is checked as well as the type; an exception of
        // another type escapes and fails the test.
        try {
            ViewSummary view(shape);
            ADD_FAILURE() << "accepted, expected: " << message;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
    }
}

TEST(ViewSummaryShapes, SnapshotsRefuseRoomOfAnotherSize) {
    ViewSummaryShape shape;
    shape.columns = 4;
    shape.channels = 2;
    shape.fft_size = 16;
    ViewSummary view(shape);
    // Four columns of two channels need exactly 8 values, so 7 and 9 are both refused. A 16-point
    // spectrum has 9 bins per channel, so room for one channel is refused and 18 accepted.
    std::vector<double> seven(7), eight(8), nine(9), bins(18);
    std::vector<std::uint64_t> counts(4);
    EXPECT_THROW(view.envelope(seven, eight, counts), std::invalid_argument);
    EXPECT_THROW(view.envelope(eight, nine, counts), std::invalid_argument);
    EXPECT_NO_THROW(view.envelope(eight, eight, counts));
    EXPECT_THROW(view.spectrum(nine), std::invalid_argument);
    EXPECT_NO_THROW(view.spectrum(bins));
    view.add_gap(1);
    view.add_gap(2);
    std::vector<ViewGap> one(1), two(2);
    // Two gaps are held, so room for one is refused rather than filled with part of them.
    EXPECT_THROW(view.gaps(one), std::invalid_argument);
    EXPECT_EQ(view.gaps(two), 2u);
}

TEST(ViewSampleTypes, NamesAreReadAsTheReaderReadsThemAndOthersRefusedByName) {
    EXPECT_EQ(pytarn::view_sample_type("h"), ViewSampleType::int16);
    EXPECT_EQ(pytarn::view_sample_type("|u1"), ViewSampleType::uint8);
    EXPECT_EQ(pytarn::view_sample_type("f8"), ViewSampleType::float64);
    // Types that exist but are not supported, a foreign byte order and an unknown name each have
    // their own message. The byte-order entry is picked at compile time to be the opposite of the
    // host's.
    const std::pair<const char*, const char*> refused[] = {
        {"int64", "not 'int64'"},
        {"uint32", "not 'uint32'"},
        {"complex64", "not 'complex64'"},
        {std::endian::native == std::endian::little ? ">i2" : "<i2", "host's byte order"},
        {"bogus", "unknown sample type 'bogus'"},
    };
    for (const auto& [name, message] : refused) {
        try {
            pytarn::view_sample_type(name);
            ADD_FAILURE() << name << " accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
    }
}

}  // namespace
