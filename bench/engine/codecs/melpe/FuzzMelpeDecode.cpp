// Feeds arbitrary bytes to the 2400 bit/s decoder as a stream of 7-byte
// frames, from a fresh state: the first byte picks the post-filter, the rest
// are frames (a short last frame is padded with zeros).  Whatever they hold,
// every call writes its 180 samples and nothing past them, and the carried
// tail stays 0..159 samples.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"

#include <cstdint>
#include <cstring>

namespace
{
using FuzzChecks::check;

// Longer inputs add nothing a stream of this many frames has not shown.
constexpr size_t kMaxFrames = 200;
constexpr int16_t kGuard = 0x2bad;

MelpeDecoderState state;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    check(melpeCodebooksReady());
    if (size == 0) {
        return 0;
    }
    melpeDecoderInit(&state);
    const int skipPostfilter = data[0] & 1;
    ++data;
    --size;
    for (size_t frame = 0; frame < kMaxFrames && frame * 7 < size; ++frame) {
        uint8_t bits[7] = {};
        const size_t offset = frame * 7;
        std::memcpy(bits, data + offset, size - offset < 7 ? size - offset : 7);
        int16_t pcm[181];
        pcm[180] = kGuard;
        melpeDecode(&state, pcm, skipPostfilter, 180, 2400, bits);
        check(pcm[180] == kGuard);
        check(state.carryCount >= 0 && state.carryCount <= 159);
    }
    return 0;
}
