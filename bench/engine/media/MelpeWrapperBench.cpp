// Cost per MELPe frame through the wrappers beside direct calls of the core
// on the same frames in the same run (the wrapper adds buffering, the
// capacity check and at most a resampler, so at 8000 Hz mono the ratio
// should sit near 1.0), and in a 16000 Hz stereo engine, where the
// conversion is the difference.  Heap allocations per frame of the wrapper
// must be 0 in steady state.  The direct encode is handed a copy of each
// frame, as the wrapper hands its own buffer: the core rewrites it.
//
// A plain main: one thread pinned to one core, wrapper and direct runs
// alternated over several rounds, best round of each kept, wall and CPU
// time per frame printed with their ratio, load average first.
#include "bench/engine/media/CodecBenchSupport.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "engine/media/MelpeWrapper.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace
{

using namespace CodecBenchSupport;

constexpr size_t kFrames = 600;  // 13.5 s at 2400 bit/s

void benchEncode2400(int32_t engineRate, int32_t channels)
{
    const std::vector<int16_t> speech = signal(8000, kFrames * 0.0225);
    const std::vector<int16_t> mono = signal(engineRate, kFrames * 0.0225);
    std::vector<int16_t> pcm(mono.size() * static_cast<size_t>(channels));
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = mono[i / static_cast<size_t>(channels)];
    }
    const size_t perFrame = 180 * static_cast<size_t>(engineRate / 8000 * channels);
    auto encoder = make<MelpeEncoder>(engineRate, channels, 0, 2400);
    auto direct = std::make_unique<MelpeEncoderState>();
    melpeEncoderInit(direct.get());
    std::vector<int16_t> work(180);
    std::vector<uint8_t> ours(encoder->getMaxEncodedBytes()), theirs(7);
    uint64_t samples = 0;
    char name[64];
    std::snprintf(name, sizeof(name), "MELPe 2400 encode %dx%d", engineRate, channels);
    compare(
        name, kFrames,
        [&](size_t f) {
            encoder->appendInput(pcm.data() + f * perFrame, perFrame);
            gSink += static_cast<int>(encoder->encode(ours.data(), samples));
        },
        [&](size_t f) {
            std::copy(speech.begin() + static_cast<std::ptrdiff_t>(f * 180),
                      speech.begin() + static_cast<std::ptrdiff_t>(f * 180 + 180), work.begin());
            melpeEncode(direct.get(), work.data(), 0, 2400, theirs.data());
            gSink += theirs[0];
        });
}

void benchDecode2400(int32_t engineRate, int32_t channels)
{
    std::mt19937 rng(2400);
    std::vector<uint8_t> bits(kFrames * 7);
    for (uint8_t& b : bits) {
        b = static_cast<uint8_t>(rng());
    }
    auto decoder = make<MelpeDecoder>(engineRate, channels, 0, 2400);
    auto direct = std::make_unique<MelpeDecoderState>();
    melpeDecoderInit(direct.get());
    std::vector<int16_t> ours(40000), theirs(180);
    char name[64];
    std::snprintf(name, sizeof(name), "MELPe 2400 decode %dx%d", engineRate, channels);
    compare(
        name, kFrames,
        [&](size_t f) { gSink += static_cast<int>(decoder->decode(bits.data() + f * 7, 7, ours.data(), ours.size())); },
        [&](size_t f) {
            melpeDecode(direct.get(), theirs.data(), 0, 180, 2400, bits.data() + f * 7);
            gSink += theirs[0];
        });
}

} // namespace

int main()
{
    beginRun();
    if (!melpeCodebooksReady()) {
        std::printf("MELPe codebooks did not load: nothing measured\n");
        return 1;
    }
    std::printf("(per 22.5 ms MELPe frame at 2400 bit/s)\n");
    benchEncode2400(8000, 1);
    benchEncode2400(16000, 2);
    benchDecode2400(8000, 1);
    benchDecode2400(16000, 2);
    return 0;
}
