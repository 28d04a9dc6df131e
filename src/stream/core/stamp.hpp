// src/stream/core/stamp.hpp: where a chunk sits in its stream and when it reached the module.
#pragma once

#include <cstdint>

namespace pytarn {

struct Stamp {
    /// Bytes the device handed over before this event's first byte, dropped ones included.
    std::uint64_t offset = 0;
    /// The monotonic clock (CLOCK_MONOTONIC, as time.monotonic_ns) at admission, in ns.
    std::int64_t time_ns = 0;
};

}  // namespace pytarn
