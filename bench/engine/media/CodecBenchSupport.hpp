#pragma once

// What the codec benchmarks share: a speech-like signal, best-of-rounds
// timing of a wrapper beside the raw library call on the same frames (wall
// and CPU time, ratio, heap allocations per frame), and codec set-up.
// Include it from exactly one source file of a benchmark program: it brings
// the counting allocator with it.

#include "bench/common/CountingAllocator.hpp"
#include "bench/common/PinnedTiming.hpp"
#include "engine/media/IEncoder.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace CodecBenchSupport
{

constexpr int kRounds = 7;
// Where results nobody reads go, so the compiler keeps the calls.
inline volatile int gSink = 0;

// Speech-like test signal: a gliding voiced tone with harmonics, syllable
// envelope and a little noise, so the codecs do real work.
inline std::vector<int16_t> signal(int32_t rate, double seconds)
{
    const auto n = static_cast<size_t>(rate * seconds);
    std::vector<int16_t> out(n);
    uint32_t noise = 12345;
    double phase = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double f0 = 120 + 40 * std::sin(2 * M_PI * 0.7 * t);
        phase += 2 * M_PI * f0 / rate;
        double v = 0;
        for (int h = 1; h <= 12; ++h) {
            v += std::sin(h * phase) / h;
        }
        noise = noise * 1664525u + 1013904223u;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
        out[i] = static_cast<int16_t>(6000 * envelope * v + static_cast<int32_t>(noise >> 20) - 2048);
    }
    return out;
}

struct Figures
{
    double wallNs = 1e300;
    double cpuNs = 1e300;
    double allocations = 0;
};

// Runs one pass over `frames` frames, best of the rounds kept.
inline void measure(Figures& figures, size_t frames, const std::function<void(size_t)>& perFrame)
{
    const uint64_t allocationsBefore = CountingAllocator::count();
    const double wall0 = PinnedTiming::nowNs(CLOCK_MONOTONIC);
    const double cpu0 = PinnedTiming::nowNs(CLOCK_THREAD_CPUTIME_ID);
    for (size_t f = 0; f < frames; ++f) {
        perFrame(f);
    }
    const double wall = (PinnedTiming::nowNs(CLOCK_MONOTONIC) - wall0) / static_cast<double>(frames);
    const double cpu = (PinnedTiming::nowNs(CLOCK_THREAD_CPUTIME_ID) - cpu0) / static_cast<double>(frames);
    figures.wallNs = wall < figures.wallNs ? wall : figures.wallNs;
    figures.cpuNs = cpu < figures.cpuNs ? cpu : figures.cpuNs;
    figures.allocations = static_cast<double>(CountingAllocator::count() - allocationsBefore) / static_cast<double>(frames);
}

inline void compare(const char* name, size_t frames, const std::function<void(size_t)>& ours,
             const std::function<void(size_t)>& raw)
{
    // One untimed pass each: first-use allocations and caches out of the way.
    for (size_t f = 0; f < frames; ++f) {
        ours(f);
        raw(f);
    }
    Figures mine, reference;
    for (int round = 0; round < kRounds; ++round) {
        measure(mine, frames, ours);
        measure(reference, frames, raw);
    }
    std::printf("%-34s ours %9.0f ns (cpu %9.0f)  raw %9.0f ns (cpu %9.0f)  ratio %5.2f (cpu %5.2f)  allocs/frame %.2f\n",
                name, mine.wallNs, mine.cpuNs, reference.wallNs, reference.cpuNs, mine.wallNs / reference.wallNs,
                mine.cpuNs / reference.cpuNs, mine.allocations);
}

// Pins the thread to one core and prints the load average and what the
// figures mean; call first.
inline void beginRun()
{
    if (PinnedTiming::pinToCore() < 0) {
        std::printf("(could not pin to one core)\n");
    }
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("load average %.2f %.2f %.2f; best of %d rounds; per 20 ms frame\n", load[0], load[1], load[2],
                kRounds);
}

// A codec object as the registry would set it up, in the given engine
// format, with its framing, started.
template <typename Codec, typename... Args>
std::unique_ptr<Codec> make(int32_t rate, int32_t channels, uint16_t framing, Args... args)
{
    auto codec = std::make_unique<Codec>(args...);
    codec->setSampleRate(rate);
    codec->setChannels(channels);
    codec->setInternalFormat(rate, channels);
    if constexpr (std::is_base_of_v<IEncoder, Codec>) {
        codec->setFramingMs(framing);
    }
    codec->start();
    return codec;
}

} // namespace CodecBenchSupport
