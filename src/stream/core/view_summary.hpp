// src/stream/core/view_summary.hpp: a bounded summary of interleaved samples for a display: per
// channel, the min/max envelope of each pixel column of a time window, the latest samples, an
// averaged power spectrum, and where the gaps were.
//
// One thread at a time uses a ViewSummary: the consumer that adds chunks, or whoever takes a
// snapshot under the lock of the tap that owns it. It has no lock of its own, so that its owner
// decides how snapshots are handed over. Every buffer is allocated by the constructor; add() and
// add_gap() allocate nothing, take no lock and cannot throw.
//
// Time is counted in frames (one sample of each channel) of the stream: a gap's dropped frames
// advance it as delivered frames do, so a column that no data reached stays empty and shows as a
// break where the gap happened. Column k covers the frames [k * F, (k + 1) * F) of the stream
// (F = frames_per_column), so a column spans as many chunks as it needs to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace pytarn {

enum class ViewSampleType : std::uint8_t { int8, uint8, int16, uint16, int32, float32, float64 };

/// The type a view summarises for a sample type name, as parse_sample_format takes it
/// ("int16", "<i2", "f4", ...). Throws std::invalid_argument naming it for a type the view does
/// not summarise, or a byte order other than the host's.
ViewSampleType view_sample_type(std::string_view name);

/// Bytes of one sample of `type`.
std::uint32_t view_sample_size(ViewSampleType type) noexcept;

struct ViewSummaryShape {
    ViewSampleType type = ViewSampleType::int16;
    std::uint32_t channels = 1;
    /// Pixel columns of the window.
    std::uint32_t columns = 1024;
    /// Frames each column summarises.
    std::uint64_t frames_per_column = 1;
    /// Frames of the latest samples kept as they came (0: none).
    std::uint32_t latest_frames = 0;
    /// Frames per spectrum block: 0 for no spectrum, else a power of two from 16 to 65536.
    std::uint32_t fft_size = 0;
    /// A spectrum block starts every this many delivered frames (0: every fft_size), so that a
    /// fast stream pays for a bounded number of transforms.
    std::uint64_t spectrum_stride = 0;
    /// Gaps remembered, the latest ones.
    std::uint32_t max_gaps = 64;
};

struct ViewGap {
    /// The stream's frame at which the data goes on.
    std::uint64_t frame;
    /// Frames delivered before the gap: where it sits among the samples kept.
    std::uint64_t delivered;
    std::uint64_t dropped_frames;
};

class ViewSummary {
public:
    /// Throws std::invalid_argument naming the offending value of `shape`.
    explicit ViewSummary(const ViewSummaryShape& shape);
    ~ViewSummary();
    ViewSummary(const ViewSummary&) = delete;
    ViewSummary& operator=(const ViewSummary&) = delete;

    const ViewSummaryShape& shape() const noexcept { return shape_; }
    std::uint32_t frame_bytes() const noexcept { return frame_bytes_; }
    /// Bins of each channel's spectrum: fft_size / 2 + 1 (0 without a spectrum).
    std::uint32_t spectrum_bins() const noexcept { return shape_.fft_size ? shape_.fft_size / 2 + 1 : 0; }

    /// Summarises interleaved samples in the host's byte order. A frame may be split across
    /// calls: its first bytes wait for the rest. Any alignment is accepted.
    void add(std::span<const std::byte> bytes) noexcept;
    /// Frames lost before the next add(): they advance the stream's time, the bytes of a frame
    /// cut short by the gap are let go, and the spectrum block in progress is discarded.
    void add_gap(std::uint64_t dropped_frames) noexcept;

    /// The stream's frames so far, dropped ones counted.
    std::uint64_t position() const noexcept { return position_; }
    /// Frames delivered so far.
    std::uint64_t delivered() const noexcept { return delivered_; }

    /// The window's columns, oldest first, as [channel][column] arrays of `channels * columns`
    /// values each; a column no frame reached has count 0 and NaN as its minimum and maximum.
    /// NaN samples are passed over: a channel with nothing else in a column has +inf as its
    /// minimum there and -inf as its maximum.
    /// Returns the stream index of the window's first column: the window ends at the column of
    /// the latest frame, and starts at column 0 until it is full. Throws std::invalid_argument
    /// for spans of another size.
    std::uint64_t envelope(std::span<double> minima, std::span<double> maxima,
                           std::span<std::uint64_t> counts) const;
    /// The latest frames delivered, oldest first, as their bytes (`latest_frames * frame_bytes`
    /// fit in `out`); returns how many frames were written.
    std::uint64_t latest(std::span<std::byte> out) const;
    /// The mean power spectrum of each channel since the last reset, [channel][bin] (`channels *
    /// spectrum_bins()` values): |DFT|^2 of a Hann-windowed block, one-sided (the bins between
    /// 0 and Nyquist doubled), divided by fft_size times the window's sum of squares, so that
    /// the bins sum to the block's mean square (a sine of amplitude A: about A^2 / 2). Returns the blocks averaged (0: the
    /// values are all 0).
    std::uint64_t spectrum(std::span<double> power) const;
    void reset_spectrum() noexcept;
    /// The gaps remembered, oldest first; returns how many were written.
    std::size_t gaps(std::span<ViewGap> out) const;
    /// Every gap so far, the forgotten ones included.
    std::uint64_t gap_count() const noexcept { return gap_count_; }

private:
    struct Spectrum;

    void add_frames(const std::byte* frames, std::uint64_t count) noexcept;
    void summarise(const std::byte* frames, std::uint64_t count) noexcept;
    void keep_latest(const std::byte* frames, std::uint64_t count) noexcept;
    void open_column(std::uint64_t column) noexcept;

    ViewSummaryShape shape_;
    std::uint32_t frame_bytes_;
    std::uint32_t sample_size_;
    // The sample type's reduction (minima and maxima per channel) and conversion of one
    // channel to doubles, chosen once for the type and the processor.
    void (*reduce_)(const std::byte*, std::size_t, std::uint32_t, double*, double*) noexcept;
    void (*channel_values_)(const std::byte*, std::size_t, std::uint32_t, std::uint32_t, double*) noexcept;

    // The envelope: a ring of columns, each slot tagged with the stream column it holds, so that
    // a long gap leaves stale slots behind instead of clearing them one by one.
    std::vector<std::uint64_t> slot_column_;
    std::vector<std::uint64_t> slot_count_;
    std::vector<double> slot_min_;  // [slot][channel]
    std::vector<double> slot_max_;
    // Where frames arrive unaligned, or a chunk ends inside a frame.
    std::vector<std::byte> bounce_;
    std::vector<std::byte> partial_;
    std::uint32_t partial_bytes_ = 0;

    std::vector<std::byte> latest_;  // a ring of latest_frames frames
    std::uint64_t latest_next_ = 0;  // the frame slot written next
    std::uint64_t latest_held_ = 0;

    std::unique_ptr<Spectrum> spectrum_;

    std::vector<ViewGap> gaps_;  // a ring of max_gaps
    std::uint64_t gap_count_ = 0;

    std::uint64_t position_ = 0;
    std::uint64_t delivered_ = 0;
};

}  // namespace pytarn
