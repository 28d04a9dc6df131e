// src/stream/core/view_summary.cpp: the envelope, latest samples, spectrum and gaps of a
// ViewSummary.
//
// Frames go through in tiles small enough to stay in the first-level cache: the envelope's
// reduction and the spectrum's copy read the same tile, and a tile that arrives unaligned is
// copied once to an aligned buffer first. The reduction is written with the compiler's vector
// types, so that it runs as wide compare-and-select instructions, lane by lane, whatever the
// optimisation level, without reordering any arithmetic.
#include "stream/core/view_summary.hpp"

#include <kissfft/kissfft.hh>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "stream/core/sample_format.hpp"

namespace pytarn {

namespace {

// Bytes in one reduction vector: 32 samples of int8, 16 of int16, 8 of float32 or 4 of float64.
constexpr std::size_t vector_bytes = 32;
// Up to this many channels, the reduction keeps a vector of minima and one of maxima per channel.
constexpr std::uint32_t most_vector_channels = 16;
// Sets the size of the bounce buffer, and through it how many frames summarise() hands to the
// reduction and the spectrum at a time.
constexpr std::size_t tile_bytes = 16384;
constexpr double pi = 3.14159265358979323846;

template <typename T>
struct VectorOf {
    typedef T type __attribute__((vector_size(vector_bytes)));
};

// The starting value of a running minimum. Floating types start at infinity rather than max(), so
// that a column holding nothing but +inf samples still reports +inf; integer types start at their
// largest value, which no sample exceeds.
template <typename T>
constexpr T highest() {
    return std::numeric_limits<T>::has_infinity ? std::numeric_limits<T>::infinity() : std::numeric_limits<T>::max();
}

template <typename T>
constexpr T lowest() {
    return std::numeric_limits<T>::has_infinity ? -std::numeric_limits<T>::infinity()
                                                : std::numeric_limits<T>::lowest();
}

/// Merges the minima and maxima of `frames` frames into minima[channel] and maxima[channel].
/// NaN samples are passed over: a comparison with NaN is false.
///
/// The samples go through as blocks of vectors that hold a whole number of frames, so that
/// element e of a block's vector j is always channel (j * width + e) % channels.
template <typename T>
[[gnu::always_inline]] inline void reduce(const std::byte* bytes, std::size_t frames, std::uint32_t channels,
                                          double* minima, double* maxima) noexcept {
    // The cast needs `bytes` aligned for T, because the scalar loops below read through this
    // pointer directly. summarise() ensures it by copying unaligned frames to the bounce buffer
    // first.
    const T* samples = reinterpret_cast<const T*>(bytes);
    const std::size_t count = frames * channels;
    if (channels <= most_vector_channels) {
        using Vector = typename VectorOf<T>::type;
        constexpr std::size_t width = vector_bytes / sizeof(T);
        // A block of a fixed number of vectors, when it holds whole frames, keeps its minima and
        // maxima in registers; otherwise one vector of each per channel, in memory.
        constexpr std::uint32_t fixed_vectors = 4;
        // With int16 samples, four vectors hold 64 samples: 64 % 2 is 0, so stereo takes the fixed
        // path, while 64 % 3 is 1, so three channels take three vectors instead, 48 samples or 16
        // whole frames. Either way a block ends on a frame boundary.
        const bool fixed = (fixed_vectors * width) % channels == 0;
        const std::uint32_t vectors = fixed ? fixed_vectors : channels;
        Vector lo[most_vector_channels];
        Vector hi[most_vector_channels];
        for (std::uint32_t j = 0; j < vectors; ++j) {
            lo[j] = Vector{} + highest<T>();
            hi[j] = Vector{} + lowest<T>();
        }
        const std::size_t block = width * vectors;
        std::size_t at = 0;
        // Merges vector j of the current block. `at` is captured by reference, so each call sees
        // the block the loop has reached. The load goes through memcpy because the samples are
        // aligned for T but not necessarily for a 32-byte vector.
        const auto step = [&](std::uint32_t j) {
            Vector value;
            std::memcpy(&value, samples + at + j * width, sizeof(Vector));
            // The running value must stay in the false branch: a NaN sample makes the comparison
            // false, and the lane then keeps what it had. Swapping the operands and branches would
            // let NaN replace it.
            lo[j] = value < lo[j] ? value : lo[j];
            hi[j] = hi[j] < value ? value : hi[j];
        };
        // Both branches do the same work. Here the inner count is a compile-time constant, which
        // lets the compiler unroll the loop and hold lo and hi in registers.
        if (fixed) {
            for (; at + block <= count; at += block) {
                for (std::uint32_t j = 0; j < fixed_vectors; ++j) {
                    step(j);
                }
            }
        } else {
            for (; at + block <= count; at += block) {
                for (std::uint32_t j = 0; j < vectors; ++j) {
                    step(j);
                }
            }
        }
        T lows[most_vector_channels];
        T highs[most_vector_channels];
        std::fill_n(lows, channels, highest<T>());
        std::fill_n(highs, channels, lowest<T>());
        // Folds the lanes back into channels. With three int16 channels, lane 0 of vector 1 is
        // sample 16 of the block, hence channel 16 % 3 = 1. Lanes that saw no block still hold the
        // starting values and change nothing.
        for (std::uint32_t j = 0; j < vectors; ++j) {
            for (std::size_t e = 0; e < width; ++e) {
                const std::size_t channel = (j * width + e) % channels;
                lows[channel] = lo[j][e] < lows[channel] ? lo[j][e] : lows[channel];
                highs[channel] = highs[channel] < hi[j][e] ? hi[j][e] : highs[channel];
            }
        }
        // Takes the samples left after the last full block one by one. The channel may start at 0
        // because blocks hold whole frames, so `at` is a multiple of `channels` here.
        for (std::size_t channel = 0; at < count; ++at, channel = channel + 1 == channels ? 0 : channel + 1) {
            const T value = samples[at];
            lows[channel] = value < lows[channel] ? value : lows[channel];
            highs[channel] = highs[channel] < value ? value : highs[channel];
        }
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            // The results are merged into the caller's arrays rather than stored, since a column
            // is built up over many tiles and calls. Each supported sample type converts to double
            // exactly.
            minima[channel] = std::min(minima[channel], static_cast<double>(lows[channel]));
            maxima[channel] = std::max(maxima[channel], static_cast<double>(highs[channel]));
        }
        return;
    }
    // With more channels than the vector arrays have room for, each channel is walked separately
    // with a stride of `channels` samples, using the same comparisons and so the same treatment of
    // NaN.
    for (std::uint32_t channel = 0; channel < channels; ++channel) {
        T lo = highest<T>();
        T hi = lowest<T>();
        for (std::size_t frame = 0; frame < frames; ++frame) {
            const T value = samples[frame * channels + channel];
            lo = value < lo ? value : lo;
            hi = hi < value ? value : hi;
        }
        minima[channel] = std::min(minima[channel], static_cast<double>(lo));
        maxima[channel] = std::max(maxima[channel], static_cast<double>(hi));
    }
}

/// One channel of `frames` frames, as doubles.
template <typename T>
void channel_values(const std::byte* bytes, std::size_t frames, std::uint32_t channels, std::uint32_t channel,
                    double* out) noexcept {
    const T* samples = reinterpret_cast<const T*>(bytes);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        out[frame] = static_cast<double>(samples[frame * channels + channel]);
    }
}

