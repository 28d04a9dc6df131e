// src/stream/core/start_arguments.hpp: the argument rules every stream start shares, the push
// methods of pytarn_device.Device and pytarn_stream.open_reader alike.
//
// Python-free: a refusal is a standard exception, which the bindings translate (an
// std::invalid_argument becomes ValueError), so both faces refuse with the same type and text.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pytarn {

/// The queue's limit is a signed 32-bit count: the low 32 bits of the value, two's complement.
/// The queue itself refuses what comes out below its smallest limit.
constexpr std::int32_t narrow_queue_limit(std::uint64_t max_queue_elements) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(max_queue_elements));
}

/// Refuses an alignment of 0 before anything is built: the aligner divides by it.
inline void check_alignment(std::optional<std::uint64_t> alignment) {
    if (alignment && *alignment == 0) {
        throw std::invalid_argument("alignment must be at least 1, got 0");
    }
}

/// Refuses an alignment that is not whole frames of `frame` bytes; `described` (may be empty)
/// tells what makes the frame, as "3 x <i2".
inline void check_whole_frames(std::optional<std::uint64_t> alignment, std::uint64_t frame,
                               std::string_view described = {}) {
    if (alignment && frame != 0 && *alignment % frame != 0) {
        std::string text = "alignment must be a multiple of the frame size, " + std::to_string(frame) + " bytes";
        if (!described.empty()) {
            text += " (" + std::string(described) + ")";
        }
        throw std::invalid_argument(text + ", got " + std::to_string(*alignment));
    }
}

}  // namespace pytarn
