// simulator/description.cpp: what a device's options make of its streams: the pattern, the
// chunk a stream gets by default, and the description of the streams in the device's info.
//
// The description follows the convention of docs/plugins.md ("Streams that describe
// themselves"): "streams" in the info object, one entry per stream address, with its sample
// type as NumPy names it, its channels and its sample rate in frames per second, and where
// known each channel's name, unit and scale.
#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "simulator.hpp"

namespace tarn_simulator {

namespace {

/// A number as JSON, in its shortest exact form.
std::string json_number(double value) {
    std::array<char, 32> text{};
    const auto written = std::to_chars(text.data(), text.data() + text.size(), value);
    return std::string(text.data(), written.ptr);
}

const char* numpy_name(SampleType type) {
    switch (type) {
    case SampleType::int16: return "<i2";
    case SampleType::int32: return "<i4";
    case SampleType::float32: return "<f4";
    case SampleType::float64: return "<f8";
    }
    return "<i2";
}

/// What one unit of a sample is, as a fraction of the int16 full scale.
double full_scale_fraction(SampleType type) {
    switch (type) {
    case SampleType::int16: return 1.0 / 32768;
    case SampleType::int32: return 1.0 / 2147483648.0;
    case SampleType::float32:
    case SampleType::float64: return 1.0;
    }
    return 1.0;
}

}  // namespace

StreamPattern stream_pattern(const SimulatorOptions& options) {
    StreamPattern pattern{.pattern = options.pattern, .sine = options.sine, .type = options.sample_type};
    if (options.channels > 1) {
        for (std::uint64_t channel = 0; channel < options.channels; ++channel) {
            SineSignal tone = options.sine;
            if (!options.frequencies.empty()) {
                tone.frequency = options.frequencies[channel];
            }
            if (!options.amplitudes.empty()) {
                tone.amplitude = options.amplitudes[channel];
            }
            tone.seed = options.sine.seed + channel;  // wraps, as the seed's range allows
            pattern.channels.push_back(tone);
        }
    }
    return pattern;
}

std::uint64_t default_chunk_size(const SimulatorOptions& options) {
    if (options.rate == 0 || options.chunk_given) {
        return options.chunk;
    }
    const std::uint64_t frame = stream_pattern(options).frame_size();
    constexpr std::uint64_t chunks_per_second = 100;
    const std::uint64_t ten_ms = std::min(options.rate / chunks_per_second, options.chunk);
    return std::max(frame, ten_ms / frame * frame);
}

std::string streams_json(const SimulatorOptions& options) {
    const StreamPattern pattern = stream_pattern(options);
    std::string stream = "{\"addr\": 0, ";
    double frames_per_second = 0;
    switch (options.pattern) {
    case Pattern::counter:
        stream += "\"dtype\": \"<u4\", \"channels\": 1";
        frames_per_second = static_cast<double>(options.rate) / 4;
        break;
    case Pattern::ramp:
        stream += "\"dtype\": \"|u1\", \"channels\": 1";
        frames_per_second = static_cast<double>(options.rate);
        break;
    case Pattern::sine:
        stream += std::string("\"dtype\": \"") + numpy_name(options.sample_type) +
                  "\", \"channels\": " + std::to_string(pattern.channel_count());
        // The signal's own rate, whatever the pace: a tone of `frequency` Hz at it.
        frames_per_second = static_cast<double>(options.sine.sample_rate);
        break;
    }
    // An unpaced counter or ramp has no rate of its own.
    stream += ", \"sample_rate\": " + (frames_per_second > 0 ? json_number(frames_per_second) : "null");
    if (options.pattern == Pattern::sine) {
        stream += ", \"channel_info\": [";
        for (std::size_t channel = 0; channel < pattern.channel_count(); ++channel) {
            stream += (channel == 0 ? "" : ", ");
            stream += "{\"name\": \"ch" + std::to_string(channel) + "\", \"unit\": \"FS\", \"scale\": " +
                      json_number(full_scale_fraction(options.sample_type)) + "}";
        }
        stream += "]";
    }
    return "[" + stream + "}]";
}

}  // namespace tarn_simulator