// Each type's reduction is built twice, for the x86-64 baseline and for AVX2, and the summary
// takes the one the processor runs: the envelope is the one step whose speed follows the width
// of the vectors. The choice is made here rather than by an ifunc resolver, which would run
// before a sanitizer's run-time is ready.
#if defined(__x86_64__) && defined(__GNUC__)
#define TARN_AVX2_REDUCTIONS 1
#endif

using Reduction = void (*)(const std::byte*, std::size_t, std::uint32_t, double*, double*) noexcept;

template <typename T>
void reduce_baseline(const std::byte* bytes, std::size_t frames, std::uint32_t channels, double* minima,
                     double* maxima) noexcept {
    reduce<T>(bytes, frames, channels, minima, maxima);
}

#ifdef TARN_AVX2_REDUCTIONS
// reduce() is always inlined, so its body is compiled here with AVX2 enabled. The function must be
// reached only through reduction_of(), as a processor without AVX2 cannot run its instructions.
template <typename T>
[[gnu::target("avx2")]] void reduce_avx2(const std::byte* bytes, std::size_t frames, std::uint32_t channels,
                                         double* minima, double* maxima) noexcept {
    reduce<T>(bytes, frames, channels, minima, maxima);
}
#endif

template <typename T>
Reduction reduction_of() noexcept {
#ifdef TARN_AVX2_REDUCTIONS
    // The processor is asked once per sample type, when the static is first initialised; later
    // calls reuse the answer.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? &reduce_avx2<T> : &reduce_baseline<T>;
#else
    return &reduce_baseline<T>;
#endif
}

