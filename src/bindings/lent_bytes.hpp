// src/bindings/lent_bytes.hpp: lending a caller's bytes to a Python override for one call.
//
// A Python override of write or read receives a memoryview over the caller's own memory, so
// a Python read fills the caller's buffer in place. That memory is the caller's and is valid
// only during the call, so the memoryview is made over a private exporter object that counts
// its exports. When the override returns, the memoryview is released and the exporter closed;
// an export still alive then (a slice of the view, memoryview(data), a NumPy array over it)
// is reported to the caller as an error. Slices share the memoryview's managed buffer, so
// releasing the memoryview alone would not reveal them: only the exporter's count does.
//
// An escaped export cannot be redirected away from the caller's memory. When the bytes came
// from a Python buffer (Device.write or Device.read marks it with TransferSource), the exporter
// takes an export of that buffer of its own and keeps it until the last escaped view is gone,
// so the memory stays allocated and cannot be resized under it instead of dangling.
//
// Everything here runs on the calling thread with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>

#include <pybind11/pybind11.h>

namespace pytarn {

/// Marks, for the current thread and the scope of one transfer, the Python buffer whose bytes
/// are being handed to a device. Scopes nest: an override may itself start a transfer.
class TransferSource {
public:
    explicit TransferSource(const Py_buffer& view) noexcept;
    ~TransferSource();
    TransferSource(const TransferSource&) = delete;
    TransferSource& operator=(const TransferSource&) = delete;

    /// The innermost marked buffer of this thread, or null.
    static const Py_buffer* current() noexcept;

private:
    const Py_buffer* previous_;
};

/// A memoryview over [data, data + length), lent to one Python call. Not copyable.
class LentBytes {
public:
    enum class Access { read_only, writable };

    /// `operation` names the method in error texts, e.g. "Device.read"; it must be a literal.
    LentBytes(std::uint8_t* data, std::uint64_t length, Access access, const char* operation);
    /// Ends the loan if `end` was not reached (an exception is on its way); never throws and
    /// leaves any pending Python error as it was.
    ~LentBytes();
    LentBytes(const LentBytes&) = delete;
    LentBytes& operator=(const LentBytes&) = delete;

    pybind11::handle view() const noexcept { return view_; }

    /// Ends the loan; raises RuntimeError naming the operation if an export of the view is
    /// still alive.
    void end();

private:
    enum class Escape { none, export_of_view, sharing_view };

    Escape close() noexcept;

    pybind11::object exporter_;
    pybind11::object view_;
    const char* operation_;
};

}  // namespace pytarn
