// src/stream/record/recording.cpp: pytarn_stream._recorder: starting a device's stream into a
// recorder, waiting for it, stopping it, and what it reports; pytarn_stream._record gives it
// its Python face.
//
// Threads: every function runs with the interpreter lock held and gives it back around what
// may wait (the device's start, the wait for the end, the join). The recorder's thread never
// touches Python; nor does the recording's watcher, which passes the recorder's end on to an
// eventfd so that the wait sleeps in ppoll, as every face's does (stream/shared/signal_wait.hpp).
//
// Lifetime: a NativeRecording holds its Device (so the device and its plug-in's code outlive
// the stream's handle, which the recorder's thread stops and destroys) and the code owner of
// the chunks still in the reader's storage, which go with the recorder. Its destruction stops
// and joins; so does an interpreter-exit step for those still running, so a script may end with
// a recording open and still leave finished files. A child of fork() that inherited one leaves
// it alone: its thread is the parent's.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>
#include <utility>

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

    void stop() {
        check_process();
        stop_and_join();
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
    EventfdWaiter ended_;  // stopped once the recording has ended
    std::thread watcher_;
    std::once_flag watcher_joined_;
};

void stop_running_recordings() {
    // Copied first: each stop gives the lock back, and another thread may meanwhile end one.
    std::vector<NativeRecording*> recordings(running().begin(), running().end());
    for (NativeRecording* recording : recordings) {
        if (running().count(recording) != 0) {
            recording->stop_and_join();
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

std::unique_ptr<NativeRecording> start(tarn::Device& device, std::uint32_t addr, RecorderSettings settings,
                                       std::uint64_t chunk_size) {
    check_alignment(settings.alignment);
    if (!settings.names.meta_suffix.empty()) {
        settings.description.hardware = device.get_info();
    }
    std::unique_ptr<Recorder> recorder;
    try {
        recorder = std::make_unique<Recorder>(std::move(settings));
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
        recorder->discard();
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
        [](tarn::Device& device, std::uint32_t addr, std::string prefix, std::string data_suffix,
                             std::string meta_suffix, bool numbered, std::optional<std::uint64_t> alignment,
                             std::uint64_t chunk_size, std::uint64_t max_queue_elements, std::uint64_t frame,
                             std::optional<std::uint64_t> max_bytes, std::optional<double> seconds,
                             std::optional<std::uint64_t> rotate_bytes, const std::string& sample_type, std::uint64_t channels,
                             std::string recorder, std::optional<double> sample_rate,
                             std::optional<std::string> description) {
            RecorderSettings settings{
                .names = FileNames{.prefix = std::move(prefix),
                                   .data_suffix = std::move(data_suffix),
                                   .meta_suffix = std::move(meta_suffix),
                                   .numbered = numbered},
                .frame = frame,
                .alignment = alignment,
                .max_elements = reader_limit(max_queue_elements),
                .max_bytes = max_bytes,
                .duration = duration_of(seconds),
                .rotate_bytes = rotate_bytes,
                .description = SigmfDescription{.datatype = {},
                                                .channels = channels,
                                                .recorder = std::move(recorder),
                                                .sample_rate = sample_rate,
                                                .description = std::move(description),
                                                .hardware = std::nullopt},
            };
            if (!settings.names.meta_suffix.empty()) {
                settings.description.datatype = sigmf_datatype(sample_type);  // ValueError: none for the type
            }
            return start(device, addr, std::move(settings), chunk_size);
        },
        py::arg("device"), py::arg("addr"), py::arg("prefix"), py::arg("data_suffix"), py::arg("meta_suffix"),
        py::arg("numbered"), py::arg("alignment"), py::arg("chunk_size"), py::arg("max_queue_elements"), py::arg("frame"),
        py::arg("max_bytes"), py::arg("seconds"), py::arg("rotate_bytes"), py::arg("sample_type"), py::arg("channels"),
        py::arg("recorder"), py::arg("sample_rate"), py::arg("description"),
        "Starts `device`'s stream at `addr` into a recorder; pytarn_stream.record checks the arguments.");

    module.attr("SIGMF_VERSION") = std::string(sigmf_version);
    py::dict extension;
    extension["name"] = std::string(sigmf_extension_name);
    extension["version"] = std::string(sigmf_extension_version);
    extension["optional"] = true;
    module.attr("SIGMF_EXTENSION") = extension;

    module.def(
        "frame_of",
        [](const py::object& dtype, std::uint64_t channels, std::optional<std::uint64_t> alignment) {
            check_alignment(alignment);
            check_channels(channels, true);
            const SampleFormat sample = sample_format_of(dtype);
            return py::make_tuple(sample.name, frame_of(sample, channels, alignment));
        },
        py::arg("dtype"), py::arg("channels"), py::arg("alignment"),
        "(NumPy's canonical name of the sample type, bytes of a frame), by the rules open_reader applies.");

    // Recordings still running end, with their files, after the script's exit steps and before
    // the interpreter finalizes.
    end_at_interpreter_exit(&stop_running_recordings);
}
