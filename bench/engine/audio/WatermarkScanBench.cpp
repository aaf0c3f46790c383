// One full watermark scan (500 IDs, both offsets, no early stop) at 8 and
// 16 kHz with 100 chips per second and at 48 kHz with 187 (256 samples per
// chip, the longest code the history holds), as a share of the engine's 10 ms
// tick (the scan runs under the inbound processor's lock on engineMainQ)
// and beside a bare loop doing the same correlation arithmetic over a flat
// array with the codes precomputed, the two interleaved in one run.  Best
// of CORVEL_BENCH_RUNS rounds (default 5); load average printed.

#include "engine/audio/WatermarkExtractor.hpp"

#include "bench/common/PinnedTiming.hpp"

#include <cmath>
#include <cstdio>
#include <vector>

namespace
{

constexpr double kTickNs = 10e6;

std::vector<int16_t> noise(size_t count, uint32_t seed)
{
    std::vector<int16_t> out(count);
    for (int16_t& s : out) {
        seed = seed * 1664525u + 1013904223u;
        s = static_cast<int16_t>((seed >> 16) % 4001) - 2000;
    }
    return out;
}

// The same arithmetic: per ID and offset, 127 chip means of every other
// sample, then the energy and the dot product.
double bareScan(const std::vector<int16_t>& history, size_t n, const std::vector<std::vector<int8_t>>& codes)
{
    const size_t length = WatermarkExtractor::kChips * n;
    double best = 0;
    for (const auto& chips : codes) {
        for (size_t offset = 0; offset < 64; offset += 32) {
            const int16_t* window = history.data() + history.size() - length - 64 + offset;
            double energy = 0;
            double dot = 0;
            for (size_t j = 0; j < WatermarkExtractor::kChips; ++j) {
                int64_t sum = 0;
                for (size_t i = 0; i < n; i += 2) {
                    sum += window[j * n + i];
                }
                const double mean = static_cast<double>(sum) / static_cast<double>(n / 2);
                energy += mean * mean;
                dot += chips[j] * mean;
            }
            if (energy > 1) {
                best = std::max(best, std::fabs(dot) / std::sqrt(127.0 * energy));
            }
        }
    }
    return best;
}

} // namespace

int main()
{
    PinnedTiming::pinAndReport();
    const int rounds = PinnedTiming::runs();
    std::vector<std::vector<int8_t>> codes(WatermarkExtractor::kMaxEnterpriseId,
                                           std::vector<int8_t>(WatermarkExtractor::kChips));
    for (uint16_t id = 1; id <= WatermarkExtractor::kMaxEnterpriseId; ++id) {
        WatermarkExtractor::generateCode(id, codes[id - 1].data());
    }
    std::printf("one full scan (500 IDs, no early stop), best of %d interleaved rounds:\n", rounds);
    volatile double sink = 0;
    for (uint32_t rate : {8000u, 16000u, 48000u}) {
        WatermarkConfig config;
        config.sampleRate = rate;
        config.chipRate = rate == 48000 ? 187 : 100;
        WatermarkExtractor extractor(config);
        const size_t n = extractor.samplesPerChip();
        const std::vector<int16_t> history = noise(WatermarkExtractor::kHistorySamples, rate);
        // Fill the ring; every further half second triggers one scan.
        extractor.extractEnterpriseId(history.data(), history.size());
        const std::vector<int16_t> half = noise(rate / 2, rate + 1);

        const std::vector<PinnedTiming::Figures> best = PinnedTiming::bestOfInterleaved(
            rounds, {[&] {
                         return PinnedTiming::timeOnce(
                             [&] { sink = sink + extractor.extractEnterpriseId(half.data(), half.size()).correlation; });
                     },
                     [&] { return PinnedTiming::timeOnce([&] { sink = sink + bareScan(history, n, codes); }); }});
        std::printf("  %5u Hz (%3zu samples/chip): scan %8.0f us cpu (%8.0f wall)  = %5.2f ticks of 10 ms;  "
                    "bare loop %8.0f us cpu, ratio %.2f\n",
                    rate, n, best[0].cpuNs / 1e3, best[0].wallNs / 1e3, best[0].cpuNs / kTickNs, best[1].cpuNs / 1e3,
                    best[0].cpuNs / best[1].cpuNs);
    }
    PinnedTiming::printLoadAverage("after");
    return 0;
}
