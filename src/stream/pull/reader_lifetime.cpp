// src/stream/pull/reader_lifetime.cpp: a reader's life: starting the device's stream into a new
// reader, shutting it, the collector's hooks, and the interpreter-exit step.
//
// Threads: interpreter lock held on entry and return; the device's start and stop run with it
// given back where said (a device may join its own thread while it stops).
//
// Closing, leaving a `with` block, the last reference going and the collector clearing a cycle
// all run `shut`, which closes the shared state (waking every waiter), stops and destroys the
// device's handle with the lock released, then releases what is left. The reader references
// its Device, which keeps the device and its plug-in's code alive; the collector sees that
// reference. An interpreter-exit step shuts every reader still open, so a script may end with
// readers running.
#include <cxxabi.h>

#include <exception>
#include <memory>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "stream/pull/reader_object.hpp"
#include "stream/shared/stream_start.hpp"

namespace py = pybind11;

namespace pytarn {

namespace pull {

namespace {

/// Readers not yet shut, for the interpreter-exit step. Interpreter lock held.
std::unordered_set<ReaderObject*>& open_readers() {
    static auto* readers = new std::unordered_set<ReaderObject*>();  // never destroyed: exit order
    return *readers;
}

/// shut() where no exception may pass: the error is reported as unraisable. A thread that
/// takes the lock back after the interpreter began to finalize is ended by a forced unwind,
/// which goes on (swallowed, it would abort the process); it carries no exception object, so
/// its handler binds a reference to nothing, as the C++ ABI intends: UBSan's null check is off
/// here only.
__attribute__((noinline, no_sanitize("null"))) void shut_quietly(ReaderObject* self) {
    try {
        shut(self);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        set_error_from_current_exception();
        PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(self));
        PyErr_Restore(type, value, traceback);
    }
}

/// A child of a fork inherited this reader: its device's threads stayed in the parent, and
/// a lock one of them held at the fork stays held here. Stopping the stream, destroying the
/// handle or releasing the chunks (the plug-in's code runs for each) could wait for ever, and
/// closing the shared state would wake the parent's reader through the eventfd both processes
/// share. So everything is left as it is, and the child's copy of it leaks.
void leave_to_the_parent(ReaderState& state) noexcept {
    state.lost_at_close = losses(state);
    static_cast<void>(state.handle.release());
    static_cast<void>(state.source.release());
    if (state.held) {
        static_cast<void>(new ReaderItem(std::move(*state.held)));  // its chunk's release is the plug-in's
        state.held.reset();
    }
}

}  // namespace

void shut(ReaderObject* self) {
    ReaderState& state = *self->state;
    if (state.closed) {
        return;
    }
    state.closed = true;
    open_readers().erase(self);
    if (inherited_across_fork(state.started_in)) {
        leave_to_the_parent(state);
        return;
    }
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
    state.lost_at_close = losses(state);
    state.source.reset();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

int reader_traverse(PyObject* object, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<ReaderObject*>(object);
    Py_VISIT(self->device);
    Py_VISIT(Py_TYPE(object));
    return 0;
}

void reader_finalize(PyObject* object) {
    // Here, not in dealloc: the object is still alive, so a failing stop can be reported
    // against it (the unraisable hook takes a reference to it).
    shut_quietly(reinterpret_cast<ReaderObject*>(object));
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
    if (PyObject_CallFinalizerFromDealloc(object) < 0) {
        return;  // the unraisable hook kept it
    }
    PyObject_GC_UnTrack(object);
    if (self->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(object);
    }
    // The items and storage went in shut(); the code owner goes before the Device it may hold.
    delete self->state;
    Py_CLEAR(self->device);
    type->tp_free(object);
    Py_DECREF(type);
}

}  // namespace pull

using namespace pull;

PyObject* start_reader(const ReaderRequest& request) {
    auto state = std::make_unique<ReaderState>();
    try {
        state->source = std::make_unique<StreamReader>(request.max_elements, request.alignment, request.frame);
    } catch (const std::system_error& error) {
        // Out of descriptors (or of the kernel's memory for an eventfd): OSError with the
        // errno, as os.eventfd would raise.
        const py::object raised =
            py::reinterpret_borrow<py::object>(PyExc_OSError)(error.code().value(), error.what());
        PyErr_SetObject(PyExc_OSError, raised.ptr());
        throw py::error_already_set();
    }
    state->code_owner = request.code_owner;
    state->raise_overflow = request.raise_overflow;
    state->sample = request.sample;
    if (request.sample) {
        state->layout = ChunkLayout(*request.sample, request.channels);
    }
    state->handle =
        start_device_stream(*request.native_device, request.addr, state->source->take_head(), request.chunk_size);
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
