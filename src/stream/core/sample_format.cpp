// src/stream/core/sample_format.cpp: the table of sample types and the parsing of their names.
#include "stream/core/sample_format.hpp"

#include <array>
#include <bit>

namespace pytarn {

namespace {

/// One sample type: NumPy's kind letter and size, its single-letter code and full name, and
/// its struct-module letter(s).
struct SampleType {
    // Together with `size` this matches names such as "i2"; `code` matches the one-letter names.
    char kind;
    // Bytes in a whole sample, both parts included for complex types: complex64 is 8.
    std::uint32_t size;
    char code;
    std::string_view full_name;
    // One-byte types have the same "|" name in both columns, as byte order means nothing for them.
    const char* little;      // canonical names
    const char* big;
    const char* native_fmt;  // buffer formats
    const char* swapped_fmt;
};

constexpr bool host_is_little = std::endian::native == std::endian::little;

// The swapped column is the other byte order, which needs its prefix.
constexpr std::array<SampleType, 12> sample_types{{
    {'i', 1, 'b', "int8", "|i1", "|i1", "b", "b"},
    {'u', 1, 'B', "uint8", "|u1", "|u1", "B", "B"},
    {'i', 2, 'h', "int16", "<i2", ">i2", "h", host_is_little ? ">h" : "<h"},
    {'u', 2, 'H', "uint16", "<u2", ">u2", "H", host_is_little ? ">H" : "<H"},
    {'i', 4, 'i', "int32", "<i4", ">i4", "i", host_is_little ? ">i" : "<i"},
    {'u', 4, 'I', "uint32", "<u4", ">u4", "I", host_is_little ? ">I" : "<I"},
    {'i', 8, 'q', "int64", "<i8", ">i8", "q", host_is_little ? ">q" : "<q"},
    {'u', 8, 'Q', "uint64", "<u8", ">u8", "Q", host_is_little ? ">Q" : "<Q"},
    {'f', 4, 'f', "float32", "<f4", ">f4", "f", host_is_little ? ">f" : "<f"},
    {'f', 8, 'd', "float64", "<f8", ">f8", "d", host_is_little ? ">d" : "<d"},
    {'c', 8, 'F', "complex64", "<c8", ">c8", "Zf", host_is_little ? ">Zf" : "<Zf"},
    {'c', 16, 'D', "complex128", "<c16", ">c16", "Zd", host_is_little ? ">Zd" : "<Zd"},
}};

// `native` covers a name without a prefix as well as the "=" and "|" prefixes.
enum class Order { native, little, big };

// Resolves the order to a concrete one, then picks the name by that order and the buffer format by
// whether it is the host's. On a little-endian host, int16 in big order gives ">i2", ">h" and 2.
SampleFormat format_of(const SampleType& type, Order order) {
    const bool little = order == Order::native ? host_is_little : order == Order::little;
    const bool native = little == host_is_little;
    return {little ? type.little : type.big, native ? type.native_fmt : type.swapped_fmt, type.size};
}

std::optional<std::uint32_t> parse_size(std::string_view digits) {
    // The largest size in the table, 16, has two digits; the limit also keeps the sum below from
    // overflowing.
    if (digits.empty() || digits.size() > 2) {
        return std::nullopt;
    }
    std::uint32_t size = 0;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        size = size * 10 + static_cast<std::uint32_t>(digit - '0');
    }
    return size;
}

}  // namespace

// Tries the full names first, then an optional order prefix followed by a one-letter code or a
// kind with its size. Full names take no prefix, so "int16" and "<i2" parse but "<int16" does not.
std::optional<SampleFormat> parse_sample_format(std::string_view name) {
    for (const SampleType& type : sample_types) {
        if (name == type.full_name) {
            return format_of(type, Order::native);
        }
    }
    Order order = Order::native;
    if (!name.empty() && (name[0] == '<' || name[0] == '>' || name[0] == '=' || name[0] == '|')) {
        order = name[0] == '<' ? Order::little : name[0] == '>' ? Order::big : Order::native;
        name.remove_prefix(1);
    }
    if (name.size() == 1) {
        for (const SampleType& type : sample_types) {
            // A single letter is a code, not a kind: "i" means int32, while "u" alone matches
            // nothing.
            if (name[0] == type.code) {
                return format_of(type, order);
            }
        }
        if (name[0] == 'l' || name[0] == 'L') {  // C long: 8 bytes on the LP64 hosts we build for
            static_assert(sizeof(long) == 8);
            // Rows 6 and 7 of the table are int64 and uint64; reordering the table means changing
            // these indices.
            return format_of(sample_types[name[0] == 'l' ? 6 : 7], order);
        }
        return std::nullopt;
    }
    // Reached for an empty name or a lone prefix such as "<"; `substr(1)` below would throw on an
    // empty view.
    if (name.empty()) {
        return std::nullopt;
    }
    const std::optional<std::uint32_t> size = parse_size(name.substr(1));
    if (!size) {
        return std::nullopt;
    }
    for (const SampleType& type : sample_types) {
        // Both parts have to match a row, so "f4" is float32 while "f2", a size the table lacks
        // for that kind, is refused.
        if (name[0] == type.kind && *size == type.size) {
            return format_of(type, order);
        }
    }
    return std::nullopt;
}

}  // namespace pytarn
