// src/stream/pull/reader_type.cpp: the Reader type: its methods (read, read_many, aread, close,
// iteration, the context manager), its attributes, its slots, and the module's types and
// exceptions it registers.
//
// Threads: every method runs on a Python thread with the interpreter lock held; a read that
// has to wait gives it back while it sleeps (reader_wait.cpp). No thread of this module ever
// exists: the device's thread only admits events.
#include <cxxabi.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "stream/pull/chunk.hpp"
#include "stream/pull/reader_object.hpp"
#include "stream/shared/face_errors.hpp"

#include <structmember.h>  // after Python.h, which the headers above include

namespace pytarn {

namespace pull {

// Puts the pull reader's C++ steps behind a Python type: functions that parse arguments, tables
// that name them to CPython, and the registration that builds the types at import. A blocking read
// goes from parsed arguments to read_one, and read_many then passes that first value to
// batch_from; the async calls return an awaitable from make_awaitable. The attributes are read
// straight from the ReaderState that those steps update under the interpreter lock.
// add_reader_types has to run before a Reader is used, because this pointer is null until then and
// the taking code reads its types and exceptions through it.
ReaderModuleState* module_state = nullptr;

namespace {

PyObject* reader_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const keywords[] = {"timeout"};
    PyObject* values[1] = {nullptr};
    Deadline deadline;
    double timeout = 0;
    // The order matters: the timeout is parsed only after the arguments were sorted into values.
    // Both steps have to set an error when they return false, because the null returned here
    // carries no exception of its own.
    if (!parse_arguments("read", args, nargs, kwnames, keywords, values, 1) ||
        !parse_timeout(values[0], deadline, timeout)) {
        return nullptr;
    }
    // The wait is bounded by the deadline; the timeout in seconds goes along for the message of
    // the TimeoutError, so read(timeout=0.5) that finds nothing reports 0.5 s.
    return read_one(reinterpret_cast<ReaderObject*>(self), deadline, timeout);
}

/// The `count(count, timeout=None)` arguments of read_many and aread_many: a count of at least
/// 1, or 0 with an error set.
Py_ssize_t parse_count_and_timeout(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                   Deadline& deadline, double& timeout) {
    PyObject* argument = nullptr;
    if (!parse_required_and_timeout(name, "count", args, nargs, kwnames, argument, deadline, timeout)) {
        return 0;
    }
    // Passing OverflowError makes an integer too large for Py_ssize_t raise instead of being
    // clamped, and an object without __index__, such as a float, raises TypeError.
    const Py_ssize_t count = PyNumber_AsSsize_t(argument, PyExc_OverflowError);
    // -1 is both the error mark and a number a script can pass, so the pending error tells them
    // apart: a real -1 goes on to the ValueError below.
    if (count == -1 && PyErr_Occurred()) {
        return 0;
    }
    if (count < 1) {
        PyErr_Format(PyExc_ValueError, "count must be at least 1, got %zd", count);
        // 0 can stand for failure because accepted counts start at 1; the callers test for less
        // than 1 and return null with the error set here.
        return 0;
    }
    return count;
}

PyObject* reader_read_many(PyObject* object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Deadline deadline;
    double timeout = 0;
    const Py_ssize_t count = parse_count_and_timeout("read_many", args, nargs, kwnames, deadline, timeout);
    if (count < 1) {
        return nullptr;
    }
    auto* self = reinterpret_cast<ReaderObject*>(object);
    // This is the one place where read_many waits. With count 5 and two chunks ready, read_one
    // returns the first, batch_from adds the second and the list comes back with two, without
    // waiting for more.
    PyObject* first = read_one(self, deadline, timeout);
    // batch_from takes over the reference to first, so it is not released here. At the end of the
    // stream first is None, not null, and batch_from turns it into an empty list.
    return first == nullptr ? nullptr : batch_from(self, first, count);
}

/// A forced unwind (the thread took the lock back from a finalizing interpreter) goes on, as
/// in shut_quietly, whose comment says why the null check is off.
__attribute__((noinline, no_sanitize("null"))) PyObject* reader_close(PyObject* self, PyObject* /*unused*/) {
    // shut finishes closing the reader before it throws what the handle's stop() threw, so an
    // exception from close() reports a failed stop and not a reader that is still open.
    try {
        shut(reinterpret_cast<ReaderObject*>(self));
    } catch (abi::__forced_unwind&) {
        // This clause has to stand before the catch-all: a forced unwind that is caught and not
        // rethrown makes the C++ runtime abort the process.
        throw;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* reader_enter(PyObject* self, PyObject* /*unused*/) { return Py_NewRef(self); }

PyObject* reader_exit(PyObject* self, PyObject* const* /*args*/, Py_ssize_t nargs) {
    // A METH_FASTCALL function gets its arguments as a bare array, so CPython does not check their
    // number and it is done here.
    if (nargs != 3) {
        return PyErr_Format(PyExc_TypeError, "__exit__() takes 3 arguments (%zd given)", nargs);
    }
    // The result on success is None, which is false, so an exception raised in the with block goes
    // on to the caller after the reader is closed.
    return reader_close(self, nullptr);
}

PyObject* reader_aread(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const keywords[] = {"timeout"};
    PyObject* values[1] = {nullptr};
    Deadline deadline;
    double timeout = 0;
    if (!parse_arguments("aread", args, nargs, kwnames, keywords, values, 1) ||
        !parse_timeout(values[0], deadline, timeout)) {
        return nullptr;
    }
    // No item is taken here: the call gives back an awaitable, so a bad timeout raises at the call
    // to aread and not where it is awaited.
    return make_awaitable(reinterpret_cast<ReaderObject*>(self), deadline, timeout, Awaited::one);
}

PyObject* reader_aread_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Deadline deadline;
    double timeout = 0;
    const Py_ssize_t count = parse_count_and_timeout("aread_many", args, nargs, kwnames, deadline, timeout);
    if (count < 1) {
        return nullptr;
    }
    // Awaited::batch is the mode that uses count; the other two awaitable reads leave it at its
    // default of 1.
    return make_awaitable(reinterpret_cast<ReaderObject*>(self), deadline, timeout, Awaited::batch, count);
}

PyObject* reader_anext(PyObject* self) {
    // Without a deadline the read cannot time out, so the 0 is never shown in a message.
    // Awaited::next turns the end into StopAsyncIteration, which is what finishes an async for.
    return make_awaitable(reinterpret_cast<ReaderObject*>(self), std::nullopt, 0, Awaited::next);
}

PyObject* reader_iternext(PyObject* self) {
    PyObject* result = read_one(reinterpret_cast<ReaderObject*>(self), std::nullopt, 0);
    // Two kinds of null leave this function. A failed read returns null with its error set, which
    // the loop raises; the end gives None, whose reference is dropped here before null is returned
    // with no error.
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
    // While the stream exists the losses come from its live counters, and afterwards from the copy
    // kept at close, so stats can still be read on a closed reader.
    const Losses lost = losses(state);
    // The order has to match stats_fields, since values are stored by index. Three chunks of 100
    // bytes handed out, one drop of two events with 100 bytes in total and no cut frames give 3,
    // 2, 0, 300, 100.
    const std::uint64_t fields[] = {state.delivered, lost.events, state.errors, state.bytes, lost.bytes};
    for (Py_ssize_t i = 0; i < 5; ++i) {
        PyObject* number = PyLong_FromUnsignedLongLong(fields[i]);
        if (number == nullptr) {
            Py_DECREF(stats);
            return nullptr;
        }
        // SetItem takes over the reference to number. If a later number cannot be made, releasing
        // stats therefore frees those already stored, and the slots not yet filled are still null.
        PyStructSequence_SetItem(stats, i, number);
    }
    return stats;
}

PyObject* reader_closed(PyObject* object, void* /*unused*/) {
    return PyBool_FromLong(reinterpret_cast<ReaderObject*>(object)->state->closed);
}

PyObject* reader_position(PyObject* object, void* /*unused*/) {
    // Gaps count as well as chunks: a chunk at offset 100 of 20 bytes moves this to 120, and an
    // overflow there that lost 30 bytes moves it to 150. An item held back by read_many has not
    // moved it yet.
    return PyLong_FromUnsignedLongLong(reinterpret_cast<ReaderObject*>(object)->state->position);
}

PyObject* reader_dtype(PyObject* object, void* /*unused*/) {
    const ReaderState& state = *reinterpret_cast<ReaderObject*>(object)->state;
    return state.sample ? PyUnicode_FromString(state.sample->name) : Py_NewRef(Py_None);
}

PyObject* reader_channels(PyObject* object, void* /*unused*/) {
    return PyLong_FromUnsignedLong(reinterpret_cast<ReaderObject*>(object)->state->layout.channels);
}

// The casts through void (*)() hide the real signatures from the compiler, so the flags of a row
// must agree with its function: CPython chooses how to call it from the flags alone. The part of a
// docstring before the -- line becomes the signature that inspect and help show.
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
    {"read_into", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&reader_read_into)),
     METH_FASTCALL | METH_KEYWORDS,
     "read_into($self, /, buffer, timeout=None)\n--\n\n"
     "Fills the writable `buffer` with the next bytes of the stream, across chunk edges, and\n"
     "returns how many it wrote. Short only at the end of the stream (0 after it), at a gap\n"
     "(bytes are never joined across one: the next call starts after it), or when `timeout`\n"
     "seconds pass after some bytes (TimeoutError after none). Copies with the interpreter\n"
     "lock released; raises as read does."},
    {"aread", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&reader_aread)), METH_FASTCALL | METH_KEYWORDS,
     "aread($self, /, timeout=None)\n--\n\n"
     "Awaitable read: the event loop watches the reader's wake-up descriptor while it waits.\n\n"
     "Raises as read does; closing the reader wakes it with None."},
    {"aread_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&reader_aread_many)),
     METH_FASTCALL | METH_KEYWORDS,
     "aread_many($self, /, count, timeout=None)\n--\n\n"
     "Awaitable read_many: up to `count` chunks that are ready, waiting (as aread does) for the\n"
     "first only; [] once the stream has ended. An error, an overflow or the end behind them\n"
     "comes on the next call. The event loop is woken once for the whole batch."},
    {"close", &reader_close, METH_NOARGS,
     "close($self, /)\n--\n\nStops the stream and releases it; a read blocked in another thread returns None.\n"
     "Safe to call again."},
    {"__enter__", &reader_enter, METH_NOARGS, "__enter__($self, /)\n--\n\n"},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&reader_exit)), METH_FASTCALL,
     "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null in the setter place makes an attribute read-only: assigning to it raises
