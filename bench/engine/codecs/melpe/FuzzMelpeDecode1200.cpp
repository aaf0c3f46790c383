// Feeds arbitrary bytes to the 1200 bit/s decoder as a stream of 11-byte
// superframes, from a fresh state: the first byte picks the post-filter, the
// rest are superframes (a short last one is padded with zeros).  Whatever
// they hold (contradictory voicing fields, uncorrectable gain codes, invalid
// pitch codes), every call writes its 540 samples and nothing past them,
// and the carried tail stays 0..159 samples.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"

#include <cstdint>
#include <cstring>

namespace
{
using FuzzChecks::check;

// Longer inputs add nothing a stream of this many superframes has not shown.
constexpr size_t kMaxSuperframes = 100;
constexpr size_t kBytes = 11;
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
    for (size_t superframe = 0; superframe < kMaxSuperframes && superframe * kBytes < size; ++superframe) {
        uint8_t bits[kBytes] = {};
        const size_t offset = superframe * kBytes;
        std::memcpy(bits, data + offset, size - offset < kBytes ? size - offset : kBytes);
        int16_t pcm[541];
        pcm[540] = kGuard;
        melpeDecode(&state, pcm, skipPostfilter, 540, 1200, bits);
        check(pcm[540] == kGuard);
        check(state.carryCount >= 0 && state.carryCount <= 159);
    }
    return 0;
}
