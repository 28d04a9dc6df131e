// src/stream/record/core/sigmf_writer.cpp: the SigMF document's text: JSON laid out as Python's
// json.dumps(indent=4) lays it out (ASCII, numbers as Python writes them), so that a person
// reading or diffing the files sees one style whatever wrote them.
#include "stream/record/core/sigmf_writer.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "stream/record/core/clock.hpp"

namespace pytarn {

namespace {

void append_escaped_unit(std::string& out, std::uint32_t unit) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit));
    out += escaped;
}

/// `text` (UTF-8) as a JSON string in ASCII; a byte that is not UTF-8 stands as U+FFFD.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        // Unsigned, because plain char may be signed and a byte from 0x80 up would then be
        // negative and pass the ASCII test below.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            switch (byte) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (byte < 0x20) {
                        append_escaped_unit(out, byte);
                    } else {
                        out += static_cast<char>(byte);
                    }
            }
            ++i;
            continue;
        }
        // The lead byte gives the sequence's length: 0xC3 starts 2 bytes. A continuation byte
        // (0x80 to 0xBF) cannot start one and gets 0, which makes it invalid.
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
        std::uint32_t point = length == 4 ? byte & 0x07u : length == 3 ? byte & 0x0Fu : byte & 0x1Fu;
        // The length check comes before the loop so that a sequence cut short by the end of the
        // text is never read past it.
        bool valid = length != 0 && byte < 0xF5 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            point = (point << 6) | (next & 0x3Fu);
        }
        // The smallest code point that needs this many bytes: C0 80 decodes to 0, below 0x80, and
        // is refused as overlong. Encoded surrogates such as ED A0 80 (0xD800) are refused on the
        // next line.
        const std::uint32_t least = length == 4 ? 0x10000 : length == 3 ? 0x800 : 0x80;
        valid = valid && point >= least && point <= 0x10FFFF && !(point >= 0xD800 && point <= 0xDFFF);
        if (!valid) {
            append_escaped_unit(out, 0xFFFD);
            // Only one byte is skipped, so whatever follows is examined afresh: E2 82 41 gives
            // U+FFFD twice and then "A", which is not swallowed.
            ++i;
            continue;
        }
        if (point >= 0x10000) {
            point -= 0x10000;
            append_escaped_unit(out, 0xD800 + (point >> 10));
            append_escaped_unit(out, 0xDC00 + (point & 0x3FF));
        } else {
            append_escaped_unit(out, point);
        }
        i += length;
    }
    out += '"';
    return out;
}

/// A finite double as Python's repr writes it: the shortest digits that read back the same, in
/// positional notation from 1e-4 up to 1e16 (with ".0" when whole), else as "1.5e+20".
std::string python_float(double value) {
    char buffer[64];
    // Without a precision, to_chars gives the shortest digits that read back the same, whatever
    // the locale. Such text is far shorter than the buffer, so the result's error code is not
    // examined.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string scientific(buffer, written.ptr);
    std::string sign;
    if (scientific.front() == '-') {
        sign = "-";
        scientific.erase(0, 1);
    }
    // From here the value is its bare digits and a power of ten for the first of them: 12.5
    // arrives as "1.25e+01" and becomes "125" and 1.
    const std::size_t e = scientific.find('e');
    std::string digits = scientific.substr(0, e);
    if (digits.size() > 1) {
        digits.erase(1, 1);  // the point
    }
    const int exponent = std::stoi(scientific.substr(e + 1));
    if (exponent >= -4 && exponent < 16) {
        std::string text;
        // Zeros fill the places between the point and the first digit: 0.00025 has digits "25" and
        // exponent -4, so three zeros go in.
        if (exponent < 0) {
            // No digit lies after the point here, so zeros pad up to it: 1e6 has digits "1" and
            // exponent 6, giving "1000000.0". Zero itself takes this branch and gives "0.0".
            text = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
            text = digits + std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0') + ".0";
        } else {
            text = digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
                   digits.substr(static_cast<std::size_t>(exponent) + 1);
        }
        return sign + text;
    }
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) {
        mantissa += "." + digits.substr(1);
    }
    char power[16];
    // At least two exponent digits, as Python writes them: 0.00001 gives "1e-05".
    std::snprintf(power, sizeof power, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
    return sign + mantissa + power;
}

