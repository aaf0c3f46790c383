// Cost of the denoiser per 10 ms block, beside the noise suppressor's bare
// frame call on the same audio in the same run:
//  - AudioUtils::Denoiser::process on one 10 ms block at 8000 and 16000 Hz,
//    mono and stereo (the daemon's format and the engine's default);
//  - rnnoise_process_frame on the same audio already lifted to 48000 Hz, one
//    480-sample frame per channel per block: what the denoiser must do at
//    the least.  The difference is the two resamplers per channel (measured
//    alone too), the blend and the queues.
// Also prints each block's CPU time as a share of the 10 ms it covers, and
// heap allocations per block (none once warm).  Pinned to one core
// (CORVEL_BENCH_CPU, else the first allowed), best of several runs, wall and
// thread CPU time per block, load average printed.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "bench/common/CountingAllocator.hpp"
#include "bench/common/PinnedTiming.hpp"
#include "bench/common/SpeechLikeSignal.hpp"
#include "engine/audio/Denoiser.hpp"
#include "engine/audio/Resampler.hpp"
#include "engine/audio/rnnoise/rnnoise.h"

namespace
{

constexpr size_t kBlocks = 300;  // 3 s of signal, cycled
constexpr int kRuns = 5;
constexpr int kPasses = 2;  // passes over the signal per run
constexpr size_t kFrame = 480;

using PinnedTiming::Figures;

Figures measure(const std::function<void(size_t)>& item)
{
    return PinnedTiming::bestPerItem(kBlocks, kRuns, kPasses, item, &CountingAllocator::count);
}

// Noise well above the speech's pauses, so the suppressor has work to do.
std::vector<int16_t> signal(int rate, uint32_t seed)
{
    return SpeechLikeSignal::make(kBlocks * static_cast<size_t>(rate / 100), rate, seed, 600.0);
}

// The channel lifted to 48000 Hz as the denoiser's own resampler does it, as
// floats in whole frames.
std::vector<float> lifted(const std::vector<int16_t>& channel, int rate)
{
    AudioUtils::Resampler up(rate, 1, 48000, 1);
    std::vector<int16_t> high(channel.size() * 48000 / static_cast<size_t>(rate) + 4096);
    const size_t n = up.process(channel.data(), channel.size(), high.data(), high.size());
    std::vector<float> frames(kBlocks * kFrame, 0.0f);
    for (size_t i = 0; i < std::min(n, frames.size()); ++i) {
        frames[i] = high[i];
    }
    return frames;
}

void print(int rate, int channels, const Figures& denoiser, const Figures& bare, const Figures& resamplers)
{
    const double blockNs = 10e6;
    std::printf("%5d Hz %-6s %10.1f %10.1f %10.1f %10.1f %7.2f %7.2f %8.2f%% %8.3f %9.1f\n", rate,
                channels == 1 ? "mono" : "stereo", denoiser.wallNs, denoiser.cpuNs, bare.wallNs, bare.cpuNs,
                denoiser.wallNs / bare.wallNs, denoiser.cpuNs / bare.cpuNs, 100.0 * denoiser.cpuNs / blockNs,
                denoiser.allocsPerItem, resamplers.cpuNs);
}

} // namespace

int main()
{
    const int cpu = PinnedTiming::pinToCore();
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("denoiser, one 10 ms block; pinned to cpu %d; best of %d runs of %zu blocks\n", cpu, kRuns,
                kPasses * kBlocks);
    std::printf("load average: %.2f %.2f %.2f\n\n", load[0], load[1], load[2]);
    std::printf("%-15s %10s %10s %10s %10s %7s %7s %9s %8s %9s\n", "block", "den wall", "den cpu", "bare wall",
                "bare cpu", "wall x", "cpu x", "cpu/10ms", "allocs", "rs cpu");

    for (int rate : {8000, 16000}) {
        const size_t perBlock = static_cast<size_t>(rate / 100);
        const std::vector<int16_t> left = signal(rate, 1);
        const std::vector<int16_t> right = signal(rate, 2);
        const std::vector<float> leftHigh = lifted(left, rate);
        const std::vector<float> rightHigh = lifted(right, rate);
        for (int channels : {1, 2}) {
            std::vector<int16_t> input(left.size() * static_cast<size_t>(channels));
            for (size_t i = 0; i < left.size(); ++i) {
                if (channels == 1) {
                    input[i] = left[i];
                } else {
                    input[2 * i] = left[i];
                    input[2 * i + 1] = right[i];
                }
            }
            const size_t blockSamples = perBlock * static_cast<size_t>(channels);
            std::vector<int16_t> work(blockSamples);
            AudioUtils::Denoiser denoiser(rate, channels, nullptr, 1.0f, 0.0f);
            size_t sink = 0;
            const Figures measured = measure([&](size_t i) {
                std::copy_n(input.data() + i * blockSamples, blockSamples, work.data());
                sink += denoiser.process(work.data(), blockSamples);
            });

            DenoiseState* states[2] = {rnnoise_create(nullptr), rnnoise_create(nullptr)};
            const std::vector<float>* high[2] = {&leftHigh, &rightHigh};
            std::vector<float> frame(kFrame);
            float probability = 0;
            const Figures bare = measure([&](size_t i) {
                for (int c = 0; c < channels; ++c) {
                    std::copy_n(high[c]->data() + i * kFrame, kFrame, frame.data());
                    probability += rnnoise_process_frame(states[c], frame.data(), frame.data());
                }
            });
            rnnoise_destroy(states[0]);
            rnnoise_destroy(states[1]);

            // Where the difference goes: each channel's two resamplers alone
            // on the same blocks.
            AudioUtils::Resampler up[2] = {{rate, 1, 48000, 1}, {rate, 1, 48000, 1}};
            AudioUtils::Resampler down[2] = {{48000, 1, rate, 1}, {48000, 1, rate, 1}};
            const std::vector<int16_t>* plain[2] = {&left, &right};
            std::vector<int16_t> lift(4 * kFrame);
            std::vector<int16_t> back(4 * kFrame);
            const Figures resamplers = measure([&](size_t i) {
                for (int c = 0; c < channels; ++c) {
                    const size_t n = up[c].process(plain[c]->data() + i * perBlock, perBlock, lift.data(), lift.size());
                    sink += down[c].process(lift.data(), n, back.data(), back.size());
                }
            });
            print(rate, channels, measured, bare, resamplers);
            if (sink == 42 && probability < 0) {
                std::printf(" ");
            }
        }
    }
    std::printf("\nx: denoiser time / bare rnnoise_process_frame time per block on the same audio (the same "
                "frames lifted to 48 kHz beforehand);\ncpu/10ms: the denoiser's CPU time per block as a share of "
                "the 10 ms it covers; allocs: heap allocations per block;\nrs cpu: CPU ns per block of the "
                "channels' two best-quality sinc resamplers alone (device rate to 48 kHz and back)\n");
    return 0;
}
