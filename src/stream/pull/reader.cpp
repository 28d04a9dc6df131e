// src/stream/pull/reader.cpp: the Reader type: reading, waiting, closing and the reader's lifetime.
//
// Threads: every method runs on a Python thread with the interpreter lock held, so the reader
// side of the stream (StreamReader::next) is called by one thread at a time. A read that has
// to wait gives the lock back and sleeps on the stream's parking handshake, holding its own
// reference to the shared state: a close from another thread wakes it, and it returns None.
// No thread of this module ever exists: the device's thread only admits events.
//
// Lifetime: closing, leaving a `with` block, the last reference going and the collector
// clearing a cycle all run `shut`, which closes the shared state (waking every waiter), stops
// and destroys the device's handle with the lock released (a device may join its own thread
// there), then releases what is left. The reader references its Device, which keeps the
// device and its plug-in's code alive; the collector sees that reference. An interpreter-exit
// step shuts every reader still open, so a script may end with readers running.
#include "stream/pull/reader.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <structmember.h>

#include "stream/pull/chunk.hpp"
#include "stream/core/poll_window.hpp"
#include "stream/core/stream_reader.hpp"

namespace py = pybind11;

namespace pytarn {

namespace {

ReaderModuleState* module_state = nullptr;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

/// Everything C++ a Reader owns, in one allocation beside the Python object.
struct ReaderState {
    std::unique_ptr<StreamReader> source;
    std::unique_ptr<tarn::Device::DataStream> handle;
    CodeOwner code_owner;
    bool raise_overflow = false;
    bool closed = false;
    /// A thread or a task sleeps on the stream's wake-up: the handshake has one waiter.
    bool waiting = false;
    /// An item taken by read_many behind the chunks it returned, handed out first next time.
    std::optional<ReaderItem> held;
    std::uint64_t delivered = 0;
    std::uint64_t bytes = 0;
    std::uint64_t errors = 0;
    /// The admission's count when the reader was shut, for its stats afterwards.
    std::uint64_t dropped_at_close = 0;
};

struct ReaderObject {
    PyObject_HEAD
    ReaderState* state;
    PyObject* device;
    PyObject* weakrefs;
};

/// Readers not yet shut, for the interpreter-exit step. Interpreter lock held.
std::unordered_set<ReaderObject*>& open_readers() {
    static auto* readers = new std::unordered_set<ReaderObject*>();  // never destroyed: exit order
    return *readers;
}

/// Sets the Python error for the C++ exception being handled, as pybind11 translates the
/// standard exceptions for a bound function.
void set_error_from_exception() {
    try {
        throw;
    } catch (py::error_already_set& error) {
        error.restore();  // the Python error travelled inside the exception: put it back
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::invalid_argument& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown exception");
    }
}

/// Runs `work` (which must not throw) with the interpreter lock given back. Not a scoped guard:
/// a thread that takes the lock back while the interpreter finalizes is ended by a forced
/// unwind, which must start in a plain call, not in a destructor (where it would terminate
/// the process).
template <class Work>
void without_interpreter_lock(Work&& work) {
    PyThreadState* saved = PyEval_SaveThread();
    work();
    PyEval_RestoreThread(saved);
}

/// Stops the stream and releases it; safe to call again. Interpreter lock held on entry and
/// return; a pending Python error is kept. Throws what the handle's stop() throws, after the
/// reader has been shut all the same.
void shut(ReaderObject* self) {
    ReaderState& state = *self->state;
    if (state.closed) {
        return;
    }
    state.closed = true;
    open_readers().erase(self);
    state.source->shared()->close();
    std::unique_ptr<tarn::Device::DataStream> handle = std::move(state.handle);
    std::exception_ptr failure;
    // The device may join its own thread while it stops: other Python threads go on.
    without_interpreter_lock([&]() noexcept {
        try {
            handle->stop();
        } catch (...) {
            failure = std::current_exception();
        }
        handle.reset();
    });
    // The storage and the items left go now (or with the device's head, if it still has it),
    // while the Device and the code of the chunks' release function are alive.
    state.held.reset();
    state.dropped_at_close = state.source->shared()->dropped();
    state.source.reset();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

/// shut() where no exception may pass: the error is reported as unraisable.
void shut_quietly(ReaderObject* self) {
    try {
        shut(self);
    } catch (...) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        set_error_from_exception();
        PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(self));
        PyErr_Restore(type, value, traceback);
    }
}

PyObject* raise_overflow(std::uint64_t count) {
    PyObject* error = PyObject_CallFunction(module_state->overflow, "s",
                                            (std::to_string(count) + " events dropped at the queue limit").c_str());
    if (error == nullptr) {
        return nullptr;
    }
    PyObject* number = PyLong_FromUnsignedLongLong(count);
    if (number == nullptr || PyObject_SetAttrString(error, "count", number) < 0) {
        Py_XDECREF(number);
        Py_DECREF(error);
        return nullptr;
    }
    Py_DECREF(number);
    PyErr_SetObject(module_state->overflow, error);
    Py_DECREF(error);
    return nullptr;
}

enum class Taken { value, nothing_ready, failed };

/// Turns one item into what the script sees: a new Chunk, None for the end, or an exception at
/// the item's place. Overflow marks in counting mode give nothing and the caller goes on.
Taken hand_out(ReaderObject* self, ReaderItem& item, PyObject*& result) {
    ReaderState& state = *self->state;
    switch (item.kind) {
        case ReaderItem::Kind::chunk: {
            result = make_chunk(module_state->chunk_type, item, state.code_owner);
            if (result == nullptr) {
                return Taken::failed;
            }
            ++state.delivered;
            state.bytes += static_cast<std::uint64_t>(PyObject_Length(result));
            return Taken::value;
        }
        case ReaderItem::Kind::error:
            ++state.errors;
            PyErr_SetString(module_state->device_error, item.text.c_str());
            return Taken::failed;
        case ReaderItem::Kind::overflow:
            if (!state.raise_overflow) {
                return Taken::nothing_ready;  // counted only: look further
            }
            raise_overflow(item.dropped);
            return Taken::failed;
        case ReaderItem::Kind::end:
            result = Py_NewRef(Py_None);
            return Taken::value;
    }
    return Taken::nothing_ready;
}

/// The next value without waiting: nothing_ready when none is there now.
Taken take_now(ReaderObject* self, PyObject*& result) {
    ReaderState& state = *self->state;
    if (state.closed) {
        result = Py_NewRef(Py_None);
        return Taken::value;
    }
    try {
        if (state.held) {
            ReaderItem item = std::move(*state.held);
            state.held.reset();
            const Taken taken = hand_out(self, item, result);
            if (taken != Taken::nothing_ready) {
                return taken;
            }
        }
        ReaderItem item;
        while (state.source->next(item)) {
            const Taken taken = hand_out(self, item, result);
            if (taken != Taken::nothing_ready) {
                return taken;
            }
        }
        return Taken::nothing_ready;
    } catch (...) {
        set_error_from_exception();
        return Taken::failed;
    }
}

/// A read that finds nothing polls for the poll window before it parks, as the passive
/// consumer does: a device that delivers slightly slower than the script reads would otherwise
/// cost a park and a wake-up per chunk. The lock stays held: giving it back and taking it
/// again could make this thread wait out a switch interval.
/// Tells the core that this is a spin-wait, where the architecture has such a hint.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

/// True when something became ready within the poll window.
bool spin_until_ready(const ReaderShared& shared) {
    const auto until = std::chrono::steady_clock::now() + poll_window;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (shared.ready()) {
                return true;
            }
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
    }
}