// AttributeError.
PyGetSetDef reader_getset[] = {
    {"stats", &reader_stats, nullptr, "What the reader has counted so far: a ReaderStats.", nullptr},
    {"closed", &reader_closed, nullptr, "True once the reader has been closed.", nullptr},
    {"position", &reader_position, nullptr,
     "The offset in the device's stream of the next byte to be read: after the last chunk\n"
     "or gap handed out.",
     nullptr},
    {"dtype", &reader_dtype, nullptr, "The sample type of the chunks, as NumPy names it (\"<i2\"), or None for bytes.",
     nullptr},
    {"channels", &reader_channels, nullptr, "The channels of a frame of samples.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec takes the weak reference offset from this specially named member; without it
// weakref.ref(reader) would raise TypeError.
PyMemberDef reader_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ReaderObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The reader is its own async iterator, as it is its own plain one, so several loops over it share
// one stream and one position instead of starting again.
PyObject* reader_aiter(PyObject* self) { return Py_NewRef(self); }

// The traverse and clear slots go with the HAVE_GC flag in the spec below, which requires a
// traverse function. The zero row ends the table.
PyType_Slot reader_slots[] = {
    {Py_tp_doc, const_cast<char*>("A read stream that the script drains: made by open_reader.\n\n"
                                  "Iterate it (for or async for), or call read, read_many, read_into, aread or\n"
                                  "aread_many; close it, or use it in a with block, to stop the stream.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&reader_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(&reader_finalize)},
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

// A new field needs a change here, in the array of reader_stats and in its loop bound of 5, all in
// the same order.
PyStructSequence_Field stats_fields[] = {
    {"delivered", "chunks handed to the script"},
    {"dropped", "events dropped at the queue limit"},
    {"errors", "device errors raised as DeviceError"},
    {"bytes", "bytes in the chunks handed to the script"},
    {"dropped_bytes", "bytes lost: of the events dropped, and of frames that gaps cut"},
    {nullptr, nullptr},
};

PyStructSequence_Desc stats_desc = {
    "pytarn_stream.ReaderStats",
    "What a reader has counted: delivered, dropped, errors, bytes; and, by name only, dropped_bytes.", stats_fields,
    4,  // dropped_bytes is a named field beyond the tuple, which stays as scripts unpack it
};

// A null object counts as failure, so the caller can pass on what a creating call returned without
// checking it first. PyModule_AddObjectRef takes its own reference, so the one in the module state
// stays there.
bool add_object(PyObject* module, const char* name, PyObject* object) {
    return object != nullptr && PyModule_AddObjectRef(module, name, object) == 0;
}

}  // namespace

}  // namespace pull

using namespace pull;

bool add_reader_types(PyObject* module, ReaderModuleState& state) {
    // The address is kept, not a copy, so the state has to outlive the use of the readers and
    // chunks made through it.
    module_state = &state;
    state.reader_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&reader_spec));
    state.chunk_type = create_chunk_type();
    state.stats_type = PyStructSequence_NewType(&stats_desc);
    const FaceErrors errors = face_errors();
    state.stream_not_started = errors.stream_not_started;
    state.device_error = errors.device_error;
    state.overflow = errors.overflow;
    state.awaitable_type = create_awaitable_type();
    // Results of the creating calls above are checked here, and the chain stops at the first
    // failure; names added before it stay in the module. The awaitable type is checked but gets no
    // name in the module, since scripts meet it only through the async reads.
    return add_object(module, "Reader", reinterpret_cast<PyObject*>(state.reader_type)) &&
           add_object(module, "Chunk", reinterpret_cast<PyObject*>(state.chunk_type)) &&
           add_object(module, "ReaderStats", reinterpret_cast<PyObject*>(state.stats_type)) &&
           add_object(module, "StreamNotStarted", state.stream_not_started) &&
           add_object(module, "DeviceError", state.device_error) && add_object(module, "Overflow", state.overflow) &&
           state.awaitable_type != nullptr;
}

}  // namespace pytarn
