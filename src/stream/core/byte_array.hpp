// src/stream/core/byte_array.hpp: the byte arrays that hold the system's own copies of stream bytes.
//
// Every copy the stream chain makes of bytes it does not own (a device's borrowed view, a view
// a Python callback kept) lives in a `new std::uint8_t[]` array, handed on as an OwnedChunk
// whose release function is `release_byte_array`. Any thread may release one.
#pragma once

#include <cstdint>

#include "tarn/device.hpp"

namespace pytarn {

/// Release function of byte arrays allocated with `new std::uint8_t[]`.
void release_byte_array(std::uint8_t* data) noexcept;

/// An owned copy of `length` bytes at `data` (which may be null when `length` is 0).
/// Throws std::bad_alloc when no memory can be had.
tarn::OwnedChunk copy_to_byte_array(const std::uint8_t* data, std::uint64_t length);

/// The same copy without a throw: an empty chunk (null `data`) when no memory can be had. For
/// a device's thread, whose first throw would need memory for the thread's exception state:
/// when that cannot be had either, the C++ runtime ends the process.
tarn::OwnedChunk try_copy_to_byte_array(const std::uint8_t* data, std::uint64_t length) noexcept;

}  // namespace pytarn