/// Makes the caller the reader's one waiter; false with RuntimeError when another one is.
bool claim_waiting(ReaderObject* self) {
    if (self->state->waiting) {
        PyErr_SetString(PyExc_RuntimeError, "another thread or task is already waiting on this reader");
        return false;
    }
    self->state->waiting = true;
    return true;
}

/// The next value, waiting with the interpreter lock released until the deadline. Returns a new
/// reference (a Chunk, or None once the stream has ended or the reader is closed), or null with
/// an error set (TimeoutError when the deadline passed with nothing ready).
PyObject* read_one(ReaderObject* self, const Deadline& deadline, double timeout) {
    for (;;) {
        PyObject* result = nullptr;
        const Taken taken = take_now(self, result);
        if (taken == Taken::value) {
            return result;
        }
        if (taken == Taken::failed) {
            return nullptr;
        }
        std::shared_ptr<ReaderShared> shared = self->state->source->shared();
        if (spin_until_ready(*shared)) {
            continue;
        }
        if (!claim_waiting(self)) {
            return nullptr;
        }
        ReaderShared::Woke woke = ReaderShared::Woke::ready;
        without_interpreter_lock([&]() noexcept { woke = shared->wait(deadline); });
        self->state->waiting = false;
        if (woke == ReaderShared::Woke::timed_out) {
            char message[64];
            std::snprintf(message, sizeof message, "no chunk arrived within %g s", timeout);
            PyErr_SetString(PyExc_TimeoutError, message);
            return nullptr;
        }
        if (woke == ReaderShared::Woke::interrupted && PyErr_CheckSignals() < 0) {
            return nullptr;  // a signal handler raised (KeyboardInterrupt)
        }
    }
}

