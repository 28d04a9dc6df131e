// src/stream/record/recording.cpp: pytarn_stream._recorder: starting a device's stream into a
// recorder, waiting for it, stopping it, and what it reports; pytarn_stream._record gives it
// its Python face.
//
// Threads: every function runs with the interpreter lock held and gives it back around what
// may wait (creating the first file, the device's start, the wait for the end, the join); the
// waits for the end sleep in ppoll with the signals, so Ctrl-C ends them, but the one at the
// interpreter's exit, which is bounded instead. The recorder's thread never touches Python;
// nor does the recording's watcher, which passes the recorder's end on to an eventfd so that
// the waits sleep in ppoll, as every face's does (stream/shared/signal_wait.hpp).
//
// Arguments: every check of record()'s arguments is here, with the rules open_reader shares
// (stream/shared/stream_arguments.hpp), and so is the naming of the files from its path.
//
// Lifetime: a NativeRecording holds its Device (so the device and its plug-in's code outlive
// the stream's handle, which the recorder's thread stops and destroys) and the code owner of
// the chunks still in the reader's storage, which go with the recorder. Its destruction stops
// and joins; so does an interpreter-exit step for those still running, so a script may end with
// a recording open and still leave finished files; one that has not finished in time is named
// and left as it is, nothing of it destroyed. A child of fork() that inherited one leaves it
// alone: its thread is the parent's.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/bound_device.hpp"
#include "bindings/interpreter_lock.hpp"
#include "bindings/native_arguments.hpp"
#include "stream/core/eventfd_waiter.hpp"
#include "stream/core/fork_generation.hpp"
#include "stream/record/core/recorder.hpp"
#include "stream/record/core/sigmf_writer.hpp"
#include "stream/shared/exit_steps.hpp"
#include "stream/shared/fork_refusal.hpp"
#include "stream/shared/signal_wait.hpp"
#include "stream/shared/stream_arguments.hpp"
#include "stream/shared/stream_start.hpp"
#include "stream/shared/timeout.hpp"

namespace py = pybind11;

namespace pytarn {

namespace {

using namespace std::chrono_literals;

class NativeRecording;

/// A file's name as os.fsdecode gives it: the recorder's names are bytes, which a name that is
/// not UTF-8 (os.listdir's surrogate escapes) reaches intact.
py::str path_text(const std::string& path) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

/// Recordings not yet stopped, for the interpreter-exit step. Interpreter lock held.
std::unordered_set<NativeRecording*>& running() {
    static auto* recordings = new std::unordered_set<NativeRecording*>();  // never destroyed: exit order
    return *recordings;
}

/// Starts `work` on a thread that takes no asynchronous signal: they go to the threads that
/// wait for them.
std::thread thread_without_signals(std::function<void()> work) {
    sigset_t previous;
    block_async_signals(previous);  // the new thread inherits the mask
    std::thread thread;
    try {
        thread = std::thread(std::move(work));
    } catch (...) {
        restore_signals(previous);
        throw;
    }
    restore_signals(previous);
    return thread;
}

class NativeRecording {
public:
    NativeRecording(py::object device, CodeOwner code_owner, std::unique_ptr<Recorder> recorder)
        : device_(std::move(device)), code_owner_(std::move(code_owner)), recorder_(std::move(recorder)) {
        // The recorder tells its end to a condition variable, where no signal reaches a waiter.
        watcher_ = thread_without_signals([this] {
            while (!recorder_->wait_until(std::chrono::steady_clock::now() + 1h)) {
            }
            ended_.stop();
        });
        running().insert(this);
    }
    NativeRecording(const NativeRecording&) = delete;
    NativeRecording& operator=(const NativeRecording&) = delete;