// The two functions a ViewSummary needs for its sample type. T appears only in their bodies, not
// in their signatures, so the int8 instantiation's pointer type fits every other type as well.
struct TypeFunctions {
    Reduction reduce;
    decltype(&channel_values<std::int8_t>) values;
};

template <typename T>
TypeFunctions functions_of() noexcept {
    return {reduction_of<T>(), &channel_values<T>};
}

TypeFunctions functions_for(ViewSampleType type) noexcept {
    switch (type) {
        case ViewSampleType::int8: return functions_of<std::int8_t>();
        case ViewSampleType::uint8: return functions_of<std::uint8_t>();
        case ViewSampleType::int16: return functions_of<std::int16_t>();
        case ViewSampleType::uint16: return functions_of<std::uint16_t>();
        case ViewSampleType::int32: return functions_of<std::int32_t>();
        case ViewSampleType::float32: return functions_of<float>();
        case ViewSampleType::float64: return functions_of<double>();
    }
    return functions_of<std::int16_t>();
}

// Demands an exact match rather than enough room: the [channel][column] and [channel][bin] layouts
// depend on the dimensions, so a span of another size points to a caller that assumes a different
// shape.
void check_size(const char* what, std::size_t given, std::size_t wanted) {
    if (given != wanted) {
        throw std::invalid_argument(std::string("the view summary's ") + what + " needs room for exactly " +
                                    std::to_string(wanted) + " values, not " + std::to_string(given));
    }
}

}  // namespace

// Parses the name first, then checks the byte order, then the kind and size, so each kind of
// refusal gets its own message. Names that parse but have no entry in the list below reach the
// last throw.
ViewSampleType view_sample_type(std::string_view name) {
    const std::optional<SampleFormat> format = parse_sample_format(name);
    if (!format) {
        throw std::invalid_argument("unknown sample type '" + std::string(name) + "'; expected " +
                                    supported_sample_formats);
    }
    // The canonical name is the byte order ('<', '>' or '|'), the kind and the size.
    const std::string_view canonical = format->name;
    const char host_order = std::endian::native == std::endian::little ? '<' : '>';
    // A '|' marks a type for which byte order has no meaning, such as one-byte samples, and passes
    // on every host. On a little-endian host \"<i2\" passes and \">i2\" is refused, because the
    // reductions read samples in place without swapping bytes.
    if (canonical[0] != '|' && canonical[0] != host_order) {
        throw std::invalid_argument("the view summarises samples in the host's byte order, not '" +
                                    std::string(name) + "'");
    }
    const std::string_view code = canonical.substr(1);
    if (code == "i1") return ViewSampleType::int8;
    if (code == "u1") return ViewSampleType::uint8;
    if (code == "i2") return ViewSampleType::int16;
    if (code == "u2") return ViewSampleType::uint16;
    if (code == "i4") return ViewSampleType::int32;
    if (code == "f4") return ViewSampleType::float32;
    if (code == "f8") return ViewSampleType::float64;
    throw std::invalid_argument("the view summarises int8, uint8, int16, uint16, int32, float32 and float64 "
                                "samples, not '" + std::string(name) + "'");
}

