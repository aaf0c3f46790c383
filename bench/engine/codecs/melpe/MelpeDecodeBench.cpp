// Real-time factor of the 2400 bit/s MELPe decoder beside Codec 2's 2400
// bit/s mode (libcodec2) decoding the same number of frames in the same run.
// MELPe frames are 22.5 ms, Codec 2's 20 ms, so the figure compared is CPU
// time per second of speech produced; the ratio below 1 means MELPe is the
// cheaper of the two.  The thread is pinned (CORVEL_BENCH_CPU picks the
// core); each decoder runs several times from a fresh state and the best run
// counts, with wall time printed beside CPU time and the load average first.
// MELPe's heap allocations per frame are counted too.
#include "bench/common/CountingAllocator.hpp"
#include "bench/common/PinnedTiming.hpp"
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

// Codec 2 bits from a voiced-speech-like signal, so its decoder sees real
// parameters too.
std::vector<unsigned char> codec2Frames(CODEC2* codec, int bytesPerFrame, int samplesPerFrame)
{
    std::vector<unsigned char> bits(static_cast<size_t>(kFrames) * bytesPerFrame);
    std::vector<short> speech(samplesPerFrame);
    std::mt19937 random(2400);
    std::normal_distribution<double> noise(0.0, 300.0);
    double phase = 0;
    for (int f = 0; f < kFrames; ++f) {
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

template <typename Run>
Timing best(Run run)
{
    return PinnedTiming::bestOf(kRuns, run, [] { return CountingAllocator::count(); });
}

}  // namespace

int main()
{
    PinnedTiming::pinAndReport();
    if (!melpeCodebooksReady()) {
        std::fprintf(stderr, "MELPe codebooks did not load\n");
        return 1;
    }

    const auto melpeBits = melpeFrames();
    auto decoder = std::make_unique<MelpeDecoderState>();
    std::vector<int16_t> melpePcm(180);
    const Timing melpe = best([&] {
        melpeDecoderInit(decoder.get());
        for (const auto& frame : melpeBits) {
            melpeDecode(decoder.get(), melpePcm.data(), 0, 180, 2400, frame.data());
        }
    });

    CODEC2* encoder = codec2_create(CODEC2_MODE_2400);
    const int samplesPerFrame = codec2_samples_per_frame(encoder);
    const int bytesPerFrame = codec2_bytes_per_frame(encoder);
    const auto codec2Bits = codec2Frames(encoder, bytesPerFrame, samplesPerFrame);
    codec2_destroy(encoder);
    std::vector<short> codec2Pcm(samplesPerFrame);
    CODEC2* codec2 = nullptr;
    const Timing reference = best([&] {
        if (codec2 != nullptr) {
            codec2_destroy(codec2);
        }
        codec2 = codec2_create(CODEC2_MODE_2400);  // a fresh state per run, as MELPe's
        for (int f = 0; f < kFrames; ++f) {
            codec2_decode(codec2, codec2Pcm.data(), codec2Bits.data() + static_cast<size_t>(f) * bytesPerFrame);
        }
    });
    codec2_destroy(codec2);

    const double melpeSeconds = kFrames * 0.0225;
    const double codec2Seconds = kFrames * samplesPerFrame / 8000.0;
    const double melpeRtf = melpe.cpuNs * 1e-9 / melpeSeconds;
    const double codec2Rtf = reference.cpuNs * 1e-9 / codec2Seconds;
    std::printf("%-28s %10s %10s %12s %12s %10s\n", "decoder (best of runs)", "frames", "cpu ms", "wall ms",
                "us/frame cpu", "RTF cpu");
    std::printf("%-28s %10d %10.2f %12.2f %12.2f %10.5f\n", "MELPe 2400 (22.5 ms frames)", kFrames,
                melpe.cpuNs * 1e-6, melpe.wallNs * 1e-6, melpe.cpuNs * 1e-3 / kFrames, melpeRtf);
    std::printf("%-28s %10d %10.2f %12.2f %12.2f %10.5f\n", "Codec 2 2400 (20 ms frames)", kFrames,
                reference.cpuNs * 1e-6, reference.wallNs * 1e-6, reference.cpuNs * 1e-3 / kFrames, codec2Rtf);
    // Codec 2 is C and allocates with malloc, which the counter does not see.
    std::printf("MELPe operator new calls per frame: %.3f\n", static_cast<double>(melpe.counted) / kFrames);
    std::printf("\nratio MELPe / Codec 2, real-time factor (CPU): %.2f (below 1: MELPe is cheaper)\n",
                melpeRtf / codec2Rtf);
    std::printf("ratio MELPe / Codec 2, CPU time per frame:     %.2f\n", melpe.cpuNs / reference.cpuNs);
    return 0;
}
