// src/stream/record/core/recorder.hpp: a read stream written to files by a thread of its own,
// with every gap and every file boundary located in the stream. The files themselves (names,
// rotation, cutting back, metadata) are the file set's (file_set.hpp).
//
// Threads and ownership:
//  - The device's thread calls the head callback (StreamReader's admission): it never waits
//    for the disk. A disk slower than the device fills the reader's storage, and admission
//    drops and counts at its limit, so a slow disk shows as gaps in the recording, never as a
//    stall of the device.
//  - The recorder's thread (started by `start`) alone takes items from the reader, writes
//    files, stops the device's stream when the recording ends on its own (end of stream,
//    max_bytes, the duration, a write error) and writes each file's metadata when the file is
//    complete. It runs with asynchronous signals blocked: they go to the process's other
//    threads, and a write past RLIMIT_FSIZE fails with EFBIG instead of killing the process.
//  - Any thread may call `request_stop`, `wait`, `stats` and `files`; `join` and the
//    destructor from one thread at a time, never the recorder's own.
//
// Writes: items that are ready are gathered into one vectored write (up to IOV_MAX pieces or
// `batch_bytes`), so small chunks cost no system call each; the chunks are released once
// their bytes are written. Data ends on whole frames: a last chunk that the end cut short is
// left out (counted in `trailing_bytes`), and after a failed write the file is cut back to
// the whole frames that reached it, which its metadata then describes exactly.
//
// Metadata (when the names have a metadata suffix): one SigMF document per data file
// (sigmf_writer.hpp), with a capture at the file's first sample and after every gap (its index
// in the device's stream and the wall-clock time of the hand-over of the chunk holding it),
// and an annotation at every gap with the samples, bytes and events dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/uio.h>

#include "stream/core/stream_reader.hpp"
#include "stream/record/core/file_set.hpp"
#include "stream/record/core/sigmf_writer.hpp"
#include "tarn/device.hpp"

namespace pytarn {

struct RecorderSettings {
    FileNames names;
    /// What the path may not hold before the first file is made (file_set.hpp); none: unchecked.
    std::optional<PathClaim> claim;
    /// Bytes of one frame (a sample of every channel). The byte limits below are rounded down
    /// to whole frames (rotate_bytes to one frame at least).
    std::uint64_t frame = 1;
    std::optional<std::uint64_t> alignment;
    std::int32_t max_elements = 4096;
    std::optional<std::uint64_t> max_bytes;
    std::optional<std::chrono::nanoseconds> duration;
    std::optional<std::uint64_t> rotate_bytes;
    /// What each file's metadata says of the whole recording (with a metadata suffix).
    SigmfDescription description;
    /// A vectored write is issued once this many bytes are gathered (or IOV_MAX pieces, or
    /// nothing more is ready): as much as dd's blocks of 1 MiB, few enough that the chunks are
    /// still in a cache when they are written, and released soon for the device to reuse.
    std::uint64_t batch_bytes = std::uint64_t{1} << 20;
};

struct RecorderStats {
    std::uint64_t bytes = 0;
    std::uint64_t chunks = 0;
    std::uint64_t dropped = 0;
    std::uint64_t dropped_bytes = 0;
    std::uint64_t errors = 0;
    std::uint64_t files = 0;
    std::uint64_t trailing_bytes = 0;
    /// What the stream really did: the frames per second the device handed over, dropped ones
    /// included, between the hand-over of the first chunk taken and of the latest one; none
    /// until those are a second apart.
    std::optional<double> frames_per_second;
};

/// Why a recording ended.
enum class RecordingEnd : std::uint8_t { running, end_of_stream, max_bytes, duration, stopped, failed };

class Recorder {
public:
    /// Builds the reader and creates the first data file. Throws std::invalid_argument for a
    /// frame of 0 or an alignment that is not whole frames, std::runtime_error for a queue
    /// limit below 64, RecorderFileError when the path's claim fails or the file cannot be
    /// created.
    explicit Recorder(RecorderSettings settings);
    /// Stops and joins the recorder's thread if it runs.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    /// The callback for the device's start_read_stream. Call once, before `start`.
    tarn::StreamCallback take_head() { return reader_.take_head(); }

    /// Starts the recorder's thread; `handle` (may be null) is the device's stream, which the
    /// thread stops when the recording ends. Call once.
    void start(std::unique_ptr<tarn::Device::DataStream> handle);

    /// Removes the files made so far: for a recording that never started.
    void discard() noexcept;

    /// Any thread: the recording ends as soon as the bytes already taken are written.
    void request_stop() noexcept;
    /// Any thread: true once the recording has ended and its files are complete.
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    bool finished() const;
    /// Requests the stop and joins the thread (not from the recorder's own thread).
    void join();

    /// While running, the drops are admission's, counted as they happen; once ended, those of
    /// the gaps in the files.
    RecorderStats stats() const;
    RecordingEnd end() const;
    std::optional<RecorderFailure> failure() const;
    /// The files so far, the one being written last (its bytes as written so far).
    std::vector<RecordedFile> files() const { return files_.files(); }

private:
    void run() noexcept;
    /// One item taken from the reader; `running` until the recording ends.
    RecordingEnd take(ReaderItem& item);
    RecordingEnd take_chunk(ReaderItem& item);
    /// Adds `length` bytes at `data` (stream offset `offset`) to the batch, crossing into new
    /// files at rotation boundaries. False after a failure.
    bool append(const std::uint8_t* data, std::uint64_t length, std::uint64_t offset, std::int64_t time_ns);
    /// Writes the batch; false (with the failure recorded) if the disk refused it.
    bool flush();
    /// Where in the stream a chunk ended, and when it was handed over.
    struct Handover {
        std::uint64_t end = 0;
        std::int64_t time_ns = 0;
    };
    /// Counts the chunks taken whose first byte lies before `written` (bytes taken, across
    /// files), all of them when that is all that was taken; `latest` (with `earliest`, the
    /// first of the batch) is the last chunk of the batch, for the stream's pace.
    void count_chunks(std::uint64_t written, const std::optional<Handover>& earliest = std::nullopt,
                      const std::optional<Handover>& latest = std::nullopt);
    /// Finishes the current file; false (the failure recorded) if that failed.
    bool finish_file();
    void fail(RecorderFailure failure);
    void finish(RecordingEnd end);

    RecorderSettings settings_;
    StreamReader reader_;
    FileSet files_;
    std::unique_ptr<tarn::Device::DataStream> handle_;

    // The recorder's thread only.
    std::optional<RecordedGap> pending_gap_;
    std::vector<iovec> batch_;
    std::uint64_t batch_length_ = 0;
    std::vector<ReaderItem> held_;  // chunks whose bytes the batch points into
    std::vector<std::uint64_t> uncounted_;  // where the chunks not yet counted start, in bytes taken
    std::uint64_t bytes_free_drops_ = 0;  // events lost in runs of drops that held no bytes
    std::uint64_t taken_bytes_ = 0;  // across files, for max_bytes
    std::uint64_t flushes_ = 0;

    // Shared with other threads, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    RecorderStats stats_;
    std::optional<Handover> first_handover_;  // the first chunk written's
    Handover last_handover_;                  // the latest one's
    RecordingEnd end_ = RecordingEnd::running;
    std::optional<RecorderFailure> failure_;
    std::atomic<bool> stop_flag_{false};

    std::mutex join_mutex_;

    std::thread thread_;
};

}  // namespace pytarn
