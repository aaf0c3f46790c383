// Cost of one 10 ms tick through each audio processor wrapper, beside the raw
// library call on the same frames in the same run:
//  - AudioUtils::Agc (process + takeProcessed) vs WebRtcAgc_Process, 16 kHz
//    mono (one frame) and stereo (one frame per channel, plus the wrapper's
//    split and join);
//  - AudioUtils::Vad::process vs WebRtcVad_Process, 16 kHz, one frame;
//  - AudioUtils::SpeexAec (bufferFarEnd + process) vs speex_echo_cancellation
//    followed by speex_preprocess_run (the work the wrapper asks of
//    speexdsp), and speex_echo_cancellation alone for scale.
// Also counts heap allocations per tick (the wrappers must make none once
// warm).  Pinned to one core (CORVEL_BENCH_CPU, else the first allowed), best
// of several runs, wall and thread CPU time per tick, load average printed.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include "bench/common/CountingAllocator.hpp"
#include "bench/common/PinnedTiming.hpp"
#include "bench/common/SpeechLikeSignal.hpp"
#include "engine/audio/Agc.hpp"
#include "engine/audio/EchoCanceller.hpp"
#include "engine/audio/Vad.hpp"
#include "engine/audio/WebRtcLegacy.h"

namespace
{

constexpr int kRate = 16000;
constexpr size_t kFrame = 160;  // 10 ms
constexpr size_t kTicks = 500;  // 5 s of signal, cycled
constexpr int kRuns = 7;
constexpr int kPasses = 4;  // passes over the signal per run

using PinnedTiming::Figures;

Figures measure(const std::function<void(size_t)>& item)
{
    return PinnedTiming::bestPerItem(kTicks, kRuns, kPasses, item, &CountingAllocator::count);
}

// A little noise under the speech, so the detector and the gain control see
// voice and pauses.
std::vector<int16_t> signal(uint32_t seed)
{
    return SpeechLikeSignal::make(kTicks * kFrame, kRate, seed, 60.0);
}

void print(const char* name, const Figures& wrapper, const Figures& raw)
{
    std::printf("%-34s %10.1f %10.1f %10.1f %10.1f %7.2f %7.2f %8.3f\n", name, wrapper.wallNs, wrapper.cpuNs,
                raw.wallNs, raw.cpuNs, wrapper.wallNs / raw.wallNs, wrapper.cpuNs / raw.cpuNs, wrapper.allocsPerItem);
}

} // namespace