    ~NativeRecording() {
        running().erase(this);
        if (abandoned_) {
            // Left unfinished at the interpreter's exit: its thread may still run into the
            // device's code and the chunks' memory, so nothing of it is destroyed.
            static_cast<void>(recorder_.release());
            watcher_.detach();
            static_cast<void>(device_.release());
            static_cast<void>(new CodeOwner(std::move(code_owner_)));
            return;
        }
        if (inherited_across_fork(started_in_)) {
            // Its threads and its device are the parent's.
            static_cast<void>(recorder_.release());
            static_cast<void>(new std::thread(std::move(watcher_)));
            return;
        }
        stop_and_join();
        // The chunks left in the storage go while their code is mapped.
        without_interpreter_lock([&]() noexcept { recorder_.reset(); });
    }

    /// True once the recording has ended and its files are complete; false at the timeout.
    bool wait(const py::object& timeout) {
        check_process();
        Deadline deadline;
        double seconds = 0;
        if (!parse_timeout(timeout.ptr(), deadline, seconds)) {
            throw py::error_already_set();
        }
        for (;;) {
            if (ended_.stopped()) {
                stop_and_join();  // the threads are ending or gone: this takes no time
                return true;
            }
            const auto slept =
                sleep_with_signals([&](const sigset_t* mask) noexcept { return ended_.sleep(deadline, mask); });
            if (!slept) {
                throw py::error_already_set();
            }
            if (*slept == EventfdWaiter::Slept::timed_out && !ended_.stopped()) {
                return false;
            }
        }
    }

    /// Ends the recording and waits for its files with Ctrl-C working: a KeyboardInterrupt
    /// leaves the recording finishing them, and a later stop waits again.
    void stop() {
        check_process();
        if (!joined_) {
            recorder_->request_stop();
            while (!ended_.stopped()) {
                const auto slept = sleep_with_signals(
                    [&](const sigset_t* mask) noexcept { return ended_.sleep(std::nullopt, mask); });
                if (!slept) {
                    throw py::error_already_set();
                }
            }
        }
        stop_and_join();
    }

    /// At the interpreter's exit: asks the recording to end (the parent's own, in a child of
    /// fork(), is left alone).
    void request_stop() noexcept {
        if (!inherited_across_fork(started_in_)) {
            recorder_->request_stop();
        }
    }

    /// At the interpreter's exit: true once the recording has ended by `deadline`. Not
    /// interruptible: the wait is bounded instead.
    bool ended_by(std::chrono::steady_clock::time_point deadline) {
        if (inherited_across_fork(started_in_)) {
            return true;  // the parent's to finish
        }
        bool ended = false;
        without_interpreter_lock([&]() noexcept { ended = recorder_->wait_until(deadline); });
        return ended;
    }

    /// At the interpreter's exit, for a recording that has not ended in time: the file it is
    /// writing, which is left unfinished along with everything the recording holds.
    std::string abandon() {
        abandoned_ = true;
        running().erase(this);
        const auto files = recorder_->files();
        return files.empty() ? std::string() : files.back().data_path;
    }

    py::dict stats() const {
        const RecorderStats stats = recorder_->stats();
        py::dict result;
        result["bytes"] = stats.bytes;
        result["chunks"] = stats.chunks;
        result["dropped"] = stats.dropped;
        result["dropped_bytes"] = stats.dropped_bytes;
        result["errors"] = stats.errors;
        result["files"] = stats.files;
        result["trailing_bytes"] = stats.trailing_bytes;
        result["frames_per_second"] = stats.frames_per_second;
        return result;
    }

    py::list files() const {
        py::list result;
        for (const RecordedFile& file : recorder_->files()) {
            result.append(path_text(file.data_path));
        }
        return result;
    }

    std::optional<std::string> end() const {
        switch (recorder_->end()) {
            case RecordingEnd::running:
                return std::nullopt;
            case RecordingEnd::end_of_stream:
                return "end";
            case RecordingEnd::max_bytes:
                return "max_bytes";
            case RecordingEnd::duration:
                return "seconds";
            case RecordingEnd::stopped:
                return "stopped";
            case RecordingEnd::failed:
                break;
        }
        return "failed";
    }

