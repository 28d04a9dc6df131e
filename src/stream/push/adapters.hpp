// src/stream/push/adapters.hpp: the last links of a stream's chain, which call the Python callback.
//
// Threads: adapters are invoked and destroyed only on their stream's consumer thread (and, for
// a stream that never started, destroyed on the starting thread with the interpreter lock
// held). They are invoked only inside a run of the consumer's hooks, which holds the
// interpreter lock, so a delivery takes no lock of its own (a nested take would cost a few
// per cent of a cheap delivery); their destruction takes it. Every callback call runs inside
// a guard that logs what it throws and returns, so one failing call never ends the stream.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "bindings/buffers.hpp"
#include "bindings/native_arguments.hpp"
#include "bindings/pybind11_internals.hpp"
#include "stream/core/stream_aligner.hpp"
#include "stream/push/data_stream.hpp"
#include "tarn/device.hpp"

namespace pytarn {

/// A stream's Python callable (or None), called as `callable(data, error)` with `data` a `Data`
/// or None. Held as the Python object itself rather than as the std::function pybind11 would
/// build: the adapters call it directly with two arguments, and they must see the object they
/// pass to find out whether the callback kept it. Its signature text is that of the
/// std::function it stands for.
template <class Data>
struct PythonCallback {
    pybind11::object callable;
    /// Shows the callable to the collector through the stream's DataStream while the adapter
    /// holds it; the adapter clears it when it lets the callable go.
    std::shared_ptr<CallableLink> link;

    /// Clears the link, then drops the callable. Interpreter lock held.
    void release() noexcept {
        if (link) {
            link->callable = nullptr;
        }
        callable = pybind11::object();
    }
};

using ManagedBufferCallback = PythonCallback<ManagedBuffer>;
using DataViewCallback = PythonCallback<DataView>;

/// The Python object of a `Record` that an adapter passed to a call and may pass again: once
/// nobody else references it, weakly included, reusing it for other bytes cannot be seen from
/// Python, so a delivery need not create and destroy an object. Interpreter lock held.
template <class Record>
class SpareObject {
public:
    /// The spare object and its record, taken out; a null object when there is none.
    pybind11::object take(Record*& record) noexcept {
        record = std::exchange(record_, nullptr);
        return std::move(object_);
    }

    /// Keeps `object` for a later call if nobody else references it, after `empty` has let go
    /// of what its record shows; leaves `object` untouched otherwise.
    template <class Empty>
    void keep_if_unreferenced(pybind11::object& object, Record* record, Empty&& empty) {
        if (object.ref_count() != 1 || pybind11_internals::weakly_referenced(object)) {
            return;
        }
        empty(*record);
        record_ = record;
        object_ = std::move(object);
    }

    void clear() noexcept {
        record_ = nullptr;
        object_ = pybind11::object();
    }

private:
    pybind11::object object_;
    Record* record_ = nullptr;
};

/// Hands each owned chunk to Python as a ManagedBuffer. When the callback kept no reference to
/// the object it was given, the chunk's bytes are released at once (the object's last
/// reference is the adapter's) and the object is reused for the next chunk, so a delivery
/// creates and destroys no Python object.
class ManagedBufferAdapter {
public:
    /// `code_owner` keeps the code of the chunks' release function loaded (see ManagedBuffer).
    ManagedBufferAdapter(ManagedBufferCallback&& callback, CodeOwner code_owner) noexcept
        : callback_(std::move(callback)), code_owner_(std::move(code_owner)) {}
    /// Must run with the interpreter lock held, or on a thread that may take it.
    ~ManagedBufferAdapter();
    ManagedBufferAdapter(const ManagedBufferAdapter&) = delete;
    ManagedBufferAdapter& operator=(const ManagedBufferAdapter&) = delete;

    void operator()(tarn::StreamEvent& event);

private:
    void deliver(tarn::OwnedChunk& chunk);

    ManagedBufferCallback callback_;
    CodeOwner code_owner_;
    SpareObject<ManagedBuffer> spare_;  // holds no bytes
};

/// Hands out views of bytes that go back to their owner when the call returns. A callback that
/// keeps the DataView (or a buffer export of it, which references it) makes the view the owner
/// of the bytes it shows: an owned chunk moves into it, the aligner's block is lent to it.
/// Nothing is copied or allocated when the callback keeps nothing, and the DataView object is
/// reused for the next view.
class DataViewAdapter {
public:
    /// `code_owner` keeps the code of the chunks' release function loaded (see ManagedBuffer).
    DataViewAdapter(DataViewCallback&& callback, CodeOwner code_owner) noexcept
        : callback_(std::move(callback)), code_owner_(std::move(code_owner)) {}
    /// Must run with the interpreter lock held: the Python object goes with the adapter.
    ~DataViewAdapter();
    DataViewAdapter(const DataViewAdapter&) = delete;
    DataViewAdapter& operator=(const DataViewAdapter&) = delete;

    /// Whoever lends the bytes of borrowed views; it owns this adapter, so it outlives it.
    void set_lender(ViewLender* lender) noexcept { lender_ = lender; }
    void operator()(tarn::StreamEvent& event);

private:
    void deliver(const tarn::BorrowedView& view, tarn::OwnedChunk* chunk);
    void keep_escaped(pybind11::handle view_object, const tarn::BorrowedView& view,
                      tarn::OwnedChunk* chunk);

    DataViewCallback callback_;
    CodeOwner code_owner_;
    ViewLender* lender_ = nullptr;
    SpareObject<DataView> spare_;  // shows no bytes
};

}  // namespace pytarn

namespace pybind11::detail {

/// Accepts what pybind11 would accept for the std::function: any callable, or None.
template <class Data>
struct type_caster<pytarn::PythonCallback<Data>> {
    using standing_for = std::function<void(std::optional<Data>, std::optional<std::string>)>;
    PYBIND11_TYPE_CASTER(pytarn::PythonCallback<Data>, make_caster<standing_for>::name);

    bool load(handle source, bool convert) {
        if (source.is_none()) {
            if (!convert) {
                return false;
            }
            value.callable = none();
            return true;
        }
        if (!PyCallable_Check(source.ptr())) {
            return false;
        }
        value.callable = reinterpret_borrow<object>(source);
        return true;
    }

    static handle cast(const pytarn::PythonCallback<Data>& source, return_value_policy, handle) {
        return source.callable.inc_ref();
    }
};

}  // namespace pybind11::detail
