// src/bindings/buffers.hpp: the records behind the Python classes ManagedBuffer and DataView.
//
// They carry the same fields as the owned-chunk and borrowed-view alternatives of a
// StreamEvent, so converting a payload moves or copies fields, never bytes.
#pragma once

#include <memory>
#include <utility>

#include "lifetime/core/code_lifetime.hpp"
#include "tarn/device.hpp"

namespace pytarn {

/// Bytes owned by a Python object: move-only, `release(data)` runs exactly once.
///
/// A plug-in's chunk comes with a release function that is the plug-in's code, and Python
/// may keep the bytes long after the device and its manager are gone. `code_owner`, the last
/// link of the chain in lifetime/core/code_lifetime.hpp, keeps that code mapped until the bytes
/// have been released.
struct ManagedBuffer : tarn::OwnedChunk {
    using tarn::OwnedChunk::OwnedChunk;
    explicit ManagedBuffer(tarn::OwnedChunk&& chunk, CodeOwner owner = nullptr) noexcept
        : tarn::OwnedChunk(std::move(chunk)), code_owner(std::move(owner)) {}
    ManagedBuffer(ManagedBuffer&&) noexcept = default;
    ManagedBuffer& operator=(ManagedBuffer&&) noexcept = default;
    // The bytes go back before `code_owner` may let their release function's code go.
    ~ManagedBuffer() { reset(); }

    CodeOwner code_owner;
};

/// Bytes someone else owns, valid only while the callback that received them runs.
struct DataView : tarn::BorrowedView {};

}  // namespace pytarn