    /// (errno, what was being done, path), or (0, text, "") for a failure without an errno.
    std::optional<py::tuple> failure() const {
        const auto failure = recorder_->failure();
        if (!failure) {
            return std::nullopt;
        }
        return py::make_tuple(failure->code, failure->text, path_text(failure->path));
    }

    void stop_and_join() {
        // In a child of fork(), the recorder's thread is the parent's: joining it there fails
        // (and throws, which ended the child in std::terminate at its exit).
        if (joined_ || inherited_across_fork(started_in_)) {
            return;
        }
        without_interpreter_lock([&]() noexcept {
            recorder_->join();
            // The recorder has ended, so its watcher ends too; a stop on another thread may be here.
            std::call_once(watcher_joined_, [this] { watcher_.join(); });
        });
        joined_ = true;
        running().erase(this);
    }

private:
    void check_process() const {
        if (refuse_if_inherited(started_in_, "recording")) {
            throw py::error_already_set();
        }
    }

    py::object device_;
    CodeOwner code_owner_;
    std::unique_ptr<Recorder> recorder_;
    std::uint64_t started_in_ = fork_generation();
    bool joined_ = false;
    bool abandoned_ = false;
    EventfdWaiter ended_;  // stopped once the recording has ended
    std::thread watcher_;
    std::once_flag watcher_joined_;
};

/// How long the interpreter's exit waits, in all, for recordings to finish their files (the
/// module's `exit_wait_seconds`): a disk that hangs must not keep the process from ending.
py::object* exit_wait_source = nullptr;

void stop_running_recordings() {
    double seconds = 10;
    if (exit_wait_source != nullptr) {
        try {
            seconds = std::clamp(exit_wait_source->attr("exit_wait_seconds").cast<double>(), 0.0, longest_seconds);
        } catch (const py::error_already_set&) {
        }
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Copied first: each wait gives the lock back, and another thread may meanwhile end one.
    std::vector<NativeRecording*> recordings(running().begin(), running().end());
    for (NativeRecording* recording : recordings) {
        recording->request_stop();  // all at once: each has the whole time to finish
    }
    std::string unfinished;
    for (NativeRecording* recording : recordings) {
        if (running().count(recording) == 0) {
            continue;
        }
        if (recording->ended_by(deadline)) {
            if (running().count(recording) != 0) {
                recording->stop_and_join();
            }
        } else if (running().count(recording) != 0) {
            const std::string path = recording->abandon();
            unfinished += (unfinished.empty() ? "" : ", ") + py::repr(path_text(path)).cast<std::string>();
        }
    }
    if (!unfinished.empty()) {
        try {
            const std::string waited = py::repr(py::float_(seconds)).cast<std::string>();
            py::module_::import("sys").attr("stderr").attr("write")(
                "pytarn_stream: recordings had not finished their files " + waited +
                " s after the interpreter began to exit; left unfinished: " + unfinished + "\n");
        } catch (const py::error_already_set&) {
        }
    }
}

std::optional<std::chrono::nanoseconds> duration_of(std::optional<double> seconds) {
    if (!seconds) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::min(*seconds, longest_seconds)));
}

// record()'s arguments, each refused with one error that names it and its value. The rules
// that open_reader shares are stream/shared/stream_arguments.hpp's.

/// The device, or TypeError naming what was given instead.
tarn::Device& device_argument(const py::handle& value) {
    if (!value.is_none()) {
        try {
            return value.cast<tarn::Device&>();
        } catch (const py::cast_error&) {
        }
    }
    throw py::type_error(std::string("device must be a pytarn_device.Device, not ") + Py_TYPE(value.ptr())->tp_name);
}

std::optional<std::uint64_t> optional_whole(const py::handle& value, const char* name, std::uint64_t least) {
    if (value.is_none()) {
        return std::nullopt;
    }
    return whole_argument(value, name, least, std::numeric_limits<std::uint64_t>::max());
}

/// None, or a finite number of seconds or hertz above 0.
std::optional<double> optional_positive(const py::handle& value, const char* name) {
    if (value.is_none()) {
        return std::nullopt;
    }
    const std::string rule = std::string(name) + " must be a positive number or None";
    if (PyBool_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
        !(PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr()) || Py_TYPE(value.ptr())->tp_as_number != nullptr)) {
        throw py::type_error(rule + ", not " + Py_TYPE(value.ptr())->tp_name);
    }
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::type_error(rule + ", not " + Py_TYPE(value.ptr())->tp_name);
    }
    if (!(number > 0 && std::isfinite(number))) {
        throw py::value_error(rule + ", got " + py::repr(value).cast<std::string>());
    }
    return number;
}

