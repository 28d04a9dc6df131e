// simulator/options.cpp: the options text of create_device: parsing, checking, describing.
//
// One table drives all three: the parser, the JSON of get_device_options and the defaults
// shown there (read back from a default SimulatorOptions, so they cannot drift apart).
#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "simulator.hpp"

namespace tarn_simulator {

namespace {

// The kind decides which member pointers of an `OptionRule` are followed, and how the value is
// parsed and shown as JSON.
enum class Kind { text, integer, integer_list, choice };

// One row of the option table. The pointers that belong to its kind must be set, as they are
// followed without a check: `text` for text, one of `integer` and `sine_integer` for an integer,
// both `sine_integer` and `list` for a list, and the choices with both functions for a choice.
struct OptionRule {
    std::string_view key;
    Kind kind;
    std::string_view meaning;
    // Kind::text
    std::string SimulatorOptions::*text = nullptr;
    // Kind::integer: a field of the options, or of their sine signal; Kind::integer_list: the
    // first value in the sine signal's field, all of them in `list` when there are several
    std::uint64_t SimulatorOptions::*integer = nullptr;
    // Kept apart from `integer` because a pointer to member is tied to its class, and these fields
    // sit in the nested `sine` object.
    std::uint64_t SineSignal::*sine_integer = nullptr;
    // Left empty when a single value was given; an empty list means that all channels share the
    // sine signal's field.
    std::vector<std::uint64_t> SimulatorOptions::*list = nullptr;
    // Both bounds are inclusive, and in a list they hold for each item.
    std::uint64_t min = 0;
    std::uint64_t max = 0;
    // Kind::choice: the choices in the order of their enumerators
    std::vector<std::string_view> choices = {};
    // Maps the field to its index in `choices`, and `set_choice` maps it back. Functions are used
    // because the fields behind the choices have different types: several enums and a bool.
    std::size_t (*get_choice)(const SimulatorOptions&) = nullptr;
    void (*set_choice)(SimulatorOptions&, std::size_t) = nullptr;
};

// As an upper bound this leaves only the overflow of 64 bits to be refused.
constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t max_ring = std::uint64_t{1} << 20;

// Built on the first call and then shared. The order of the rows is the order of the options in
// the JSON and in the list of known keys. The casts in the choice rows tie the order of `choices`
// to the enumerators' values, so a new enumerator needs its name at the same position.
const std::vector<OptionRule>& option_table() {
    static const std::vector<OptionRule> table = {
        {.key = "name", .kind = Kind::text,
         .meaning = "name of the device, shown in its info and status",
         .text = &SimulatorOptions::name},
        {.key = "pattern", .kind = Kind::choice,
         .meaning = "stream pattern: counter = 32-bit little-endian words 0, 1, 2, ...; "
                    "ramp = byte n is n % 256; sine = 16-bit little-endian signed samples of "
                    "a tone plus seeded noise (frequency, sample_rate, amplitude, noise, "
                    "seed); byte n of a stream from addr is the pattern at offset addr + n",
         .choices = {"counter", "ramp", "sine"},
         .get_choice = [](const SimulatorOptions& o) { return static_cast<std::size_t>(o.pattern); },
         .set_choice = [](SimulatorOptions& o, std::size_t i) { o.pattern = static_cast<Pattern>(i); }},
        {.key = "rate", .kind = Kind::integer,
         .meaning = "target stream rate in bytes per second; 0 = as fast as possible",
         .integer = &SimulatorOptions::rate, .min = 0, .max = 1'000'000'000'000},
        {.key = "memory", .kind = Kind::integer,
         .meaning = "size in bytes of the device memory reached by write and read",
         .integer = &SimulatorOptions::memory, .min = 0, .max = std::uint64_t{1} << 32},
        {.key = "chunk", .kind = Kind::integer,
         .meaning = "chunk size in bytes of a stream started with chunk_size 0; left out, a paced "
                    "stream (rate) gets chunks of about 10 ms of data instead, in whole frames and "
                    "at most this",
         .integer = &SimulatorOptions::chunk, .min = 1, .max = max_chunk_size},
        {.key = "total", .kind = Kind::integer,
         .meaning = "bytes a stream delivers before its end event; 0 = until stopped",
         .integer = &SimulatorOptions::total, .min = 0, .max = unlimited},
        {.key = "mode", .kind = Kind::choice,
         .meaning = "owned = each chunk is a block the receiver owns until it releases it "
                    "(released blocks are reused); borrowed = views of one buffer, "
                    "overwritten after each delivery",
         .choices = {"owned", "borrowed"},
         .get_choice = [](const SimulatorOptions& o) { return static_cast<std::size_t>(o.mode); },
         .set_choice = [](SimulatorOptions& o, std::size_t i) { o.mode = static_cast<ChunkMode>(i); }},
        {.key = "error_every", .kind = Kind::integer,
         .meaning = "an error event after every this many chunks; 0 = never",
         .integer = &SimulatorOptions::error_every, .min = 0, .max = unlimited},
        {.key = "error_text", .kind = Kind::text,
         .meaning = "text of the injected error events",
         .text = &SimulatorOptions::error_text},
        {.key = "timestamp", .kind = Kind::choice,
         .meaning = "1 = the first 8 bytes of each chunk are replaced by the steady clock time "
                    "in nanoseconds (little-endian) taken just before delivery",
         .choices = {"0", "1"},
         .get_choice = [](const SimulatorOptions& o) { return static_cast<std::size_t>(o.timestamp); },
         .set_choice = [](SimulatorOptions& o, std::size_t i) { o.timestamp = i == 1; }},
        {.key = "ring", .kind = Kind::integer,
         .meaning = "mode=owned: chunks a stream may have out at once, as a device's ring of "
                    "DMA buffers; with this many out the producer waits for one to come back "
                    "(or drops, see ring_full), and a stream's chunks take at most ring x "
                    "chunk bytes; 0 = no ring: chunks are allocated as needed, so a slow "
                    "receiver lets the queue fill to its limit and overflow",
         .integer = &SimulatorOptions::ring, .min = 0, .max = max_ring},
        {.key = "ring_full", .kind = Kind::choice,
         .meaning = "with a ring, what the producer does when every chunk is out: wait = "
                    "until one comes back (flow control); drop = skip that chunk's bytes and "
                    "count it (dropped_chunks in the device's status)",
         .choices = {"wait", "drop"},
         .get_choice = [](const SimulatorOptions& o) { return static_cast<std::size_t>(o.ring_full); },
         .set_choice = [](SimulatorOptions& o, std::size_t i) { o.ring_full = static_cast<RingFull>(i); }},
        {.key = "registers", .kind = Kind::integer,
         .meaning = "number of registers; addresses 0 .. registers-1",
         .integer = &SimulatorOptions::registers, .min = 1, .max = 65536},
        {.key = "frequency", .kind = Kind::integer_list,
         .meaning = "sine: frequency of the tone in Hz at the nominal sample_rate; a "
                    "comma-separated list gives each channel its own",
         .sine_integer = &SineSignal::frequency, .list = &SimulatorOptions::frequencies,
         .min = 0, .max = 1'000'000'000},
        {.key = "sample_rate", .kind = Kind::integer,
         .meaning = "sine: frames per second that frequency refers to, as the stream describes "
                    "itself (the stream's pace is rate's)",
         .sine_integer = &SineSignal::sample_rate, .min = 1, .max = 1'000'000'000},
        {.key = "amplitude", .kind = Kind::integer_list,
         .meaning = "sine: peak value of the tone, in int16 steps; a comma-separated list gives "
                    "each channel its own",
         .sine_integer = &SineSignal::amplitude, .list = &SimulatorOptions::amplitudes,
         .min = 0, .max = 32767},
        {.key = "noise", .kind = Kind::integer,
         .meaning = "sine: each sample adds a uniform noise value in -noise .. noise",
         .sine_integer = &SineSignal::noise, .min = 0, .max = 32767},
        {.key = "seed", .kind = Kind::integer,
         .meaning = "sine: selects the noise sequence",
         .sine_integer = &SineSignal::seed, .min = 0, .max = unlimited},
        {.key = "channels", .kind = Kind::integer,
         .meaning = "sine: channels interleaved in each frame; channel c's noise is drawn with "
                    "seed + c",
         .integer = &SimulatorOptions::channels, .min = 1, .max = max_channels},
        {.key = "dtype", .kind = Kind::choice,
         .meaning = "sine: the sample type, little-endian; each carries the int16 value s, as s "
                    "(int16), s * 65536 (int32) or s / 32768 (float32, float64)",
         .choices = {"int16", "int32", "float32", "float64"},
         .get_choice = [](const SimulatorOptions& o) { return static_cast<std::size_t>(o.sample_type); },
         .set_choice = [](SimulatorOptions& o, std::size_t i) { o.sample_type = static_cast<SampleType>(i); }},
    };
    return table;
}

// The field to write, in the options or in their sine signal. A rule with neither pointer set must
// not get here, since the second one is followed unchecked.
std::uint64_t& integer_field(const OptionRule& rule, SimulatorOptions& options) {
    return rule.integer != nullptr ? options.*rule.integer : options.sine.*rule.sine_integer;
}

// The reading twin for const options; it also serves list rules, whose single value is in the sine
// signal.
std::uint64_t integer_value(const OptionRule& rule, const SimulatorOptions& options) {
    return rule.integer != nullptr ? options.*rule.integer : options.sine.*rule.sine_integer;
}

// Joins with ", " and adds no quotes, so callers that build JSON pass items already in JSON form.
// The separator depends on the text so far being non-empty, which works because the items joined
// here are not empty.
template <class Range>
std::string joined(const Range& items) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty()) {
            text += ", ";
        }
        text += item;
    }
    return text;
}

std::string known_keys() {
    std::vector<std::string_view> keys;
    for (const auto& rule : option_table()) {
        keys.push_back(rule.key);
    }
    return joined(keys);
}

// Ends the parse by throwing. The callers rely on it not returning: code after a call assumes that
// the condition it reported does not hold. The message copies its views, so it does not depend on
// the options text.
[[noreturn]] void refuse(std::string_view token, std::string_view reason) {
    throw std::invalid_argument("bad simulator option \"" + std::string(token) + "\": " +
                                std::string(reason));
}

// `raw` and `key` point into the options text and are valid only as long as it is. `value` is a
// copy, since removing quotes and backslashes can make it differ from the text.
struct Token {
    std::string_view raw;  // as written, for the messages
    std::string_view key;
    std::string value;     // quotes removed
};

// Independent of the locale and defined for negative `char` values, which `std::isspace` is not.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

/// Splits the next `key=value` off the front of `text`; false at the end.
bool next_token(std::string_view& text, Token& token) {
    // `pos` walks the text, which is shortened only once a whole token has been accepted.
    std::size_t pos = 0;
    while (pos < text.size() && is_space(text[pos])) {
        ++pos;
    }
    // Trailing white space is a normal end, so an empty or blank text holds no tokens at all.
    if (pos == text.size()) {
        return false;
    }
    const std::size_t start = pos;
    // The key may come out empty, as for "=x"; that passes here and is refused in `parse_options`
    // as an unknown option.
    while (pos < text.size() && !is_space(text[pos]) && text[pos] != '=') {
        ++pos;
    }
    token.key = text.substr(start, pos - start);
    // No space may stand before the '=': in "name =x" the key ends at the space and is refused. In
    // "name= x" the value is empty, which `apply` refuses.
    if (pos == text.size() || text[pos] != '=') {
        refuse(token.key, "expected key=value");
    }
    ++pos;
    // The caller reuses one token for all calls, and the quoted branch appends, so the previous
    // value must go first.
    token.value.clear();
    // A quote counts only as the first character of the value; in a"b it is an ordinary character.
    if (pos < text.size() && text[pos] == '"') {
        ++pos;
        for (;; ++pos) {
            // Tested before each read of `text[pos]`, including the one right after an opening
            // quote that ends the text.
            if (pos == text.size()) {
                refuse(text.substr(start), "unterminated quote");
            }
            if (text[pos] == '"') {
                ++pos;
                break;
            }
            if (text[pos] == '\\' && pos + 1 < text.size()) {
                ++pos;
            }
            token.value += text[pos];
        }
        // Without this, name="a"b would leave "b" to be read as the start of another option.
        if (pos < text.size() && !is_space(text[pos])) {
            refuse(text.substr(start, pos - start), "text after the closing quote");
        }
    } else {
        // Unquoted values run to the next white space, and backslashes in them stay as they are.
        const std::size_t value_start = pos;
        while (pos < text.size() && !is_space(text[pos])) {
            ++pos;
        }
        token.value = text.substr(value_start, pos - value_start);
        // "name=x,pattern=ramp" would otherwise make a device named "x,pattern=ramp" with
        // every other option at its default, and nothing to say why.
        if (token.value.find('=') != std::string::npos) {
            refuse(text.substr(start, pos - start),
                   "a value may not hold '=' (options are separated by spaces; quote a value "
                   "that holds one)");
        }
    }
    // Taken before the prefix is removed, because `start` and `pos` count from the old front of
    // `text`.
    token.raw = text.substr(start, pos - start);
    text.remove_prefix(pos);
    return true;
}

/// `text` (the token's value, or one item of its list) as a number in the rule's range.
std::uint64_t whole_number(const OptionRule& rule, const Token& token, std::string_view text) {
    // `from_chars` reads plain decimal digits: it accepts no leading space, no '+', and no '-' for
    // an unsigned type.
    std::uint64_t number = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [end, error] = std::from_chars(first, last, number);
    // Covers numbers too large for 64 bits and those outside the rule's bounds, such as
    // registers=70000 against 1..65536. The bounds are compared only if the whole text was read,
    // so registers=70000x is reported below as not a whole number.
    if (error == std::errc::result_out_of_range ||
        (error == std::errc{} && end == last && (number < rule.min || number > rule.max))) {
        refuse(token.raw, "out of range " + std::to_string(rule.min) + ".." +
                              std::to_string(rule.max));
    }
    // `end` short of `last` means trailing characters, as in "12x". Empty text also lands here,
    // which is how a missing list item is caught.
    if (error != std::errc{} || end != last) {
        refuse(token.raw, "not a whole number");
    }
    return number;
}

// Stores one token's value through its rule. Range and choice are checked before the field is
// written, while conditions between options wait until `parse_options` has read them all.
void apply(const OptionRule& rule, const Token& token, SimulatorOptions& options) {
    // Holds for every kind, so even a text option cannot be set to nothing with name="".
    if (token.value.empty()) {
        refuse(token.raw, "empty value");
    }
    switch (rule.kind) {
    case Kind::text:
        options.*rule.text = token.value;
        return;
    case Kind::integer:
        integer_field(rule, options) = whole_number(rule, token, token.value);
        return;
    // Splits at the commas: "1000,2000" gives two numbers. A trailing comma leaves an empty last
    // item, which `whole_number` refuses; so does "1, 2" without quotes, whose token ends at the
    // space.
    case Kind::integer_list: {
        std::vector<std::uint64_t> values;
        std::string_view rest = token.value;
        for (;;) {
            const std::size_t comma = rest.find(',');
            // For the last item `comma` is `npos`, and `substr` then takes all that is left.
            values.push_back(whole_number(rule, token, rest.substr(0, comma)));
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
        // The first value always goes into the shared field, so code that knows only a single tone
        // still finds one.
        options.sine.*rule.sine_integer = values.front();
        (options.*rule.list).clear();
        // With one value the list stays empty, and `stream_pattern` gives every channel the shared
        // field. With several, the list holds all of them, the first included.
        if (values.size() > 1) {
            options.*rule.list = std::move(values);
        }
        return;
    }
    // The match is exact, including case. The index found is what `set_choice` turns into the
    // field's value.
    case Kind::choice:
        for (std::size_t i = 0; i < rule.choices.size(); ++i) {
            if (rule.choices[i] == token.value) {
                rule.set_choice(options, i);
                return;
            }
        }
        refuse(token.raw, "must be one of " + joined(rule.choices));
    }
}

/// The option's value in `options` as a JSON value.
std::string value_json(const OptionRule& rule, const SimulatorOptions& options) {
    // Numbers are written bare, while text and choices are quoted; a choice such as timestamp
    // therefore shows as "0" or "1" in quotes.
    switch (rule.kind) {
    case Kind::text:
        return json_string(options.*rule.text);
    case Kind::integer:
        return std::to_string(integer_value(rule, options));
    // Mirrors how `apply` stores it: a single value is shown as a number, several as an array such
    // as [1000, 2000].
    case Kind::integer_list: {
        const auto& values = options.*rule.list;
        if (values.empty()) {
            return std::to_string(integer_value(rule, options));
        }
        std::vector<std::string> shown;
        for (const auto value : values) {
            shown.push_back(std::to_string(value));
        }
        return "[" + joined(shown) + "]";
    }
    case Kind::choice:
        // The index is not checked, so `choices` must have an entry for every value the field can
        // hold.
        return json_string(rule.choices[rule.get_choice(options)]);
    }
    return {};
}

}  // namespace

// Starts from the defaults and changes only what the text names, so an empty text gives the
// defaults. Each token is split off, matched to its rule, checked for repetition and applied; the
// conditions between options follow at the end. Bad input throws `std::invalid_argument`, and no
// partly filled options are returned.
SimulatorOptions parse_options(std::string_view text) {
    SimulatorOptions options;
    // Holds the table's keys rather than the token's; they point to string literals and stay
    // valid.
    std::vector<std::string_view> seen;
    // As written, for the checks across options.
    std::string ring_token;
    // These stay empty unless the option was given, and serve only to quote it in a later message.
    std::string ring_full_token;
    std::string channels_token;
    std::string dtype_token;
    std::string frequency_token;
    std::string amplitude_token;
    Token token;
    while (next_token(text, token)) {
        const OptionRule* found = nullptr;
        // Runs through the whole table without stopping at a match, so keys must be unique; of two
        // equal ones the last would be used.
        for (const auto& rule : option_table()) {
            if (rule.key == token.key) {
                found = &rule;
            }
        }
        if (found == nullptr) {
            refuse(token.raw, "unknown option; known options are " + known_keys());
        }
        // A repeated option is an error even with the same value; neither the first nor the last
        // silently wins.
        for (auto key : seen) {
            if (key == found->key) {
                refuse(token.raw, "given more than once");
            }
        }
        seen.push_back(found->key);
        apply(*found, token, options);
        // The pairs are copies, but each holds a pointer, so the assignment reaches the strings
        // above. `found->key == key` compares the characters, not the addresses. An option that
        // joins the checks below needs a pair here for its message.
        for (auto [key, kept] : {std::pair{"ring", &ring_token}, std::pair{"ring_full", &ring_full_token},
                                 std::pair{"channels", &channels_token}, std::pair{"dtype", &dtype_token},
                                 std::pair{"frequency", &frequency_token},
                                 std::pair{"amplitude", &amplitude_token}}) {
            if (found->key == key) {
                *kept = token.raw;
            }
        }
        // Remembers that the size was chosen, even if it equals the default: `default_chunk_size`
        // then uses it as it is instead of deriving about 10 ms from the rate.
        options.chunk_given = options.chunk_given || found->key == "chunk";
    }
    // Checked once every option is known, whatever their order.
    if (options.ring != 0 && options.mode != ChunkMode::owned) {
        refuse(ring_token, "a ring needs mode=owned (borrowed chunks do not come back)");
    }
    // Compares the value, not whether the option was written, so ring_full=wait without a ring is
    // accepted.
    if (options.ring_full != RingFull::wait && options.ring == 0) {
        refuse(ring_full_token, "needs a ring: ring=N with N > 0");
    }
    // Here too the value counts: channels=1 and dtype=int16 pass with any pattern.
    if (options.pattern != Pattern::sine) {
        if (options.channels != 1) {
            refuse(channels_token, "channels need pattern=sine");
        }
        if (options.sample_type != SampleType::int16) {
            refuse(dtype_token, "a sample type needs pattern=sine");
        }
    }
    // `stream_pattern` indexes these lists by channel without a check, so a list must have exactly
    // one value per channel. With channels=4, frequency=100,200 is refused, while frequency=100
    // leaves the list empty and serves all four. For patterns other than sine the channel count is
    // 1 by now, so any list is refused.
    for (auto [values, kept] : {std::pair{&options.frequencies, &frequency_token},
                                std::pair{&options.amplitudes, &amplitude_token}}) {
        if (!values->empty() && values->size() != options.channels) {
            refuse(*kept, std::to_string(values->size()) + " values for " + std::to_string(options.channels) +
                              " channels (give one for all, or one per channel)");
        }
    }
    return options;
}

// Returns the text with its surrounding quotes. Bytes from 0x80 up pass through unchanged, which
// keeps UTF-8 text intact.
std::string json_string(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '\n': quoted += "\\n"; break;
        case '\t': quoted += "\\t"; break;
        case '\r': quoted += "\\r"; break;
        default:
            // The cast matters where `char` is signed: a UTF-8 byte such as 0xC3 would be negative
            // there, and would be escaped as a control character.
            if (static_cast<unsigned char>(c) < 0x20) {
                std::array<char, 8> escape{};
                std::snprintf(escape.data(), escape.size(), "\\u%04x", static_cast<unsigned>(c));
                quoted += escape.data();
            } else {
                quoted += c;
            }
        }
    }
    return quoted + "\"";
}

