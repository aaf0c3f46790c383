// Real-time factor of the 2400 bit/s MELPe encoder and of the whole
// encode-decode round beside Codec 2's 2400 bit/s mode (libcodec2) on the
// same speech (the held-out fixtures, looped) in the same run.  Frames are
// 22.5 ms for MELPe and 20 ms for Codec 2, so the figures compared are CPU
// time per second of speech.  The thread is pinned; each side runs several
// times from a fresh state, interleaved, and the best run counts; wall time
// is printed beside CPU time and the load average first.  Streams per core
// is 1 / RTF of the round.  MELPe's heap allocations per frame are counted.
#include "bench/common/PinnedTiming.hpp"
#include "bench/engine/codecs/melpe/MelpeBenchTiming.hpp"
#include "bench/engine/codecs/melpe/MelpeBenchSpeech.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"

extern "C" {
#include <codec2/codec2.h>
}

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr int kRuns = 5;
constexpr size_t kSeconds = 60;

using Timing = PinnedTiming::Best;


}  // namespace

int main()
{
    PinnedTiming::pinAndReport();
    const std::vector<int16_t> input = MelpeBenchSpeech::ready(kSeconds);
    if (input.empty()) {
        return 1;
    }
    const size_t melpeFrames = input.size() / 180;

    auto encoder = std::make_unique<MelpeEncoderState>();
    auto decoder = std::make_unique<MelpeDecoderState>();
    std::vector<int16_t> pcm(180);
    std::vector<uint8_t> bits(7 * melpeFrames);
    const Timing melpeEncode = MelpeBenchTiming::best(kRuns, [&] {
        melpeEncoderInit(encoder.get());
        for (size_t f = 0; f < melpeFrames; ++f) {
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(180 * f), 180, pcm.begin());
            ::melpeEncode(encoder.get(), pcm.data(), 0, 2400, bits.data() + 7 * f);
        }
    });
    const Timing melpeRound = MelpeBenchTiming::best(kRuns, [&] {
        melpeEncoderInit(encoder.get());
        melpeDecoderInit(decoder.get());
        uint8_t frame[7];
        for (size_t f = 0; f < melpeFrames; ++f) {
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(180 * f), 180, pcm.begin());
            ::melpeEncode(encoder.get(), pcm.data(), 0, 2400, frame);
            melpeDecode(decoder.get(), pcm.data(), 0, 180, 2400, frame);
        }
    });

    CODEC2* probe = codec2_create(CODEC2_MODE_2400);
    const int n = codec2_samples_per_frame(probe);
    const int bytesPerFrame = codec2_bytes_per_frame(probe);
    codec2_destroy(probe);
    const size_t codec2Frames = input.size() / static_cast<size_t>(n);
    std::vector<short> frame(static_cast<size_t>(n));
    std::vector<unsigned char> c2bits(static_cast<size_t>(bytesPerFrame));
    CODEC2* codec2 = nullptr;
    auto fresh = [&] {
        if (codec2 != nullptr) {
            codec2_destroy(codec2);
        }
        codec2 = codec2_create(CODEC2_MODE_2400);
    };
    const Timing c2Encode = MelpeBenchTiming::best(kRuns, [&] {
        fresh();
        for (size_t f = 0; f < codec2Frames; ++f) {
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(n) * f), n, frame.begin());
            codec2_encode(codec2, c2bits.data(), frame.data());
        }
    });
    const Timing c2Round = MelpeBenchTiming::best(kRuns, [&] {
        fresh();
        for (size_t f = 0; f < codec2Frames; ++f) {
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(n) * f), n, frame.begin());
            codec2_encode(codec2, c2bits.data(), frame.data());
            codec2_decode(codec2, frame.data(), c2bits.data());
        }
    });
    codec2_destroy(codec2);

    const double melpeSeconds = static_cast<double>(melpeFrames) * 0.0225;
    const double c2Seconds = static_cast<double>(codec2Frames * static_cast<size_t>(n)) / 8000.0;
    auto row = [](const char* name, const Timing& t, double seconds, size_t frames) {
        const double rtf = t.cpuNs * 1e-9 / seconds;
        std::printf("%-30s %8zu %10.1f %10.1f %10.2f %10.5f %10.0f\n", name, frames, t.cpuNs * 1e-6, t.wallNs * 1e-6,
                    t.cpuNs * 1e-3 / static_cast<double>(frames), rtf, 1.0 / rtf);
        return rtf;
    };
    std::printf("%-30s %8s %10s %10s %10s %10s %10s\n", "(best of runs, pinned)", "frames", "cpu ms", "wall ms",
                "us/frame", "RTF cpu", "streams");
    const double me = row("MELPe 2400 encode", melpeEncode, melpeSeconds, melpeFrames);
    const double mr = row("MELPe 2400 encode+decode", melpeRound, melpeSeconds, melpeFrames);
    const double ce = row("Codec 2 2400 encode", c2Encode, c2Seconds, codec2Frames);
    const double cr = row("Codec 2 2400 encode+decode", c2Round, c2Seconds, codec2Frames);
    std::printf("MELPe operator new calls per frame (encode): %.3f\n",
                static_cast<double>(melpeEncode.counted) / static_cast<double>(melpeFrames));
    std::printf("\nratio MELPe / Codec 2, RTF encode:        %.2f (below 1: MELPe is cheaper)\n", me / ce);
    std::printf("ratio MELPe / Codec 2, RTF encode+decode: %.2f\n", mr / cr);
    std::printf("streams per core (encode+decode): MELPe %.0f, Codec 2 %.0f\n", 1.0 / mr, 1.0 / cr);
    return 0;
}
