// src/stream/record/core/file_set.cpp: creating, rotating, cutting back and finishing the files
// of a recording, and putting each file's metadata in place.
#include "stream/record/core/file_set.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>

namespace pytarn {

namespace {

std::uint64_t whole_frames(std::uint64_t bytes, std::uint64_t frame) noexcept { return bytes - bytes % frame; }

/// The filesystem has no room left (or none left to this user).
bool no_room(int error) noexcept { return error == ENOSPC || error == EDQUOT; }

int open_for_writing(const std::string& path, int flags) noexcept {
    int fd;
    do {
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
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return 0;
}

/// fsync, for what can be synced: a pipe or a character device holds nothing to sync (EINVAL).
int sync_file(int fd) noexcept {
    int result;
    do {
        result = ::fsync(fd);
    } while (result < 0 && errno == EINTR);
    return result < 0 && errno != EINVAL ? errno : 0;
}

/// Syncs the directory holding `path`, so that a name just made or renamed there survives a
/// power cut as the file's data does.
int sync_directory_of(const std::string& path) noexcept {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd;
    do {
        fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return errno;
    }
    const int error = sync_file(fd);
    ::close(fd);
    return error;
}

/// The file number as it stands in a rotated file's name: six digits up to 999999, then a
/// letter that counts the digits past six ("a" seven, "b" eight, ...), so that the names
/// sort in order whatever the count (letters sort after digits, bytewise and in any locale).
std::string file_number(std::uint64_t index) {
    char digits[32];
    const int length = std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(index));
    if (length <= 6) {
        return digits;
    }
    return std::string(1, static_cast<char>('a' + (length - 7))) + digits;
}

/// `text` is a number as file_number writes it.
bool is_file_number(std::string_view text) noexcept {
    std::size_t digits = 6;
    if (!text.empty() && text.front() >= 'a' && text.front() <= 'z') {
        digits = 7 + static_cast<std::size_t>(text.front() - 'a');
        text.remove_prefix(1);
    }
    return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// A recording's file stands at `path`, which a recording there would write over: a regular
/// file, or a link that leads to one or nowhere. FIFOs and devices are shared on purpose, and
/// a directory is no recording's (creating or finishing that file fails on it, naming it).
bool stands_at(const std::string& path) noexcept {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        return S_ISREG(status.st_mode);
    }
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

/// Adds to `found` what stands at the names' files: the first one's, and with rotation every
/// numbered one in the directory.
void find_files(const FileNames& names, std::vector<std::string>& found) {
    for (const std::string& path : {names.data_path(0), names.meta_path(0)}) {
        if (!path.empty() && stands_at(path)) {
            found.push_back(path);
        }
    }
    if (!names.numbered) {
        return;
    }
    const std::size_t slash = names.prefix.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : names.prefix.substr(0, slash + 1);
    const std::string lead = names.prefix.substr(slash == std::string::npos ? 0 : slash + 1) + "-";
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) {
        return;  // nothing to list, or no right to: creating the first file tells which
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(lead)) {
            continue;
        }
        for (const std::string* suffix : {&names.data_suffix, &names.meta_suffix}) {
            if ((suffix == &names.meta_suffix && suffix->empty()) || !name.ends_with(*suffix) ||
                name.size() < lead.size() + suffix->size()) {
                continue;
            }
            const std::string_view number = name.substr(lead.size(), name.size() - lead.size() - suffix->size());
            std::string path = (slash == std::string::npos ? std::string() : directory) + std::string(name);
            if (is_file_number(number) && stands_at(path)) {
                found.push_back(std::move(path));
                break;
            }
        }
    }
    ::closedir(listing);
}

/// A descriptor closed when it goes.
class HeldFile {
public:
    explicit HeldFile(int fd) noexcept : fd_(fd) {}
    HeldFile(HeldFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    HeldFile& operator=(HeldFile&&) = delete;
    ~HeldFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

private:
    int fd_;
};

}  // namespace

std::string FileNames::data_path(std::uint64_t index) const {
    if (!numbered) {
        return prefix + data_suffix;
    }
    return prefix + "-" + file_number(index) + data_suffix;
}

std::string FileNames::meta_path(std::uint64_t index) const {
    if (meta_suffix.empty()) {
        return {};
    }
    std::string path = data_path(index);
    path.resize(path.size() - data_suffix.size());
    return path + meta_suffix;
}

FileSet::FileSet(FileNames names, std::uint64_t frame, std::optional<std::uint64_t> rotate_bytes,
                 std::optional<SigmfWriter> metadata, const std::optional<PathClaim>& claim)
    : names_(std::move(names)), frame_(frame), rotate_bytes_(rotate_bytes), metadata_(std::move(metadata)) {
    if (claim) {
        clear_earlier_run(*claim);
    }
    const std::string path = names_.data_path(0);
    const Created created = create(path);
    if (created.fd < 0) {
        throw RecorderFileError(created.error, path,
                                created.taken ? taken_text : created.unread_fifo ? unread_fifo_text : "");
    }
    fd_ = created.fd;
    if (created.locked) {
        // Held until the recording ends: a second recording to this path starts with this
        // file, and finds it taken even after this one has moved on to the next.
        first_lock_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    }
    files_.push_back(RecordedFile{.data_path = path, .meta_path = names_.meta_path(0), .bytes = 0, .captures = {}, .gaps = {}});
}

FileSet::~FileSet() {
    if (fd_ >= 0) {
        ::close(fd_);  // a recording that never started, or a failure that left it open
    }
    release();
}

void FileSet::release() noexcept {
    if (first_lock_ >= 0) {
        ::close(first_lock_);
        first_lock_ = -1;
    }
}

void FileSet::clear_earlier_run(const PathClaim& claim) const {
    struct stat status {};
    if (::stat(claim.given.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        throw RecorderFileError(EISDIR, claim.given, "a recording's path must name a file, not a directory");
    }
    std::vector<std::string> earlier;
    find_files(names_, earlier);
    find_files(claim.other, earlier);
    std::sort(earlier.begin(), earlier.end());
    earlier.erase(std::unique(earlier.begin(), earlier.end()), earlier.end());
    if (earlier.empty()) {
        return;
    }
    // Every file of the earlier run is held first, as a recording holds what it writes: one
    // that another recording still writes is refused as taken, and nothing of it removed.
    std::vector<HeldFile> held;
    held.reserve(earlier.size());
    for (const std::string& path : earlier) {
        int fd;
        do {
            fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            continue;  // a link, or no right to read it: removing it is the directory's matter
        }
        held.emplace_back(fd);
        int result;
        do {
            result = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (result < 0 && errno == EINTR);
        if (result < 0 && errno == EWOULDBLOCK) {
            throw RecorderFileError(EBUSY, path, taken_text);
        }
    }
    if (!claim.overwrite) {
        throw RecorderFileError(EEXIST, earlier.front(), earlier_run_text);
    }
    for (const std::string& path : earlier) {
        if (::unlink(path.c_str()) < 0 && errno != ENOENT) {
            throw RecorderFileError(errno, path, "");
        }
    }
}

FileSet::Created FileSet::create(const std::string& path) noexcept {
    // Emptied only once it is ours: another recording may be writing it. Never waited for: a
    // FIFO that no process reads yet is refused (ENXIO) rather than waited on for ever.
    const int fd = open_for_writing(path, O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        struct stat status {};
        const bool fifo = error == ENXIO && ::stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
        return Created{.fd = -1, .error = error, .locked = false, .taken = false, .unread_fifo = fifo};
    }
    struct stat status {};
    if (::fstat(fd, &status) < 0 || !S_ISREG(status.st_mode)) {
        // A pipe or a device (such as /dev/null) is shared on purpose: neither locked nor cut.
        // Its writes wait for its reader as a file's wait for the disk.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) {
            static_cast<void>(::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK));
        }
        return Created{.fd = fd, .error = 0, .locked = false, .taken = false};
    }
    // A lock of the open file, which every open of it by every process sees.
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result < 0 && errno == EINTR);
    if (result < 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return Created{.fd = -1, .error = EBUSY, .locked = false, .taken = true};
    }
    // Where the filesystem has no locks (ENOLCK), the file is written all the same.
    const bool locked = result == 0;
    if (::ftruncate(fd, 0) < 0) {
        const int error = errno;
        ::close(fd);
        return Created{.fd = -1, .error = error, .locked = false, .taken = false};
    }
    return Created{.fd = fd, .error = 0, .locked = locked, .taken = false};
}