std::uint32_t view_sample_size(ViewSampleType type) noexcept {
    switch (type) {
        case ViewSampleType::int8:
        case ViewSampleType::uint8: return 1;
        case ViewSampleType::int16:
        case ViewSampleType::uint16: return 2;
        case ViewSampleType::int32:
        case ViewSampleType::float32: return 4;
        case ViewSampleType::float64: return 8;
    }
    return 1;
}

/// The spectrum's blocks, window, transform and running sums, all sized at construction.
struct ViewSummary::Spectrum {
    // The transform gets size / 2 because kissfft's real transform handles twice as many real
    // samples as its complex length. It yields size / 2 packed bins, while sums keeps size / 2 + 1
    // per channel, with Nyquist unpacked into a bin of its own.
    Spectrum(std::uint32_t size, std::uint32_t channels, std::uint64_t stride)
        : size(size), stride(stride), transform(size / 2, false), window(size), windowed(size),
          bins(size / 2), block(std::size_t{size} * channels), sums(std::size_t{size / 2 + 1} * channels) {
        double squares = 0;
        for (std::uint32_t i = 0; i < size; ++i) {
            // Dividing by size rather than size - 1 gives the periodic form of the Hann window.
            // Its squares sum to 3/8 of the size: for 16 frames that is 6, which makes scale 1 /
            // (16 * 6) = 1 / 96.
            window[i] = 0.5 - 0.5 * std::cos(2 * pi * i / size);
            squares += window[i] * window[i];
        }
        scale = 1.0 / (size * squares);
    }

    // Gathers delivered frames into blocks and passes over those between blocks. With size 16 and
    // stride 40, frames 0 to 15 fill a block, the next 24 are skipped, and frame 40 starts
    // another. `filled` and `skip` persist between calls, so a block may span tiles, columns and
    // chunks.
    void feed(const std::byte* frames, std::uint64_t count, std::uint32_t channels, std::uint32_t frame_bytes,
              decltype(TypeFunctions::values) values) noexcept {
        while (count > 0) {
            if (skip > 0) {
                const std::uint64_t passed = std::min(skip, count);
                skip -= passed;
                count -= passed;
                frames += passed * frame_bytes;
                continue;
            }
            const std::uint64_t taken = std::min<std::uint64_t>(size - filled, count);
            for (std::uint32_t channel = 0; channel < channels; ++channel) {
                // De-interleaves into the block: each channel has `size` consecutive doubles, and
                // the new values go after the `filled` ones already there. Taking at most size -
                // filled frames keeps one channel from running into the next.
                values(frames, taken, channels, channel, block.data() + std::size_t{channel} * size + filled);
            }
            filled += static_cast<std::uint32_t>(taken);
            count -= taken;
            frames += taken * frame_bytes;
            if (filled == size) {
                add_block(channels);
                filled = 0;
                // Cannot wrap below zero: the constructor of ViewSummary makes the stride at least
                // the size. An equal stride gives 0, and blocks then follow each other without a
                // pause.
                skip = stride - size;
            }
        }
    }

