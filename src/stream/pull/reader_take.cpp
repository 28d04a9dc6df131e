// src/stream/pull/reader_take.cpp: taking what is ready from a reader's stream, without waiting,
// and turning each item into what the script sees (a Chunk, None at the end, or the error at
// its place).
//
// Threads: interpreter lock held; the reader side of the stream is called by one thread at a
// time because of it.
#include <cstdint>
#include <string>
#include <utility>

#include "stream/pull/chunk.hpp"
#include "stream/pull/reader_object.hpp"

namespace pytarn::pull {

namespace {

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

}  // namespace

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

Taken take_now(ReaderObject* self, PyObject*& result) {
    ReaderState& state = *self->state;
    if (state.closed) {
        result = Py_NewRef(Py_None);
        return Taken::value;
    }
    if (inherited_across_fork(state.started_in)) [[unlikely]] {
        PyErr_SetString(PyExc_RuntimeError,
                        "this reader was opened before os.fork(): its stream runs in the parent process, "
                        "not in this one; open a reader in this process instead");
        return Taken::failed;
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
        set_error_from_current_exception();
        return Taken::failed;
    }
}

}  // namespace pytarn::pull
