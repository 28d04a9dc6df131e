// bench/cpp/view_summary_bench.cpp: the view summary's envelope, in bytes per second of int16
// samples, against a memcpy of the same bytes measured in the same run.
//
// The samples (64 MiB, more than the caches hold) go in as 64 KiB chunks, as a stream delivers
// them, into 1280 columns; the memcpy copies each chunk to a buffer of its own. Rounds of the two
// alternate, so that whatever else the machine does weighs on both alike; the figures are the
// medians of the rounds. With a spectrum of 1024 points every 65536 frames, the same again.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "stream/core/view_summary.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::size_t total_bytes = 64u << 20;
constexpr std::size_t chunk_bytes = 64u << 10;
constexpr int rounds = 15;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Step>
double seconds_of(Step step) {
    const auto start = clock_type::now();
    step();
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

struct Row {
    const char* label;
    std::uint32_t channels;
    std::uint32_t fft_size;
};

}  // namespace

int main() {
    std::vector<std::byte> samples(total_bytes);
    std::mt19937 random(1);
    for (std::byte& byte : samples) {
        byte = static_cast<std::byte>(random());
    }
    std::vector<std::byte> copy(chunk_bytes);
    const Row rows[] = {{"int16, 1 channel", 1, 0}, {"int16, 2 channels", 2, 0}, {"int16, 3 channels", 3, 0},
                        {"int16, 2 channels, spectrum", 2, 1024}};
    std::printf("%-30s %12s %12s %7s  (median of %d rounds, %zu MiB in %zu KiB chunks)\n", "envelope of", "GB/s",
                "memcpy GB/s", "ratio", rounds, total_bytes >> 20, chunk_bytes >> 10);
    bool met = true;
    for (const Row& row : rows) {
        pytarn::ViewSummaryShape shape;
        shape.type = pytarn::ViewSampleType::int16;
        shape.channels = row.channels;
        shape.columns = 1280;
        shape.frames_per_column = total_bytes / (2 * row.channels) / 1280 + 1;
        shape.fft_size = row.fft_size;
        shape.spectrum_stride = 65536;
        pytarn::ViewSummary view(shape);
        std::vector<double> envelope_seconds, copy_seconds;
        for (int round = 0; round < rounds; ++round) {
            envelope_seconds.push_back(seconds_of([&] {
                for (std::size_t at = 0; at + chunk_bytes <= total_bytes; at += chunk_bytes) {
                    view.add(std::span(samples.data() + at, chunk_bytes));
                }
            }));
            copy_seconds.push_back(seconds_of([&] {
                for (std::size_t at = 0; at + chunk_bytes <= total_bytes; at += chunk_bytes) {
                    std::memcpy(copy.data(), samples.data() + at, chunk_bytes);
                    // Keeps the copy from being optimised away.
                    asm volatile("" : : "r"(copy.data()) : "memory");
                }
            }));
        }
        const double envelope_rate = total_bytes / median(envelope_seconds) / 1e9;
        const double copy_rate = total_bytes / median(copy_seconds) / 1e9;
        const double ratio = envelope_rate / copy_rate;
        met = met && (row.channels == 3 || row.fft_size != 0 || ratio >= 0.5);
        std::printf("%-30s %12.2f %12.2f %7.2f\n", row.label, envelope_rate, copy_rate, ratio);
    }
    std::printf("target: envelope of int16 at least 0.5 of memcpy (1 and 2 channels): %s\n", met ? "met" : "NOT met");
    return 0;
}
