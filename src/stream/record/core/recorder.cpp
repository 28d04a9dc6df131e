// src/stream/record/core/recorder.cpp: the recorder's thread: taking the reader's items,
// gathering them into vectored writes, crossing into the next file at rotation, and the end of
// a recording.
#include "stream/record/core/recorder.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <limits>
#include <string>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "stream/record/core/clock.hpp"

namespace pytarn {

namespace {

std::uint64_t whole_frames(std::uint64_t bytes, std::uint64_t frame) noexcept { return bytes - bytes % frame; }

/// The settings with the byte limits in whole frames (a frame of 0 is the reader's to refuse).
RecorderSettings normalized(RecorderSettings settings) {
    const std::uint64_t frame = settings.frame;
    if (frame != 0) {
        if (settings.max_bytes) {
            settings.max_bytes = whole_frames(*settings.max_bytes, frame);
        }
        if (settings.rotate_bytes) {
            settings.rotate_bytes = std::max(frame, whole_frames(*settings.rotate_bytes, frame));
        }
    }
    settings.batch_bytes = std::max<std::uint64_t>(settings.batch_bytes, 1);
    return settings;
}

std::optional<SigmfWriter> metadata_of(const RecorderSettings& settings) {
    if (settings.names.meta_suffix.empty()) {
        return std::nullopt;
    }
    return SigmfWriter(settings.description);
}

/// Blocks the asynchronous signals on the calling thread for as long as it lives, so that a
/// thread started meanwhile inherits the mask; faults stay deliverable.
class SignalsBlocked {
public:
    SignalsBlocked() noexcept {
        sigset_t blocked;
        sigfillset(&blocked);
        for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
            sigdelset(&blocked, fault);
        }
        pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t previous_{};
};

}  // namespace

Recorder::Recorder(RecorderSettings settings)
    : settings_(normalized(std::move(settings))),
      reader_(settings_.max_elements, settings_.alignment, settings_.frame),
      files_(settings_.names, settings_.frame, settings_.rotate_bytes, metadata_of(settings_), settings_.claim) {
    batch_.reserve(IOV_MAX);
    uncounted_.reserve(IOV_MAX);
    stats_.files = 1;
}

Recorder::~Recorder() { join(); }

void Recorder::start(std::unique_ptr<tarn::Device::DataStream> handle) {
    if (thread_.joinable()) {
        throw std::logic_error("a recorder is started once");
    }
    handle_ = std::move(handle);
    const SignalsBlocked blocked;
    thread_ = std::thread([this] { run(); });
}

void Recorder::discard() noexcept { files_.discard(); }

void Recorder::request_stop() noexcept {
    stop_flag_.store(true, std::memory_order_relaxed);
    // Every wait of the reader returns at once from now on: the thread sees the flag.
    reader_.shared()->close();
}

bool Recorder::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return ended_.wait_until(lock, deadline, [this] { return end_ != RecordingEnd::running; });
}

bool Recorder::finished() const {
    std::lock_guard lock(mutex_);
    return end_ != RecordingEnd::running;
}

void Recorder::join() {
    std::lock_guard joining(join_mutex_);
    if (thread_.joinable()) {
        request_stop();
        thread_.join();
    }
}

