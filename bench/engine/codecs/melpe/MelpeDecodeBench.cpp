// Real-time factor of the 2400 bit/s MELPe decoder beside Codec 2's 2400
// bit/s mode (libcodec2) decoding the same number of frames in the same run,
// then of the 1200 bit/s decoder beside Codec 2's 1200 bit/s mode decoding
// the same length of audio.  MELPe frames are 22.5 ms, Codec 2's 20 ms (40 ms
// at 1200), so the figure compared is CPU time per second of speech
// produced; the ratio below 1 means MELPe is the cheaper of the two.  The thread is pinned (CORVEL_BENCH_CPU picks the
// core); each decoder runs several times from a fresh state and the best run
// counts, with wall time printed beside CPU time and the load average first.
// MELPe's heap allocations per frame are counted too.
#include "bench/common/PinnedTiming.hpp"
#include "bench/engine/codecs/melpe/MelpeBenchTiming.hpp"
#include "engine/codecs/melpe/MelpeBitstream1200.hpp"
#include "engine/codecs/melpe/MelpeBitstream2400.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"

extern "C" {
#include <codec2/codec2.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace
{

constexpr int kFrames = 4000;
constexpr int kRuns = 7;

using Timing = PinnedTiming::Best;

// A stream with the mix speech gives: mostly voiced frames with varying
// pitch, voicing and gains, some unvoiced, a few erased.
std::vector<std::array<uint8_t, 7>> melpeFrames()
{
    auto encoder = std::make_unique<MelpeEncoderState>();
    melpeEncoderInit(encoder.get());
    std::mt19937 random(2400);
    std::vector<std::array<uint8_t, 7>> frames(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        MelpeQuantIndices q{};
        q.uvFlag[0] = random() % 4 == 0 ? 1 : 0;
        q.pitchIndex = static_cast<int16_t>(30 + 20 * std::sin(i * 0.05) + random() % 5);
        q.gainIndex[1] = static_cast<int16_t>(12 + random() % 12);
        q.gainIndex[0] = static_cast<int16_t>(random() % 8);
        q.jitIndex[0] = static_cast<int16_t>(random() % 2);
        q.bpvcIndex[0] = static_cast<int16_t>(random() % 16);
        q.msvqIndex[0] = static_cast<int16_t>(random() % 128);
        for (int s = 1; s < 4; ++s) {
            q.msvqIndex[s] = static_cast<int16_t>(random() % 64);
        }
        q.fsvqIndex = static_cast<int16_t>(random() % 256);
        melpePack2400(*encoder, q, frames[i].data());
        if (random() % 50 == 0) {
            frames[i][1] ^= 0x24;  // bit errors now and then
        }
    }
    return frames;
}

// 1200 bit/s superframes with the same mix: every voicing pattern, mostly
// voiced, and bit errors now and then.
std::vector<std::array<uint8_t, kMelpeBytes1200>> melpeSuperframes(int count)
{
    auto encoder = std::make_unique<MelpeEncoderState>();
    melpeEncoderInit(encoder.get());
    std::mt19937 random(1200);
    std::vector<std::array<uint8_t, kMelpeBytes1200>> superframes(count);
    for (int i = 0; i < count; ++i) {
        MelpeQuantIndices q{};
        for (int f = 0; f < 3; ++f) {
            q.uvFlag[f] = random() % 4 == 0 ? 1 : 0;
            q.bpvcIndex[f] = static_cast<int16_t>(random() % 4);
        }
        const int voiced = 3 - (q.uvFlag[0] + q.uvFlag[1] + q.uvFlag[2]);
        const int levels[] = {1, 99, 512, 2048};
        q.pitchIndex = static_cast<int16_t>(random() % levels[voiced]);
        for (int16_t& word : q.lsfIndex) {
            word = static_cast<int16_t>(random() % 512);
        }
        q.gainIndex[0] = static_cast<int16_t>(random() % 1024);
        q.superframeFsIndex = static_cast<int16_t>(random() % 256);
        q.jitIndex[0] = static_cast<int16_t>(random() % 2);
        melpePack1200(*encoder, q, superframes[i].data());
        if (random() % 50 == 0) {
            superframes[i][random() % kMelpeBytes1200] ^= 0x24;
        }
    }
    return superframes;
}

// Codec 2 bits from a voiced-speech-like signal, so its decoder sees real
// parameters too.
std::vector<unsigned char> codec2Frames(CODEC2* codec, int bytesPerFrame, int samplesPerFrame, int frames)
{
    std::vector<unsigned char> bits(static_cast<size_t>(frames) * bytesPerFrame);
    std::vector<short> speech(samplesPerFrame);
    std::mt19937 random(2400);
    std::normal_distribution<double> noise(0.0, 300.0);
    double phase = 0;
    for (int f = 0; f < frames; ++f) {
        const double pitchHz = 120 + 40 * std::sin(f * 0.05);
        for (int i = 0; i < samplesPerFrame; ++i) {
            phase += 2 * M_PI * pitchHz / 8000;
            double v = noise(random);
            for (int h = 1; h <= 12; ++h) {
                v += 3000.0 / h * std::sin(h * phase);
            }
            speech[i] = static_cast<short>(std::clamp(v, -32768.0, 32767.0));
        }
        codec2_encode(codec, bits.data() + static_cast<size_t>(f) * bytesPerFrame, speech.data());
    }
    return bits;
}


// Codec 2 in `mode` decoding as many of its frames as fill `seconds` of
// audio (rounded up), each run from a fresh state, as MELPe's.
Timing codec2Decode(int mode, double seconds, int& frames, double& audioSeconds)
{
    CODEC2* encoder = codec2_create(mode);
    const int samplesPerFrame = codec2_samples_per_frame(encoder);
    const int bytesPerFrame = codec2_bytes_per_frame(encoder);
    frames = static_cast<int>(std::ceil(seconds * 8000.0 / samplesPerFrame));
    audioSeconds = frames * samplesPerFrame / 8000.0;
    const auto bits = codec2Frames(encoder, bytesPerFrame, samplesPerFrame, frames);
    codec2_destroy(encoder);
    std::vector<short> pcm(samplesPerFrame);
    CODEC2* codec2 = nullptr;
    const Timing timing = MelpeBenchTiming::best(kRuns, [&] {
        if (codec2 != nullptr) {
            codec2_destroy(codec2);
        }
        codec2 = codec2_create(mode);
        for (int f = 0; f < frames; ++f) {
            codec2_decode(codec2, pcm.data(), bits.data() + static_cast<size_t>(f) * bytesPerFrame);
        }
    });
    codec2_destroy(codec2);
    return timing;
}

// MELPe decoding a stream of one rate's payloads, from a fresh state per run.
template <typename Payloads>
Timing melpeDecodeTiming(MelpeDecoderState& decoder, const Payloads& payloads, int samples, int16_t rate)
{
    std::vector<int16_t> pcm(samples);
    return MelpeBenchTiming::best(kRuns, [&] {
        melpeDecoderInit(&decoder);
        for (const auto& payload : payloads) {
            melpeDecode(&decoder, pcm.data(), 0, samples, rate, payload.data());
        }
    });
}

struct Row
{
    const char* name;
    int calls;
    double audioSeconds;
    Timing timing;
};

void report(const char* title, const Row& melpe, const Row& codec2)
{
    std::printf("\n%s\n", title);
    std::printf("%-30s %8s %10s %10s %12s %10s\n", "decoder (best of runs)", "calls", "cpu ms", "wall ms",
                "us/call cpu", "RTF cpu");
    for (const Row* row : {&melpe, &codec2}) {
        std::printf("%-30s %8d %10.2f %10.2f %12.2f %10.5f\n", row->name, row->calls, row->timing.cpuNs * 1e-6,
                    row->timing.wallNs * 1e-6, row->timing.cpuNs * 1e-3 / row->calls,
                    row->timing.cpuNs * 1e-9 / row->audioSeconds);
    }
    // Codec 2 is C and allocates with malloc, which the counter does not see.
    std::printf("MELPe operator new calls per call: %.3f\n", static_cast<double>(melpe.timing.counted) / melpe.calls);
    const double ratio = (melpe.timing.cpuNs / melpe.audioSeconds) / (codec2.timing.cpuNs / codec2.audioSeconds);
    std::printf("ratio MELPe / Codec 2, real-time factor (CPU): %.2f (below 1: MELPe is cheaper)\n", ratio);
}

}  // namespace

int main()
{
    PinnedTiming::pinAndReport();
    if (!melpeCodebooksReady()) {
        std::fprintf(stderr, "MELPe codebooks did not load\n");
        return 1;
    }
    auto decoder = std::make_unique<MelpeDecoderState>();

    const Timing melpe2400 = melpeDecodeTiming(*decoder, melpeFrames(), 180, 2400);
    const double seconds2400 = kFrames * 0.0225;
    int codec2Frames2400 = 0;
    double codec2Seconds2400 = 0;
    const Timing codec22400 = codec2Decode(CODEC2_MODE_2400, seconds2400, codec2Frames2400, codec2Seconds2400);
    report("2400 bit/s", {"MELPe 2400 (22.5 ms frames)", kFrames, seconds2400, melpe2400},
           {"Codec 2 2400 (20 ms frames)", codec2Frames2400, codec2Seconds2400, codec22400});

    // The same length of audio at 1200 bit/s: a superframe is three frames.
    constexpr int kSuperframes = kFrames / 3;
    const Timing melpe1200 = melpeDecodeTiming(*decoder, melpeSuperframes(kSuperframes), 540, 1200);
    const double seconds1200 = kSuperframes * 0.0675;
    int codec2Frames1200 = 0;
    double codec2Seconds1200 = 0;
    const Timing codec21200 = codec2Decode(CODEC2_MODE_1200, seconds1200, codec2Frames1200, codec2Seconds1200);
    report("1200 bit/s", {"MELPe 1200 (67.5 ms superframes)", kSuperframes, seconds1200, melpe1200},
           {"Codec 2 1200 (40 ms frames)", codec2Frames1200, codec2Seconds1200, codec21200});
    return 0;
}
