// src/stream/core/sample_format.hpp: the sample types a reader can hand out typed, named as
// NumPy names them, and the buffer-protocol format each exports.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pytarn {

struct SampleFormat {
    /// NumPy's canonical name, as `numpy.dtype(...).str` gives it: "<i2", "|u1", ">c8".
    const char* name;
    /// The buffer protocol's (struct module's) format: native order without a prefix ("h",
    /// "Zf"), the other with one (">h"), so that memoryview and NumPy both read it.
    const char* buffer_format;
    std::uint32_t item_size;
};

/// The format `name` stands for ("int16", "<i2", "=f4", "h", "complex64", ...), or nothing.
std::optional<SampleFormat> parse_sample_format(std::string_view name);

/// What parse_sample_format accepts, for an error message.
inline constexpr const char* supported_sample_formats =
    "int8, int16, int32, int64, uint8, uint16, uint32, uint64, float32, float64, complex64, complex128, "
    "as such a name, as a NumPy code with an optional byte order (\"<i2\", \">f4\", \"c8\", \"h\"), or as a "
    "NumPy dtype";

}  // namespace pytarn