/// Reads the optional `timeout` argument: None waits for ever, a number of seconds >= 0.
bool parse_timeout(PyObject* argument, Deadline& deadline, double& timeout) {
    if (argument == nullptr || argument == Py_None) {
        deadline.reset();
        return true;
    }
    timeout = PyFloat_AsDouble(argument);
    if (timeout == -1.0 && PyErr_Occurred()) {
        return false;
    }
    if (std::isnan(timeout) || timeout < 0) {
        PyErr_Format(PyExc_ValueError, "timeout must be a number of seconds >= 0 or None, got %R", argument);
        return false;
    }
    // Beyond about 292 years the clock would overflow: that is waiting for ever.
    if (timeout > 9e9) {
        deadline.reset();
        return true;
    }
    deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
    return true;
}

bool parse_arguments(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const char* const* keywords, PyObject** values, Py_ssize_t count) {
    static_cast<void>(name);
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", name, count, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        values[i] = args[i];
    }
    const Py_ssize_t given = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < given; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t slot = 0;
        while (slot < count && PyUnicode_CompareWithASCIIString(keyword, keywords[slot]) != 0) {
            ++slot;
        }
        if (slot == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %R", name, keyword);
            return false;
        }
        if (values[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", name, keywords[slot]);
            return false;
        }
        values[slot] = args[nargs + k];
    }
    return true;
}

PyObject* reader_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const keywords[] = {"timeout"};
    PyObject* values[1] = {nullptr};
    Deadline deadline;
    double timeout = 0;
    if (!parse_arguments("read", args, nargs, kwnames, keywords, values, 1) ||
        !parse_timeout(values[0], deadline, timeout)) {
        return nullptr;
    }
    return read_one(reinterpret_cast<ReaderObject*>(self), deadline, timeout);
}

