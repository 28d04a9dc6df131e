// src/stream/pull/awaitable.cpp: what `reader.aread()`, `reader.aread_many()` and
// `reader.__anext__()` return: a native awaitable that takes what is ready at once and otherwise
// lets the running event loop watch the reader's wake-up descriptor. A batch wakes the loop once:
// the first chunk's wake-up, then what is ready behind it, taken in the same step.
//
// Threads: every step runs on the loop's thread with the interpreter lock held; the device's
// thread only writes the eventfd, and only while the reader is parked.
//
// Steps: `send(None)` (or `__next__`) takes what is ready and finishes, the value in
// StopIteration. With nothing ready it claims the reader's one waiter and parks it; if
// something became ready meanwhile it takes again. Otherwise it watches: a future of the
// running loop, `add_reader(fd, wake)`, a `call_later` timer for a timeout, and it yields the
// future marked as blocking, which is what `await future` does, so a Task waits for it. Resumed,
// it stops watching (the watcher, the timer, the park, the claim) and takes again. `throw`
// (a cancelled task) and `close` (a closed or collected coroutine) stop watching too.
//
// Lifetime: while it watches, the awaitable holds the reader's shared state, so the eventfd
// the loop watches stays open until the watcher is removed, even when the reader is closed and
// released meanwhile; a close stops the waiter, which leaves the descriptor readable and so
// wakes the task, which then finds None. A loop closed under a watching awaitable can never
// resume it: the next waiter to claim the reader (`claim_waiting`) finds that loop closed and
// takes the claim over, through the hook this file leaves in the reader's state; the reader's
// wait calls nothing here by name.
#include <chrono>
#include <memory>
#include <new>

#include "stream/pull/reader_object.hpp"

