// src/stream/pull/reader_object.hpp: what the files of the Reader type share: the object's
// layout, its C++ state, and the steps one file does for the others (taking, waiting, shutting).
//
// Threads: everything declared here runs with the interpreter lock held, unless it says it
// gives it back. The reader side of the stream (StreamReader::next) is thus called by one
// thread at a time; the one waiter the parking handshake allows is claimed in `waiting`.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "lifetime/core/code_lifetime.hpp"
#include "stream/core/fork_generation.hpp"
#include "stream/core/sample_format.hpp"
#include "stream/core/stream_reader.hpp"
#include "stream/pull/chunk.hpp"
#include "stream/pull/python_calls.hpp"
#include "stream/pull/reader.hpp"
#include "tarn/device.hpp"

namespace pytarn::pull {

/// The module's types and exceptions; set once at import (reader_type.cpp).
extern ReaderModuleState* module_state;

/// Events and bytes a reader's stream lost: at the queue limit, and in frames that gaps cut.
struct Losses {
    std::uint64_t events = 0;
    std::uint64_t bytes = 0;
};

/// Everything C++ a Reader owns, in one allocation beside the Python object.
struct ReaderState {
    std::unique_ptr<StreamReader> source;
    std::unique_ptr<tarn::Device::DataStream> handle;
    CodeKeeper code_owner;
    bool raise_overflow = false;
    bool closed = false;
    /// How chunks export their bytes, and the sample type behind it (none for bytes).
    ChunkLayout layout;
    std::optional<SampleFormat> sample;
    /// The offset of the next byte the script reads: after the last chunk or gap handed out.
    std::uint64_t position = 0;
    /// A thread or a task sleeps on the stream's wake-up: the handshake has one waiter.
    bool waiting = false;
    /// The awaitable that holds `waiting`, while one does (it clears this before it goes).
    PyObject* awaiting = nullptr;
    /// Set by that awaitable with `awaiting`, for the next waiter to call: gives the claim up
    /// when the awaitable can never be resumed (its loop is closed): 1, 0 when it can, -1 with
    /// an error set. The wait thus calls into no awaitable of its own: they build on it.
    int (*give_up_stale_claim)(ReaderState& state) = nullptr;
    /// A read_into copies with the lock given back: the bytes after the chunk it may have cut
    /// are the stream's next, so no other read takes anything meanwhile.
    bool copying = false;
    /// An item taken by read_many behind the chunks it returned, handed out first next time.
    std::optional<ReaderItem> held;
    std::uint64_t delivered = 0;
    std::uint64_t bytes = 0;
    std::uint64_t errors = 0;
    /// The losses when the reader was shut, for its stats afterwards.
    Losses lost_at_close;
    /// The fork generation the stream was started in: in a child of a fork, the device's
    /// threads are not there, so the reader refuses to be read and is shut without a stop.
    std::uint64_t started_in = fork_generation();
};

struct ReaderObject {
    PyObject_HEAD
    ReaderState* state;
    PyObject* device;
    PyObject* weakrefs;
};

/// What the stream has lost so far.
inline Losses losses(const ReaderState& state) noexcept {
    if (!state.source) {
        return state.lost_at_close;
    }
    const ReaderShared& shared = *state.source->shared();
    return {shared.dropped(), shared.dropped_bytes() + state.source->cut_bytes()};
}

// Taking (reader_take.cpp)

enum class Taken { value, nothing_ready, failed };

/// Turns one item into what the script sees: a new Chunk, None for the end, or an exception at
/// the item's place. Overflow marks in counting mode give nothing and the caller goes on.
Taken hand_out(ReaderObject* self, ReaderItem& item, PyObject*& result);

/// The next value without waiting: nothing_ready when none is there now.
Taken take_now(ReaderObject* self, PyObject*& result);

/// The batch of read_many and aread_many once `first` (a new reference, which this takes) was
/// read: [] when it is None (the end), otherwise a list of it and the chunks ready behind it,
/// up to `count`. An error, an overflow to raise, a chunk that cannot be handed out or the end
/// behind them is held back for the next call. Null with an error set.
PyObject* batch_from(ReaderObject* self, PyObject* first, Py_ssize_t count);

/// The next item without waiting, the one held back first: nothing_ready when none is there
/// now; the end once the reader is closed; failed with an error set in a child of a fork or
/// while another thread's read_into copies.
Taken take_item(ReaderObject* self, ReaderItem& item);

// Waiting (reader_wait.cpp)

/// Makes the caller the reader's one waiter; false with RuntimeError when another one is.
bool claim_waiting(ReaderObject* self);

enum class Waited { taken, timed_out, failed };
/// One attempt to take what is ready (interpreter lock held): a value, nothing ready, or failed.
using TakeStep = Taken (*)(void* context);

/// Runs `take` until it takes a value or fails, waiting between attempts with the interpreter
/// lock released (a short poll, then a sleep on the stream's wake-up) until the deadline. A
/// `take` that stops short of done with more ready gives the lock back once per switch interval.
Waited take_waiting(ReaderObject* self, const Deadline& deadline, TakeStep take, void* context);

/// The next value, waiting with the interpreter lock released until the deadline. Returns a new
/// reference (a Chunk, or None once the stream has ended or the reader is closed), or null with
/// an error set (TimeoutError when the deadline passed with nothing ready).
PyObject* read_one(ReaderObject* self, const Deadline& deadline, double timeout);

/// Sets the TimeoutError of a read that waited `timeout` seconds for nothing.
void set_timed_out(double timeout);

// Filling (reader_fill.cpp)

/// Reader.read_into(buffer, timeout=None).
PyObject* reader_read_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Awaiting (awaitable.cpp)

/// The awaitable type; once, while the module is initialised. Null with an error set.
PyTypeObject* create_awaitable_type();

/// What an awaitable read gives: the next chunk or None (aread), the next chunk with the end
/// raising StopAsyncIteration (__anext__), or a batch as read_many gives it (aread_many).
enum class Awaited : std::uint8_t { one, next, batch };

/// A new awaitable read of `reader`, of up to `count` chunks for a batch. The deadline counts
/// from now.
PyObject* make_awaitable(ReaderObject* reader, const Deadline& deadline, double timeout, Awaited what,
                         Py_ssize_t count = 1);

// Lifetime (reader_lifetime.cpp)

/// Stops the stream and releases it; safe to call again. A pending Python error is kept.
/// Gives the lock back while the device stops. Throws what the handle's stop() throws, after
/// the reader has been shut all the same.
void shut(ReaderObject* self);

void reader_finalize(PyObject* object);
int reader_traverse(PyObject* object, visitproc visit, void* arg);
int reader_clear(PyObject* object);
void reader_dealloc(PyObject* object);

}  // namespace pytarn::pull
