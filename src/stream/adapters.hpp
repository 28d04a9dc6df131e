// src/stream/adapters.hpp: the last links of a stream's chain, which call the Python callback.
//
// Threads: adapters are invoked and destroyed only on their stream's consumer thread (and, for
// a stream that never started, destroyed on the starting thread with the interpreter lock
// held). Every callback call runs inside a guard that logs what it throws and returns, so one
// failing call never ends the stream.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "bindings/buffers.hpp"
#include "stream/stream_aligner.hpp"
#include "tarn/device.hpp"

namespace pytarn {

/// The plain stream's callback, built by pybind11 from the Python callable (or empty for None).
using ManagedBufferCallback =
    std::function<void(std::optional<ManagedBuffer>, std::optional<std::string>)>;

/// The aligned stream's Python callable, or None. Held as the Python object itself because the
/// adapter must see the DataView object it passes, to find out whether the callback kept it.
/// Its signature text is that of the std::function it stands for.
struct DataViewCallback {
    pybind11::object callable;
};

class ManagedBufferAdapter {
public:
    explicit ManagedBufferAdapter(ManagedBufferCallback&& callback) noexcept
        : callback_(std::move(callback)) {}
    void operator()(tarn::StreamEvent& event);

private:
    ManagedBufferCallback callback_;
};

/// Hands out views of bytes that go back to their owner when the call returns. A callback that
/// keeps the DataView (or a buffer export of it, which references it) makes the view the owner
/// of the bytes it shows: an owned chunk moves into it, the aligner's block is lent to it.
/// Nothing is copied or allocated when the callback keeps nothing.
class DataViewAdapter {
public:
    explicit DataViewAdapter(DataViewCallback&& callback) noexcept
        : callback_(std::move(callback)) {}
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
    ViewLender* lender_ = nullptr;
};

}  // namespace pytarn

namespace pybind11::detail {

/// Accepts what pybind11 would accept for the std::function: any callable, or None.
template <>
struct type_caster<pytarn::DataViewCallback> {
    using standing_for =
        std::function<void(std::optional<pytarn::DataView>, std::optional<std::string>)>;
    PYBIND11_TYPE_CASTER(pytarn::DataViewCallback, make_caster<standing_for>::name);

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

    static handle cast(const pytarn::DataViewCallback& source, return_value_policy, handle) {
        return source.callable.inc_ref();
    }
};

}  // namespace pybind11::detail