// Gives the members without braces, so that the caller can set them among others in one object.
std::string options_json_members(const SimulatorOptions& options) {
    std::string members;
    for (const auto& rule : option_table()) {
        if (!members.empty()) {
            members += ", ";
        }
        members += json_string(rule.key) + ": " + value_json(rule, options);
    }
    return members;
}

// One object per table row: name, type, the limits or choices, default and meaning.
std::string device_options_json() {
    // `parse_options` starts from the same default-constructed object, so the defaults shown are
    // the ones that apply.
    const SimulatorOptions defaults;
    std::string json = "[";
    for (const auto& rule : option_table()) {
        // The text starts as "[", so a length above 1 means that an entry already stands before
        // this one.
        if (json.size() > 1) {
            json += ",\n ";
        }
        json += "{\"name\": " + json_string(rule.key);
        switch (rule.kind) {
        case Kind::text:
            json += ", \"type\": \"string\"";
            break;
        case Kind::integer:
        // Both kinds share the limits; only the type name differs.
        case Kind::integer_list:
            json += std::string(", \"type\": ") +
                    (rule.kind == Kind::integer ? "\"integer\"" : "\"integer list\"") +
                    ", \"min\": " + std::to_string(rule.min) + ", \"max\": " + std::to_string(rule.max);
            break;
        case Kind::choice: {
            std::vector<std::string> choices;
            // Quoted one by one first, as `joined` adds only the separators.
            for (auto choice : rule.choices) {
                choices.push_back(json_string(choice));
            }
            json += ", \"type\": \"choice\", \"choices\": [" + joined(choices) + "]";
            break;
        }
        }
        // Written by the same function as the device's info, so a default has the same JSON form
        // there.
        json += ", \"default\": " + value_json(rule, defaults) +
                ", \"meaning\": " + json_string(rule.meaning) + "}";
    }
    return json + "]";
}

}  // namespace tarn_simulator
