// src/stream/record/core/file_set.hpp: the files of a recording: their names, the files an
// earlier run left at them (refused, or removed on request), creating each, rotation from one
// to the next, what each file holds (its bytes, captures and gaps), cutting
// a file back to whole frames after a failed write, and finishing it with its metadata, giving
// back whole frames of data on a full disk until the metadata fits.
//
// Threads: the recorder's thread alone calls what changes the set; any thread may call
// `files`, `count`, `bytes` (under the set's own lock); `discard` before that thread starts.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "stream/record/core/sigmf_writer.hpp"

namespace pytarn {

/// What made a recording fail: an errno with what was being done ("writing", "creating") and
/// the file; or, with code 0, a text alone (a device's stop that threw).
struct RecorderFailure {
    int code = 0;
    std::string text;
    std::string path;
};

/// Why a data file that exists could not be had: another recording (of this process or
/// another) is writing it.
inline constexpr const char* taken_text = "another recording is writing to this file";
/// Why a path was refused: an earlier recording's file stands at one of its names.
inline constexpr const char* earlier_run_text =
    "an earlier recording's file is there (overwrite=True replaces that recording's files)";
/// Why a FIFO could not be had: no process reads it (its reader must open it first).
inline constexpr const char* unread_fifo_text = "no process has this FIFO open for reading; start its reader first";

/// A file the recorder could not create: the errno, the path, and a text of ours where the
/// errno's own would mislead (`taken_text`, `unread_fifo_text`), else empty.
class RecorderFileError : public std::system_error {
public:
    RecorderFileError(int code, std::string path, std::string reason = {})
        : std::system_error(code, std::generic_category(), "creating " + path),
          path_(std::move(path)),
          reason_(std::move(reason)) {}
    const std::string& path() const noexcept { return path_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string path_;
    std::string reason_;
};

/// Data file i is `prefix` + ("-" and the number i when `numbered`: "000000" to "999999", then
/// "a1000000", names that sort in order) + `data_suffix`; its metadata the same with
/// `meta_suffix`, none when that is empty.
struct FileNames {
    std::string prefix;
    std::string data_suffix;
    std::string meta_suffix;
    bool numbered = false;

    std::string data_path(std::uint64_t index) const;
    std::string meta_path(std::uint64_t index) const;
};

/// A recording's claim on its path, checked before its first file is made: `given` (the path as
/// the script gave it) must not be a directory, and no file of an earlier run may stand at the
/// names or at `other`, the names the path gives under the other naming (rotated when this run
/// is not, one file when it is), unless `overwrite`, which removes them all first; one that
/// another recording writes is refused either way. Only regular files and links count as an
/// earlier run's: FIFOs and devices are shared on purpose.
struct PathClaim {
    std::string given;
    FileNames other;
    bool overwrite = false;
};

class FileSet {
public:
    /// The disk is told to start writing a file's bytes back every this many bytes.
    static constexpr std::uint64_t writeback_step = std::uint64_t{8} << 20;

    /// Checks `claim` (when given) and creates the first data file (RecorderFileError when
    /// either fails: EISDIR, EEXIST naming an earlier run's file, EBUSY with `taken_text` for
    /// one another recording writes, which is never removed). `rotate_bytes` (whole frames, at
    /// least one) starts a new file every that many bytes; `metadata` is needed when the names
    /// have a metadata suffix.
    FileSet(FileNames names, std::uint64_t frame, std::optional<std::uint64_t> rotate_bytes,
            std::optional<SigmfWriter> metadata, const std::optional<PathClaim>& claim = std::nullopt);
    ~FileSet();
    FileSet(const FileSet&) = delete;
    FileSet& operator=(const FileSet&) = delete;

    // The recorder's thread.
    /// The current file's descriptor, -1 after a failure ended the set.
    int fd() const noexcept { return fd_; }
    const std::string& data_path() const noexcept { return files_.back().data_path; }
    /// Bytes the current file takes before the next one starts (all there are without rotation).
    std::uint64_t room() const noexcept;
    /// `bytes` more of the stream go into the current file (at most `room()`).
    void take(std::uint64_t bytes) noexcept { taken_ += bytes; }
    /// `bytes` of what was taken reached the current file.
    void written(std::uint64_t bytes);
    /// Before the bytes of the stream's sample `global_index` (handed over at `time_ns`) go into
    /// the current file: a capture where the file starts or after a gap, with the gap from
    /// `gap` placed before it.
    void begin_run(std::optional<RecordedGap>& gap, std::uint64_t global_index, std::int64_t time_ns);
    /// A gap that nothing came after: it stands at the end of the current file.
    void end_with(RecordedGap gap);
    /// After a failed write: the file keeps the whole frames that reached it, and its captures
    /// and gaps only what lies within them.
    void truncate_to_frames();
    /// Finishes the current file and creates the next. The failure, if either failed.
    std::optional<RecorderFailure> rotate(std::uint64_t next_index, std::int64_t now_ns);
    /// Closes the current file and writes its metadata; a file that no sample reached gets a
    /// capture at `next_index` (the stream's sample it would have started with) at `now_ns`.
    /// The failure, if closing or the metadata failed; the set has no current file then.
    std::optional<RecorderFailure> finish(std::uint64_t next_index, std::int64_t now_ns);

    /// Before the recorder's thread starts: removes the files made so far.
    void discard() noexcept;
    /// Once the last file is finished: another recording may take the path.
    void release() noexcept;

    // Any thread.
    std::vector<RecordedFile> files() const;
    std::uint64_t count() const;
    /// Bytes in all the files, as written so far.
    std::uint64_t bytes() const;

    const WallClock& clock() const noexcept { return clock_; }

private:
    struct Created {
        int fd;      // -1 when it could not be had
        int error;   // the errno then
        bool locked;
        bool taken;  // another recording holds it
        bool unread_fifo = false;  // a FIFO no process reads
    };
    /// Every data file is made here: created or emptied, and locked while it is written.
    Created create(const std::string& path) noexcept;
    /// Refuses, or with `overwrite` removes, what an earlier run left at the names.
    void clear_earlier_run(const PathClaim& claim) const;
    std::optional<RecorderFailure> open_next();
    /// The current file keeps its first `whole` bytes (whole frames): its record follows.
    void keep_bytes(std::uint64_t whole);
    /// The failure if the metadata could not be written.
    std::optional<RecorderFailure> finish_metadata(RecordedFile file);
    /// The errno of the failure, 0 once the metadata is in place.
    int write_metadata(const RecordedFile& file) const;

    const FileNames names_;
    const std::uint64_t frame_;
    const std::optional<std::uint64_t> rotate_bytes_;
    const std::optional<SigmfWriter> metadata_;
    const WallClock clock_;

    // The recorder's thread only.
    int fd_ = -1;
    int first_lock_ = -1;  // the first file's lock, held for the whole recording
    std::uint64_t flushed_ = 0;  // bytes of the current file on disk
    std::uint64_t taken_ = 0;    // bytes of the current file taken into it (written or batched)
    std::uint64_t written_back_ = 0;  // bytes of the current file the disk was told to start on
    bool capture_due_ = true;
    std::uint64_t finished_bytes_ = 0;  // in the files before the current one

    // Changed by the recorder's thread under the lock, read by any thread under it.
    mutable std::mutex mutex_;
    std::vector<RecordedFile> files_;
    std::uint64_t bytes_ = 0;
};

}  // namespace pytarn