namespace pytarn::pull {

namespace {

struct Watch {
    /// Keeps the eventfd open while the loop watches it.
    std::shared_ptr<ReaderShared> shared;
    Deadline deadline;
};

struct AwaitableObject {
    PyObject_HEAD
    ReaderObject* reader;  // strong
    Watch watch;           // constructed in place by make_awaitable
    PyObject* loop;        // the loop watching, while it watches
    PyObject* future;
    PyObject* timer;
    double timeout;
    Py_ssize_t count;  // a batch's most chunks
    bool has_deadline;
    Awaited what;
    bool timer_fired;
    bool finished;
};

/// Names and functions looked up once, on the first wait.
struct Names {
    PyObject* get_running_loop = nullptr;
    PyObject* create_future = nullptr;
    PyObject* add_reader = nullptr;
    PyObject* remove_reader = nullptr;
    PyObject* call_later = nullptr;
    PyObject* cancel = nullptr;
    PyObject* done = nullptr;
    PyObject* set_result = nullptr;
    PyObject* is_closed = nullptr;
    PyObject* blocking = nullptr;
};

Names names;

bool look_up_names() {
    if (names.get_running_loop != nullptr) {
        return true;
    }
    PyObject* asyncio = PyImport_ImportModule("asyncio");
    if (asyncio == nullptr) {
        return false;
    }
    PyObject* get_running_loop = PyObject_GetAttrString(asyncio, "get_running_loop");
    Py_DECREF(asyncio);
    if (get_running_loop == nullptr) {
        return false;
    }
    // Kept for the process's life.
    const std::pair<PyObject**, const char*> strings[] = {
        {&names.create_future, "create_future"}, {&names.add_reader, "add_reader"},
        {&names.remove_reader, "remove_reader"}, {&names.call_later, "call_later"},
        {&names.cancel, "cancel"},               {&names.done, "done"},
        {&names.set_result, "set_result"},       {&names.is_closed, "is_closed"},
        {&names.blocking, "_asyncio_future_blocking"},
    };
    for (const auto& [slot, text] : strings) {
        if (*slot == nullptr && (*slot = PyUnicode_InternFromString(text)) == nullptr) {
            Py_DECREF(get_running_loop);
            return false;
        }
    }
    names.get_running_loop = get_running_loop;
    return true;
}

/// Gives the reader's waiter back (its park and its claim), if this awaitable holds it.
void release_claim(AwaitableObject* self) noexcept {
    ReaderState& state = *self->reader->state;
    if (state.awaiting != reinterpret_cast<PyObject*>(self)) {
        return;
    }
    self->watch.shared->unpark();
    state.waiting = false;
    state.awaiting = nullptr;
}

/// Gives the reader's claim back and drops what a watch held: the loop, the future, the timer.
void drop_watch(AwaitableObject* self) noexcept {
    if (self->watch.shared) {
        release_claim(self);
        self->watch.shared.reset();
    }
    Py_CLEAR(self->loop);
    Py_CLEAR(self->future);
    Py_CLEAR(self->timer);
}

/// Ends the watch: the loop's watcher and the timer go (a closed loop's remove_reader does
/// nothing), the claim is given back, the shared state is let go. Call it with no error set.
/// False with the first error set when a method of the loop or the timer failed; the watch has
/// ended all the same.
bool stop_watching(AwaitableObject* self) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    const auto keep_first_error = [&] {
        if (type == nullptr) {
            PyErr_Fetch(&type, &value, &traceback);
        } else {
            PyErr_Clear();
        }
    };
    if (self->loop != nullptr) {
        PyObject* fd = PyLong_FromLong(self->watch.shared->wake_fd());
        PyObject* removed = fd == nullptr ? nullptr : PyObject_CallMethodOneArg(self->loop, names.remove_reader, fd);
        Py_XDECREF(fd);
        if (removed == nullptr) {
            keep_first_error();
        }
        Py_XDECREF(removed);
    }
    if (self->timer != nullptr) {
        PyObject* cancelled = PyObject_CallMethodNoArgs(self->timer, names.cancel);
        if (cancelled == nullptr) {
            keep_first_error();
        }
        Py_XDECREF(cancelled);
    }
    drop_watch(self);
    if (type != nullptr) {
        PyErr_Restore(type, value, traceback);
        return false;
    }
    return true;
}

/// When the waiter of `state` is an awaitable whose loop is closed (so that it can never be
/// resumed), ends its watch and gives the claim back: 1. 0 when the waiter is not such a
/// one; -1 with an error set. The reader's ReaderState::give_up_stale_claim.
int take_over_from_closed_loop(ReaderState& state) {
    auto* holder = reinterpret_cast<AwaitableObject*>(state.awaiting);
    if (holder == nullptr || holder->loop == nullptr) {
        return 0;
    }
    // is_closed may run other threads, which may end the holder's watch and release it.
    Py_INCREF(holder);
    PyObject* loop = Py_NewRef(holder->loop);
    PyObject* closed = PyObject_CallMethodNoArgs(loop, names.is_closed);
    Py_DECREF(loop);
    int result = closed == nullptr ? -1 : PyObject_IsTrue(closed);
    Py_XDECREF(closed);
    if (result > 0 && state.awaiting == reinterpret_cast<PyObject*>(holder)) {
        // The loop can never resume that task: its watch ends here, without asking the closed
        // loop to remove a watcher it no longer has, and the task, if it is ever closed, finds
        // nothing left to end.
        Py_CLEAR(holder->loop);
        result = stop_watching(holder) ? 1 : -1;
    }
    Py_DECREF(holder);
    return result;
}

/// The loop's callbacks: the descriptor became readable, or the timeout passed.
PyObject* wake_future(AwaitableObject* self) {
    if (self->future == nullptr) {
        Py_RETURN_NONE;  // the watch has ended
    }
    PyObject* done = PyObject_CallMethodNoArgs(self->future, names.done);
    if (done == nullptr) {
        return nullptr;
    }
    const int is_done = PyObject_IsTrue(done);
    Py_DECREF(done);
    if (is_done != 0) {
        return is_done < 0 ? nullptr : Py_NewRef(Py_None);
    }
    return PyObject_CallMethodOneArg(self->future, names.set_result, Py_None);
}

PyObject* on_readable(PyObject* self, PyObject* /*unused*/) {
    return wake_future(reinterpret_cast<AwaitableObject*>(self));
}

PyObject* on_timeout(PyObject* self, PyObject* /*unused*/) {
    reinterpret_cast<AwaitableObject*>(self)->timer_fired = true;
    return wake_future(reinterpret_cast<AwaitableObject*>(self));
}

PyMethodDef on_readable_def = {"wake", &on_readable, METH_NOARGS, nullptr};
PyMethodDef on_timeout_def = {"time_out", &on_timeout, METH_NOARGS, nullptr};

/// Starts watching: the caller has claimed and parked the reader, with `shared` set. False with
/// an error set, the watch ended.
bool start_watching(AwaitableObject* self) {
    PyObject* loop = PyObject_CallNoArgs(names.get_running_loop);
    if (loop == nullptr) {
        stop_watching(self);
        return false;
    }
    self->future = PyObject_CallMethodNoArgs(loop, names.create_future);
    if (self->future == nullptr) {
        Py_DECREF(loop);
        stop_watching(self);
        return false;
    }
    PyObject* fd = PyLong_FromLong(self->watch.shared->wake_fd());
    PyObject* wake = PyCFunction_New(&on_readable_def, reinterpret_cast<PyObject*>(self));
    PyObject* added = fd == nullptr || wake == nullptr
                          ? nullptr
                          : PyObject_CallMethodObjArgs(loop, names.add_reader, fd, wake, nullptr);
    Py_XDECREF(fd);
    Py_XDECREF(wake);
    if (added == nullptr) {
        Py_DECREF(loop);
        stop_watching(self);
        return false;
    }
    Py_DECREF(added);
    self->loop = loop;  // watched from now on
    if (self->has_deadline) {
        const std::chrono::duration<double> left = *self->watch.deadline - std::chrono::steady_clock::now();
        PyObject* delay = PyFloat_FromDouble(left.count() > 0 ? left.count() : 0.0);
        PyObject* time_out = PyCFunction_New(&on_timeout_def, reinterpret_cast<PyObject*>(self));
        self->timer = delay == nullptr || time_out == nullptr
                          ? nullptr
                          : PyObject_CallMethodObjArgs(loop, names.call_later, delay, time_out, nullptr);
        Py_XDECREF(delay);
        Py_XDECREF(time_out);
        if (self->timer == nullptr) {
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            stop_watching(self);
            PyErr_Restore(type, value, traceback);
            return false;
        }
    }
    if (PyObject_SetAttr(self->future, names.blocking, Py_True) < 0) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        stop_watching(self);
        PyErr_Restore(type, value, traceback);
        return false;
    }
    return true;
}

