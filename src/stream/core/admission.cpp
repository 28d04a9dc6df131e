// src/stream/core/admission.cpp: the log line of drops that no overflow notice stands for.
#include "stream/core/admission.hpp"

#include <spdlog/spdlog.h>

namespace pytarn {

void NoticePerDrop::log_unreported(std::uint64_t count) noexcept {
    try {
        spdlog::error("Queue Overflow, {} more events dropped without a notice", count);
    } catch (...) {
        // Logging never throws into the device's thread; a count it cannot write is lost
        // only from the log: the callback has had a notice per drop up to the bound.
    }
}

}  // namespace pytarn
