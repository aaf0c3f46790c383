#pragma once

// The body both MELPe decoder fuzz targets share: arbitrary bytes as a
// stream of one rate's payloads, from a fresh state.  The first byte picks
// the post-filter, the rest are payloads (a short last one is padded with
// zeros).  Whatever they hold, every call writes its samples and nothing
// past them, and the carried tail stays 0..159 samples.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"

#include <cstdint>
#include <cstring>

namespace FuzzMelpeStream
{

constexpr int16_t kGuard = 0x2bad;

// Bytes and Samples: one call's payload and output; MaxCalls bounds the
// stream, as longer inputs add nothing a stream of that many calls has not
// shown.
template <size_t Bytes, int Samples, size_t MaxCalls>
void decode(MelpeDecoderState& state, int16_t rate, const uint8_t* data, size_t size)
{
    using FuzzChecks::check;
    check(melpeCodebooksReady());
    if (size == 0) {
        return;
    }
    melpeDecoderInit(&state);
    const int skipPostfilter = data[0] & 1;
    ++data;
    --size;
    for (size_t call = 0; call < MaxCalls && call * Bytes < size; ++call) {
        uint8_t bits[Bytes] = {};
        const size_t offset = call * Bytes;
        std::memcpy(bits, data + offset, size - offset < Bytes ? size - offset : Bytes);
        int16_t pcm[Samples + 1];
        pcm[Samples] = kGuard;
        melpeDecode(&state, pcm, skipPostfilter, Samples, rate, bits);
        check(pcm[Samples] == kGuard);
        check(state.carryCount >= 0 && state.carryCount <= 159);
    }
}

}  // namespace FuzzMelpeStream