/// `path` (the str or bytes of os.fspath) as the system's bytes.
std::string system_path(const py::object& path) {
    const auto encoded =
        PyUnicode_Check(path.ptr()) ? py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr())) : path;
    if (!encoded) {
        throw py::error_already_set();
    }
    std::string text = encoded.cast<std::string>();
    if (text.find('\0') != std::string::npos) {
        throw py::value_error("embedded null byte");  // as open() says: the system would cut the name there
    }
    return text;
}

/// The recorder's file names for `path` (str, bytes or os.PathLike, as open() takes), as the
/// system's bytes, so that a name os.listdir gave with surrogate escapes names that file. A
/// SigMF path loses a ".sigmf-data", ".sigmf-meta" or ".sigmf" ending; a raw one, rotated, has
/// its number go before its extension.
FileNames file_names_of(const py::handle& path, bool sigmf, bool numbered) {
    const auto given = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!given) {
        throw py::error_already_set();
    }
    std::string text = system_path(given);
    if (sigmf) {
        for (const std::string_view suffix : {".sigmf-data", ".sigmf-meta", ".sigmf"}) {
            if (text.ends_with(suffix)) {
                text.resize(text.size() - suffix.size());
                break;
            }
        }
    }
    // A name that is a directory's ("dir/", "dir/.", "dir/.sigmf") would give hidden files in
    // it ("dir/.sigmf-data", "dir/-000000") that no one asked for.
    const std::string name = text.substr(text.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..") {
        const py::object raised = py::reinterpret_borrow<py::object>(PyExc_OSError)(
            EISDIR, "a recording's path must name a file, not a directory", given);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
        throw py::error_already_set();
    }
    if (sigmf) {
        return FileNames{
            .prefix = text, .data_suffix = ".sigmf-data", .meta_suffix = ".sigmf-meta", .numbered = numbered};
    }
    // The extension as pathlib gives it: from the name's last dot, which neither starts nor ends it.
    std::string suffix;
    const std::size_t dot = name.rfind('.');
    if (numbered && dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
        suffix = name.substr(dot);
    }
    text.resize(text.size() - suffix.size());
    return FileNames{.prefix = text, .data_suffix = suffix, .meta_suffix = "", .numbered = numbered};
}

std::optional<std::string> optional_text(const py::handle& value, const char* name) {
    if (value.is_none()) {
        return std::nullopt;
    }
    if (!PyUnicode_Check(value.ptr())) {
        throw py::type_error(std::string(name) + " must be a str or None, not " + Py_TYPE(value.ptr())->tp_name);
    }
    return value.cast<std::string>();
}