std::uint64_t FileSet::room() const noexcept {
    return rotate_bytes_ ? *rotate_bytes_ - taken_ : UINT64_MAX;
}

void FileSet::written(std::uint64_t bytes) {
    flushed_ += bytes;
    if (flushed_ - written_back_ >= writeback_step) {
        // The disk starts on these bytes now, while the next ones are written, so that the
        // sync that finishes the file has little left to wait for. Its failure, if any, is
        // that sync's to report.
        static_cast<void>(::sync_file_range(fd_, static_cast<off_t>(written_back_),
                                            static_cast<off_t>(flushed_ - written_back_), SYNC_FILE_RANGE_WRITE));
        written_back_ = flushed_;
    }
    std::lock_guard lock(mutex_);
    files_.back().bytes = flushed_;
    bytes_ = finished_bytes_ + flushed_;
}

void FileSet::begin_run(std::optional<RecordedGap>& gap, std::uint64_t global_index, std::int64_t time_ns) {
    if (!gap && !capture_due_) {
        return;
    }
    std::lock_guard lock(mutex_);
    RecordedFile& file = files_.back();
    if (gap) {
        gap->sample_start = taken_ / frame_;
        gap->samples = gap->bytes / frame_;
        file.gaps.push_back(*gap);
        gap.reset();
    }
    file.captures.push_back(RecordedCapture{taken_ / frame_, global_index, time_ns});
    capture_due_ = false;
}

