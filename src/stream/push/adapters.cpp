// src/stream/push/adapters.cpp: ManagedBufferAdapter, DataViewAdapter and the guard around their calls.
#include "stream/push/adapters.hpp"

#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "stream/core/byte_array.hpp"
#include "stream/core/callback_error.hpp"
#include "stream/push/calls_under_way.hpp"

namespace py = pybind11;

namespace pytarn {

namespace {

/// Runs one callback call, building its arguments included. What it throws is logged and
/// swallowed. Deliberately not noexcept and no catch-all: a thread the interpreter ends by
/// forced unwinding must be able to unwind through here.
template <class Call>
void guarded(Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        log_callback_error(error.what());
    }
}

/// One call with two positional arguments, without building an argument tuple, marked as under
/// way for a stop on another thread to wait for.
template <class Data>
void call_python(const PythonCallback<Data>& callback, py::handle data, py::handle error) {
    if (callback.callable.is_none()) {
        throw std::bad_function_call();
    }
    PyObject* arguments[] = {data.ptr(), error.ptr()};
    PyObject* result = nullptr;
    {
        const CallUnderWay under_way(callback.link.get());
        result = PyObject_Vectorcall(callback.callable.ptr(), arguments, 2, nullptr);
    }
    if (result == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(result);
}

}  // namespace

ManagedBufferAdapter::~ManagedBufferAdapter() {
    py::gil_scoped_acquire locked;
    spare_.clear();
    callback_.release();
}

void ManagedBufferAdapter::operator()(tarn::StreamEvent& event) {
    switch (tarn::event_kind(event)) {
        case tarn::StreamEventKind::end_of_stream:
            guarded([&] { call_python(callback_, py::none(), py::none()); });
            break;
        case tarn::StreamEventKind::error_text:
            guarded([&] {
                call_python(callback_, py::none(), py::str(std::get<tarn::ErrorText>(event)));
            });
            break;
        case tarn::StreamEventKind::owned_chunk:
            deliver(std::get<tarn::OwnedChunk>(event));
            break;
        case tarn::StreamEventKind::borrowed_view:
            guarded([&] {
                call_python(callback_, py::none(), py::str("Unsupported data type: DataView"));
            });
            break;
        default:
            throw std::bad_variant_access();
    }
}

void ManagedBufferAdapter::deliver(tarn::OwnedChunk& chunk) {
    ManagedBuffer* record = nullptr;
    py::object buffer = spare_.take(record);
    guarded([&] {
        if (buffer) {
            static_cast<tarn::OwnedChunk&>(*record) = std::move(chunk);
        } else {
            // If the cast fails, the ManagedBuffer it was given releases the chunk.
            buffer = py::cast(ManagedBuffer(std::move(chunk), code_owner_), py::return_value_policy::move);
            record = buffer.cast<ManagedBuffer*>();
        }
        call_python(callback_, buffer, py::none());
    });
    // Checked after the guard, when a raised error and its traceback, which reference the
    // call's arguments, are gone. Releasing the bytes here is what the object's destruction
    // would do now; a callback that kept the object keeps the bytes with it.
    if (buffer) {
        spare_.keep_if_unreferenced(buffer, record, [](ManagedBuffer& kept) { kept.reset(); });
    }
}

DataViewAdapter::~DataViewAdapter() {
    py::gil_scoped_acquire locked;
    spare_.clear();
    callback_.release();
}

void DataViewAdapter::operator()(tarn::StreamEvent& event) {
    switch (tarn::event_kind(event)) {
        case tarn::StreamEventKind::end_of_stream:
            guarded([&] { call_python(callback_, py::none(), py::none()); });
            break;
        case tarn::StreamEventKind::error_text:
            guarded([&] {
                call_python(callback_, py::none(), py::str(std::get<tarn::ErrorText>(event)));
            });
            break;
        case tarn::StreamEventKind::owned_chunk: {
            auto& chunk = std::get<tarn::OwnedChunk>(event);
            deliver(tarn::BorrowedView{chunk.data, chunk.length}, &chunk);
            break;
        }
        case tarn::StreamEventKind::borrowed_view:
            deliver(std::get<tarn::BorrowedView>(event), nullptr);
            break;
        default:
            throw std::bad_variant_access();
    }
}

void DataViewAdapter::deliver(const tarn::BorrowedView& view, tarn::OwnedChunk* chunk) {
    DataView* record = nullptr;
    py::object view_object = spare_.take(record);
    guarded([&] {
        if (view_object) {
            static_cast<tarn::BorrowedView&>(*record) = view;
        } else {
            view_object = py::cast(DataView{view}, py::return_value_policy::move);
            record = view_object.cast<DataView*>();
        }
        call_python(callback_, view_object, py::none());
    });
    if (!view_object) {
        return;
    }
    // Our reference is the only one unless the callback kept the view or a buffer export of it
    // (every export references its exporter). The check runs after the guard, when a raised
    // error and its traceback, which reference the call's arguments, are gone. A view that is
    // only weakly referenced is neither kept nor reused.
    if (view_object.ref_count() > 1) {
        bool kept = false;
        guarded([&] {
            keep_escaped(view_object, view, chunk);
            kept = true;
        });
        if (!kept) {
            // The bytes stay with their owner, who reuses or frees them once this returns: the
            // kept view is closed (its length stays) and refuses every later export.
            record->data = nullptr;
        }
    } else {
        spare_.keep_if_unreferenced(view_object, record,
                                    [](DataView& kept) { static_cast<tarn::BorrowedView&>(kept) = {}; });
    }
}

void DataViewAdapter::keep_escaped(py::handle view_object, const tarn::BorrowedView& view,
                                   tarn::OwnedChunk* chunk) {
    // Everything that may fail comes before the bytes are taken over, so that a failure leaves
    // them with their owner. The owner rides along as a Python object that the view keeps
    // alive: the bytes go when the view (and with it its last export) goes.
    py::object owner = py::cast(ManagedBuffer(tarn::OwnedChunk(), code_owner_),
                                py::return_value_policy::move);
    pybind11_internals::keep_alive(view_object, owner);
    KeptBytes lent;
    if (chunk != nullptr) {
        lent = {std::move(*chunk), view.data};
    } else if (lender_ != nullptr) {
        lent = lender_->lend(view);
    } else {
        // A sender's view without a lender: only the DataView itself can be saved, by a copy.
        lent.owner = copy_to_byte_array(view.data, view.length);
        lent.data = lent.owner.data;
    }
    static_cast<tarn::OwnedChunk&>(owner.cast<ManagedBuffer&>()) = std::move(lent.owner);
    if (lent.data != view.data) {
        view_object.cast<DataView&>().data = lent.data;
    }
}

}  // namespace pytarn
