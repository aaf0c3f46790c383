// Encode and decode real-time factors of MELPe at 2400, 1200 and 600 bit/s
// beside Codec 2's 2400, 1200 and 700C modes (libcodec2) on the same speech
// (the held-out fixtures, looped) in the same run, and the streams one core
// carries.  Calls cover different spans (22.5, 67.5 and 90 ms for MELPe; 20,
// 40 and 40 ms for Codec 2), so the figures compared are CPU time per second
// of speech.  The thread is pinned; each side runs several times from a
// fresh state and the best run counts; wall time is printed beside CPU time
// and the load average first.
#include "bench/common/PinnedTiming.hpp"
#include "bench/engine/codecs/melpe/MelpeBenchTiming.hpp"
#include "bench/engine/codecs/melpe/MelpeBenchSpeech.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"

extern "C" {
#include <codec2/codec2.h>
}

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace
{

// Compares three pairs of MELPe and Codec 2 modes by running both codecs over the same speech and
// reducing each run to CPU time per second of speech. For each entry of the table in main, melpe
// and codec2 return a Side with encode and decode timings, which row prints and the closing loop
// turns into ratios. Within a Side the encode pass has to come first, because the decode pass
// reads the bits it stored.
constexpr int kRuns = 5;
constexpr size_t kSeconds = 60;

using Timing = PinnedTiming::Best;


// The timings of one codec at one rate, with the amount of speech behind them. Both directions
// cover the same calls, so seconds serves as the divisor for either.
struct Side
{
    Timing encode;
    Timing decode;
    double seconds;  // of speech coded
    size_t calls;
};

// Samples and bytes are the size of one codec call and must suit the rate, since they set both the
// step through the input and the spacing of the stored bits.
Side melpe(const std::vector<int16_t>& input, int16_t rate, size_t samples, size_t bytes)
{
    // Rounds down, so a tail shorter than one call is left out here and in the seconds computed
    // below.
    const size_t calls = input.size() / samples;
    auto encoder = std::make_unique<MelpeEncoderState>();
    auto decoder = std::make_unique<MelpeDecoderState>();
    std::vector<int16_t> pcm(samples);
    // Keeps the output of all calls, so that decoding can be timed without any encoding in it.
    std::vector<uint8_t> bits(bytes * calls);
    Side side{};
    side.encode = MelpeBenchTiming::best(kRuns, [&] {
        melpeEncoderInit(encoder.get());
        for (size_t f = 0; f < calls; ++f) {
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(samples * f), samples, pcm.begin());
            melpeEncode(encoder.get(), pcm.data(), 0, rate, bits.data() + bytes * f);
        }
    });
    // Decoder output goes into pcm, which the encode pass no longer needs; input itself stays
    // unchanged for the next codec.
    side.decode = MelpeBenchTiming::best(kRuns, [&] {
        melpeDecoderInit(decoder.get());
        for (size_t f = 0; f < calls; ++f) {
            melpeDecode(decoder.get(), pcm.data(), 0, static_cast<int>(samples), rate, bits.data() + bytes * f);
        }
    });
    // Counts only the samples actually coded: 888 calls of 540 samples are 59.94 s at 8 kHz.
    side.seconds = static_cast<double>(calls * samples) / 8000.0;
    side.calls = calls;
    return side;
}

// Does the same for a Codec 2 mode, but asks the library for the frame sizes through a temporary
// instance instead of taking them as parameters.
Side codec2(const std::vector<int16_t>& input, int mode)
{
    CODEC2* probe = codec2_create(mode);
    const auto n = static_cast<size_t>(codec2_samples_per_frame(probe));
    const auto bytes = static_cast<size_t>(codec2_bytes_per_frame(probe));
    codec2_destroy(probe);
    const size_t calls = input.size() / n;
    std::vector<short> frame(n);
    std::vector<unsigned char> bits(bytes * calls);
    CODEC2* codec = nullptr;
    // Codec 2 state is renewed by destroying and creating the instance, where the MELPe side calls
    // an init function on the same object.
    auto fresh = [&] {
        if (codec != nullptr) {
            codec2_destroy(codec);
        }
        codec = codec2_create(mode);
    };
    Side side{};
    side.encode = MelpeBenchTiming::best(kRuns, [&] {
        fresh();
        for (size_t f = 0; f < calls; ++f) {
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(n * f), n, frame.begin());
            codec2_encode(codec, bits.data() + bytes * f, frame.data());
        }
    });
    side.decode = MelpeBenchTiming::best(kRuns, [&] {
        fresh();
        for (size_t f = 0; f < calls; ++f) {
            codec2_decode(codec, frame.data(), bits.data() + bytes * f);
        }
    });
    // Frees the instance made by the last decode run; fresh has already freed the earlier ones.
    codec2_destroy(codec);
    side.seconds = static_cast<double>(calls * n) / 8000.0;
    side.calls = calls;
    return side;
}

