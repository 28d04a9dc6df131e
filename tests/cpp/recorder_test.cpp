// tests/cpp/recorder_test.cpp: the recorder against a device played by the test: the files
// hold the stream's bytes in order on whole frames, rotation loses and doubles nothing, every
// gap is placed where its samples are missing, the limits and a stop end it with the device's
// stream stopped, a write refused by the file-size limit or a closed pipe leaves exactly the
// whole frames written, described by the metadata and counted by the stats, a chunk with a
// false length ends it after the good ones, and each file reaches the disk before it counts
// as finished.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <mutex>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stream/record/core/recorder.hpp"
#include "stream_test_support.hpp"

// What the recorder asks of the disk, seen by this binary's own fsync and rename, which stand
// before the C library's: "fsync PATH" (the path the descriptor has) and "rename FROM TO".
std::mutex disk_calls_mutex;
std::vector<std::string>* disk_calls = nullptr;  // logged while set

namespace {

void log_disk_call(std::string call) {
    std::lock_guard lock(disk_calls_mutex);
    if (disk_calls != nullptr) {
        disk_calls->push_back(std::move(call));
    }
}

}  // namespace

extern "C" int fsync(int fd) {
    static auto* const real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), path, sizeof path);
    log_disk_call("fsync " + std::string(path, length > 0 ? static_cast<std::size_t>(length) : 0));
    return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
    static auto* const real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
    log_disk_call(std::string("rename ") + from + " " + to);
    return real(from, to);
}

