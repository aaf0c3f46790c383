#pragma once

// Hand-made 2400 bit/s frames for the decoder tests: the fields of one frame
// packed by the real packer, and states set up as the wrappers do.
#include "engine/codecs/melpe/MelpeBitstream2400.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"

#include <array>
#include <cstdint>
#include <memory>

namespace MelpeFrames2400
{

using Bytes = std::array<uint8_t, kMelpeBytes2400>;

struct Fields
{
    bool unvoiced = false;
    int pitchIndex = 40;  // 0..98
    int g0 = 0;           // first gain index 0..7
    int g1 = 16;          // second gain index 0..31
    int jitter = 0;       // 0 or 1
    int voicing = 15;     // 4-bit band 1-4 pattern
    int msvq[4] = {10, 20, 30, 40};
    int fourier = 100;
};

inline std::unique_ptr<MelpeDecoderState> newDecoder()
{
    auto state = std::make_unique<MelpeDecoderState>();
    melpeDecoderInit(state.get());
    return state;
}

inline std::unique_ptr<MelpeEncoderState> newEncoder()
{
    auto state = std::make_unique<MelpeEncoderState>();
    melpeEncoderInit(state.get());
    return state;
}

// Stage indices whose LSFs lie closest to an even spread (k x 2979, a flat
// spectrum), chosen stage by stage.  Whatever codebook set is loaded, frames
// built on them show the excitation's own structure rather than a sharp
// formant of the set.
inline void flatLsfIndices(const MelpeCodebooks& codebooks, int* msvq)
{
    const MelpeTable stages[4] = {MelpeTable::lsf2400Stage1, MelpeTable::lsf2400Stage2, MelpeTable::lsf2400Stage3,
                                  MelpeTable::lsf2400Stage4};
    const int rows[4] = {128, 64, 64, 64};
    int sum[kMelpeLsfCount];
    for (int i = 0; i < kMelpeLsfCount; ++i) {
        sum[i] = 4 * melpeLsfMean2400[i];
    }
    for (int s = 0; s < 4; ++s) {
        const int16_t* table = codebooks.table(stages[s]);
        double best = 1e300;
        for (int r = 0; r < rows[s]; ++r) {
            double error = 0;
            for (int i = 0; i < kMelpeLsfCount; ++i) {
                const double d = (sum[i] + table[r * kMelpeLsfCount + i]) / 4.0 - 2979.0 * (i + 1);
                error += d * d;
            }
            if (error < best) {
                best = error;
                msvq[s] = r;
            }
        }
        for (int i = 0; i < kMelpeLsfCount; ++i) {
            sum[i] += table[msvq[s] * kMelpeLsfCount + i];
        }
    }
}

inline MelpeQuantIndices indices(const Fields& f)
{
    MelpeQuantIndices q{};
    q.uvFlag[0] = f.unvoiced ? 1 : 0;
    q.pitchIndex = static_cast<int16_t>(f.pitchIndex);
    q.gainIndex[0] = static_cast<int16_t>(f.g0);
    q.gainIndex[1] = static_cast<int16_t>(f.g1);
    q.jitIndex[0] = static_cast<int16_t>(f.jitter);
    q.bpvcIndex[0] = static_cast<int16_t>(f.unvoiced ? 0 : f.voicing);
    for (int s = 0; s < 4; ++s) {
        q.msvqIndex[s] = static_cast<int16_t>(f.msvq[s]);
    }
    q.fsvqIndex = static_cast<int16_t>(f.fourier);
    return q;
}

// Packs with the given encoder state, so the sync bit runs on across calls.
inline Bytes pack(MelpeEncoderState& encoder, const Fields& f)
{
    MelpeQuantIndices q = indices(f);
    Bytes bytes{};
    melpePack2400(encoder, q, bytes.data());
    return bytes;
}

inline Bytes pack(const Fields& f)
{
    return pack(*newEncoder(), f);
}

// Flips staging slot `slot` of a packed frame.
inline void flipSlot(Bytes& bytes, int slot)
{
    for (int i = 0; i < kMelpeBits2400; ++i) {
        if (melpeBitOrder2400[i] == slot) {
            bytes[i / 8] = static_cast<uint8_t>(bytes[i / 8] ^ (1u << (i % 8)));
            return;
        }
    }
}

}  // namespace MelpeFrames2400