// CPU time divided by speech time, so calls of different lengths can be compared; 0.3 s of CPU for
// 60 s of speech is 0.005.
double rtf(const Timing& t, double seconds)
{
    return t.cpuNs * 1e-9 / seconds;
}

// The last three columns are streams per core, the inverse of the real-time factor. With 0.02 for
// encoding and 0.005 for decoding they show 50, 200 and, for both together, 1 / 0.025 = 40.
void row(const char* name, const Side& s)
{
    const double e = rtf(s.encode, s.seconds);
    const double d = rtf(s.decode, s.seconds);
    std::printf("%-20s %7zu %9.1f %9.1f %9.5f %9.1f %9.1f %9.5f %9.0f %9.0f %9.0f\n", name, s.calls,
                s.encode.cpuNs * 1e-6, s.encode.wallNs * 1e-6, e, s.decode.cpuNs * 1e-6, s.decode.wallNs * 1e-6, d,
                1.0 / e, 1.0 / d, 1.0 / (e + d));
}

}  // namespace

int main()
{
    PinnedTiming::pinAndReport();
    const std::vector<int16_t> input = MelpeBenchSpeech::ready(kSeconds);
    if (input.empty()) {
        return 1;
    }
    struct Pair
    {
        const char* ours;
        int16_t rate;
        size_t samples;
        size_t bytes;
        const char* theirs;
        int mode;
    };
    // Bytes are the rate times the call's duration, rounded up to whole bytes: 2400 bit/s over
    // 22.5 ms is 54 bits or 7 bytes, 1200 over 67.5 ms is 81 bits or 11, and 600 over 90 ms is 54
    // bits or 7.
    const Pair pairs[] = {
        {"MELPe 2400", 2400, 180, 7, "Codec 2 2400", CODEC2_MODE_2400},
        {"MELPe 1200", 1200, 540, 11, "Codec 2 1200", CODEC2_MODE_1200},
        {"MELPe 600", 600, 720, 7, "Codec 2 700C", CODEC2_MODE_700C},
    };
    std::printf("%-20s %7s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", "(best of runs, pinned)", "calls", "enc cpu",
                "enc wall", "enc RTF", "dec cpu", "dec wall", "dec RTF", "enc/core", "dec/core", "both/core");
    std::printf("%-20s %7s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", "", "", "ms", "ms", "", "ms", "ms", "", "streams",
                "streams", "streams");
    std::vector<std::pair<Side, Side>> results;
    for (const Pair& p : pairs) {
        const Side ours = melpe(input, p.rate, p.samples, p.bytes);
        const Side theirs = codec2(input, p.mode);
        row(p.ours, ours);
        row(p.theirs, theirs);
        std::printf("%-20s operator new calls while encoding: %llu, decoding: %llu\n", "",
                    static_cast<unsigned long long>(ours.encode.counted),
                    static_cast<unsigned long long>(ours.decode.counted));
        // One entry is added per pair in table order, which lets the loop below use the same index
        // for results and pairs.
        results.emplace_back(ours, theirs);
    }
    std::printf("\nratio MELPe / Codec 2 (RTF; below 1: MELPe is cheaper)\n");
    for (size_t i = 0; i < results.size(); ++i) {
        const auto& [ours, theirs] = results[i];
        std::printf("%-12s vs %-14s encode %6.2f  decode %6.2f\n", pairs[i].ours, pairs[i].theirs,
                    rtf(ours.encode, ours.seconds) / rtf(theirs.encode, theirs.seconds),
                    rtf(ours.decode, ours.seconds) / rtf(theirs.decode, theirs.seconds));
    }
    return 0;
}