bool deadline_passed(const AwaitableObject* self) {
    return self->timer_fired ||
           (self->has_deadline && std::chrono::steady_clock::now() >= *self->watch.deadline);
}

/// One step: the value (PYGEN_RETURN), the future to wait for (PYGEN_NEXT), or an error.
PySendResult step(AwaitableObject* self, PyObject** result) {
    *result = nullptr;
    if (self->finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse an already awaited read");
        return PYGEN_ERROR;
    }
    if (self->loop != nullptr && !stop_watching(self)) {  // resumed
        self->finished = true;
        return PYGEN_ERROR;
    }
    ReaderObject* reader = self->reader;
    for (;;) {
        PyObject* value = nullptr;
        const Taken taken = take_now(reader, value);
        if (taken != Taken::nothing_ready) {
            self->finished = true;
            if (taken == Taken::failed) {
                return PYGEN_ERROR;
            }
            if (value == Py_None && self->what == Awaited::next) {
                Py_DECREF(value);
                PyErr_SetNone(PyExc_StopAsyncIteration);
                return PYGEN_ERROR;
            }
            if (self->what == Awaited::batch && (value = batch_from(reader, value, self->count)) == nullptr) {
                return PYGEN_ERROR;
            }
            *result = value;
            return PYGEN_RETURN;
        }
        if (deadline_passed(self)) {
            self->finished = true;
            set_timed_out(self->timeout);
            return PYGEN_ERROR;
        }
        if ((names.get_running_loop == nullptr && !look_up_names()) || !claim_waiting(reader)) {
            self->finished = true;
            return PYGEN_ERROR;
        }
        if (reader->state->closed) {
            // Taking the claim over from a closed loop's task ran Python (the loop's is_closed,
            // the timer's cancel), which may have closed the reader: the take then finds None.
            reader->state->waiting = false;
            continue;
        }
        reader->state->awaiting = reinterpret_cast<PyObject*>(self);
        reader->state->give_up_stale_claim = &take_over_from_closed_loop;
        self->watch.shared = reader->state->source->shared();
        if (self->watch.shared->park()) {
            // Ready after all: park() has withdrawn again; only the claim goes back.
            reader->state->waiting = false;
            reader->state->awaiting = nullptr;
            self->watch.shared.reset();
            continue;
        }
        if (!start_watching(self)) {
            self->finished = true;
            return PYGEN_ERROR;
        }
        *result = Py_NewRef(self->future);
        return PYGEN_NEXT;
    }
}

