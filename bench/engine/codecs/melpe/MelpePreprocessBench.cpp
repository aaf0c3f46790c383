// CPU cost of the MELPe noise pre-processor per second of audio, in the same
// run as two references on the same audio: the codec's own two 256-point
// FFTs per 180-sample frame (the floor of the pre-processor's spectral work)
// and Codec 2's 2400 bit/s encoder (libcodec2), a whole low-rate encoder.
// The audio is the held-out speech fixtures with pink noise at 10 dB SNR.
// The thread is pinned (CORVEL_BENCH_CPU picks the core); each stage runs
// several times from a fresh state and the best run counts, with wall time
// beside CPU time and the load average first.  Heap allocations of the
// pre-processor are counted too.
#include "bench/common/PinnedTiming.hpp"
#include "bench/engine/codecs/melpe/MelpeBenchTiming.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "engine/codecs/melpe/MelpeFft.hpp"
#include "engine/codecs/melpe/MelpePreprocessor.hpp"

extern "C" {
#include <codec2/codec2.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr int kRuns = 7;

using Timing = PinnedTiming::Best;


// The fixtures, each mixed with seeded pink noise (Paul Kellet's filter) at
// 10 dB below its own mean square.
std::vector<int16_t> noisySpeech()
{
    const std::string dir = CORVEL_MELPE_FIXTURES;
    std::vector<int16_t> all;
    std::mt19937 random(10);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (const char* name : {"en-male", "en-female", "de-male", "fr-female", "es-male", "cmn-female"}) {
        std::ifstream file(dir + "/speech-" + name + ".raw", std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::vector<double> speech(bytes.size() / 2);
        double power = 0;
        for (size_t i = 0; i < speech.size(); ++i) {
            speech[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (bytes[2 * i + 1] << 8));
            power += speech[i] * speech[i];
        }
        power /= std::max<size_t>(1, speech.size());
        double b[7] = {};
        std::vector<double> pink(speech.size());
        double pinkPower = 0;
        for (double& x : pink) {
            const double w = gauss(random);
            b[0] = 0.99886 * b[0] + w * 0.0555179;
            b[1] = 0.99332 * b[1] + w * 0.0750759;
            b[2] = 0.96900 * b[2] + w * 0.1538520;
            b[3] = 0.86650 * b[3] + w * 0.3104856;
            b[4] = 0.55000 * b[4] + w * 0.5329522;
            b[5] = -0.7616 * b[5] - w * 0.0168980;
            x = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362;
            b[6] = w * 0.115926;
            pinkPower += x * x;
        }
        const double gain = std::sqrt(power / 10.0 / std::max(1e-9, pinkPower / pink.size()));
        for (size_t i = 0; i < speech.size(); ++i) {
            all.push_back(static_cast<int16_t>(std::clamp(std::lround(speech[i] + gain * pink[i]), -32768L, 32767L)));
        }
    }
    return all;
}

}  // namespace

int main()
{
    PinnedTiming::pinAndReport();

    const std::vector<int16_t> audio = noisySpeech();
    const size_t frames = audio.size() / 180;
    if (frames < 100) {
        std::fprintf(stderr, "speech fixtures not found under %s\n", CORVEL_MELPE_FIXTURES);
        return 1;
    }
    const double seconds = frames * 180 / 8000.0;

    auto state = std::make_unique<MelpeEncoderState>();
    std::vector<int16_t> work(frames * 180);
    const Timing preprocessor = MelpeBenchTiming::best(kRuns, [&] {
        melpeEncoderInitWith(state.get(), nullptr);
        std::copy(audio.begin(), audio.begin() + static_cast<long>(work.size()), work.begin());
        for (size_t f = 0; f < frames; ++f) {
            std::span<int16_t> block(work.data() + f * 180, 180);
            melpePreprocessFrame(*state, block, block, 2400);
        }
    });

    // The floor: the same frames through one forward and one inverse
    // 256-point transform each, with no spectral estimation between them.
    int16_t data[kMelpeFftValues];
    int64_t sink = 0;
    const Timing ffts = MelpeBenchTiming::best(kRuns, [&] {
        for (size_t f = 0; f < frames; ++f) {
            const int16_t* block = audio.data() + f * 180;
            for (int i = 0; i < 256; ++i) {
                data[2 * i] = i < 180 ? block[i] : 0;
                data[2 * i + 1] = 0;
            }
            sink += melpeFft256(data, 1);
            sink += melpeFft256(data, -1);
            sink += data[f % kMelpeFftValues];
        }
    });

    CODEC2* codec2 = nullptr;
    std::vector<unsigned char> bits(16);
    std::vector<short> pcm;
    const Timing reference = MelpeBenchTiming::best(kRuns, [&] {
        if (codec2 != nullptr) {
            codec2_destroy(codec2);
        }
        codec2 = codec2_create(CODEC2_MODE_2400);  // a fresh state per run
        const int n = codec2_samples_per_frame(codec2);
        pcm.resize(static_cast<size_t>(n));
        for (size_t start = 0; start + static_cast<size_t>(n) <= work.size(); start += static_cast<size_t>(n)) {
            std::copy(audio.begin() + static_cast<long>(start), audio.begin() + static_cast<long>(start) + n,
                      pcm.begin());
            codec2_encode(codec2, bits.data(), pcm.data());
        }
    });
    codec2_destroy(codec2);

    const auto row = [&](const char* name, const Timing& t) {
        std::printf("%-36s %10.2f %10.2f %14.3f %12.5f\n", name, t.cpuNs * 1e-6, t.wallNs * 1e-6,
                    t.cpuNs * 1e-6 / seconds, t.cpuNs * 1e-9 / seconds);
    };
    std::printf("%.1f s of noisy speech, %zu frames of 180 samples (best of %d runs)\n", seconds, frames, kRuns);
    std::printf("%-36s %10s %10s %14s %12s\n", "stage", "cpu ms", "wall ms", "cpu ms / s", "RTF cpu");
    row("MELPe noise pre-processor", preprocessor);
    row("two 256-point FFTs per frame (floor)", ffts);
    row("Codec 2 2400 encoder", reference);
    std::printf("pre-processor operator new calls: %llu\n", static_cast<unsigned long long>(preprocessor.counted));
    std::printf("\nratio pre-processor / two FFTs per frame: %.2f\n", preprocessor.cpuNs / ffts.cpuNs);
    std::printf("ratio pre-processor / Codec 2 2400 encoder: %.2f (below 1: the pre-processor is cheaper)\n",
                preprocessor.cpuNs / reference.cpuNs);
    return sink == 42 ? 2 : 0;  // keeps the FFT loop from being optimised away
}