std::string datetime_of(std::int64_t wall) {
    // Rounds down for times before 1970 too, so that the microseconds are never negative: -1 ns
    // gives second -1 and 999999 microseconds.
    const std::int64_t seconds = wall >= 0 ? wall / 1'000'000'000 : (wall - 999'999'999) / 1'000'000'000;
    const std::int64_t micros = (wall - seconds * 1'000'000'000) / 1000;
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char datetime[64];
    const std::size_t used = std::strftime(datetime, sizeof datetime, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(datetime + used, sizeof datetime - used, ".%06lldZ", static_cast<long long>(micros));
    return datetime;
}

/// The "global" object, indented to stand in the document's top level.
std::string global_object(const SigmfDescription& description) {
    // The values are finished JSON text, strings already quoted, and are written in this order.
    // The extension list carries its own line breaks and indentation for the depth at which it
    // stands.
    std::vector<std::pair<std::string_view, std::string>> fields{
        {"core:datatype", json_string(description.datatype)},
        {"core:version", json_string(sigmf_version)},
        {"core:num_channels", std::to_string(description.channels)},
        {"core:recorder", json_string(description.recorder)},
        {"core:extensions", "[\n            {\n                \"name\": " + json_string(sigmf_extension_name) +
                                ",\n                \"version\": " + json_string(sigmf_extension_version) +
                                ",\n                \"optional\": true\n            }\n        ]"},
    };
    if (description.sample_rate) {
        fields.emplace_back("core:sample_rate", python_float(*description.sample_rate));
    }
    if (description.description) {
        fields.emplace_back("core:description", json_string(*description.description));
    }
    if (description.hardware && !description.hardware->empty()) {
        fields.emplace_back("core:hw", json_string(*description.hardware));
    }
    std::string text = "{";
    const char* separator = "\n        ";
    for (const auto& [name, value] : fields) {
        text += separator + json_string(name) + ": " + value;
        separator = ",\n        ";
    }
    return text + "\n    }";
}

}  // namespace

std::string sigmf_datatype(std::string_view numpy_name) {
    // NumPy's canonical names: a byte order ('<', '>', '|'), a kind and a size in bytes.
    int size = 0;
    // The size test runs first, so the parse from the third character on stays inside the name.
    if (numpy_name.size() < 3 ||
        std::from_chars(numpy_name.data() + 2, numpy_name.data() + numpy_name.size(), size).ec != std::errc{}) {
        throw std::invalid_argument("no SigMF datatype for the sample type " + std::string(numpy_name));
    }
    const char order = numpy_name[0];
    const char kind = numpy_name[1];
    if ((kind == 'i' || kind == 'u') && size == 8) {
        throw std::invalid_argument("SigMF has no 64-bit integer samples (" + std::string(numpy_name) +
                                    "); record them with format=\"raw\"");
    }
    // NumPy's size of a complex type covers both parts, SigMF's bits only one: "c8" is 8 * 4 = 32
    // bits, "cf32".
    const int bits = kind == 'c' ? size * 4 : size * 8;
    const std::string letters = kind == 'c' ? "cf" : std::string("r") + kind;
    // A one-byte sample has no byte order, so its name carries no suffix.
    const char* endian = size == 1 ? "" : order == '<' ? "_le" : "_be";
    return letters + std::to_string(bits) + endian;
}

// The short delay between the two readings shifts all datetimes alike, leaving the intervals
// between them exact.
WallClock::WallClock() noexcept
    : realtime_origin_(clock_ns(CLOCK_REALTIME)), monotonic_origin_(clock_ns(CLOCK_MONOTONIC)) {}

// The object is rendered once here, since it is the same for every file of a rotated recording.
SigmfWriter::SigmfWriter(SigmfDescription description) : global_(global_object(description)) {}

// Captures and gaps are written in the order the file holds them, one object to a line. The pieces
// joined in here without escaping are numbers, datetimes and fixed text.
std::string SigmfWriter::document(const RecordedFile& file, const WallClock& clock) const {
    std::string text = "{\n    \"global\": " + global_ + ",\n    \"captures\": [";
    const char* separator = "\n        ";
    for (const RecordedCapture& capture : file.captures) {
        text += separator;
        text += "{\"core:sample_start\": " + std::to_string(capture.sample_start) +
                ", \"core:global_index\": " + std::to_string(capture.global_index) + ", \"core:datetime\": \"" +
                datetime_of(clock.of(capture.time_ns)) + "\"}";
        separator = ",\n        ";
    }
    text += "\n    ],\n    \"annotations\": [";
    // Reset, since the captures loop left a leading comma in it, which would make the first
    // annotation invalid JSON.
    separator = "\n        ";
    for (const RecordedGap& gap : file.gaps) {
        const std::string samples = std::to_string(gap.samples);
        const std::string bytes = std::to_string(gap.bytes);
        const std::string events = std::to_string(gap.events);
        text += separator;
        // The count is 0 because the lost samples take no place in the file; how many were lost
        // stands in the extension's own fields.
        text += "{\"core:sample_start\": " + std::to_string(gap.sample_start) + ", \"core:sample_count\": 0" +
                ", \"core:comment\": \"gap: " + samples + " samples (" + bytes + " bytes) dropped at the queue limit" +
                "\", \"pytarn:global_index\": " + std::to_string(gap.global_index) +
                ", \"pytarn:dropped_samples\": " + samples + ", \"pytarn:dropped_bytes\": " + bytes +
                ", \"pytarn:dropped_events\": " + events + "}";
        separator = ",\n        ";
    }
    // The opening bracket is already written, so a file without gaps closes it at once and shows
    // "[]", as json.dumps writes an empty list.
    text += file.gaps.empty() ? "]\n}\n" : "\n    ]\n}\n";
    return text;
}

}  // namespace pytarn
