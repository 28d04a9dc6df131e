// src/stream/core/byte_array.cpp: allocation, copy and release of the stream chain's byte arrays.
#include "stream/core/byte_array.hpp"

#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace pytarn {

void release_byte_array(std::uint8_t* data) noexcept { delete[] data; }

tarn::OwnedChunk copy_to_byte_array(const std::uint8_t* data, std::uint64_t length) {
    auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(length);
    // memcpy must not see the null data of an empty view, even for zero bytes.
    if (length > 0) {
        std::memcpy(bytes.get(), data, length);
    }
    return {&release_byte_array, bytes.release(), length};
}

tarn::OwnedChunk try_copy_to_byte_array(const std::uint8_t* data, std::uint64_t length) noexcept {
    if (length > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
        return {};  // a sender's false length: no allocation can be that large
    }
    auto* bytes = new (std::nothrow) std::uint8_t[length];
    if (bytes == nullptr) {
        return {};
    }
    if (length > 0) {
        std::memcpy(bytes, data, length);
    }
    return {&release_byte_array, bytes, length};
}

}  // namespace pytarn
