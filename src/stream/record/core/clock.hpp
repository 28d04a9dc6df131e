// src/stream/record/core/clock.hpp: a POSIX clock's time in nanoseconds, as the recorder stamps
// rotations and the end, and as the SigMF writer ties the monotonic clock to the wall clock.
#pragma once

#include <time.h>

#include <cstdint>

namespace pytarn {

inline std::int64_t clock_ns(clockid_t clock) noexcept {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace pytarn