void FileSet::end_with(RecordedGap gap) {
    if (fd_ < 0) {
        return;
    }
    gap.sample_start = flushed_ / frame_;
    gap.samples = gap.bytes / frame_;
    std::lock_guard lock(mutex_);
    files_.back().gaps.push_back(gap);
}

void FileSet::truncate_to_frames() {
    const std::uint64_t whole = whole_frames(flushed_, frame_);
    if (whole != flushed_) {
        int result;
        do {
            result = ::ftruncate(fd_, static_cast<off_t>(whole));
        } while (result < 0 && errno == EINTR);
        // Should that fail too, the partial frame stays on disk past what the metadata counts.
        static_cast<void>(result);
    }
    keep_bytes(whole);
}

void FileSet::keep_bytes(std::uint64_t whole) {
    flushed_ = whole;
    written_back_ = std::min(written_back_, whole);
    taken_ = whole;
    const std::uint64_t samples = whole / frame_;
    std::lock_guard lock(mutex_);
    RecordedFile& file = files_.back();
    file.bytes = whole;
    bytes_ = finished_bytes_ + whole;
    // What was placed past the bytes that reached the file describes nothing in it; a gap at
    // its very end still tells what was lost before the failure.
    if (!file.captures.empty()) {
        const auto past = std::remove_if(file.captures.begin() + 1, file.captures.end(),
                                         [&](const RecordedCapture& capture) { return capture.sample_start >= samples; });
        file.captures.erase(past, file.captures.end());
    }
    std::erase_if(file.gaps, [&](const RecordedGap& gap) { return gap.sample_start > samples; });
}

std::optional<RecorderFailure> FileSet::rotate(std::uint64_t next_index, std::int64_t now_ns) {
    if (auto failure = finish(next_index, now_ns)) {
        return failure;
    }
    return open_next();
}

std::optional<RecorderFailure> FileSet::open_next() {
    std::string data;
    std::string meta;
    {
        std::lock_guard lock(mutex_);
        data = names_.data_path(files_.size());
        meta = names_.meta_path(files_.size());
    }
    const Created created = create(data);
    if (created.fd < 0) {
        return RecorderFailure{created.error, "creating", data};
    }
    fd_ = created.fd;
    std::lock_guard lock(mutex_);
    files_.push_back(RecordedFile{.data_path = data, .meta_path = meta, .bytes = 0, .captures = {}, .gaps = {}});
    flushed_ = 0;
    written_back_ = 0;
    taken_ = 0;
    capture_due_ = true;
    return std::nullopt;
}

