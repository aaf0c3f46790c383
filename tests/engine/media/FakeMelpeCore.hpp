#pragma once

// A stand-in for the six MELPe core calls, for the wrapper tests only: it
// reports state sizes of 24864 and 1512 bytes, codes 180, 540 or 720 samples
// (2400, 1200, 600 bit/s) into 7, 11 or 7 bytes, and records every call with
// its arguments.  What it writes is a function of what it is given, so a test
// can tell which samples or bytes went where:
//  - init fills the whole state (so a state smaller than reported is caught
//    by the address sanitizer) and stamps it with a generation number;
//  - encode writes the first and last samples it is handed into the frame's
//    bytes, then overwrites the samples in place as the core's
//    pre-processing may, when its flag is 0;
//  - decode writes sample k of a frame as bits[0] × 256 + k mod 256.

#include "engine/media/MelpeWrapperCore.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace FakeMelpeCore
{

constexpr int32_t kEncoderStateBytes = 24864;
constexpr int32_t kDecoderStateBytes = 1512;
// What pre-processing leaves in the samples it was handed.
constexpr int16_t kPreprocessed = 0x7777;

enum class Call
{
    encoderStateSize,
    decoderStateSize,
    encoderInit,
    decoderInit,
    encode,
    decode,
};

struct Record
{
    Call call;
    const void* state = nullptr;
    uint32_t generation = 0;           // the state's stamp when it was used (init: the new stamp)
    const int16_t* samples = nullptr;  // encode: its input; decode: its output
    const uint8_t* bytes = nullptr;    // encode: its output; decode: its input
    int flag = -1;                     // skip pre-processing / post-filter
    int samplesPerFrame = 0;           // decode only
    int16_t rate = 0;
    int16_t firstSample = 0;  // encode: samples[0] as handed in
};

inline std::vector<Record>& calls()
{
    static std::vector<Record> recorded;
    return recorded;
}

inline uint32_t& generations()
{
    static uint32_t count = 0;
    return count;
}

inline void clear()
{
    calls().clear();
}

inline size_t count(Call call)
{
    size_t n = 0;
    for (const Record& r : calls()) {
        n += r.call == call ? 1 : 0;
    }
    return n;
}

inline std::vector<Record> only(Call call)
{
    std::vector<Record> found;
    for (const Record& r : calls()) {
        if (r.call == call) {
            found.push_back(r);
        }
    }
    return found;
}

inline int samplesFor(int16_t rate)
{
    return rate == 2400 ? 180 : rate == 1200 ? 540 : rate == 600 ? 720 : 0;
}

inline int bytesFor(int16_t rate)
{
    return rate == 1200 ? 11 : rate == 2400 || rate == 600 ? 7 : 0;
}

inline uint32_t stampOf(const void* state)
{
    uint32_t stamp = 0;
    std::memcpy(&stamp, state, sizeof(stamp));
    return stamp;
}

inline void init(void* state, int32_t bytes, Call call)
{
    std::memset(state, 0xA5, static_cast<size_t>(bytes));
    const uint32_t stamp = ++generations();
    std::memcpy(state, &stamp, sizeof(stamp));
    calls().push_back({call, state, stamp});
}

inline const MelpeCoreCalls& core()
{
    static const MelpeCoreCalls table = {
        [](int32_t* bytes) {
            *bytes = kEncoderStateBytes;
            calls().push_back({Call::encoderStateSize});
        },
        [](int32_t* bytes) {
            *bytes = kDecoderStateBytes;
            calls().push_back({Call::decoderStateSize});
        },
        [](void* state) { init(state, kEncoderStateBytes, Call::encoderInit); },
        [](void* state) { init(state, kDecoderStateBytes, Call::decoderInit); },
        [](void* state, int16_t* samples, int skip, int16_t rate, uint8_t* bits) {
            Record r{Call::encode, state, stampOf(state), samples, bits, skip, 0, rate, samples[0]};
            calls().push_back(r);
            const int n = samplesFor(rate);
            const int b = bytesFor(rate);
            if (n == 0) {
                return;
            }
            const uint16_t first = static_cast<uint16_t>(samples[0]);
            const uint16_t last = static_cast<uint16_t>(samples[n - 1]);
            const uint8_t head[4] = {static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first),
                                     static_cast<uint8_t>(last >> 8), static_cast<uint8_t>(last)};
            for (int j = 0; j < b; ++j) {
                bits[j] = j < 4 ? head[j] : static_cast<uint8_t>(0xB0 + j);
            }
            if (skip == 0) {
                for (int k = 0; k < n; ++k) {
                    samples[k] = kPreprocessed;
                }
            }
        },
        [](void* state, int16_t* pcm, int skip, int samplesPerFrame, int16_t rate, const uint8_t* bits) {
            calls().push_back({Call::decode, state, stampOf(state), pcm, bits, skip, samplesPerFrame, rate});
            if (samplesPerFrame != samplesFor(rate)) {
                return;
            }
            for (int k = 0; k < samplesPerFrame; ++k) {
                pcm[k] = static_cast<int16_t>(bits[0] * 256 + k % 256);
            }
        },
        nullptr,
    };
    return table;
}

} // namespace FakeMelpeCore