PySendResult awaitable_am_send(PyObject* object, PyObject* argument, PyObject** result) {
    auto* self = reinterpret_cast<AwaitableObject*>(object);
    if (argument != Py_None && self->loop == nullptr && !self->finished) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started read");
        *result = nullptr;
        return PYGEN_ERROR;
    }
    return step(self, result);
}

/// What a send slot's outcome is to a caller of `__next__` or `send()`: the value yielded, or
/// null with StopIteration carrying the value returned (a Chunk or None is never taken for
/// the exception's arguments), or null with the error set.
PyObject* as_iterator_result(PySendResult sent, PyObject* result) {
    switch (sent) {
        case PYGEN_RETURN:
            PyErr_SetObject(PyExc_StopIteration, result);
            Py_DECREF(result);
            return nullptr;
        case PYGEN_NEXT:
            return result;
        case PYGEN_ERROR:
            break;
    }
    return nullptr;
}

PyObject* awaitable_iternext(PyObject* object) {
    PyObject* result = nullptr;
    const PySendResult sent = step(reinterpret_cast<AwaitableObject*>(object), &result);
    return as_iterator_result(sent, result);
}

PyObject* awaitable_send(PyObject* object, PyObject* argument) {
    PyObject* result = nullptr;
    const PySendResult sent = awaitable_am_send(object, argument, &result);
    return as_iterator_result(sent, result);
}

/// throw(value) or throw(type[, value[, traceback]]), as a coroutine takes it: the watch ends,
/// then the exception is raised here.
PyObject* awaitable_throw(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    auto* self = reinterpret_cast<AwaitableObject*>(object);
    if (nargs < 1 || nargs > 3) {
        return PyErr_Format(PyExc_TypeError, "throw expected 1 to 3 arguments, got %zd", nargs);
    }
    self->finished = true;
    if (!stop_watching(self)) {
        return nullptr;
    }
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    PyObject* traceback = nargs > 2 ? args[2] : Py_None;
    if (traceback != Py_None && !PyTraceBack_Check(traceback)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        value = type;
        type = reinterpret_cast<PyObject*>(Py_TYPE(type));
        Py_INCREF(type);
        Py_INCREF(value);
    } else if (PyExceptionClass_Check(type)) {
        Py_INCREF(type);
        Py_INCREF(value);
        PyObject* no_traceback = nullptr;
        PyErr_NormalizeException(&type, &value, &no_traceback);
        Py_XDECREF(no_traceback);
    } else {
        return PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                            Py_TYPE(type)->tp_name);
    }
    if (traceback != Py_None) {
        PyException_SetTraceback(value, traceback);
    }
    PyErr_Restore(type, value, nullptr);
    return nullptr;
}