namespace {

using namespace std::chrono_literals;
using pytarn::FileNames;
using pytarn::RecordedFile;
using pytarn::Recorder;
using pytarn::RecorderSettings;
using pytarn::RecordingEnd;
using stream_test::pattern;
using stream_test::pattern_chunk;

/// The device's stream handle: counts its stops.
class CountingStream : public tarn::Device::DataStream {
public:
    explicit CountingStream(std::atomic<int>& stops) : stops_(stops) {}
    void stop() override { stops_.fetch_add(1); }

private:
    std::atomic<int>& stops_;
};

class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string name = (std::filesystem::temp_directory_path() / "recorder_test_XXXXXX").string();
        path_ = ::mkdtemp(name.data());
    }
    ~ScratchDirectory() { std::filesystem::remove_all(path_); }
    std::string prefix(const char* name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::vector<std::uint8_t> contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string text_of(const std::string& path) {
    const std::vector<std::uint8_t> bytes = contents(path);
    return {bytes.begin(), bytes.end()};
}

/// Sends chunks of the pattern whose lengths cycle through 1..`spread`, `bytes` in all.
std::uint64_t send(tarn::StreamCallback& head, std::uint64_t offset, std::uint64_t bytes, std::uint64_t spread) {
    const std::uint64_t end = offset + bytes;
    for (std::uint64_t i = 0; offset < end; ++i) {
        const std::uint64_t length = std::min(end - offset, 1 + (i * 7919) % spread);
        tarn::StreamEvent event = pattern_chunk(offset, length);
        head(event);
        offset += length;
    }
    return offset;
}

void send_end(tarn::StreamCallback& head) {
    tarn::StreamEvent end;
    head(end);
    const tarn::StreamCallback gone = std::move(head);
}

/// Every capture's samples are the stream's at its global index, up to the next capture; every
/// gap stands where a capture starts after it (or at the file's end); returns the samples
/// written plus those the gaps report dropped, across `files`, which must follow each other.
std::uint64_t check_files(const std::vector<RecordedFile>& files, std::uint64_t frame) {
    std::uint64_t accounted = 0;
    std::optional<std::uint64_t> next_index;  // the stream's index the next sample must have
    for (const RecordedFile& file : files) {
        const std::vector<std::uint8_t> bytes = contents(file.data_path);
        EXPECT_EQ(bytes.size(), file.bytes) << file.data_path;
        EXPECT_EQ(bytes.size() % frame, 0U) << file.data_path;
        const std::uint64_t samples = bytes.size() / frame;
        EXPECT_FALSE(file.captures.empty());
        std::size_t gap = 0;
        for (std::size_t i = 0; i < file.captures.size(); ++i) {
            const auto& capture = file.captures[i];
            const std::uint64_t until = i + 1 < file.captures.size() ? file.captures[i + 1].sample_start : samples;
            if (next_index) {
                // What lies between the last sample and this capture is in the gaps before it.
                std::uint64_t lost = 0;
                while (gap < file.gaps.size() && file.gaps[gap].sample_start == capture.sample_start) {
                    EXPECT_EQ(file.gaps[gap].global_index, *next_index + lost);
                    lost += file.gaps[gap].samples;
                    ++gap;
                }
                EXPECT_EQ(capture.global_index, *next_index + lost) << "capture " << i << " of " << file.data_path;
                accounted += lost;
            } else {
                accounted += capture.global_index;  // lost before the first sample
                while (gap < file.gaps.size() && file.gaps[gap].sample_start == 0) {
                    ++gap;
                }
            }
            for (std::uint64_t byte = capture.sample_start * frame; byte < until * frame; ++byte) {
                const std::uint64_t offset = capture.global_index * frame + (byte - capture.sample_start * frame);
                if (bytes[byte] != pattern(offset)) {
                    ADD_FAILURE() << "byte " << byte << " of " << file.data_path << " is not the stream's at " << offset;
                    return accounted;
                }
            }
            accounted += until - capture.sample_start;
            next_index = capture.global_index + (until - capture.sample_start);
        }
        for (; gap < file.gaps.size(); ++gap) {  // at the end of the last file
            EXPECT_EQ(file.gaps[gap].sample_start, samples);
            accounted += file.gaps[gap].samples;
        }
    }
    return accounted;
}

RecorderSettings settings_for(const std::string& prefix, std::uint64_t frame) {
    RecorderSettings settings;
    settings.names.prefix = prefix;
    settings.names.data_suffix = ".sigmf-data";
    settings.names.meta_suffix = ".sigmf-meta";
    settings.frame = frame;
    settings.description.datatype = "ru8";
    return settings;
}

struct Shape {
    std::uint64_t frame;
    std::optional<std::uint64_t> alignment;
    std::optional<std::uint64_t> rotate_bytes;
    std::uint64_t batch_bytes;
    std::uint64_t total = 100'003;
};

class RecorderShapes : public ::testing::TestWithParam<Shape> {};

// The whole stream sent before the recorder starts: every byte on disk in order, rotated at
// whole frames, the frame the end cut left out.
TEST_P(RecorderShapes, FilesHoldTheStreamInOrderOnWholeFrames) {
    const Shape shape = GetParam();
    const ScratchDirectory scratch;
    RecorderSettings settings = settings_for(scratch.prefix("plain"), shape.frame);
    settings.alignment = shape.alignment;
    settings.rotate_bytes = shape.rotate_bytes;
    settings.names.numbered = shape.rotate_bytes.has_value();
    settings.batch_bytes = shape.batch_bytes;
    settings.max_elements = stream_test::unlimited;
    Recorder recorder(settings);
    tarn::StreamCallback head = recorder.take_head();
    const std::uint64_t total = send(head, 0, shape.total, 300);
    send_end(head);
    std::atomic<int> stops{0};
    recorder.start(std::make_unique<CountingStream>(stops));
    ASSERT_TRUE(recorder.wait_until(std::chrono::steady_clock::now() + stream_test::deadline));
    recorder.join();
    EXPECT_EQ(recorder.end(), RecordingEnd::end_of_stream);
    EXPECT_EQ(stops.load(), 1);
    const auto files = recorder.files();
    const auto stats = recorder.stats();
    const std::uint64_t whole = total - total % shape.frame;
    EXPECT_EQ(stats.bytes, whole);
    EXPECT_EQ(stats.trailing_bytes, total - whole);
    EXPECT_EQ(stats.dropped, 0U);
    EXPECT_EQ(check_files(files, shape.frame), whole / shape.frame);
    if (shape.rotate_bytes) {
        const std::uint64_t rotate = std::max(shape.frame, *shape.rotate_bytes - *shape.rotate_bytes % shape.frame);
        EXPECT_EQ(files.size(), (whole + rotate - 1) / rotate);
        for (std::size_t i = 0; i + 1 < files.size(); ++i) {
            EXPECT_EQ(files[i].bytes, rotate);
            EXPECT_LT(files[i].data_path, files[i + 1].data_path) << "names sort in order";
        }
    } else {
        EXPECT_EQ(files.size(), 1U);
        EXPECT_EQ(files[0].captures.size(), 1U);
    }
    for (const RecordedFile& file : files) {
        const std::string meta = text_of(file.meta_path);
        EXPECT_NE(meta.find("\"global\": {\n        \"core:datatype\": \"ru8\","), std::string::npos) << meta;
        EXPECT_NE(meta.find("\"core:global_index\": " + std::to_string(file.captures[0].global_index)),
                  std::string::npos)
            << meta;
        EXPECT_FALSE(std::filesystem::exists(file.meta_path + ".part"));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RecorderShapes,
                         ::testing::Values(Shape{1, std::nullopt, std::nullopt, 4 << 20},
                                           Shape{1, std::nullopt, std::nullopt, 1},  // one write per chunk
                                           Shape{4, std::nullopt, std::nullopt, 1000},
                                           Shape{6, 24, std::nullopt, 1000},
                                           Shape{1, std::nullopt, 7777, 4 << 20},
                                           Shape{6, std::nullopt, 10'000, 3000},  // rounded down to 9996
                                           Shape{4, 64, 3, 1 << 20, 403}));        // one frame per file

// Bursts past a small queue, each taken before the next: every gap annotated where it is.
TEST(RecorderTest, GapsArePlacedWhereTheirSamplesAreMissing) {
    for (const std::uint64_t frame : {1, 4, 6}) {
        const ScratchDirectory scratch;
        RecorderSettings settings = settings_for(scratch.prefix("gaps"), frame);
        settings.max_elements = 64;
        settings.rotate_bytes = 3000;
        settings.names.numbered = true;
        Recorder recorder(settings);
        tarn::StreamCallback head = recorder.take_head();
        std::uint64_t offset = send(head, 0, 200 * 50, 100);  // ~200 chunks into room for 64
        recorder.start(nullptr);
        // The run of drops is told once the device sends again: after the recorder made room.
        while (recorder.stats().bytes == 0) {
            std::this_thread::yield();
        }
        offset = send(head, offset, 200 * 50, 100);
        send_end(head);
        ASSERT_TRUE(recorder.wait_until(std::chrono::steady_clock::now() + stream_test::deadline));
        const auto stats = recorder.stats();
        EXPECT_GT(stats.dropped, 0U);
        std::uint64_t gap_bytes = 0;
        std::uint64_t gap_events = 0;
        for (const RecordedFile& file : recorder.files()) {
            for (const auto& gap : file.gaps) {
                gap_bytes += gap.bytes;
                gap_events += gap.events;
                const std::string meta = text_of(file.meta_path);
                EXPECT_NE(meta.find("\"pytarn:dropped_bytes\": " + std::to_string(gap.bytes)), std::string::npos);
            }
        }
        EXPECT_EQ(gap_events, stats.dropped);
        EXPECT_EQ(gap_bytes, stats.dropped_bytes);
        EXPECT_EQ(stats.bytes + stats.dropped_bytes + stats.trailing_bytes, offset) << "frame " << frame;
        EXPECT_EQ(check_files(recorder.files(), frame), (offset - stats.trailing_bytes) / frame);
    }
}

// A producer thread races the recorder through a small queue: the accounting holds wherever
// the gaps fall and whenever the recorder writes.
TEST(RecorderTest, AccountingHoldsWithTheDeviceRacingTheRecorder) {
    const ScratchDirectory scratch;
    RecorderSettings settings = settings_for(scratch.prefix("race"), 4);
    settings.max_elements = 64;
    settings.rotate_bytes = 65536;
    settings.names.numbered = true;
    settings.batch_bytes = 2048;
    Recorder recorder(settings);
    tarn::StreamCallback head = recorder.take_head();
    recorder.start(nullptr);
    std::uint64_t total = 0;
    std::thread producer([&] {
        total = send(head, 0, 2'000'000, 64);
        send_end(head);
    });
    producer.join();
    ASSERT_TRUE(recorder.wait_until(std::chrono::steady_clock::now() + stream_test::deadline));
    const auto stats = recorder.stats();
    EXPECT_EQ(stats.bytes + stats.dropped_bytes + stats.trailing_bytes, total);
    EXPECT_EQ(check_files(recorder.files(), 4), (total - stats.trailing_bytes) / 4);
}

// max_bytes ends the recording on whole frames and stops the device; the duration and a stop
// from another thread end a stream that never ends, with the device stopped once.
TEST(RecorderTest, LimitsAndAStopEndTheRecordingAndStopTheDevice) {
    const ScratchDirectory scratch;
    {
        RecorderSettings settings = settings_for(scratch.prefix("limit"), 4);
        settings.max_bytes = 10'003;
        settings.max_elements = stream_test::unlimited;
        Recorder recorder(settings);
        tarn::StreamCallback head = recorder.take_head();
        send(head, 0, 50'000, 300);
        std::atomic<int> stops{0};
        recorder.start(std::make_unique<CountingStream>(stops));
        ASSERT_TRUE(recorder.wait_until(std::chrono::steady_clock::now() + stream_test::deadline));
        EXPECT_EQ(recorder.end(), RecordingEnd::max_bytes);
        EXPECT_EQ(recorder.stats().bytes, 10'000U);
        EXPECT_EQ(check_files(recorder.files(), 4), 2500U);
        EXPECT_EQ(stops.load(), 1);
    }
    for (const bool by_duration : {true, false}) {
        RecorderSettings settings = settings_for(scratch.prefix(by_duration ? "duration" : "stopped"), 1);
        if (by_duration) {
            settings.duration = 20ms;
        }
        Recorder recorder(settings);
        tarn::StreamCallback head = recorder.take_head();
        std::atomic<int> stops{0};
        std::atomic<bool> stop_sending{false};
        recorder.start(std::make_unique<CountingStream>(stops));
        std::thread producer([&] {
            std::uint64_t offset = 0;
            while (!stop_sending.load()) {
                offset = send(head, offset, 4096, 512);
                std::this_thread::sleep_for(1ms);  // a paced device
            }
        });
        if (!by_duration) {
            while (recorder.stats().bytes == 0) {
                std::this_thread::yield();
            }
            recorder.request_stop();
        }
        ASSERT_TRUE(recorder.wait_until(std::chrono::steady_clock::now() + stream_test::deadline));
        EXPECT_EQ(recorder.end(), by_duration ? RecordingEnd::duration : RecordingEnd::stopped);
        stop_sending.store(true);
        producer.join();
        recorder.join();
        EXPECT_EQ(stops.load(), 1);
        EXPECT_GT(recorder.stats().bytes, 0U);
        EXPECT_EQ(check_files(recorder.files(), 1), recorder.stats().bytes);
    }
}

namespace {

/// Starts `recorder` with the process's file-size limit at `limit` bytes and waits for its end;
/// the limit is put back before it returns. False if the limit could not be set or put back,
/// or the recording did not end in time.
bool ends_under_file_size_limit(Recorder& recorder, std::unique_ptr<tarn::Device::DataStream> handle, rlim_t limit) {
    rlimit previous{};
    if (getrlimit(RLIMIT_FSIZE, &previous) != 0) {
        ADD_FAILURE() << "getrlimit: errno " << errno;
        return false;
    }
    rlimit limited = previous;
    limited.rlim_cur = limit;
    if (setrlimit(RLIMIT_FSIZE, &limited) != 0) {
        ADD_FAILURE() << "setrlimit: errno " << errno;
        return false;
    }
    recorder.start(std::move(handle));
    const bool ended = recorder.wait_until(std::chrono::steady_clock::now() + stream_test::deadline);
    if (setrlimit(RLIMIT_FSIZE, &previous) != 0) {
        ADD_FAILURE() << "setrlimit back: errno " << errno;
        return false;
    }
    return ended;
}

}  // namespace

// The file-size limit refuses a write in the middle of a frame: the file keeps the whole frames
// before it, the failure names the file and the errno, the metadata is there.
TEST(RecorderTest, AWriteRefusedLeavesWholeFramesAndTheirMetadata) {
    const ScratchDirectory scratch;
    RecorderSettings settings = settings_for(scratch.prefix("full"), 6);
    settings.max_elements = stream_test::unlimited;
    settings.batch_bytes = 1000;
    Recorder recorder(settings);
    tarn::StreamCallback head = recorder.take_head();
    send(head, 0, 100'000, 300);
    std::atomic<int> stops{0};
    // Not whole frames of 6; larger than the metadata.
    ASSERT_TRUE(ends_under_file_size_limit(recorder, std::make_unique<CountingStream>(stops), 40'000));
    EXPECT_EQ(recorder.end(), RecordingEnd::failed);
    const auto failure = recorder.failure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, EFBIG);
    EXPECT_EQ(failure->text, "writing");
    EXPECT_EQ(failure->path, scratch.prefix("full") + ".sigmf-data");
    EXPECT_EQ(stops.load(), 1);
    const auto files = recorder.files();
    EXPECT_EQ(files[0].bytes, 39'996U);
    EXPECT_EQ(recorder.stats().bytes, 39'996U);
    EXPECT_EQ(check_files(files, 6), 39'996U / 6);
    EXPECT_NE(text_of(files[0].meta_path).find("\"core:sample_start\": 0"), std::string::npos);
}

// The chunks a refused write leaves counted are those with bytes in the file, the one the
// limit cut through too: the batch that failed counts for what of it was written.
TEST(RecorderTest, AWriteRefusedCountsTheChunksThatReachedTheFile) {
    const ScratchDirectory scratch;
    RecorderSettings settings = settings_for(scratch.prefix("counted"), 1);
    settings.max_elements = stream_test::unlimited;
    settings.batch_bytes = 1000;
    Recorder recorder(settings);
    tarn::StreamCallback head = recorder.take_head();
    send(head, 0, 100'000, 300);
    ASSERT_TRUE(ends_under_file_size_limit(recorder, nullptr, 40'000));
    ASSERT_EQ(recorder.stats().bytes, 40'000U);
    std::uint64_t reached = 0;
    for (std::uint64_t i = 0, offset = 0; offset < 40'000; ++i) {
        offset += 1 + (i * 7919) % 300;  // as send() cuts them
        ++reached;
    }
    EXPECT_EQ(recorder.stats().chunks, reached);
}

/// A pipe's read end, with room for `capacity` bytes in the pipe.
struct Fifo {
    std::string path;
    int reader = -1;
    std::uint64_t capacity = 0;

    explicit Fifo(std::string at) : path(std::move(at)) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        capacity = static_cast<std::uint64_t>(::fcntl(reader, F_GETPIPE_SZ));
    }
    ~Fifo() { close(); }
    std::uint64_t unread() const {
        int bytes = 0;
        ::ioctl(reader, FIONREAD, &bytes);
        return static_cast<std::uint64_t>(bytes);
    }
    /// Reads what is there, `most` bytes at most; returns how many it read.
    std::uint64_t drain(std::uint64_t most) {
        std::vector<std::uint8_t> sink(1 << 16);
        std::uint64_t read = 0;
        while (read < most) {
            const ssize_t got = ::read(reader, sink.data(), std::min<std::uint64_t>(sink.size(), most - read));
            if (got <= 0) {
                break;
            }
            read += static_cast<std::uint64_t>(got);
        }
        return read;
    }
    void close() {
        if (reader >= 0) {
            ::close(reader);
            reader = -1;
        }
    }
};

/// Sends `count` chunks of `length` bytes of the pattern from `offset`; returns the new offset.
std::uint64_t send_chunks(tarn::StreamCallback& head, std::uint64_t offset, int count, std::uint64_t length) {
    for (int i = 0; i < count; ++i) {
        tarn::StreamEvent event = pattern_chunk(offset, length);
        head(event);
        offset += length;
    }
    return offset;
}

// One batch holds chunks, then a gap, then more chunks, and the pipe it goes to closes before
// any of it is written: the gap went with the data around it, so the stats count no drop, and
// the chunks counted are those the pipe took.
TEST(RecorderTest, AFailedWriteLeavesStatsThatCountWhatTheFilesHold) {
    const ScratchDirectory scratch;
    Fifo fifo(scratch.prefix("piped") + ".sigmf-data");
    ASSERT_GE(fifo.reader, 0);
    constexpr std::uint64_t chunk = 16 << 10;
    RecorderSettings settings = settings_for(scratch.prefix("piped"), 1);
    settings.max_elements = 64;
    settings.batch_bytes = 36 * chunk;  // the first batch: 36 of the 64 chunks queued
    ASSERT_LT(2 * fifo.capacity, (64 - 36) * chunk) << "the pipe must not hold the second batch";
    Recorder recorder(settings);
    tarn::StreamCallback head = recorder.take_head();
    std::uint64_t offset = send_chunks(head, 0, 64, chunk);
    offset = send_chunks(head, offset, 10, chunk);  // past the limit: dropped
    recorder.start(nullptr);
    // The first batch fills the pipe and waits: the recorder has made room in the queue, so the
    // next chunk comes in behind the mark of the drops.
    const auto deadline = std::chrono::steady_clock::now() + stream_test::deadline;
    while (fifo.unread() < fifo.capacity && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    send_chunks(head, offset, 1, chunk);
    // Never more than the first batch: a writer quick to start the second one would otherwise
    // have it read away too, and finish it before the pipe closes.
    std::uint64_t drained = 0;
    while (recorder.stats().bytes < 36 * chunk && std::chrono::steady_clock::now() < deadline) {
        drained += fifo.drain(36 * chunk - drained);
        std::this_thread::sleep_for(1ms);
    }
    fifo.close();  // the second batch finds no reader: EPIPE before its gap is reached
    ASSERT_TRUE(recorder.wait_until(std::chrono::steady_clock::now() + stream_test::deadline));
    ASSERT_TRUE(recorder.failure().has_value());
    EXPECT_EQ(recorder.failure()->code, EPIPE);
    const auto stats = recorder.stats();
    const auto files = recorder.files();
    ASSERT_EQ(files.size(), 1U);
    EXPECT_GE(stats.bytes, 36 * chunk);
    EXPECT_LT(stats.bytes, 64 * chunk);
    EXPECT_EQ(files[0].bytes, stats.bytes);
    EXPECT_TRUE(files[0].gaps.empty());
    EXPECT_EQ(stats.dropped, 0U);
    EXPECT_EQ(stats.dropped_bytes, 0U);
    EXPECT_EQ(stats.chunks, (stats.bytes + chunk - 1) / chunk);
}

// Runs of drops that held no bytes (the device's errors) leave the data without a gap: no
// annotation of 0 samples, and the count still tells of them.
TEST(RecorderTest, DropsOfErrorsAloneMakeNoGap) {
    const ScratchDirectory scratch;
    RecorderSettings settings = settings_for(scratch.prefix("errors"), 1);
    settings.max_elements = 64;
    Recorder recorder(settings);
    tarn::StreamCallback head = recorder.take_head();
    send_chunks(head, 0, 1, 100);
    for (int i = 0; i < 200; ++i) {
        tarn::StreamEvent error(std::string("failed"));
        head(error);
    }
    send_end(head);
    recorder.start(nullptr);
    ASSERT_TRUE(recorder.wait_until(std::chrono::steady_clock::now() + stream_test::deadline));
    const auto stats = recorder.stats();
    EXPECT_GT(stats.dropped, 0U);
    EXPECT_EQ(stats.dropped + stats.errors, 200U);
    EXPECT_EQ(stats.dropped_bytes, 0U);
    const auto files = recorder.files();
    ASSERT_EQ(files.size(), 1U);
    EXPECT_TRUE(files[0].gaps.empty());
    EXPECT_EQ(files[0].captures.size(), 1U);
    EXPECT_EQ(text_of(files[0].meta_path).find("dropped"), std::string::npos);
}

/// Owns nothing: its bytes are the test's.
void release_nothing(std::uint8_t*) {}

// A chunk whose length no memory can have: the chunks before it are written and described, the
// failure names the device's stream, not the file, and nothing after it is taken.
TEST(RecorderTest, AChunkWithAFalseLengthEndsTheRecordingAfterTheGoodOnes) {
    for (const auto& alignment : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{4}}) {
        const ScratchDirectory scratch;
        RecorderSettings settings = settings_for(scratch.prefix("lying"), 1);
        settings.alignment = alignment;
        settings.max_elements = stream_test::unlimited;
        Recorder recorder(settings);
        tarn::StreamCallback head = recorder.take_head();
        const std::uint64_t offset = send_chunks(head, 0, 3, 100);
        static std::uint8_t real[16];
        const std::uint64_t claimed = (std::uint64_t{1} << 63) + 16;
        tarn::StreamEvent lying(tarn::OwnedChunk(&release_nothing, real, claimed));
        head(lying);
        send_chunks(head, offset + claimed, 2, 100);
        send_end(head);
        std::atomic<int> stops{0};
        recorder.start(std::make_unique<CountingStream>(stops));
        ASSERT_TRUE(recorder.wait_until(std::chrono::steady_clock::now() + stream_test::deadline));
        EXPECT_EQ(recorder.end(), RecordingEnd::failed);
        const auto failure = recorder.failure();
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->code, 0);
        EXPECT_EQ(failure->text, "the device's stream handed over a chunk of 9223372036854775824 bytes at stream "
                                 "offset 300, longer than any memory: the recording ends before it");
        EXPECT_EQ(failure->path, "");
        EXPECT_EQ(stops.load(), 1);
        const auto files = recorder.files();
        EXPECT_EQ(recorder.stats().bytes, 300U);
        EXPECT_EQ(recorder.stats().chunks, 3U);
        EXPECT_EQ(check_files(files, 1), 300U);
        EXPECT_NE(text_of(files[0].meta_path).find("\"core:sample_start\": 0"), std::string::npos);
    }
}

// Each file's data, then its metadata, reach the disk, and then the name the metadata was
// renamed to; a raw file's name as well. A file is finished only after all of it.
TEST(RecorderTest, EachFileIsSyncedBeforeItCountsAsFinished) {
    for (const bool raw : {false, true}) {
        const ScratchDirectory scratch;
        RecorderSettings settings = settings_for(scratch.prefix("synced"), 1);
        if (raw) {
            settings.names.data_suffix = ".bin";
            settings.names.meta_suffix = "";
        }
        settings.rotate_bytes = 1000;
        settings.names.numbered = true;
        settings.max_elements = stream_test::unlimited;
        std::vector<std::string> calls;
        {
            std::lock_guard lock(disk_calls_mutex);
            disk_calls = &calls;
        }
        Recorder recorder(settings);
        tarn::StreamCallback head = recorder.take_head();
        send(head, 0, 2500, 100);
        send_end(head);
        recorder.start(nullptr);
        ASSERT_TRUE(recorder.wait_until(std::chrono::steady_clock::now() + stream_test::deadline));
        recorder.join();
        {
            std::lock_guard lock(disk_calls_mutex);
            disk_calls = nullptr;
        }
        const auto files = recorder.files();
        ASSERT_EQ(files.size(), 3U);
        const std::string directory =
            std::filesystem::canonical(std::filesystem::path(files[0].data_path).parent_path());
        std::vector<std::string> expected;
        for (const RecordedFile& file : files) {
            const std::string data = std::filesystem::canonical(file.data_path);
            expected.push_back("fsync " + data);
            if (!raw) {
                const std::string meta = directory + "/" + std::filesystem::path(file.meta_path).filename().string();
                expected.push_back("fsync " + meta + ".part");
                expected.push_back("rename " + file.meta_path + ".part " + file.meta_path);
            }
            expected.push_back("fsync " + directory);
        }
        EXPECT_EQ(calls, expected);
    }
}

TEST(RecorderTest, RotatedFileNamesSortInOrderPastAMillion) {
    const FileNames names{.prefix = "r", .data_suffix = ".sigmf-data", .meta_suffix = ".sigmf-meta", .numbered = true};
    EXPECT_EQ(names.data_path(7), "r-000007.sigmf-data");
    EXPECT_EQ(names.meta_path(999'999), "r-999999.sigmf-meta");
    EXPECT_EQ(names.data_path(1'000'000), "r-a1000000.sigmf-data");
    const std::vector<std::uint64_t> numbers{0, 9, 10, 999'999, 1'000'000, 1'000'001, 9'999'999, 10'000'000,
                                             123'456'789'012, UINT64_MAX - 1, UINT64_MAX};
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        EXPECT_LT(names.data_path(numbers[i]), names.data_path(numbers[i + 1])) << numbers[i];
        EXPECT_LT(names.meta_path(numbers[i]), names.meta_path(numbers[i + 1])) << numbers[i];
    }
    const FileNames raw{.prefix = "r", .data_suffix = "", .meta_suffix = "", .numbered = true};
    EXPECT_LT(raw.data_path(999'999), raw.data_path(1'000'000));
}

TEST(RecorderTest, AFileThatCannotBeCreatedIsRefusedWithItsErrno) {
    RecorderSettings settings = settings_for("/nonexistent-directory/x", 1);
    try {
        Recorder recorder(settings);
        ADD_FAILURE() << "created a file in a missing directory";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
    EXPECT_THROW(Recorder(settings_for("/tmp/x", 0)), std::invalid_argument);
}

// The pace is read on another thread while the recorder's thread measures it between the
// hand-overs of the first chunk and the latest one: none within a second, then the frames
// handed over after the first chunk over the time between, bracketed by the clock read around
// each hand-over.
TEST(RecorderTest, TheFramesPerSecondAreMeasuredBetweenHandOvers) {
    const ScratchDirectory scratch;
    Recorder recorder(settings_for(scratch.prefix("paced"), 4));
    tarn::StreamCallback head = recorder.take_head();
    std::atomic<int> stops{0};
    recorder.start(std::make_unique<CountingStream>(stops));
    const auto wait_for_chunks = [&](std::uint64_t chunks) {
        const auto deadline = std::chrono::steady_clock::now() + stream_test::deadline;
        while (recorder.stats().chunks < chunks && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(recorder.stats().chunks, chunks);
    };
    using Clock = std::chrono::steady_clock;
    const auto before_first = Clock::now();
    tarn::StreamEvent first = pattern_chunk(0, 400);
    head(first);
    const auto after_first = Clock::now();
    wait_for_chunks(1);
    EXPECT_FALSE(recorder.stats().frames_per_second.has_value());
    std::this_thread::sleep_for(1100ms);
    const auto before_last = Clock::now();
    tarn::StreamEvent last = pattern_chunk(400, 800);
    head(last);
    const auto after_last = Clock::now();
    wait_for_chunks(2);
    const std::optional<double> measured = recorder.stats().frames_per_second;
    ASSERT_TRUE(measured.has_value());
    const auto seconds = [](Clock::duration span) { return std::chrono::duration<double>(span).count(); };
    EXPECT_GE(*measured, 200 / seconds(after_last - before_first));
    EXPECT_LE(*measured, 200 / seconds(before_last - after_first));
    send_end(head);
    ASSERT_TRUE(recorder.wait_until(Clock::now() + stream_test::deadline));
    EXPECT_EQ(recorder.stats().frames_per_second, measured) << "what was measured stays once it ended";
}

// A path's claim is checked before the first file is made: an earlier run's file, of either
// naming, is refused and left as it is; with overwrite, every one is removed, and files of
// other names beside them stay.
TEST(RecorderTest, AnEarlierRunsFilesAreRefusedOrRemovedOnRequest) {
    const ScratchDirectory scratch;
    const auto write = [](const std::string& path) { std::ofstream(path) << "earlier"; };
    const std::string prefix = scratch.prefix("x");
    for (const char* left : {"-000002.sigmf-meta", "-a1000000.sigmf-data", ".sigmf-data", ".sigmf-meta"}) {
        write(prefix + left);
    }
    write(prefix + "-00002.sigmf-data");  // no file number: another name
    RecorderSettings settings = settings_for(prefix, 1);
    settings.claim = pytarn::PathClaim{
        .given = prefix,
        .other = FileNames{.prefix = prefix, .data_suffix = ".sigmf-data", .meta_suffix = ".sigmf-meta", .numbered = true},
        .overwrite = false};
    try {
        Recorder recorder(settings);
        ADD_FAILURE() << "recorded over an earlier run";
    } catch (const pytarn::RecorderFileError& error) {
        EXPECT_EQ(error.code().value(), EEXIST);
        EXPECT_EQ(error.path(), prefix + "-000002.sigmf-meta");  // the first of them in order
    }
    EXPECT_EQ(text_of(prefix + ".sigmf-data"), "earlier");
    settings.claim->overwrite = true;
    {
        Recorder recorder(settings);
        tarn::StreamCallback head = recorder.take_head();
        send(head, 0, 1000, 100);
        send_end(head);
        std::atomic<int> stops{0};
        recorder.start(std::make_unique<CountingStream>(stops));
        ASSERT_TRUE(recorder.wait_until(std::chrono::steady_clock::now() + stream_test::deadline));
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(prefix).parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"x-00002.sigmf-data", "x.sigmf-data", "x.sigmf-meta"}));
    EXPECT_EQ(contents(prefix + ".sigmf-data").size(), 1000U);
}

// A recorder destroyed while the device still sends stops and joins its thread; what the
// storage still holds is released with it.
std::atomic<int> released{0};

void count_and_free(std::uint8_t* data) {
    released.fetch_add(1);
    delete[] data;
}

TEST(RecorderTest, DestroyingARunningRecorderStopsItAndReleasesEverything) {
    const ScratchDirectory scratch;
    std::atomic<int> stops{0};
    constexpr int chunks = 2000;
    {
        Recorder recorder(settings_for(scratch.prefix("destroyed"), 1));
        tarn::StreamCallback head = recorder.take_head();
        recorder.start(std::make_unique<CountingStream>(stops));
        for (int i = 0; i < chunks; ++i) {
            tarn::StreamEvent event(tarn::OwnedChunk(&count_and_free, new std::uint8_t[512](), 512));
            head(event);
        }
    }
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(released.load(), chunks);
}

}  // namespace