    // Adds the power of one full block to the running sums. The division by the number of blocks
    // is left to spectrum(), so blocks can be added without rescaling earlier ones.
    void add_block(std::uint32_t channels) noexcept {
        const std::uint32_t half = size / 2;
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            const double* samples = block.data() + std::size_t{channel} * size;
            for (std::uint32_t i = 0; i < size; ++i) {
                windowed[i] = samples[i] * window[i];
            }
            transform.transform_real(windowed.data(), bins.data());
            double* sum = sums.data() + std::size_t{channel} * (half + 1);
            // transform_real packs the real bins at 0 and Nyquist into bins[0].
            sum[0] += bins[0].real() * bins[0].real() * scale;
            sum[half] += bins[0].imag() * bins[0].imag() * scale;
            for (std::uint32_t k = 1; k < half; ++k) {
                // A real signal's negative frequencies mirror its positive ones, so each inner bin
                // counts twice. Bins 0 and Nyquist have no mirror image and are added once above.
                sum[k] += 2 * std::norm(bins[k]) * scale;
            }
        }
        ++blocks;
    }

    std::uint32_t size;
    std::uint64_t stride;
    kissfft<double> transform;
    std::vector<double> window;
    std::vector<double> windowed;
    std::vector<std::complex<double>> bins;
    std::vector<double> block;  // [channel][frame]
    std::vector<double> sums;   // [channel][bin]
    double scale = 0;
    std::uint32_t filled = 0;
    // Delivered frames still to pass over before the next block starts.
    std::uint64_t skip = 0;
    std::uint64_t blocks = 0;
};

// The limits are checked before any buffer is sized, so the products below work on bounded values.
// The largest frame, 65535 channels of 8 bytes, is 524280 bytes and fits the 32-bit frame_bytes_.
ViewSummary::ViewSummary(const ViewSummaryShape& shape)
    : shape_(shape), frame_bytes_(0), sample_size_(view_sample_size(shape.type)) {
    const TypeFunctions functions = functions_for(shape.type);
    reduce_ = functions.reduce;
    channel_values_ = functions.values;
    if (shape.channels == 0 || shape.channels > 65535) {
        throw std::invalid_argument("the view summary needs 1 to 65535 channels, not " + std::to_string(shape.channels));
    }
    if (shape.columns == 0 || shape.columns > (1u << 20)) {
        throw std::invalid_argument("the view summary needs 1 to 1048576 columns, not " + std::to_string(shape.columns));
    }
    if (shape.frames_per_column == 0 || shape.frames_per_column > (std::uint64_t{1} << 48)) {
        throw std::invalid_argument("the view summary needs 1 to 2^48 frames per column, not " +
                                    std::to_string(shape.frames_per_column));
    }
    if (shape.latest_frames > (1u << 24)) {
        throw std::invalid_argument("the view summary keeps at most 16777216 latest frames, not " +
                                    std::to_string(shape.latest_frames));
    }
    const std::uint32_t fft = shape.fft_size;
    // A power of two has a single bit set, so clearing its lowest bit leaves 0: 64 & 63 is 0,
    // while 48 & 47 is 32 and 48 is refused.
    if (fft != 0 && (fft < 16 || fft > 65536 || (fft & (fft - 1)) != 0)) {
        throw std::invalid_argument("the view summary's fft_size must be 0 or a power of two from 16 to 65536, not " +
                                    std::to_string(fft));
    }
    if (fft != 0 && shape.spectrum_stride != 0 && shape.spectrum_stride < fft) {
        throw std::invalid_argument("the view summary's spectrum_stride must be 0 or at least fft_size (" +
                                    std::to_string(fft) + "), not " + std::to_string(shape.spectrum_stride));
    }
    if (shape.max_gaps > 65536) {
        throw std::invalid_argument("the view summary remembers at most 65536 gaps, not " + std::to_string(shape.max_gaps));
    }
    frame_bytes_ = sample_size_ * shape.channels;
    // The largest 64-bit value marks a slot that has never held a column. Zero would not do, since
    // column 0 is a real one and open_column() would take its slot as already prepared.
    slot_column_.assign(shape.columns, std::numeric_limits<std::uint64_t>::max());
    slot_count_.assign(shape.columns, 0);
    slot_min_.assign(std::size_t{shape.columns} * shape.channels, 0.0);
    slot_max_.assign(std::size_t{shape.columns} * shape.channels, 0.0);
    // Rounded down to whole frames, but never below one: 4-byte frames give 4096 per tile, 24-byte
    // frames give 682 (16368 bytes), and a frame larger than a tile gets a buffer of its own size.
    bounce_.resize(std::max<std::size_t>(tile_bytes / frame_bytes_, 1) * frame_bytes_);
    partial_.resize(frame_bytes_);
    latest_.resize(std::size_t{shape.latest_frames} * frame_bytes_);
    if (fft != 0) {
        spectrum_ = std::make_unique<Spectrum>(fft, shape.channels, shape.spectrum_stride ? shape.spectrum_stride : fft);
    }
    gaps_.resize(shape.max_gaps);
}

