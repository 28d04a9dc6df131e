// src/stream/pull/reader_take.cpp: taking what is ready from a reader's stream, without waiting,
// and turning each item into what the script sees (a Chunk, None at the end, or the error at
// its place), one at a time or as a batch of chunks (read_many, aread_many).
//
// Threads: interpreter lock held; the reader side of the stream is called by one thread at a
// time because of it.
#include <cstdint>
#include <string>
#include <utility>

#include "stream/core/prefetch.hpp"
#include "stream/pull/chunk.hpp"
#include "stream/pull/reader_object.hpp"
#include "stream/shared/fork_refusal.hpp"

namespace pytarn::pull {

namespace {

/// Sets an attribute of `object` to a new int; false with an error set.
bool set_number(PyObject* object, const char* name, std::uint64_t value) {
    PyObject* number = PyLong_FromUnsignedLongLong(value);
    if (number == nullptr) {
        return false;
    }
    const int set = PyObject_SetAttrString(object, name, number);
    Py_DECREF(number);
    return set == 0;
}

void raise_overflow(const ReaderItem& gap) {
    const std::string message = std::to_string(gap.dropped) + " events (" + std::to_string(gap.dropped_bytes) +
                                " bytes) dropped at the queue limit, at offset " + std::to_string(gap.offset);
    PyObject* error = PyObject_CallFunction(module_state->overflow, "s", message.c_str());
    if (error == nullptr) {
        return;
    }
    if (set_number(error, "count", gap.dropped) && set_number(error, "bytes", gap.dropped_bytes) &&
        set_number(error, "offset", gap.offset)) {
        PyErr_SetObject(module_state->overflow, error);
    }
    Py_DECREF(error);
}

}  // namespace

Taken hand_out(ReaderObject* self, ReaderItem& item, PyObject*& result) {
    ReaderState& state = *self->state;
    switch (item.kind) {
        case ReaderItem::Kind::chunk: {
            // This chunk's lines, if the last call found it not yet there, and the next one's:
            // they come in while the Chunk is made and the script's loop body runs.
            prefetch_ends(item.data, item.length);
            if (state.source) {
                state.source->prefetch_next();
            }
            const std::uint64_t end = item.offset + item.length;
            const std::uint64_t length = item.length;
            result = make_chunk(module_state->chunk_type, item, state.code_owner, state.layout);
            if (result == nullptr) {
                return Taken::failed;
            }
            ++state.delivered;
            state.bytes += length;
            state.position = end;
            return Taken::value;
        }
        case ReaderItem::Kind::error:
            ++state.errors;
            PyErr_SetString(module_state->device_error, item.text.c_str());
            return Taken::failed;
        case ReaderItem::Kind::overflow:
            state.position = item.offset + item.dropped_bytes;
            if (!state.raise_overflow) {
                return Taken::nothing_ready;  // counted only: look further
            }
            raise_overflow(item);
            return Taken::failed;
        case ReaderItem::Kind::end:
            result = Py_NewRef(Py_None);
            return Taken::value;
    }
    return Taken::nothing_ready;
}

Taken take_item(ReaderObject* self, ReaderItem& item) {
    ReaderState& state = *self->state;
    if (state.closed) {
        item = ReaderItem();
        return Taken::value;
    }
    if (refuse_if_inherited(state.started_in, "reader")) [[unlikely]] {
        return Taken::failed;
    }
    if (state.copying) {
        PyErr_SetString(PyExc_RuntimeError, "another thread is filling a buffer from this reader (read_into)");
        return Taken::failed;
    }
    if (state.held) {
        item = std::move(*state.held);
        state.held.reset();
        return Taken::value;
    }
    try {
        return state.source->next(item) ? Taken::value : Taken::nothing_ready;
    } catch (...) {
        set_error_from_current_exception();
        return Taken::failed;
    }
}

Taken take_now(ReaderObject* self, PyObject*& result) {
    ReaderItem item;
    for (;;) {
        const Taken taken = take_item(self, item);
        if (taken != Taken::value) {
            return taken;
        }
        const Taken handed = hand_out(self, item, result);
        if (handed != Taken::nothing_ready) {
            return handed;
        }
    }
}


PyObject* batch_from(ReaderObject* self, PyObject* first, Py_ssize_t count) {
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
                PyObject* nothing = nullptr;
                static_cast<void>(hand_out(self, item, nothing));  // counted only: moves the position on
                continue;
            }
            if (item.kind != ReaderItem::Kind::chunk) {
                // An error, an overflow or the end: it comes at its place, on the next call.
                state.held.emplace(std::move(item));
                break;
            }
            PyObject* result = nullptr;
            if (hand_out(self, item, result) == Taken::failed) {
                // A chunk that cannot be handed out (a false length, no memory for its object)
                // is left whole by make_chunk: the batch keeps what it took, and this chunk
                // comes first next time, raising there as a read() of it would.
                PyErr_Clear();
                state.held.emplace(std::move(item));
                break;
            }
            const int appended = PyList_Append(chunks, result);
            Py_DECREF(result);
            if (appended < 0) {
                Py_DECREF(chunks);
                return nullptr;
            }
        }
    } catch (...) {
        set_error_from_current_exception();
        Py_DECREF(chunks);
        return nullptr;
    }
    return chunks;
}

}  // namespace pytarn::pull