PyObject* awaitable_close(PyObject* object, PyObject* /*unused*/) {
    auto* self = reinterpret_cast<AwaitableObject*>(object);
    self->finished = true;
    if (!stop_watching(self)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* awaitable_await(PyObject* self) { return Py_NewRef(self); }

/// Ends a watch where no error may pass: what the loop's methods raise is reported.
void stop_watching_quietly(AwaitableObject* self) {
    if (self->loop == nullptr && !self->watch.shared) {
        return;
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!stop_watching(self)) {
        PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(self));
    }
    PyErr_Restore(type, value, traceback);
}

void awaitable_finalize(PyObject* object) { stop_watching_quietly(reinterpret_cast<AwaitableObject*>(object)); }

int awaitable_traverse(PyObject* object, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<AwaitableObject*>(object);
    Py_VISIT(self->reader);
    Py_VISIT(self->loop);
    Py_VISIT(self->future);
    Py_VISIT(self->timer);
    Py_VISIT(Py_TYPE(object));
    return 0;
}

int awaitable_clear(PyObject* object) {
    auto* self = reinterpret_cast<AwaitableObject*>(object);
    // The finalizer ended the watch; what is left here is only references.
    drop_watch(self);
    return 0;
}

void awaitable_dealloc(PyObject* object) {
    auto* self = reinterpret_cast<AwaitableObject*>(object);
    PyTypeObject* type = Py_TYPE(object);
    if (PyObject_CallFinalizerFromDealloc(object) < 0) {
        return;  // resurrected
    }
    PyObject_GC_UnTrack(object);
    awaitable_clear(object);
    self->watch.~Watch();
    Py_CLEAR(self->reader);
    type->tp_free(object);
    Py_DECREF(type);
}

PyMethodDef awaitable_methods[] = {
    {"send", &awaitable_send, METH_O, "send($self, value, /)\n--\n\nResumes the read; None when not resumed by the loop."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&awaitable_throw)), METH_FASTCALL,
     "throw($self, typ, val=None, tb=None, /)\n--\n\nStops waiting and raises the exception here."},
    {"close", &awaitable_close, METH_NOARGS, "close($self, /)\n--\n\nStops waiting; the read gives nothing."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot awaitable_slots[] = {
    {Py_tp_doc, const_cast<char*>("An awaitable read of a Reader: made by Reader.aread, Reader.aread_many and\n"
                                  "Reader.__anext__.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&awaitable_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(&awaitable_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(&awaitable_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&awaitable_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&awaitable_iternext)},
    {Py_am_await, reinterpret_cast<void*>(&awaitable_await)},
    {Py_am_send, reinterpret_cast<void*>(&awaitable_am_send)},
    {Py_tp_methods, awaitable_methods},
    {0, nullptr},
};

PyType_Spec awaitable_spec = {
    "pytarn_stream.ReaderAwaitable", sizeof(AwaitableObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    awaitable_slots,
};

}  // namespace

PyTypeObject* create_awaitable_type() {
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&awaitable_spec));
}

PyObject* make_awaitable(ReaderObject* reader, const Deadline& deadline, double timeout, Awaited what,
                         Py_ssize_t count) {
    auto* self = PyObject_GC_New(AwaitableObject, module_state->awaitable_type);
    if (self == nullptr) {
        return nullptr;
    }
    new (&self->watch) Watch{{}, deadline};  // nothing in it throws
    self->reader = reinterpret_cast<ReaderObject*>(Py_NewRef(reinterpret_cast<PyObject*>(reader)));
    self->loop = nullptr;
    self->future = nullptr;
    self->timer = nullptr;
    self->timeout = timeout;
    self->count = count;
    self->has_deadline = deadline.has_value();
    self->what = what;
    self->timer_fired = false;
    self->finished = false;
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject*>(self);
}

}  // namespace pytarn::pull