// Defined here, where Spectrum is a complete type, as the unique_ptr needs to destroy it; the
// header only declares the struct.
ViewSummary::~ViewSummary() = default;

// Completes a waiting frame first, then passes the whole frames on in place, then keeps the
// remainder. With 4-byte frames and two chunks of 6 bytes, the first gives one frame and keeps 2
// bytes; the second completes that frame with 2 bytes and gives one more from the other 4.
void ViewSummary::add(std::span<const std::byte> bytes) noexcept {
    const std::byte* at = bytes.data();
    std::size_t left = bytes.size();
    if (partial_bytes_ > 0) {
        const std::size_t taken = std::min<std::size_t>(frame_bytes_ - partial_bytes_, left);
        std::memcpy(partial_.data() + partial_bytes_, at, taken);
        partial_bytes_ += static_cast<std::uint32_t>(taken);
        at += taken;
        left -= taken;
        // The chunk ran out before the frame was complete. All its bytes are now in partial_, so
        // there is nothing further to do.
        if (partial_bytes_ < frame_bytes_) {
            return;
        }
        partial_bytes_ = 0;
        add_frames(partial_.data(), 1);
    }
    const std::uint64_t frames = left / frame_bytes_;
    if (frames > 0) {
        add_frames(at, frames);
    }
    // Fewer than frame_bytes_ bytes remain here, so they fit in partial_, which is empty at this
    // point.
    partial_bytes_ = static_cast<std::uint32_t>(left - frames * frame_bytes_);
    std::memcpy(partial_.data(), at + frames * frame_bytes_, partial_bytes_);
}

void ViewSummary::add_gap(std::uint64_t dropped_frames) noexcept {
    partial_bytes_ = 0;
    if (spectrum_) {
        // A block must hold consecutive frames, so collecting starts over. The sums of finished
        // blocks stay, as does any skip still running, which counts delivered frames.
        spectrum_->filled = 0;
    }
    position_ += dropped_frames;
    if (!gaps_.empty()) {
        // Recorded after position_ has moved: at position 100 with 100 frames delivered, a gap of
        // 20 is stored as frame 120, delivered 100. Once the ring is full, the new gap replaces
        // the oldest.
        gaps_[gap_count_ % gaps_.size()] = ViewGap{position_, delivered_, dropped_frames};
    }
    ++gap_count_;
}

// Splits a run of whole frames at column boundaries. With 100 frames per column, position 250 and
// 400 frames to add, the pieces are 50, 100, 100, 100 and 50.
void ViewSummary::add_frames(const std::byte* frames, std::uint64_t count) noexcept {
    keep_latest(frames, count);
    const std::uint64_t per_column = shape_.frames_per_column;
    while (count > 0) {
        const std::uint64_t column = position_ / per_column;
        // Must come before summarise(), which merges into whatever the slot holds; without it, the
        // minima and maxima of a column that has left the window would leak into the new one.
        open_column(column);
        const std::uint64_t taken = std::min(count, (column + 1) * per_column - position_);
        summarise(frames, taken);
        slot_count_[column % shape_.columns] += taken;
        // Advanced only after summarise(), which works out its slot from position_.
        position_ += taken;
        delivered_ += taken;
        frames += taken * frame_bytes_;
        count -= taken;
    }
}

