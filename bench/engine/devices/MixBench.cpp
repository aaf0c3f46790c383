// Cost of one 10 ms speaker tick (16 kHz stereo, the engine's default
// internal format: 320 samples) mixing 1, 8 and 32 talkers through
// AudioOutput::mixSources, beside a plain saturating add loop over the same
// buffers in the same run: the floor any mixer has to pay.  Also counts heap
// allocations per tick (the mix must make none).
//
// Pinned to one core (CORVEL_BENCH_CPU, else the first allowed), best of
// several runs, wall and thread CPU time per tick, load average printed.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bench/common/CountingAllocator.hpp"
#include "bench/common/PinnedTiming.hpp"
#include "bench/engine/devices/BenchSpeakers.hpp"
#include "engine/audio/AudioUtils.hpp"
#include "engine/audio/IAudioSource.hpp"
#include "engine/devices/AudioOutput.hpp"

namespace
{

constexpr size_t kTickSamples = 320;  // 10 ms at 16 kHz stereo
constexpr int kTicksPerRun = 20000;
constexpr int kRuns = 7;

using BenchSpeakers::BenchSpeaker;
using BenchSpeakers::BufferSource;

struct Figures
{
    double wallNs = 1e300;
    double cpuNs = 1e300;
};

// Best (lowest) wall and CPU time per tick over the runs.
template <typename Tick>
Figures measure(Tick tick)
{
    Figures best;
    for (int run = 0; run < kRuns; ++run) {
        const double wall0 = PinnedTiming::nowNs(CLOCK_MONOTONIC);
        const double cpu0 = PinnedTiming::nowNs(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < kTicksPerRun; ++i) {
            tick();
        }
        best.wallNs = std::min(best.wallNs, (PinnedTiming::nowNs(CLOCK_MONOTONIC) - wall0) / kTicksPerRun);
        best.cpuNs = std::min(best.cpuNs, (PinnedTiming::nowNs(CLOCK_THREAD_CPUTIME_ID) - cpu0) / kTicksPerRun);
    }
    return best;
}

// Loud talkers, so the sums leave the 16-bit range often.
std::vector<std::vector<int16_t>> talkers(size_t count)
{
    std::vector<std::vector<int16_t>> all(count, std::vector<int16_t>(kTickSamples));
    uint32_t state = 12345;
    for (auto& samples : all) {
        for (int16_t& sample : samples) {
            state = state * 1664525u + 1013904223u;
            sample = static_cast<int16_t>(static_cast<int32_t>(state >> 16) - 32768);
        }
    }
    return all;
}

} // namespace

int main()
{
    const int cpu = PinnedTiming::pinToCore();
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("mixing one 10 ms tick of %zu samples; pinned to cpu %d; best of %d runs of %d ticks\n", kTickSamples,
                cpu, kRuns, kTicksPerRun);
    std::printf("load average: %.2f %.2f %.2f\n\n", load[0], load[1], load[2]);
    std::printf("%-8s %14s %14s %16s %16s %8s %12s\n", "sources", "mix wall ns", "mix cpu ns", "plain wall ns",
                "plain cpu ns", "ratio", "allocs/tick");

    for (size_t sourceCount : {1u, 8u, 32u}) {
        const auto audio = talkers(sourceCount);
        std::vector<std::unique_ptr<BufferSource>> sources;
        auto* speaker = new BenchSpeaker();
        speaker->addRef();
        speaker->setInternalFormat(16000, 2);
        speaker->setSampleRate(16000);
        speaker->setChannels(2);
        for (const auto& samples : audio) {
            sources.push_back(std::make_unique<BufferSource>(samples));
            speaker->addSource(sources.back().get());
        }
        std::vector<int16_t> out(kTickSamples);
        speaker->mixSources(out.data(), kTickSamples, nullptr, nullptr);  // warm

        const uint64_t allocationsBefore = CountingAllocator::count();
        const Figures mix = measure([&]() {
            speaker->mixSources(out.data(), kTickSamples, nullptr, nullptr);
            asm volatile("" : : "r"(out.data()) : "memory");
        });
        const double allocsPerTick =
            static_cast<double>(CountingAllocator::count() - allocationsBefore) / (static_cast<double>(kRuns) * kTicksPerRun);

        std::vector<int16_t> plainOut(kTickSamples);
        const Figures plain = measure([&]() {
            std::memcpy(plainOut.data(), audio[0].data(), kTickSamples * sizeof(int16_t));
            for (size_t s = 1; s < audio.size(); ++s) {
                const int16_t* source = audio[s].data();
                for (size_t i = 0; i < kTickSamples; ++i) {
                    const int sum = plainOut[i] + source[i];
                    plainOut[i] = static_cast<int16_t>(sum > 32767 ? 32767 : (sum < -32768 ? -32768 : sum));
                }
            }
            asm volatile("" : : "r"(plainOut.data()) : "memory");
        });
        if (out != plainOut) {
            std::printf("MISMATCH: the mixer and the plain loop disagree for %zu sources\n", sourceCount);
            return 1;
        }
        std::printf("%-8zu %14.1f %14.1f %16.1f %16.1f %8.2f %12.3f\n", sourceCount, mix.wallNs, mix.cpuNs,
                    plain.wallNs, plain.cpuNs, mix.wallNs / plain.wallNs, allocsPerTick);
        speaker->removeAllSources();
        speaker->release();
    }
    return 0;
}