std::unique_ptr<NativeRecording> start(tarn::Device& device, std::uint32_t addr, RecorderSettings settings,
                                       std::uint64_t chunk_size) {
    check_alignment(settings.alignment);
    if (!settings.names.meta_suffix.empty()) {
        settings.description.hardware = device.get_info();
    }
    std::unique_ptr<Recorder> recorder;
    std::exception_ptr failure;
    // Creating a file may wait (a disk that hangs, a network filesystem): never with the lock.
    without_interpreter_lock([&]() noexcept {
        try {
            recorder = std::make_unique<Recorder>(std::move(settings));
        } catch (...) {
            failure = std::current_exception();
        }
    });
    try {
        if (failure) {
            std::rethrow_exception(failure);
        }
    } catch (const RecorderFileError& error) {
        // OSError with the errno and the file, as open() would raise.
        const py::object raised = py::reinterpret_borrow<py::object>(PyExc_OSError)(
            error.code().value(), error.reason().empty() ? error.code().message() : error.reason(),
            path_text(error.path()));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
        throw py::error_already_set();
    } catch (const std::system_error& error) {
        // No eventfd for the reader: OSError with the errno, as os.eventfd would raise.
        const py::object raised =
            py::reinterpret_borrow<py::object>(PyExc_OSError)(error.code().value(), error.what());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
        throw py::error_already_set();
    }
    std::unique_ptr<tarn::Device::DataStream> handle;
    try {
        handle = start_device_stream(device, addr, recorder->take_head(), chunk_size);
    } catch (...) {
        without_interpreter_lock([&]() noexcept {
            recorder->discard();
            recorder.reset();
        });
        throw;
    }
    recorder->start(std::move(handle));
    const py::object self = py::cast(&device, py::return_value_policy::reference);
    return std::make_unique<NativeRecording>(self, code_owner_of_bound(device), std::move(recorder));
}

}  // namespace

}  // namespace pytarn