std::optional<RecorderFailure> FileSet::finish(std::uint64_t next_index, std::int64_t now_ns) {
    if (fd_ < 0) {
        return std::nullopt;
    }
    RecordedFile file;
    {
        std::lock_guard lock(mutex_);
        files_.back().bytes = flushed_;
        if (files_.back().captures.empty()) {
            // No sample reached it: a capture still says where in the stream it would start.
            files_.back().captures.push_back(RecordedCapture{0, next_index, now_ns});
        }
        file = files_.back();
    }
    const std::string written_path = file.data_path;
    // The data reaches the disk before the metadata that describes it is put in place, and the
    // file counts as finished only once both are there and so are their names.
    std::optional<RecorderFailure> failure;
    const int synced = sync_file(fd_);
    if (synced != 0) {
        failure = RecorderFailure{synced, "syncing", written_path};
    }
    // A disk that had no room for the data's last blocks may still take the metadata once the
    // data gives back frames; any other failure leaves data that no metadata may vouch for.
    if (synced == 0 || no_room(synced)) {
        std::optional<RecorderFailure> described;
        if (!file.meta_path.empty()) {
            described = finish_metadata(std::move(file));
        } else if (const int error = sync_directory_of(written_path); error != 0) {
            described = RecorderFailure{error, "syncing the directory of", written_path};
        }
        if (!failure) {
            failure = std::move(described);
        }
    }
    // Closed last: its lock keeps another recording from taking the file until it is whole.
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed < 0 && errno != EINTR && !failure) {
        failure = RecorderFailure{errno, "closing", written_path};
    }
    {
        std::lock_guard lock(mutex_);
        finished_bytes_ += flushed_;
        bytes_ = finished_bytes_;
    }
    flushed_ = 0;
    written_back_ = 0;
    taken_ = 0;
    return failure;
}

std::optional<RecorderFailure> FileSet::finish_metadata(RecordedFile file) {
    int error = write_metadata(file);
    if (!no_room(error)) {
        if (error != 0) {
            return RecorderFailure{error, "writing", file.meta_path};
        }
        return std::nullopt;
    }
    // The disk is full: the data gives back whole frames from its end until its metadata fits
    // (a truncated file frees its blocks past the new end), so that the file still describes
    // exactly what it keeps. The recording ends all the same: there is no room for more.
    RecorderFailure failure{error, "writing", file.meta_path};
    struct statvfs disk {};
    const std::uint64_t block = ::statvfs(file.data_path.c_str(), &disk) == 0 && disk.f_bsize > 0 ? disk.f_bsize : 4096;
    std::uint64_t room = (metadata_->document(file, clock_).size() / block + 2) * block;
    while (no_room(error) && file.bytes > 0) {
        const std::uint64_t kept = file.bytes > room ? whole_frames(file.bytes - room, frame_) : 0;
        if (::ftruncate(fd_, static_cast<off_t>(kept)) < 0) {
            return failure;
        }
        static_cast<void>(sync_file(fd_));  // the new end, as durable as the metadata that tells it
        keep_bytes(kept);
        {
            std::lock_guard lock(mutex_);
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
    }
    return failure;
}

int FileSet::write_metadata(const RecordedFile& file) const {
    const std::string text = metadata_->document(file, clock_);
    // Under a name SigMF tools do not look for until it is whole.
    const std::string partial = file.meta_path + ".part";
    // A name of ours, not the script's: made anew, so that whatever stands there (a symbolic
    // link someone left in a shared directory) is replaced, never written through.
    ::unlink(partial.c_str());
    const int fd = open_for_writing(partial, O_EXCL);
    if (fd < 0) {
        return errno;
    }
    int error = write_all(fd, text);
    if (error == 0) {
        error = sync_file(fd);
    }
    if (::close(fd) < 0 && error == 0 && errno != EINTR) {
        error = errno;
    }
    if (error == 0 && ::rename(partial.c_str(), file.meta_path.c_str()) < 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(partial.c_str());
        return error;
    }
    return sync_directory_of(file.meta_path);
}

void FileSet::discard() noexcept {
    std::lock_guard lock(mutex_);
    for (const RecordedFile& file : files_) {
        ::unlink(file.data_path.c_str());
        if (!file.meta_path.empty()) {
            ::unlink(file.meta_path.c_str());
        }
    }
}

std::vector<RecordedFile> FileSet::files() const {
    std::lock_guard lock(mutex_);
    return files_;
}

std::uint64_t FileSet::count() const {
    std::lock_guard lock(mutex_);
    return files_.size();
}

std::uint64_t FileSet::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace pytarn