// Claims the column's slot, and resets it only when it holds another column, so a column spread
// over several chunks keeps accumulating. The infinities are the neutral start for merging: any
// number replaces them.
void ViewSummary::open_column(std::uint64_t column) noexcept {
    const std::size_t slot = column % shape_.columns;
    if (slot_column_[slot] == column) {
        return;
    }
    slot_column_[slot] = column;
    slot_count_[slot] = 0;
    const std::size_t first = slot * shape_.channels;
    std::fill_n(slot_min_.begin() + first, shape_.channels, std::numeric_limits<double>::infinity());
    std::fill_n(slot_max_.begin() + first, shape_.channels, -std::numeric_limits<double>::infinity());
}

// Expects frames that all belong to the column at position_, with that column already open, as
// add_frames() arranges.
void ViewSummary::summarise(const std::byte* frames, std::uint64_t count) noexcept {
    const std::size_t slot = (position_ / shape_.frames_per_column) % shape_.columns;
    double* minima = slot_min_.data() + slot * shape_.channels;
    double* maxima = slot_max_.data() + slot * shape_.channels;
    const std::uint64_t tile_frames = bounce_.size() / frame_bytes_;
    // One test covers the whole run: tiles advance by whole frames, which are multiples of the
    // sample size, so every tile has the alignment of the first.
    const bool aligned = reinterpret_cast<std::uintptr_t>(frames) % sample_size_ == 0;
    while (count > 0) {
        const std::uint64_t taken = std::min(count, tile_frames);
        const std::byte* tile = frames;
        if (!aligned) {
            std::memcpy(bounce_.data(), frames, taken * frame_bytes_);
            tile = bounce_.data();
        }
        reduce_(tile, taken, shape_.channels, minima, maxima);
        if (spectrum_) {
            spectrum_->feed(tile, taken, shape_.channels, frame_bytes_, channel_values_);
        }
        frames += taken * frame_bytes_;
        count -= taken;
    }
}

void ViewSummary::keep_latest(const std::byte* frames, std::uint64_t count) noexcept {
    const std::uint64_t ring = shape_.latest_frames;
    if (ring == 0) {
        return;
    }
    // The run alone fills the ring, so its last `ring` frames replace everything and the oldest
    // lands in slot 0. Without this case, the second copy below could write past the end of the
    // ring.
    if (count >= ring) {
        std::memcpy(latest_.data(), frames + (count - ring) * frame_bytes_, ring * frame_bytes_);
        latest_next_ = 0;
        latest_held_ = ring;
        return;
    }
    // Copies in two parts, up to the end of the ring and then from its start. With 8 slots,
    // latest_next_ at 6 and 5 new frames, 2 go to slots 6 and 7 and 3 to slots 0 to 2, leaving
    // latest_next_ at 3. Without wrapping, the second part is 0 bytes.
    const std::uint64_t first = std::min(count, ring - latest_next_);
    std::memcpy(latest_.data() + latest_next_ * frame_bytes_, frames, first * frame_bytes_);
    std::memcpy(latest_.data(), frames + first * frame_bytes_, (count - first) * frame_bytes_);
    latest_next_ = (latest_next_ + count) % ring;
    latest_held_ = std::min(ring, latest_held_ + count);
}