PYBIND11_MODULE(_recorder, module) {
    using namespace pytarn;
    module.doc() = "The native side of pytarn_stream.record: a device's stream written to files by a native thread.";
    py::module_::import("pytarn_device");

    const auto native_recording = py::class_<NativeRecording>(module, "NativeRecording")
        .def("wait", &NativeRecording::wait, py::arg("timeout") = py::none(),
             "True once the recording has ended and its files are complete, False at the timeout.")
        .def("stop", &NativeRecording::stop, "Ends the recording and waits until its files are complete.")
        .def_property_readonly("stats", &NativeRecording::stats)
        .def_property_readonly("files", &NativeRecording::files)
        .def_property_readonly("end", &NativeRecording::end)
        .def_property_readonly("failure", &NativeRecording::failure);
    // No tp_new: an instance that `__new__` made would hold no recording, and pybind11 would
    // call every method on a null pointer. Only start() makes one.
    reinterpret_cast<PyTypeObject*>(native_recording.ptr())->tp_new = nullptr;

    module.def(
        "start",
        [](const py::object& device_object, const py::object& addr, const py::object& path, const py::object& alignment,
           const py::object& chunk_size, const py::object& max_queue_elements, const py::object& dtype,
           const py::object& channels, const py::object& sample_rate, const py::object& description,
           const py::object& max_bytes, const py::object& seconds, const py::object& rotate_bytes,
           const py::object& frames, const py::object& format, const py::object& overwrite, std::string recorder) {
            const std::string format_name = PyUnicode_Check(format.ptr()) ? format.cast<std::string>() : std::string();
            if (format_name != "sigmf" && format_name != "raw") {
                throw py::value_error("format must be \"sigmf\" or \"raw\", got " +
                                      py::repr(format).cast<std::string>());
            }
            const bool sigmf = format_name == "sigmf";
            auto limit = optional_whole(max_bytes, "max_bytes", 0);
            const auto aligned = optional_whole(alignment, "alignment", 1);
            const std::uint64_t channel_count = whole_argument(channels, "channels", 1, most_channels);
            const SampleFormat sample = sample_format_of(dtype);
            const std::uint64_t frame = frame_of(sample, channel_count, aligned);
            if (const auto frame_count = optional_whole(frames, "frames", 0)) {
                if (limit) {
                    throw py::value_error("give frames or max_bytes, not both");
                }
                // The recorder counts bytes in 64 bits: a count of frames past that is refused here.
                const std::uint64_t most_frames = std::numeric_limits<std::uint64_t>::max() / frame;
                if (*frame_count > most_frames) {
                    throw py::value_error("frames must be at most " + std::to_string(most_frames) + " for frames of " +
                                          std::to_string(frame) + " bytes, got " + std::to_string(*frame_count));
                }
                limit = *frame_count * frame;
            }
            const auto rotate = optional_whole(rotate_bytes, "rotate_bytes", frame);
            const auto duration = optional_positive(seconds, "seconds");
            const auto rate = optional_positive(sample_rate, "sample_rate");
            auto text = optional_text(description, "description");
            FileNames names = file_names_of(path, sigmf, rotate.has_value());
            if (!PyBool_Check(overwrite.ptr())) {
                throw py::type_error(std::string("overwrite must be True or False, not ") +
                                     Py_TYPE(overwrite.ptr())->tp_name);
            }
            PathClaim claim{.given = system_path(py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()))),
                            .other = file_names_of(path, sigmf, !rotate.has_value()),
                            .overwrite = overwrite.ptr() == Py_True};
            tarn::Device& device = device_argument(device_object);
            const auto address =
                static_cast<std::uint32_t>(whole_argument(addr, "addr", 0, std::numeric_limits<std::uint32_t>::max()));
            const std::uint64_t chunk =
                whole_argument(chunk_size, "chunk_size", 0, std::numeric_limits<std::uint64_t>::max());
            const std::int32_t max_elements = reader_limit(whole_argument(
                max_queue_elements, "max_queue_elements", init_elements, std::numeric_limits<std::int32_t>::max()));
            RecorderSettings settings{
                .names = std::move(names),
                .claim = std::move(claim),
                .frame = frame,
                .alignment = aligned,
                .max_elements = max_elements,
                .max_bytes = limit,
                .duration = duration_of(duration),
                .rotate_bytes = rotate,
                .description = SigmfDescription{.datatype = sigmf ? sigmf_datatype(sample.name) : std::string(),
                                                .channels = channel_count,
                                                .recorder = std::move(recorder),
                                                .sample_rate = rate,
                                                .description = std::move(text),
                                                .hardware = std::nullopt},
            };
            return start(device, address, std::move(settings), chunk);
        },
        py::arg("device"), py::arg("addr"), py::arg("path"), py::kw_only(), py::arg("alignment"), py::arg("chunk_size"),
        py::arg("max_queue_elements"), py::arg("dtype"), py::arg("channels"), py::arg("sample_rate"),
        py::arg("description"), py::arg("max_bytes"), py::arg("seconds"), py::arg("rotate_bytes"), py::arg("frames"), py::arg("format"),
        py::arg("overwrite"), py::arg("recorder"),
        "Checks record()'s arguments, names the files and starts `device`'s stream at `addr` into a recorder.");

    module.def(
        "frame_of",
        [](const py::object& dtype, const py::object& channels, const py::object& alignment) {
            const auto aligned = optional_whole(alignment, "alignment", 1);
            const std::uint64_t channel_count = whole_argument(channels, "channels", 1, most_channels);
            const SampleFormat sample = sample_format_of(dtype);
            return py::make_tuple(sample.name, frame_of(sample, channel_count, aligned));
        },
        py::arg("dtype"), py::arg("channels"), py::arg("alignment"),
        "(NumPy's canonical name of the sample type, bytes of a frame), by the rules start() applies.");

    module.attr("SIGMF_VERSION") = std::string(sigmf_version);
    py::dict extension;
    extension["name"] = std::string(sigmf_extension_name);
    extension["version"] = std::string(sigmf_extension_version);
    extension["optional"] = true;
    module.attr("SIGMF_EXTENSION") = extension;

    // Recordings still running end, with their files, after the script's exit steps and before
    // the interpreter finalizes.
    module.attr("exit_wait_seconds") = 10.0;
    exit_wait_source = new py::object(module);  // never released: read at exit
    end_at_interpreter_exit(&stop_running_recordings);
}
