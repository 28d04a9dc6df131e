// src/bindings/buffers.hpp: the records behind the Python classes ManagedBuffer and DataView.
//
// They carry the same fields as the owned-chunk and borrowed-view alternatives of a
// StreamEvent, so converting a payload moves or copies fields, never bytes.
#pragma once

#include <utility>

#include "tarn/device.hpp"

namespace pytarn {

/// Bytes owned by a Python object: move-only, `release(data)` runs exactly once.
struct ManagedBuffer : tarn::OwnedChunk {
    using tarn::OwnedChunk::OwnedChunk;
    explicit ManagedBuffer(tarn::OwnedChunk&& chunk) noexcept : tarn::OwnedChunk(std::move(chunk)) {}
};

/// Bytes someone else owns, valid only while the callback that received them runs.
struct DataView : tarn::BorrowedView {};

}  // namespace pytarn
