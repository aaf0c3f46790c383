// Real-time factor of the 1200 bit/s MELPe encoder and decoder beside Codec
// 2's 1200 bit/s mode (libcodec2) on the same speech (the held-out
// fixtures, looped) in the same run, and the share of the encoder's time
// the joint LSF search takes.  Superframes are 67.5 ms for MELPe and frames
// 40 ms for Codec 2, so the figures compared are CPU time per second of
// speech.  The thread is pinned; each side runs several times from a fresh
// state, interleaved, and the best run counts; wall time is printed beside
// CPU time and the load average first.
#include "bench/common/PinnedTiming.hpp"
#include "bench/engine/codecs/melpe/MelpeBenchTiming.hpp"
#include "bench/engine/codecs/melpe/MelpeBenchSpeech.hpp"
#include "engine/codecs/melpe/MelpeAnalysis.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "engine/codecs/melpe/MelpeLsf1200.hpp"
#include "engine/codecs/melpe/MelpePreprocessor.hpp"
#include "engine/codecs/melpe/MelpeRefine1200.hpp"

extern "C" {
#include <codec2/codec2.h>
}

#include <array>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace
{

// Times the 1200 bit/s encoder, the decoder and the joint LSF quantiser alone, then Codec 2's
// encoder and decoder, over one shared speech buffer, and prints CPU time per second of speech
// with the ratios. The encode passes fill a bit buffer that the decode passes read, so encoding
// has to be timed first on each side. The quantiser's input is built beforehand by
// refinedSuperframes, which keeps the front end out of that measurement. Each pass starts by
// resetting or recreating its codec state, so repeated runs do the same work.
constexpr int kRuns = 5;
constexpr size_t kSeconds = 60;
// 540 samples at 8 kHz last 67.5 ms and hold three 180-sample frames.
constexpr size_t kSuperframe = 540;

using Timing = PinnedTiming::Best;
using Superframe = std::array<MelpeFrameParameters, 3>;


// The records the LSF quantiser is given, superframe by superframe: the
// encoder's front end and refinement, as melpeEncode runs them.
std::vector<Superframe> refinedSuperframes(const std::vector<int16_t>& input)
{
    auto state = std::make_unique<MelpeEncoderState>();
    melpeEncoderInit(state.get());
    MelpeEncoderState& s = *state;
    std::vector<Superframe> out;
    std::vector<int16_t> pcm(kSuperframe);
    // Takes whole superframes only, the same count as input.size() / kSuperframe in main, so the
    // records match the encoder's timing one for one. Input shorter than 540 samples gives an
    // empty vector.
    for (size_t start = 0; start + kSuperframe <= input.size(); start += kSuperframe) {
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(start), kSuperframe, pcm.begin());
        Superframe frames{};
        for (int i = 0; i < 3; ++i) {
            std::span<int16_t> frame(pcm.data() + 180 * i, 180);
            // Input and output are the same span, so the processed samples replace the raw ones
            // and the filter below reads the processed frame.
            melpePreprocessFrame(s, frame, frame, 1200);
            // The first 360 samples of speechHistory come from the previous superframe; the new
            // frames land behind them at 360, 540 and 720. Analysis of frame i gets a pointer to
            // 180 * i, which is 360 samples before that frame's new samples.
            melpeInputFilter(s, frame.data(), s.speechHistory + 360 + 180 * i);
            int16_t lpc[10];
            melpeAnalyzeFrame(s, s.speechHistory + 180 * i, frames[static_cast<size_t>(i)], i, 1200, lpc);
        }
        // Refinement takes the three records together, so it has to wait until the frame loop has
        // filled them all.
        melpeRefineSuperframe1200(s, frames.data());
        out.push_back(frames);
        // Moves samples 540 to 899 to the front as the next superframe's history. The ranges do
        // not overlap, as copy_n needs.
        std::copy_n(s.speechHistory + kSuperframe, 360, s.speechHistory);
    }
    return out;
}

}  // namespace

