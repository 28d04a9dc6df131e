// src/stream/core/recorder.cpp: the recorder's thread: taking the reader's items, vectored
// writes, rotation, the end of a recording and each file's metadata.
#include "stream/core/recorder.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace pytarn {

namespace {

// Whole nanoseconds of the given clock, so that times can be added and compared as plain integers:
// 2 s and 5 ns give 2000000005.
std::int64_t clock_ns(clockid_t clock) noexcept {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Rounds down to a multiple of `frame`: 10 bytes of 4-byte frames give 8, and 3 bytes give 0.
// `frame` must not be zero, since it divides.
std::uint64_t whole_frames(std::uint64_t bytes, std::uint64_t frame) noexcept { return bytes - bytes % frame; }

/// The filesystem has no room left (or none left to this user).
bool no_room(int error) noexcept { return error == ENOSPC || error == EDQUOT; }

// Opens for writing and creates the file if need be; -1 with errno set on failure. The default
// flag empties a file that exists, while O_EXCL in its place makes an existing name an error. The
// process's umask narrows the 0666 mode.
int create_file(const std::string& path, int flags = O_TRUNC) noexcept {
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor out of programs the process may execute while a recording
        // runs.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

/// Writes all of `text`; the errno of the failure, 0 on success.
int write_all(int fd, const std::string& text) noexcept {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // A write may take only part of the text; the next round goes on from the first byte not
        // yet taken.
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return 0;
}

/// Blocks the asynchronous signals on the calling thread for as long as it lives, so that a
/// thread started meanwhile inherits the mask; faults stay deliverable.
class SignalsBlocked {
public:
    SignalsBlocked() noexcept {
        sigset_t blocked;
        sigfillset(&blocked);
        // These are raised by the thread's own faulting instruction. Blocking them would leave a
        // fault's outcome undefined instead of reaching its handler.
        for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
            sigdelset(&blocked, fault);
        }
        pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    // Puts back the saved mask rather than unblocking everything, so signals the caller had
    // already blocked stay blocked.
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t previous_{};
};

}  // namespace

// Creates the first file here rather than on the thread, so that a bad path throws to the caller
// before any stream is handed over. The limits are brought to whole frames first, because the
// later arithmetic on them relies on that.
Recorder::Recorder(RecorderSettings settings)
    : settings_(std::move(settings)),
      realtime_origin_(clock_ns(CLOCK_REALTIME)),
      monotonic_origin_(clock_ns(CLOCK_MONOTONIC)),
      reader_(settings_.max_elements, settings_.alignment, settings_.frame) {
    const std::uint64_t frame = settings_.frame;
    if (settings_.max_bytes) {
        // Rounds down, so a limit below one frame becomes 0 and `run` then ends without taking an
        // item. With 4-byte frames, 10 becomes 8.
        settings_.max_bytes = whole_frames(*settings_.max_bytes, frame);
    }
    if (settings_.rotate_bytes) {
        // A file holds at least one frame: with 4-byte frames a limit of 10 becomes 8, but 3
        // becomes 4 and not 0. A limit of 0 would count as reached in each new file, and `append`
        // would rotate without placing a byte.
        settings_.rotate_bytes = std::max(frame, whole_frames(*settings_.rotate_bytes, frame));
    }
    settings_.batch_bytes = std::max<std::uint64_t>(settings_.batch_bytes, 1);
    // `append` flushes when the batch reaches IOV_MAX entries, so this one allocation is enough
    // for the recorder's whole life.
    batch_.reserve(IOV_MAX);
    const std::string path = data_path(0);
    fd_ = create_file(path);
    if (fd_ < 0) {
        throw RecorderFileError(errno, path);
    }
    files_.push_back(RecordedFile{.data_path = path, .meta_path = meta_path(0), .bytes = 0, .captures = {}, .gaps = {}});
    stats_.files = 1;
}

// `join` lets a started thread go through `finish`, which closes the file and leaves `fd_` at -1.
// The descriptor is therefore closed here only when no thread took it over.
Recorder::~Recorder() {
    join();
    if (fd_ >= 0) {
        ::close(fd_);  // a recorder that never started
    }
}

void Recorder::start(std::unique_ptr<tarn::Device::DataStream> handle) {
    if (thread_.joinable()) {
        throw std::logic_error("a recorder is started once");
    }
    // Stored before the thread exists, since `finish` reads `handle_` on that thread without a
    // lock.
    handle_ = std::move(handle);
    const SignalsBlocked blocked;
    thread_ = std::thread([this] { run(); });
}

// Removes the data and metadata files listed at the time of the call and ignores names that are
// already gone. It neither stops the thread nor changes the list, so a recording that still runs
// can create further files afterwards.
void Recorder::discard() noexcept {
    std::lock_guard lock(mutex_);
    for (const RecordedFile& file : files_) {
        ::unlink(file.data_path.c_str());
        if (!file.meta_path.empty()) {
            ::unlink(file.meta_path.c_str());
        }
    }
}

// Only asks for the stop and does not wait for it. The thread still writes the batch it has
// gathered, but takes no further items from the reader.
void Recorder::request_stop() noexcept {
    stop_flag_.store(true, std::memory_order_relaxed);
    // Every wait of the reader returns at once from now on: the thread sees the flag.
    reader_.shared()->close();
}

// True once the recording has ended, false if the deadline passes first. `finish` sets `end_` as
// its last step, so after true the last file is closed and its metadata has been dealt with.
bool Recorder::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return ended_.wait_until(lock, deadline, [this] { return end_ != RecordingEnd::running; });
}

bool Recorder::finished() const {
    std::lock_guard lock(mutex_);
    return end_ != RecordingEnd::running;
}

// Stops the recording early if it still runs; to let it reach its own end, call `wait_until`
// first. It does nothing when no thread was started or it is already joined.
void Recorder::join() {
    // Joining one std::thread from two threads at once is undefined, so a second caller waits here
    // and then finds nothing left to join.
    std::lock_guard joining(join_mutex_);
    if (thread_.joinable()) {
        request_stop();
        thread_.join();
    }
}

RecorderStats Recorder::stats() const {
    std::lock_guard lock(mutex_);
    RecorderStats stats = stats_;
    if (end_ == RecordingEnd::running) {
        // What admission dropped so far, seen before the recorder reaches the gaps: a disk that
        // holds the recorder up shows its drops while it does.
        stats.dropped = std::max(stats.dropped, reader_.shared()->dropped());
        stats.dropped_bytes = std::max(stats.dropped_bytes, reader_.shared()->dropped_bytes());
    }
    return stats;
}

RecordingEnd Recorder::end() const {
    std::lock_guard lock(mutex_);
    return end_;
}

std::optional<RecorderFailure> Recorder::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

// Hands out a copy, because the thread may append to the list or trim its entries as soon as the
// lock is released.
std::vector<RecordedFile> Recorder::files() const {
    std::lock_guard lock(mutex_);
    return files_;
}

// Index 3 with prefix "rec" and suffix ".dat" gives "rec-000003.dat"; an index above 999999 simply
// takes more digits. Without numbering the index is ignored and every index has the same path.
std::string Recorder::data_path(std::uint64_t index) const {
    if (!settings_.numbered) {
        return settings_.prefix + settings_.data_suffix;
    }
    char number[32];
    std::snprintf(number, sizeof number, "-%06llu", static_cast<unsigned long long>(index));
    return settings_.prefix + number + settings_.data_suffix;
}

// An empty result means that no metadata is written, and callers test for that.
std::string Recorder::meta_path(std::uint64_t index) const {
    if (settings_.meta_suffix.empty()) {
        return {};
    }
    std::string path = data_path(index);
    // Cuts the data suffix off the end, which is where `data_path` puts it in both of its forms,
    // so the two files of a pair share one stem.
    path.resize(path.size() - settings_.data_suffix.size());
    return path + settings_.meta_suffix;
}

// The thread's body: gathers items into a batch, writes it, then looks for a reason to end.
// Whatever the reason, control leaves through `finish`, which closes the file and wakes the
// waiters.
void Recorder::run() noexcept {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (settings_.duration) {
        // The duration counts from the thread's start, not from the first sample.
        deadline = Clock::now() + *settings_.duration;
    }
    RecordingEnd end = settings_.max_bytes == std::uint64_t{0} ? RecordingEnd::max_bytes : RecordingEnd::running;
    ReaderItem item;
    while (end == RecordingEnd::running) {
        // One batch at most between looks at the stop and the deadline, which a device that
        // is always ahead of the disk would otherwise keep from being seen.
        bool took = false;
        // `append` may flush inside `take`. A changed count shows that a batch went out, and the
        // inner loop then gives way to the checks below.
        const std::uint64_t flushes = flushes_;
        while (end == RecordingEnd::running && flushes_ == flushes && !stop_flag_.load(std::memory_order_relaxed) &&
               reader_.next(item)) {
            took = true;
            end = take(item);
        }
        if (end != RecordingEnd::running) {
            break;
        }
        // Also writes a batch that is not yet full once the reader has nothing more at hand, so
        // that data does not sit in memory during a quiet spell. It comes before the stop and
        // deadline checks so that what was taken is written first.
        if (!flush()) {
            end = RecordingEnd::failed;
        } else if (stop_flag_.load(std::memory_order_relaxed)) {
            end = RecordingEnd::stopped;
        } else if (deadline && Clock::now() >= *deadline) {
            end = RecordingEnd::duration;
        } else if (!took) {
            // Sleeps only after a round that took nothing; otherwise more items may already be
            // waiting. Passing the deadline lets the recording end on time even when the device is
            // silent.
            static_cast<void>(reader_.shared()->wait(deadline));
        }
    }
    finish(end);
}

// Turns one item into the recording's next state: `running` means carry on, any other value ends
// the loop in `run`. An error item is counted and does not end the recording.
RecordingEnd Recorder::take(ReaderItem& item) {
    switch (item.kind) {
        case ReaderItem::Kind::chunk:
            return take_chunk(item);
        case ReaderItem::Kind::overflow: {
            // Successive overflows with no data between them merge into one gap, which keeps the
            // position of the first and adds up the bytes and events. It stays pending until
            // `append` or `finish` knows where in a file it belongs.
            if (!pending_gap_) {
                pending_gap_.emplace();
                pending_gap_->global_index = item.offset / settings_.frame;
            }
            pending_gap_->bytes += item.dropped_bytes;
            pending_gap_->events += item.dropped;
            std::lock_guard lock(mutex_);
            stats_.dropped += item.dropped;
            stats_.dropped_bytes += item.dropped_bytes;
            return RecordingEnd::running;
        }
        case ReaderItem::Kind::error: {
            std::lock_guard lock(mutex_);
            ++stats_.errors;
            return RecordingEnd::running;
        }
        case ReaderItem::Kind::end:
            break;
    }
    return RecordingEnd::end_of_stream;
}

RecordingEnd Recorder::take_chunk(ReaderItem& item) {
    if (item.partial_frame) {
        // The end cut this frame: data ends on the whole frames before it.
        std::lock_guard lock(mutex_);
        stats_.trailing_bytes += item.length;
        return RecordingEnd::running;
    }
    std::uint64_t length = item.length;
    if (settings_.max_bytes) {
        // Cannot go below zero, as `taken_bytes_` never passes the limit. With a limit of 8 and 4
        // bytes taken, a 12-byte chunk is cut to 4.
        length = std::min(length, *settings_.max_bytes - taken_bytes_);
    }
    if (!append(item.data, length, item.offset, item.time_ns)) {
        return RecordingEnd::failed;
    }
    // The batch points into the item's memory instead of copying it, so the item has to live until
    // `flush` has written those pieces.
    held_.push_back(std::move(item));
    if (settings_.max_bytes && taken_bytes_ == *settings_.max_bytes) {
        return RecordingEnd::max_bytes;
    }
    return RecordingEnd::running;
}

// Places one run of bytes in the batch, split where files rotate. With a rotation limit of 8, 20
// bytes arriving at an empty file become pieces of 8, 8 and 4 in three files. False means that a
// failure has already been recorded.
bool Recorder::append(const std::uint8_t* data, std::uint64_t length, std::uint64_t offset, std::int64_t time_ns) {
    const std::uint64_t frame = settings_.frame;
    while (length > 0) {
        // Rotation waits for the next byte rather than happening as soon as a file is full, so a
        // recording that ends exactly on the limit leaves no empty file behind.
        if (fd_ < 0 || (settings_.rotate_bytes && file_taken_ == *settings_.rotate_bytes)) {
            // The batch belongs to the file that is open now, so it has to be written before
            // `finish_file` closes that descriptor.
            if (!flush()) {
                return false;
            }
            if (!finish_file() || !open_file()) {
                return false;
            }
        }
        // A capture ties a sample of this file to its place in the stream. A new one is needed at
        // a file's start and after each gap, where the stream position jumps ahead of the file's.
        if (pending_gap_ || capture_due_) {
            std::lock_guard lock(mutex_);
            RecordedFile& file = files_.back();
            if (pending_gap_) {
                // Counted from `file_taken_`, which includes bytes still in the batch, because the
                // gap comes after those too.
                pending_gap_->sample_start = file_taken_ / frame;
                pending_gap_->samples = pending_gap_->bytes / frame;
                file.gaps.push_back(*pending_gap_);
                pending_gap_.reset();
            }
            // With 4-byte frames, data at stream offset 4000 that opens a new file gets sample 0
            // in the file and global index 1000.
            file.captures.push_back(RecordedCapture{file_taken_ / frame, offset / frame, time_ns});
            capture_due_ = false;
        }
        std::uint64_t piece = length;
        if (settings_.rotate_bytes) {
            piece = std::min(piece, *settings_.rotate_bytes - file_taken_);
        }
        batch_.push_back(iovec{const_cast<std::uint8_t*>(data), piece});
        batch_length_ += piece;
        // Between calls `file_taken_` equals `file_flushed_` plus `batch_length_`: what was placed
        // in the file against what the system has accepted.
        file_taken_ += piece;
        taken_bytes_ += piece;
        data += piece;
        length -= piece;
        offset += piece;
        // `writev` refuses more than IOV_MAX pieces, so many small chunks force a write even when
        // the batch is short in bytes.
        if ((batch_.size() == IOV_MAX || batch_length_ >= settings_.batch_bytes) && !flush()) {
            return false;
        }
    }
    return true;
}

// Writes the whole batch to the current file and then lets go of the items behind it. On failure
// the batch is dropped, the file is cut back to whole frames and the failure is recorded. An empty
// batch is a success and does not raise `flushes_`.
bool Recorder::flush() {
    if (batch_.empty()) {
        return true;
    }
    iovec* pieces = batch_.data();
    int count = static_cast<int>(batch_.size());
    int error = 0;
    while (count > 0) {
        const ssize_t written = ::writev(fd_, pieces, count);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            break;
        }
        if (written == 0) {
            error = EIO;  // a file that takes nothing and says no error
            break;
        }
        file_flushed_ += static_cast<std::uint64_t>(written);
        auto left = static_cast<std::size_t>(written);
        // Steps past the pieces written in full, then trims the one cut midway. If 120 bytes of
        // pieces of 100 and 50 were written, the first is skipped and the second starts 20 bytes
        // later with 30 left.
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<std::uint8_t*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    batch_.clear();
    batch_length_ = 0;
    ++flushes_;
    if (error != 0) {
        held_.clear();
        // Called without the mutex held: this, `files` and `fail` each take it themselves.
        truncate_to_frames();
        fail(error, "writing", files().back().data_path);
        return false;
    }
    std::lock_guard lock(mutex_);
    // The visible byte counts move only after a successful write, so `stats` and `files` do not
    // report data that is still in the batch.
    files_.back().bytes = file_flushed_;
    stats_.bytes = finished_files_bytes_ + file_flushed_;
    stats_.chunks += held_.size();
    held_.clear();
    return true;
}

// Cuts off a frame that a failed write left incomplete: 10 bytes of 4-byte frames go back to 8.
void Recorder::truncate_to_frames() {
    const std::uint64_t whole = whole_frames(file_flushed_, settings_.frame);
    if (whole != file_flushed_) {
        int result;
        do {
            result = ::ftruncate(fd_, static_cast<off_t>(whole));
        } while (result < 0 && errno == EINTR);
        // Should that fail too, the partial frame stays on disk past what the metadata counts.
        static_cast<void>(result);
    }
    keep_bytes(whole);
}

// Makes the counters and the file's entry agree with a data file shortened to `whole` bytes, which
// must be a multiple of the frame. The file itself is cut by the caller.
void Recorder::keep_bytes(std::uint64_t whole) {
    file_flushed_ = whole;
    file_taken_ = whole;
    const std::uint64_t samples = whole / settings_.frame;
    std::lock_guard lock(mutex_);
    RecordedFile& file = files_.back();
    file.bytes = whole;
    stats_.bytes = finished_files_bytes_ + whole;
    // What was placed past the bytes that reached the file describes nothing in it; a gap at
    // its very end still tells what was lost before the failure.
    if (!file.captures.empty()) {
        // The first capture stays even when no sample is left, so that the metadata still says
        // where in the stream the file begins.
        const auto past = std::remove_if(file.captures.begin() + 1, file.captures.end(),
                                         [&](const RecordedCapture& capture) { return capture.sample_start >= samples; });
        file.captures.erase(past, file.captures.end());
    }
    std::erase_if(file.gaps, [&](const RecordedGap& gap) { return gap.sample_start > samples; });
}

bool Recorder::open_file() {
    std::string data;
    std::string meta;
    {
        std::lock_guard lock(mutex_);
        // The list's length is the next file's index, since the constructor entered the first file
        // as index 0.
        data = data_path(files_.size());
        meta = meta_path(files_.size());
    }
    fd_ = create_file(data);
    if (fd_ < 0) {
        fail(errno, "creating", data);
        return false;
    }
    std::lock_guard lock(mutex_);
    // Entered only after the file exists, so a failed creation leaves the previous file as the
    // last entry.
    files_.push_back(RecordedFile{.data_path = data, .meta_path = meta, .bytes = 0, .captures = {}, .gaps = {}});
    stats_.files = files_.size();
    file_flushed_ = 0;
    file_taken_ = 0;
    capture_due_ = true;
    return true;
}

// Closes the data file first and writes its metadata afterwards, when the byte count is final. It
// does nothing if no file is open; false means that a failure was recorded.
bool Recorder::finish_file() {
    if (fd_ < 0) {
        return true;
    }
    const int closed = ::close(fd_);
    const int error = closed < 0 ? errno : 0;
    // Cleared even when `close` fails, so that the descriptor, whose number may be reused by then,
    // is not closed a second time.
    fd_ = -1;
    RecordedFile file;
    {
        std::lock_guard lock(mutex_);
        files_.back().bytes = file_flushed_;
        if (files_.back().captures.empty()) {
            // No sample reached it: a capture still says where in the stream it would start.
            files_.back().captures.push_back(RecordedCapture{0, taken_bytes_ / settings_.frame, clock_ns(CLOCK_MONOTONIC)});
        }
        // A copy, so that the metadata is written without the mutex and a slow disk does not hold
        // up callers of `stats`.
        file = files_.back();
    }
    bool good = true;
    if (error != 0 && error != EINTR) {
        fail(error, "closing", file.data_path);
        good = false;
    }
    if (!file.meta_path.empty() && !finish_metadata(file)) {
        good = false;
    }
    // Comes after the metadata, as `finish_metadata` may shorten the file and lower
    // `file_flushed_` through `keep_bytes`.
    finished_files_bytes_ += file_flushed_;
    return good;
}

bool Recorder::finish_metadata(RecordedFile& file) {
    int error = write_metadata(file);
    if (!no_room(error)) {
        if (error != 0) {
            fail(error, "writing", file.meta_path);
        }
        return error == 0;
    }
    // The disk is full: the data gives back whole frames from its end until its metadata fits
    // (a truncated file frees its blocks past the new end), so that the file still describes
    // exactly what it keeps. The recording ends all the same: there is no room for more.
    fail(error, "writing", file.meta_path);
    struct statvfs disk {};
    const std::uint64_t block = ::statvfs(file.data_path.c_str(), &disk) == 0 && disk.f_bsize > 0 ? disk.f_bsize : 4096;
    // Room for the metadata's blocks, with one more for a part block and one to spare: 1000 bytes
    // of text and 4096-byte blocks give 8192. A data file of 20000 bytes is cut to 11808; if that
    // is not enough, the room doubles to 16384 and the file is cut to 0.
    std::uint64_t room = (metadata_text(file).size() / block + 2) * block;
    while (no_room(error) && file.bytes > 0) {
        const std::uint64_t kept = file.bytes > room ? whole_frames(file.bytes - room, settings_.frame) : 0;
        if (::truncate(file.data_path.c_str(), static_cast<off_t>(kept)) < 0) {
            return false;
        }
        keep_bytes(kept);
        {
            std::lock_guard lock(mutex_);
            // `keep_bytes` may have dropped captures and gaps from the entry, so the text has to
            // be built from a fresh copy.
            file = files_.back();
        }
        error = write_metadata(file);
        room *= 2;
    }
    if (no_room(error)) {
        // Not a sample in it, and no room to say so: the file goes, and so does its place in
        // the list of files.
        ::unlink(file.data_path.c_str());
        std::lock_guard lock(mutex_);
        files_.pop_back();
        stats_.files = files_.size();
    }
    // False even when the metadata fitted in the end, so that `append` opens no further file on
    // the full disk.
    return false;
}

// The one way out of the thread: last write, last gap, closing, the device's stream, and only then
// the end state that waiters look for.
void Recorder::finish(RecordingEnd end) {
    // A failed recording has already dropped its batch and trimmed its file, so nothing more is
    // written to it.
    if (end != RecordingEnd::failed && !flush()) {
        end = RecordingEnd::failed;
    }
    batch_.clear();
    held_.clear();
    if (pending_gap_ && fd_ >= 0) {
        // Nothing came after this gap: it stands at the end of the last file.
        std::lock_guard lock(mutex_);
        pending_gap_->sample_start = file_flushed_ / settings_.frame;
        pending_gap_->samples = pending_gap_->bytes / settings_.frame;
        files_.back().gaps.push_back(*pending_gap_);
        pending_gap_.reset();
    }
    static_cast<void>(finish_file());  // its failure is recorded
    // The device is stopped only after the file is closed. An exception from it is recorded as a
    // failure with code 0, there being no errno to give.
    if (handle_) {
        try {
            handle_->stop();
        } catch (const std::exception& error) {
            fail(0, std::string("stopping the device's stream: ") + error.what(), {});
        } catch (...) {
            fail(0, "stopping the device's stream failed", {});
        }
        handle_.reset();
    }
    std::lock_guard lock(mutex_);
    // A failure in closing, in the metadata or in stopping the device overrides the reason the
    // loop ended with.
    end_ = failure_ ? RecordingEnd::failed : end;
    ended_.notify_all();
}

void Recorder::fail(int code, std::string text, std::string path) {
    std::lock_guard lock(mutex_);
    if (!failure_) {  // the first failure is the one that stopped the recording
        failure_ = RecorderFailure{code, std::move(text), std::move(path)};
    }
}

std::string Recorder::capture_json(const RecordedCapture& capture) const {
    const std::int64_t wall = wall_clock_of(capture.time_ns);
    // Rounds towards minus infinity, where plain division rounds towards zero, so the microseconds
    // never come out negative. For -1 ns this gives -1 s and 999999 µs, the last microsecond of
    // 1969.
    const std::int64_t seconds = wall >= 0 ? wall / 1'000'000'000 : (wall - 999'999'999) / 1'000'000'000;
    const std::int64_t micros = (wall - seconds * 1'000'000'000) / 1000;
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char datetime[64];
    const std::size_t used = std::strftime(datetime, sizeof datetime, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(datetime + used, sizeof datetime - used, ".%06lldZ", static_cast<long long>(micros));
    return "{\"core:sample_start\": " + std::to_string(capture.sample_start) +
           ", \"core:global_index\": " + std::to_string(capture.global_index) + ", \"core:datetime\": \"" + datetime +
           "\"}";
}

// Builds the whole JSON text in memory; `finish_metadata` also uses its size to estimate the room
// needed. `global_json` goes in as it stands, so it must already be valid JSON.
std::string Recorder::metadata_text(const RecordedFile& file) const {
    std::string text = "{\n    \"global\": " + settings_.global_json + ",\n    \"captures\": [";
    const char* separator = "\n        ";
    for (const RecordedCapture& capture : file.captures) {
        text += separator + capture_json(capture);
        // The comma goes before each entry but the first, which leaves none trailing after the
        // last, as JSON requires.
        separator = ",\n        ";
    }
    text += "\n    ],\n    \"annotations\": [";
    separator = "\n        ";
    for (const RecordedGap& gap : file.gaps) {
        const std::string samples = std::to_string(gap.samples);
        const std::string bytes = std::to_string(gap.bytes);
        const std::string events = std::to_string(gap.events);
        text += separator;
        // The sample count is 0 because the lost samples are not in the file: the annotation marks
        // a point between two samples, and the amounts lost stand in the fields after it.
        text += "{\"core:sample_start\": " + std::to_string(gap.sample_start) + ", \"core:sample_count\": 0" +
                ", \"core:comment\": \"gap: " + samples + " samples (" + bytes + " bytes) dropped at the queue limit" +
                "\", \"pytarn:global_index\": " + std::to_string(gap.global_index) +
                ", \"pytarn:dropped_samples\": " + samples + ", \"pytarn:dropped_bytes\": " + bytes +
                ", \"pytarn:dropped_events\": " + events + "}";
        separator = ",\n        ";
    }
    text += file.gaps.empty() ? "]\n}\n" : "\n    ]\n}\n";
    return text;
}

// Writes the text under a temporary name and renames it into place, so a reader of the final name
// never finds a half-written text. It returns an errno, 0 on success, and leaves recording the
// failure to the caller.
int Recorder::write_metadata(const RecordedFile& file) const {
    const std::string text = metadata_text(file);
    // Under a name SigMF tools do not look for until it is whole.
    const std::string partial = file.meta_path + ".part";
    // A name of ours, not the script's: made anew, so that whatever stands there (a symbolic
    // link someone left in a shared directory) is replaced, never written through.
    ::unlink(partial.c_str());
    const int fd = create_file(partial, O_EXCL);
    if (fd < 0) {
        return errno;
    }
    int error = write_all(fd, text);
    // Some filesystems report a lack of space only at `close`, so its error counts too, unless an
    // earlier one already explains the failure.
    if (::close(fd) < 0 && error == 0 && errno != EINTR) {
        error = errno;
    }
    if (error == 0 && ::rename(partial.c_str(), file.meta_path.c_str()) < 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(partial.c_str());
    }
    return error;
}

}  // namespace pytarn
