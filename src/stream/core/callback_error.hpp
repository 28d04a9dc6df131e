// src/stream/core/callback_error.hpp: how a consumer's callback that threw is reported: one
// log line, "Error in callback: <what>", and the stream goes on.
#pragma once

namespace pytarn {

/// Logs "Error in callback: " and `what` (an argument, never the format: a "{}" in it is
/// logged as it is).
void log_callback_error(const char* what) noexcept;

}  // namespace pytarn