std::uint64_t ViewSummary::envelope(std::span<double> minima, std::span<double> maxima,
                                    std::span<std::uint64_t> counts) const {
    const std::uint32_t columns = shape_.columns;
    const std::uint32_t channels = shape_.channels;
    check_size("envelope", minima.size(), std::size_t{columns} * channels);
    check_size("envelope", maxima.size(), std::size_t{columns} * channels);
    check_size("column counts", counts.size(), columns);
    // The column of the last frame, not of the next one, so that a position exactly on a boundary
    // does not push an empty column into the window. With 10 frames per column, position 60 gives
    // column 5; with 4 columns the window then starts at column 2.
    const std::uint64_t newest = position_ == 0 ? 0 : (position_ - 1) / shape_.frames_per_column;
    const std::uint64_t first = newest + 1 > columns ? newest + 1 - columns : 0;
    for (std::uint32_t i = 0; i < columns; ++i) {
        const std::uint64_t column = first + i;
        const std::size_t slot = column % columns;
        // The tag tells a current column from one left over in the same slot. After a long gap,
        // slots still carry older column numbers, and these are reported as empty.
        const bool held = slot_column_[slot] == column && slot_count_[slot] > 0;
        counts[i] = held ? slot_count_[slot] : 0;
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            // Turns the [slot][channel] order of the store into the [channel][column] order of the
            // output.
            const std::size_t at = std::size_t{channel} * columns + i;
            minima[at] = held ? slot_min_[slot * channels + channel] : std::numeric_limits<double>::quiet_NaN();
            maxima[at] = held ? slot_max_[slot * channels + channel] : std::numeric_limits<double>::quiet_NaN();
        }
    }
    return first;
}

std::uint64_t ViewSummary::latest(std::span<std::byte> out) const {
    check_size("latest samples", out.size(), latest_.size());
    const std::uint64_t ring = shape_.latest_frames;
    if (latest_held_ == 0) {
        return 0;
    }
    // The oldest frame lies latest_held_ slots behind the next one to be written; adding `ring`
    // first keeps the unsigned subtraction from wrapping. With a full ring of 8 and latest_next_
    // at 3, reading starts at slot 3: 5 frames to the end, then 3 from the start.
    const std::uint64_t start = (latest_next_ + ring - latest_held_) % ring;
    const std::uint64_t first = std::min(latest_held_, ring - start);
    std::memcpy(out.data(), latest_.data() + start * frame_bytes_, first * frame_bytes_);
    std::memcpy(out.data() + first * frame_bytes_, latest_.data(), (latest_held_ - first) * frame_bytes_);
    return latest_held_;
}

// Divides the sums by the number of blocks without changing them, so snapshots can be taken
// repeatedly while the average goes on. A block still being filled does not count yet.
std::uint64_t ViewSummary::spectrum(std::span<double> power) const {
    check_size("spectrum", power.size(), std::size_t{spectrum_bins()} * shape_.channels);
    if (!spectrum_ || spectrum_->blocks == 0) {
        std::fill(power.begin(), power.end(), 0.0);
        return 0;
    }
    const double blocks = static_cast<double>(spectrum_->blocks);
    std::transform(spectrum_->sums.begin(), spectrum_->sums.end(), power.begin(),
                   [blocks](double sum) { return sum / blocks; });
    return spectrum_->blocks;
}

// Restarts the average but leaves the block in progress and the skip count alone, so the first
// block counted afterwards may include frames delivered before the reset.
void ViewSummary::reset_spectrum() noexcept {
    if (spectrum_) {
        std::fill(spectrum_->sums.begin(), spectrum_->sums.end(), 0.0);
        spectrum_->blocks = 0;
    }
}

std::size_t ViewSummary::gaps(std::span<ViewGap> out) const {
    const std::size_t held = static_cast<std::size_t>(std::min<std::uint64_t>(gap_count_, gaps_.size()));
    // Unlike the other snapshots, this one accepts a larger span and leaves the entries past the
    // returned count untouched.
    if (out.size() < held) {
        throw std::invalid_argument("the view summary holds " + std::to_string(held) + " gaps, more than the " +
                                    std::to_string(out.size()) + " given room for");
    }
    for (std::size_t i = 0; i < held; ++i) {
        // Gap number n sits in slot n % size. With 64 slots and 70 gaps so far, the oldest held is
        // number 6, in slot 6. If max_gaps is 0, nothing is held and the loop, with its modulo,
        // does not run.
        out[i] = gaps_[(gap_count_ - held + i) % gaps_.size()];
    }
    return held;
}

}  // namespace pytarn