PyObject* reader_read_many(PyObject* object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const keywords[] = {"count", "timeout"};
    PyObject* values[2] = {nullptr, nullptr};
    Deadline deadline;
    double timeout = 0;
    if (!parse_arguments("read_many", args, nargs, kwnames, keywords, values, 2)) {
        return nullptr;
    }
    if (values[0] == nullptr) {
        PyErr_SetString(PyExc_TypeError, "read_many() missing required argument 'count'");
        return nullptr;
    }
    const Py_ssize_t count = PyNumber_AsSsize_t(values[0], PyExc_OverflowError);
    if (count == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (count < 1) {
        return PyErr_Format(PyExc_ValueError, "count must be at least 1, got %zd", count);
    }
    if (!parse_timeout(values[1], deadline, timeout)) {
        return nullptr;
    }
    auto* self = reinterpret_cast<ReaderObject*>(object);
    PyObject* first = read_one(self, deadline, timeout);
    if (first == nullptr) {
        return nullptr;
    }
    if (first == Py_None) {
        Py_DECREF(first);
        return PyList_New(0);
    }
    PyObject* chunks = PyList_New(0);
    if (chunks == nullptr || PyList_Append(chunks, first) < 0) {
        Py_DECREF(first);
        Py_XDECREF(chunks);
        return nullptr;
    }
    Py_DECREF(first);
    ReaderState& state = *self->state;
    try {
        ReaderItem item;
        while (PyList_GET_SIZE(chunks) < count && !state.closed && state.source->next(item)) {
            if (item.kind == ReaderItem::Kind::overflow && !state.raise_overflow) {
                continue;  // counted only
            }
            if (item.kind != ReaderItem::Kind::chunk) {
                // An error, an overflow or the end: it comes at its place, on the next call.
                state.held.emplace(std::move(item));
                break;
            }
            PyObject* result = nullptr;
            if (hand_out(self, item, result) == Taken::failed) {
                Py_DECREF(chunks);
                return nullptr;
            }
            const int appended = PyList_Append(chunks, result);
            Py_DECREF(result);
            if (appended < 0) {
                Py_DECREF(chunks);
                return nullptr;
            }
        }
    } catch (...) {
        set_error_from_exception();
        Py_DECREF(chunks);
        return nullptr;
    }
    return chunks;
}

PyObject* reader_close(PyObject* self, PyObject* /*unused*/) {
    try {
        shut(reinterpret_cast<ReaderObject*>(self));
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* reader_enter(PyObject* self, PyObject* /*unused*/) { return Py_NewRef(self); }

PyObject* reader_exit(PyObject* self, PyObject* const* /*args*/, Py_ssize_t nargs) {
    if (nargs != 3) {
        return PyErr_Format(PyExc_TypeError, "__exit__() takes 3 arguments (%zd given)", nargs);
    }
    return reader_close(self, nullptr);
}

PyObject* reader_poll(PyObject* self, PyObject* /*unused*/) {
    PyObject* result = nullptr;
    switch (take_now(reinterpret_cast<ReaderObject*>(self), result)) {
        case Taken::value:
            return result;
        case Taken::failed:
            return nullptr;
        case Taken::nothing_ready:
            break;
    }
    return Py_NewRef(module_state->pending);
}

PyObject* reader_park(PyObject* object, PyObject* /*unused*/) {
    auto* self = reinterpret_cast<ReaderObject*>(object);
    if (self->state->closed || self->state->held) {
        Py_RETURN_TRUE;
    }
    if (!claim_waiting(self)) {
        return nullptr;
    }
    const bool ready = self->state->source->shared()->park();
    self->state->waiting = !ready;
    return PyBool_FromLong(ready);
}

PyObject* reader_unpark(PyObject* object, PyObject* /*unused*/) {
    auto* self = reinterpret_cast<ReaderObject*>(object);
    if (self->state->waiting && !self->state->closed) {
        self->state->source->shared()->unpark();
    }
    self->state->waiting = false;
    Py_RETURN_NONE;
}

/// Calls pytarn_stream._aio.<name>(self, *args): the coroutines of the asyncio side. The
/// function is looked up once; the module is imported on first use, not with the package.
PyObject* call_aio(PyObject*& cached, const char* name, PyObject* self, PyObject* timeout) {
    if (cached == nullptr) {
        PyObject* aio = PyImport_ImportModule("pytarn_stream._aio");
        if (aio == nullptr) {
            return nullptr;
        }
        cached = PyObject_GetAttrString(aio, name);  // kept for the process's life
        Py_DECREF(aio);
        if (cached == nullptr) {
            return nullptr;
        }
    }
    return timeout == nullptr ? PyObject_CallOneArg(cached, self)
                              : PyObject_CallFunctionObjArgs(cached, self, timeout, nullptr);
}

PyObject* aio_read = nullptr;
PyObject* aio_next_chunk = nullptr;

PyObject* reader_aread(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const keywords[] = {"timeout"};
    PyObject* values[1] = {nullptr};
    Deadline deadline;
    double timeout = 0;
    if (!parse_arguments("aread", args, nargs, kwnames, keywords, values, 1) ||
        !parse_timeout(values[0], deadline, timeout)) {
        return nullptr;
    }
    return call_aio(aio_read, "read", self, values[0] == nullptr ? Py_None : values[0]);
}

PyObject* reader_anext(PyObject* self) { return call_aio(aio_next_chunk, "next_chunk", self, nullptr); }

PyObject* reader_iternext(PyObject* self) {
    PyObject* result = read_one(reinterpret_cast<ReaderObject*>(self), std::nullopt, 0);
    if (result == Py_None) {
        Py_DECREF(result);
        return nullptr;  // the end: StopIteration, without an exception object
    }
    return result;
}

PyObject* reader_stats(PyObject* object, void* /*unused*/) {
    auto* self = reinterpret_cast<ReaderObject*>(object);
    const ReaderState& state = *self->state;
    PyObject* stats = PyStructSequence_New(module_state->stats_type);
    if (stats == nullptr) {
        return nullptr;
    }
    const std::uint64_t dropped = state.source ? state.source->shared()->dropped() : state.dropped_at_close;
    const std::uint64_t fields[] = {state.delivered, dropped, state.errors, state.bytes};
    for (Py_ssize_t i = 0; i < 4; ++i) {
        PyObject* number = PyLong_FromUnsignedLongLong(fields[i]);
        if (number == nullptr) {
            Py_DECREF(stats);
            return nullptr;
        }
        PyStructSequence_SetItem(stats, i, number);
    }
    return stats;
}

PyObject* reader_closed(PyObject* object, void* /*unused*/) {
    return PyBool_FromLong(reinterpret_cast<ReaderObject*>(object)->state->closed);
}

PyObject* reader_wake_fd(PyObject* object, void* /*unused*/) {
    auto* self = reinterpret_cast<ReaderObject*>(object);
    if (self->state->closed) {
        return PyErr_Format(PyExc_ValueError, "the reader is closed");
    }
    return PyLong_FromLong(self->state->source->shared()->wake_fd());
}

int reader_traverse(PyObject* object, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<ReaderObject*>(object);
    Py_VISIT(self->device);
    Py_VISIT(Py_TYPE(object));
    return 0;
}

int reader_clear(PyObject* object) {
    auto* self = reinterpret_cast<ReaderObject*>(object);
    shut_quietly(self);
    Py_CLEAR(self->device);
    return 0;
}

void reader_dealloc(PyObject* object) {
    auto* self = reinterpret_cast<ReaderObject*>(object);
    PyTypeObject* type = Py_TYPE(object);
    PyObject_GC_UnTrack(object);
    if (self->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(object);
    }
    shut_quietly(self);
    // The items and storage went in shut(); the code owner goes before the Device it may hold.
    delete self->state;
    Py_CLEAR(self->device);
    type->tp_free(object);
    Py_DECREF(type);
}

PyMethodDef reader_methods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&reader_read)), METH_FASTCALL | METH_KEYWORDS,
     "read($self, /, timeout=None)\n--\n\n"
     "The next chunk, or None once the stream has ended or the reader is closed.\n\n"
     "Waits with the interpreter lock released; raises TimeoutError when `timeout` seconds pass\n"
     "with nothing ready, DeviceError for a device's error at its place, and Overflow at the\n"
     "place of dropped events when the reader was opened with on_overflow=\"raise\"."},
    {"read_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&reader_read_many)),
     METH_FASTCALL | METH_KEYWORDS,
     "read_many($self, /, count, timeout=None)\n--\n\n"
     "Up to `count` chunks that are ready, waiting (as read does) for the first only; [] once the\n"
     "stream has ended. An error, an overflow or the end behind them comes on the next call."},
    {"aread", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&reader_aread)), METH_FASTCALL | METH_KEYWORDS,
     "aread($self, /, timeout=None)\n--\n\n"
     "Awaitable read: the event loop watches the reader's wake-up descriptor while it waits."},
    {"close", &reader_close, METH_NOARGS,
     "close($self, /)\n--\n\nStops the stream and releases it; a read blocked in another thread returns None.\n"
     "Safe to call again."},
    {"__enter__", &reader_enter, METH_NOARGS, "__enter__($self, /)\n--\n\n"},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&reader_exit)), METH_FASTCALL,
     "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\n"},
    {"_poll", &reader_poll, METH_NOARGS, nullptr},
    {"_park", &reader_park, METH_NOARGS, nullptr},
    {"_unpark", &reader_unpark, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef reader_getset[] = {
    {"stats", &reader_stats, nullptr, "What the reader has counted so far: a ReaderStats.", nullptr},
    {"closed", &reader_closed, nullptr, "True once the reader has been closed.", nullptr},
    {"_wake_fd", &reader_wake_fd, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef reader_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ReaderObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject* reader_aiter(PyObject* self) { return Py_NewRef(self); }

PyType_Slot reader_slots[] = {
    {Py_tp_doc, const_cast<char*>("A read stream that the script drains: made by open_reader.\n\n"
                                  "Iterate it (for or async for), or call read, read_many or aread; close it,\n"
                                  "or use it in a with block, to stop the stream.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&reader_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&reader_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&reader_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&reader_iternext)},
    {Py_am_aiter, reinterpret_cast<void*>(&reader_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(&reader_anext)},
    {Py_tp_methods, reader_methods},
    {Py_tp_getset, reader_getset},
    {Py_tp_members, reader_members},
    {0, nullptr},
};

// No tp_new: a Reader comes only from open_reader.
PyType_Spec reader_spec = {
    "pytarn_stream.Reader", sizeof(ReaderObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, reader_slots,
};

PyStructSequence_Field stats_fields[] = {
    {"delivered", "chunks handed to the script"},
    {"dropped", "events dropped at the queue limit"},
    {"errors", "device errors raised as DeviceError"},
    {"bytes", "bytes in the chunks handed to the script"},
    {nullptr, nullptr},
};

PyStructSequence_Desc stats_desc = {
    "pytarn_stream.ReaderStats", "What a reader has counted: delivered, dropped, errors, bytes.", stats_fields, 4,
};

bool add_object(PyObject* module, const char* name, PyObject* object) {
    return object != nullptr && PyModule_AddObjectRef(module, name, object) == 0;
}

}  // namespace

bool add_reader_types(PyObject* module, ReaderModuleState& state) {
    module_state = &state;
    state.reader_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&reader_spec));
    state.chunk_type = create_chunk_type();
    state.stats_type = PyStructSequence_NewType(&stats_desc);
    state.stream_not_started = PyErr_NewExceptionWithDoc(
        "pytarn_stream.StreamNotStarted", "The device started no stream for open_reader.", PyExc_RuntimeError, nullptr);
    state.device_error = PyErr_NewExceptionWithDoc(
        "pytarn_stream.DeviceError", "An error event of the device, raised at its place in the stream.",
        PyExc_RuntimeError, nullptr);
    state.overflow = PyErr_NewExceptionWithDoc(
        "pytarn_stream.Overflow",
        "Events were dropped at the queue limit here; `count` is how many since the last Overflow.",
        PyExc_RuntimeError, nullptr);
    state.pending = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return add_object(module, "Reader", reinterpret_cast<PyObject*>(state.reader_type)) &&
           add_object(module, "Chunk", reinterpret_cast<PyObject*>(state.chunk_type)) &&
           add_object(module, "ReaderStats", reinterpret_cast<PyObject*>(state.stats_type)) &&
           add_object(module, "StreamNotStarted", state.stream_not_started) &&
           add_object(module, "DeviceError", state.device_error) && add_object(module, "Overflow", state.overflow) &&
           add_object(module, "_PENDING", state.pending);
}

PyObject* start_reader(const ReaderRequest& request) {
    auto state = std::make_unique<ReaderState>();
    state->source = std::make_unique<StreamReader>(request.max_elements, request.alignment);
    state->code_owner = request.code_owner;
    state->raise_overflow = request.raise_overflow;
    {
        tarn::StreamCallback head = state->source->take_head();
        auto handle = request.native_device->start_read_stream(request.addr, std::move(head), request.chunk_size);
        // A head the device did not take is destroyed here; nothing waits for it.
        if (handle && *handle) {
            state->handle = std::move(*handle);
        }
    }
    if (!state->handle) {
        PyErr_Format(module_state->stream_not_started, "the device started no stream at address %u",
                     static_cast<unsigned>(request.addr));
        throw py::error_already_set();
    }
    auto* self = PyObject_GC_New(ReaderObject, module_state->reader_type);
    if (self == nullptr) {
        // Stopping and releasing what was started, as a close would; the MemoryError stays.
        without_interpreter_lock([&]() noexcept {
            try {
                state->handle->stop();
            } catch (...) {
                // The reader never existed: what its stop says has nobody to go to.
            }
            state->handle.reset();
        });
        throw py::error_already_set();
    }
    self->state = state.release();
    self->device = Py_NewRef(request.device);
    self->weakrefs = nullptr;
    open_readers().insert(self);
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject*>(self);
}

void close_open_readers() {
    // Strong references: shutting one releases the lock, and another thread may meanwhile
    // drop the last reference to the next.
    std::vector<PyObject*> readers;
    for (ReaderObject* reader : open_readers()) {
        readers.push_back(Py_NewRef(reinterpret_cast<PyObject*>(reader)));
    }
    for (PyObject* reader : readers) {
        shut_quietly(reinterpret_cast<ReaderObject*>(reader));
        Py_DECREF(reader);
    }
}

}  // namespace pytarn
