// src/stream/record/core/sigmf_writer.hpp: the SigMF metadata of a recorded file, the whole
// document: the "global" object, a capture at every run of samples, an annotation at every
// gap. The file set (file_set.hpp) puts the text on disk.
//
// Threads: a writer is made once and then only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pytarn {

/// The namespace of the gap annotations' own fields, declared in every file's core:extensions.
inline constexpr std::string_view sigmf_version = "1.2.0";
inline constexpr std::string_view sigmf_extension_name = "pytarn";
inline constexpr std::string_view sigmf_extension_version = "1.0.0";

/// The SigMF core:datatype of one channel's samples, from NumPy's canonical name of their type:
/// "<i2" -> "ri16_le", "|u1" -> "ru8", "<c8" -> "cf32_le". Throws std::invalid_argument for a
/// type SigMF has no name for (64-bit integers).
std::string sigmf_datatype(std::string_view numpy_name);

/// What the "global" object says of every file of a recording.
struct SigmfDescription {
    std::string datatype;  // core:datatype
    std::uint64_t channels = 1;
    std::string recorder;  // core:recorder: the program and its version
    std::optional<double> sample_rate;
    std::optional<std::string> description;
    std::optional<std::string> hardware;  // core:hw: the device's own description
};

/// Where a run of samples without a gap starts: its first sample in the file and in the
/// device's stream, and the hand-over time (CLOCK_MONOTONIC ns) of the chunk holding it.
struct RecordedCapture {
    std::uint64_t sample_start = 0;
    std::uint64_t global_index = 0;
    std::int64_t time_ns = 0;
};

/// A gap, placed before the sample at `sample_start` in the file: the first sample lost (its
/// index in the stream), and what was lost.
struct RecordedGap {
    std::uint64_t sample_start = 0;
    std::uint64_t global_index = 0;
    std::uint64_t samples = 0;
    std::uint64_t bytes = 0;
    std::uint64_t events = 0;
};

struct RecordedFile {
    std::string data_path;
    std::string meta_path;  // empty: no metadata
    std::uint64_t bytes = 0;
    std::vector<RecordedCapture> captures;
    std::vector<RecordedGap> gaps;
};

/// CLOCK_REALTIME of a CLOCK_MONOTONIC time, as the two were read once together: a recording's
/// datetimes follow each other as its samples do, whatever the wall clock does meanwhile.
class WallClock {
public:
    WallClock() noexcept;
    std::int64_t of(std::int64_t monotonic_ns) const noexcept {
        return realtime_origin_ + (monotonic_ns - monotonic_origin_);
    }

private:
    std::int64_t realtime_origin_;
    std::int64_t monotonic_origin_;
};

class SigmfWriter {
public:
    explicit SigmfWriter(SigmfDescription description);

    /// The document of `file`, its datetimes by `clock`.
    std::string document(const RecordedFile& file, const WallClock& clock) const;

private:
    std::string global_;  // the "global" object, as it stands in every document
};

}  // namespace pytarn