int main()
{
    PinnedTiming::pinAndReport();
    const std::vector<int16_t> input = MelpeBenchSpeech::ready(kSeconds);
    if (input.empty()) {
        return 1;
    }
    const size_t superframes = input.size() / kSuperframe;

    auto encoder = std::make_unique<MelpeEncoderState>();
    auto decoder = std::make_unique<MelpeDecoderState>();
    std::vector<int16_t> pcm(kSuperframe);
    // 1200 bit/s over 67.5 ms is 81 bits, which takes 11 bytes per superframe.
    std::vector<uint8_t> bits(11 * superframes);
    // The result variable has the codec function's name and is already in scope inside the lambda,
    // so the call needs the leading :: to reach the function. The same holds for melpeDecode
    // below.
    const Timing melpeEncode = MelpeBenchTiming::best(kRuns, [&] {
        melpeEncoderInit(encoder.get());
        for (size_t f = 0; f < superframes; ++f) {
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(kSuperframe * f), kSuperframe, pcm.begin());
            ::melpeEncode(encoder.get(), pcm.data(), 0, 1200, bits.data() + 11 * f);
        }
    });
    // Reads the bits left by the encode pass. It overwrites pcm, which is harmless because the
    // encoder refills pcm from input before each call.
    const Timing melpeDecode = MelpeBenchTiming::best(kRuns, [&] {
        melpeDecoderInit(decoder.get());
        for (size_t f = 0; f < superframes; ++f) {
            ::melpeDecode(decoder.get(), pcm.data(), 0, static_cast<int>(kSuperframe), 1200, bits.data() + 11 * f);
        }
    });
    const std::vector<Superframe> refined = refinedSuperframes(input);
    const Timing lsfSearch = MelpeBenchTiming::best(kRuns, [&] {
        melpeEncoderInit(encoder.get());
        for (const Superframe& sf : refined) {
            // The quantiser gets a mutable pointer, so it works on a copy and each run starts from
            // the same refined records. The copy is part of the timed work.
            Superframe work = sf;
            melpeQuantizeLsf1200(*encoder, work.data());
        }
    });

    // A short-lived instance supplies the frame sizes, which are needed to size the buffers before
    // any timing starts.
    CODEC2* probe = codec2_create(CODEC2_MODE_1200);
    const int n = codec2_samples_per_frame(probe);
    const int bytesPerFrame = codec2_bytes_per_frame(probe);
    codec2_destroy(probe);
    const size_t codec2Frames = input.size() / static_cast<size_t>(n);
    std::vector<short> frame(static_cast<size_t>(n));
    std::vector<unsigned char> c2bits(static_cast<size_t>(bytesPerFrame) * codec2Frames);
    CODEC2* codec2 = nullptr;
    // Replaces the previous run's instance with a new one, so no state carries over. The last
    // instance stays alive until the destroy after the decode pass.
    auto fresh = [&] {
        if (codec2 != nullptr) {
            codec2_destroy(codec2);
        }
        codec2 = codec2_create(CODEC2_MODE_1200);
    };
    const Timing c2Encode = MelpeBenchTiming::best(kRuns, [&] {
        fresh();
        for (size_t f = 0; f < codec2Frames; ++f) {
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(n) * f), n, frame.begin());
            codec2_encode(codec2, c2bits.data() + static_cast<size_t>(bytesPerFrame) * f, frame.data());
        }
    });
    const Timing c2Decode = MelpeBenchTiming::best(kRuns, [&] {
        fresh();
        for (size_t f = 0; f < codec2Frames; ++f) {
            codec2_decode(codec2, frame.data(), c2bits.data() + static_cast<size_t>(bytesPerFrame) * f);
        }
    });
    codec2_destroy(codec2);

    // Each side is divided by the speech it really coded, so a dropped tail does not skew the
    // comparison: 480000 samples would give 888 superframes, or 59.94 s.
    const double melpeSeconds = static_cast<double>(superframes) * 0.0675;
    const double c2Seconds = static_cast<double>(codec2Frames * static_cast<size_t>(n)) / 8000.0;
    auto row = [](const char* name, const Timing& t, double seconds, size_t frames) {
        // 0.6 s of CPU time for 60 s of speech gives 0.01; lower is faster.
        const double rtf = t.cpuNs * 1e-9 / seconds;
        std::printf("%-32s %8zu %10.1f %10.1f %10.2f %10.5f\n", name, frames, t.cpuNs * 1e-6, t.wallNs * 1e-6,
                    t.cpuNs * 1e-3 / static_cast<double>(frames), rtf);
        return rtf;
    };
    std::printf("%-32s %8s %10s %10s %10s %10s\n", "(best of runs, pinned)", "frames", "cpu ms", "wall ms",
                "us/frame", "RTF cpu");
    const double me = row("MELPe 1200 encode", melpeEncode, melpeSeconds, superframes);
    const double md = row("MELPe 1200 decode", melpeDecode, melpeSeconds, superframes);
    const double ml = row("MELPe 1200 LSF search alone", lsfSearch, melpeSeconds, refined.size());
    const double ce = row("Codec 2 1200 encode", c2Encode, c2Seconds, codec2Frames);
    const double cd = row("Codec 2 1200 decode", c2Decode, c2Seconds, codec2Frames);
    std::printf("MELPe operator new calls per superframe (encode): %.3f\n",
                static_cast<double>(melpeEncode.counted) / static_cast<double>(superframes));
    std::printf("\nratio MELPe / Codec 2, RTF encode: %.2f (below 1: MELPe is cheaper)\n", me / ce);
    std::printf("ratio MELPe / Codec 2, RTF decode: %.2f\n", md / cd);
    // Both figures are divided by the same melpeSeconds, which cancels, so this is the plain ratio
    // of the two CPU times.
    std::printf("joint LSF search share of the encoder: %.1f %%\n", 100.0 * ml / me);
    return 0;
}