RecorderStats Recorder::stats() const {
    std::lock_guard lock(mutex_);
    RecorderStats stats = stats_;
    constexpr std::int64_t second_ns = 1'000'000'000;
    if (first_handover_ && last_handover_.time_ns - first_handover_->time_ns >= second_ns) {
        const double seconds = static_cast<double>(last_handover_.time_ns - first_handover_->time_ns) / second_ns;
        stats.frames_per_second = static_cast<double>(last_handover_.end - first_handover_->end) /
                                  static_cast<double>(settings_.frame) / seconds;
    }
    stats.bytes = files_.bytes();
    stats.files = files_.count();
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

void Recorder::run() noexcept {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (settings_.duration) {
        deadline = Clock::now() + *settings_.duration;
    }
    RecordingEnd end = settings_.max_bytes == std::uint64_t{0} ? RecordingEnd::max_bytes : RecordingEnd::running;
    ReaderItem item;
    while (end == RecordingEnd::running) {
        // One batch at most between looks at the stop and the deadline, which a device that
        // is always ahead of the disk would otherwise keep from being seen.
        bool took = false;
        const std::uint64_t flushes = flushes_;
        while (end == RecordingEnd::running && flushes_ == flushes && !stop_flag_.load(std::memory_order_relaxed) &&
               reader_.next(item)) {
            took = true;
            end = take(item);
        }
        if (end != RecordingEnd::running) {
            break;
        }
        if (!flush()) {
            end = RecordingEnd::failed;
        } else if (stop_flag_.load(std::memory_order_relaxed)) {
            end = RecordingEnd::stopped;
        } else if (deadline && Clock::now() >= *deadline) {
            end = RecordingEnd::duration;
        } else if (!took) {
            static_cast<void>(reader_.shared()->wait(deadline));
        }
    }
    finish(end);
}

RecordingEnd Recorder::take(ReaderItem& item) {
    switch (item.kind) {
        case ReaderItem::Kind::chunk:
            return take_chunk(item);
        case ReaderItem::Kind::overflow: {
            if (item.dropped_bytes == 0 && !pending_gap_) {
                // Only events without bytes (the device's errors) were lost: the data runs on
                // without a gap, and the count is all there is to tell.
                bytes_free_drops_ += item.dropped;
            } else {
                if (!pending_gap_) {
                    pending_gap_.emplace();
                    pending_gap_->global_index = item.offset / settings_.frame;
                }
                pending_gap_->bytes += item.dropped_bytes;
                pending_gap_->events += item.dropped;
            }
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
    if (item.length > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
        // No memory is that long: the device lied about this chunk's length, and the offsets
        // of all that follows are off by the lie. The chunks before it are written and the
        // files describe them; the recording ends there, with the device's fault named.
        if (!flush()) {
            return RecordingEnd::failed;
        }
        fail(RecorderFailure{0,
                             "the device's stream handed over a chunk of " + std::to_string(item.length) +
                                 " bytes at stream offset " + std::to_string(item.offset) +
                                 ", longer than any memory: the recording ends before it",
                             {}});
        return RecordingEnd::failed;
    }
    if (item.partial_frame) {
        // The end cut this frame: data ends on the whole frames before it.
        std::lock_guard lock(mutex_);
        stats_.trailing_bytes += item.length;
        return RecordingEnd::running;
    }
    std::uint64_t length = item.length;
    if (settings_.max_bytes) {
        length = std::min(length, *settings_.max_bytes - taken_bytes_);
    }
    uncounted_.push_back(taken_bytes_);
    if (!append(item.data, length, item.offset, item.time_ns)) {
        return RecordingEnd::failed;
    }
    held_.push_back(std::move(item));
    if (settings_.max_bytes && taken_bytes_ == *settings_.max_bytes) {
        return RecordingEnd::max_bytes;
    }
    return RecordingEnd::running;
}

bool Recorder::append(const std::uint8_t* data, std::uint64_t length, std::uint64_t offset, std::int64_t time_ns) {
    while (length > 0) {
        if (files_.fd() < 0 || files_.room() == 0) {
            if (!flush()) {
                return false;
            }
            if (auto failure = files_.rotate(taken_bytes_ / settings_.frame, clock_ns(CLOCK_MONOTONIC))) {
                fail(std::move(*failure));
                return false;
            }
        }
        files_.begin_run(pending_gap_, offset / settings_.frame, time_ns);
        const std::uint64_t piece = std::min(length, files_.room());
        batch_.push_back(iovec{const_cast<std::uint8_t*>(data), piece});
        batch_length_ += piece;
        files_.take(piece);
        taken_bytes_ += piece;
        data += piece;
        length -= piece;
        offset += piece;
        if ((batch_.size() == IOV_MAX || batch_length_ >= settings_.batch_bytes) && !flush()) {
            return false;
        }
    }
    return true;
}

bool Recorder::flush() {
    if (batch_.empty()) {
        count_chunks(taken_bytes_);
        return true;
    }
    // The stream's pace is measured between hand-overs: the batch's first and last chunks.
    std::optional<Handover> earliest;
    std::optional<Handover> latest;
    if (!held_.empty()) {
        earliest = Handover{held_.front().offset + held_.front().length, held_.front().time_ns};
        latest = Handover{held_.back().offset + held_.back().length, held_.back().time_ns};
    }
    iovec* pieces = batch_.data();
    int count = static_cast<int>(batch_.size());
    int error = 0;
    while (count > 0) {
        const ssize_t written = ::writev(files_.fd(), pieces, count);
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
        files_.written(static_cast<std::uint64_t>(written));
        auto left = static_cast<std::size_t>(written);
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
        files_.truncate_to_frames();
        // Every byte taken went into the files in order, so what they hold is where the taken
        // bytes stop reaching them.
        count_chunks(files_.bytes(), earliest, latest);
        fail(RecorderFailure{error, "writing", files_.data_path()});
        return false;
    }
    held_.clear();
    count_chunks(taken_bytes_, earliest, latest);
    return true;
}

void Recorder::count_chunks(std::uint64_t written, const std::optional<Handover>& earliest,
                            const std::optional<Handover>& latest) {
    // Every chunk reached the files when all that was taken did, an empty one included.
    const auto counted = written == taken_bytes_
                             ? uncounted_.end()
                             : std::find_if(uncounted_.begin(), uncounted_.end(),
                                            [written](std::uint64_t start) { return start >= written; });
    {
        std::lock_guard lock(mutex_);
        stats_.chunks += static_cast<std::uint64_t>(counted - uncounted_.begin());
        if (latest) {
            if (!first_handover_) {
                first_handover_ = earliest;
            }
            last_handover_ = *latest;
        }
    }
    uncounted_.clear();
}

bool Recorder::finish_file() {
    if (auto failure = files_.finish(taken_bytes_ / settings_.frame, clock_ns(CLOCK_MONOTONIC))) {
        fail(std::move(*failure));
        return false;
    }
    return true;
}

void Recorder::finish(RecordingEnd end) {
    if (end != RecordingEnd::failed && !flush()) {
        end = RecordingEnd::failed;
    }
    batch_.clear();
    held_.clear();
    if (pending_gap_) {
        // Nothing came after this gap: it stands at the end of the last file.
        files_.end_with(*pending_gap_);
        pending_gap_.reset();
    }
    static_cast<void>(finish_file());  // its failure is recorded
    files_.release();
    uncounted_.clear();
    if (handle_) {
        try {
            handle_->stop();
        } catch (const std::exception& error) {
            fail(RecorderFailure{0, std::string("stopping the device's stream: ") + error.what(), {}});
        } catch (...) {
            fail(RecorderFailure{0, "stopping the device's stream failed", {}});
        }
        handle_.reset();
    }
    // Once ended, the drops are those the files tell of: a gap that a failure or a give-back
    // cut away with the data around it is no longer in them.
    std::uint64_t dropped = bytes_free_drops_;
    std::uint64_t dropped_bytes = 0;
    for (const RecordedFile& file : files_.files()) {
        for (const RecordedGap& gap : file.gaps) {
            dropped += gap.events;
            dropped_bytes += gap.bytes;
        }
    }
    std::lock_guard lock(mutex_);
    stats_.dropped = dropped;
    stats_.dropped_bytes = dropped_bytes;
    end_ = failure_ ? RecordingEnd::failed : end;
    ended_.notify_all();
}

void Recorder::fail(RecorderFailure failure) {
    std::lock_guard lock(mutex_);
    if (!failure_) {  // the first failure is the one that stopped the recording
        failure_ = std::move(failure);
    }
}

}  // namespace pytarn
