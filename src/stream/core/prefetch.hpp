// src/stream/core/prefetch.hpp: asking the cache for the lines of a chunk's first and last bytes
// before they are read.
//
// A chunk's bytes were written by the device's thread on another core; a receiver that reads
// them from both ends (a header, the last sample) would wait for each line in turn. Prefetches
// never fault, so a sender's false length costs nothing here: the address is computed as an
// integer, which may wrap, not as a pointer past the chunk.
#pragma once

#include <cstdint>

namespace pytarn {

inline void prefetch_ends(const std::uint8_t* data, std::uint64_t length) noexcept {
    if (data == nullptr || length == 0) {
        return;
    }
    __builtin_prefetch(data);
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(data) + (length - 1)));
}

}  // namespace pytarn
