// src/stream/core/callback_error.cpp: the log line of a callback that threw (see the header).
#include "stream/core/callback_error.hpp"

#include <spdlog/spdlog.h>

namespace pytarn {

void log_callback_error(const char* what) noexcept {
    try {
        spdlog::error("Error in callback: {}", what);
    } catch (...) {
        // Logging itself failed (no memory): the stream goes on all the same.
    }
}

}  // namespace pytarn