int main()
{
    const int cpu = PinnedTiming::pinToCore();
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("audio processors, one 10 ms tick at 16 kHz; pinned to cpu %d; best of %d runs of %zu ticks\n", cpu,
                kRuns, kPasses * kTicks);
    std::printf("load average: %.2f %.2f %.2f\n\n", load[0], load[1], load[2]);
    std::printf("%-34s %10s %10s %10s %10s %7s %7s %8s\n", "wrapper vs raw call", "wrap wall", "wrap cpu",
                "raw wall", "raw cpu", "wall x", "cpu x", "allocs");

    const std::vector<int16_t> left = signal(1);
    const std::vector<int16_t> right = signal(2);
    std::vector<int16_t> stereo(2 * left.size());
    for (size_t i = 0; i < left.size(); ++i) {
        stereo[2 * i] = left[i];
        stereo[2 * i + 1] = right[i];
    }
    std::vector<int16_t> out(2 * kFrame);
    std::vector<int16_t> outRight(kFrame);

    // Gain control, mono.
    {
        AudioUtils::Agc agc;
        agc.init(kRate, 1, 2, 0, 255, 25, false, 3);
        const Figures wrapper = measure([&](size_t i) {
            agc.process(left.data() + i * kFrame, kFrame);
            agc.takeProcessed(out.data(), kFrame);
        });
        void* raw = WebRtcAgc_Create();
        WebRtcAgc_Init(raw, 0, 255, kWebRtcAgcModeAdaptiveDigital, kRate);
        WebRtcAgc_set_config(raw, WebRtcAgcConfig{3, 25, 0});
        const Figures reference = measure([&](size_t i) {
            const int16_t* in = left.data() + i * kFrame;
            int16_t* o = out.data();
            int32_t level = -1;
            uint8_t saturated = 1;
            WebRtcAgc_Process(raw, &in, 1, kFrame, &o, 0, &level, 0, &saturated);
        });
        WebRtcAgc_Free(raw);
        print("Agc mono vs WebRtcAgc_Process", wrapper, reference);
    }
    // Gain control, stereo: two raw calls on the already split channels.
    {
        AudioUtils::Agc agc;
        agc.init(kRate, 2, 2, 0, 255, 25, false, 3);
        const Figures wrapper = measure([&](size_t i) {
            agc.process(stereo.data() + i * 2 * kFrame, 2 * kFrame);
            agc.takeProcessed(out.data(), 2 * kFrame);
        });
        void* rawLeft = WebRtcAgc_Create();
        void* rawRight = WebRtcAgc_Create();
        for (void* raw : {rawLeft, rawRight}) {
            WebRtcAgc_Init(raw, 0, 255, kWebRtcAgcModeAdaptiveDigital, kRate);
            WebRtcAgc_set_config(raw, WebRtcAgcConfig{3, 25, 0});
        }
        const Figures reference = measure([&](size_t i) {
            const int16_t* inLeft = left.data() + i * kFrame;
            const int16_t* inRight = right.data() + i * kFrame;
            int16_t* oLeft = out.data();
            int16_t* oRight = outRight.data();
            int32_t level = -1;
            uint8_t saturated = 1;
            WebRtcAgc_Process(rawLeft, &inLeft, 1, kFrame, &oLeft, 0, &level, 0, &saturated);
            WebRtcAgc_Process(rawRight, &inRight, 1, kFrame, &oRight, 0, &level, 0, &saturated);
        });
        WebRtcAgc_Free(rawLeft);
        WebRtcAgc_Free(rawRight);
        print("Agc stereo vs 2 x WebRtcAgc_Process", wrapper, reference);
    }
    // Voice activity.
    {
        auto* vad = new AudioUtils::Vad();
        vad->addRef();
        vad->configure(kRate, 3);
        int sink = 0;
        const Figures wrapper = measure([&](size_t i) { sink += vad->process(left.data() + i * kFrame, kFrame); });
        vad->release();
        WebRtcVadInst* raw = WebRtcVad_Create();
        WebRtcVad_Init(raw);
        WebRtcVad_set_mode(raw, 3);
        const Figures reference =
            measure([&](size_t i) { sink += WebRtcVad_Process(raw, kRate, left.data() + i * kFrame, kFrame); });
        WebRtcVad_Free(raw);
        print("Vad vs WebRtcVad_Process", wrapper, reference);
        if (sink == 42) {
            std::printf(" ");
        }
    }
    // Echo canceller: near end = far end delayed 20 ms at half level.
    {
        std::vector<int16_t> near(left.size(), 0);
        for (size_t i = 320; i < near.size(); ++i) {
            near[i] = static_cast<int16_t>(left[i - 320] / 2);
        }
        auto* aec = new AudioUtils::SpeexAec();
        aec->addRef();
        aec->init(kRate, 0, false, 0);
        aec->setActive(true);
        const Figures wrapper = measure([&](size_t i) {
            aec->bufferFarEnd(left.data() + i * kFrame, kFrame);
            aec->process(near.data() + i * kFrame, 0, kFrame);
        });
        aec->release();
        SpeexEchoState* echo = speex_echo_state_init(kFrame, 1600);
        SpeexPreprocessState* pre = speex_preprocess_state_init(kFrame, kRate);
        spx_int32_t rate = kRate;
        speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
        const Figures reference = measure([&](size_t i) {
            speex_echo_cancellation(echo, near.data() + i * kFrame, left.data() + i * kFrame, out.data());
            speex_preprocess_run(pre, out.data());
        });
        print("SpeexAec vs cancellation+preprocess", wrapper, reference);
        const Figures echoOnly = measure([&](size_t i) {
            speex_echo_cancellation(echo, near.data() + i * kFrame, left.data() + i * kFrame, out.data());
        });
        print("SpeexAec vs speex_echo_cancellation", wrapper, echoOnly);
        speex_preprocess_state_destroy(pre);
        speex_echo_state_destroy(echo);
    }
    std::printf("\nx: wrapper time / raw time per tick (1.00: the wrapper adds nothing); allocs: wrapper heap "
                "allocations per tick\n");
    return 0;
}
