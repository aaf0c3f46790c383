// Cost per MELPe frame through the wrappers beside direct calls of the core
// on the same frames in the same run (the wrapper adds buffering, the
// capacity check and at most a resampler, so at 8000 Hz mono the ratio
// should sit near 1.0), and in a 16000 Hz stereo engine, where the
// conversion is the difference.  Heap allocations per frame of the wrapper
// must be 0 in steady state.  Rates whose core is not in yet are skipped.
//
// A plain main: one thread pinned to one core, wrapper and direct runs
// alternated over several rounds, best round of each kept, wall and CPU
// time per frame printed with their ratio, load average first.
#include "bench/engine/media/CodecBenchSupport.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "engine/media/MelpeWrapper.hpp"

#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace
{

using namespace CodecBenchSupport;

constexpr size_t kFrames = 600;  // 13.5 s at 2400 bit/s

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
    if (melpeCore().encode == nullptr) {
        std::printf("MELPe encode: the core has no encoder yet, skipped\n");
    }
    benchDecode2400(8000, 1);
    benchDecode2400(16000, 2);
    return 0;
}
