/*
 * Quantises one three-frame superframe in place: each function writes its index into
 * state.quantIndices and overwrites the frame fields with the values that index stands for. The
 * pitch and Fourier functions also carry memories to the next superframe, so they must run exactly
 * once per superframe, in time order; a second Fourier call would weight the magnitudes twice.
 * None of the four reads a field another one writes, and none changes uvFlag, which all but the
 * gain search use to decide which frames count.
 */
#include "engine/codecs/melpe/MelpeQuantise1200.hpp"

#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeQuantise2400.hpp"

#include <algorithm>

namespace
{

constexpr int kFrames = 3;
constexpr int kPreselected = 16;
constexpr int kGainVectors = 1024;
constexpr int kGains = 6;
constexpr int16_t kFlatMagnitude = 8192;

// A log-pitch step between neighbouring frames. The value is computed regardless, but means
// something only when both frames are voiced, which valid records.
struct Delta
{
    bool valid;
    int32_t value;
};

// The product is formed in 64 bits because two 16-bit values can differ by 65535, whose square
// overflows int32_t.
int64_t halfSquare(int32_t d)
{
    return (int64_t{d} * d) >> 1;
}

}  // namespace

void melpeQuantizePitch1200(MelpeEncoderState& state, MelpeFrameParameters* frames)
{
    MelpeQuantIndices& q = state.quantIndices;
    int16_t logPitch[kFrames];
    bool voiced[kFrames];
    int count = 0;
    for (int k = 0; k < kFrames; ++k) {
        logPitch[k] = melpeLog10(frames[k].pitch, 7);
        voiced[k] = frames[k].uvFlag == 0;
        count += voiced[k] ? 1 : 0;
    }
    const Delta d0{state.prevUv == 0 && voiced[0], int32_t{logPitch[0]} - state.prevLogPitch};
    const Delta d1{voiced[0] && voiced[1], int32_t{logPitch[1]} - logPitch[0]};
    const Delta d2{voiced[1] && voiced[2], int32_t{logPitch[2]} - logPitch[1]};
    // Must follow d0, which needs the old memories, and precede the early returns, which would
    // otherwise skip the update. An unvoiced last frame stores a meaningless log pitch, but prevUv
    // then keeps the next d0 invalid.
    state.prevLogPitch = logPitch[2];
    state.prevUv = frames[2].uvFlag;

    if (count == 0) {
        state.prevQuantLogPitch = kMelpeUnvoicedLogPitch;
        for (int k = 0; k < kFrames; ++k) {
            frames[k].pitch = kMelpeUnvoicedPitch;
        }
        return;
    }
    if (count == 1) {
        int16_t value[kFrames];
        for (int k = 0; k < kFrames; ++k) {
            value[k] = kMelpeUnvoicedLogPitch;
            if (voiced[k]) {
                value[k] = logPitch[k];
                // Runs for the single voiced frame only, so pitchIndex is written once; value[k]
                // comes back quantised.
                melpeQuantizeUniform(value[k], q.pitchIndex, 5329, 9028, 98, 25088, 1, 7);
            }
        }
        state.prevQuantLogPitch = value[2];
        // Intended: an unvoiced frame here carries 10^(6963/4096) = 6414
        // (50.1 samples), not the 6400 the other cases give it; the decoder
        // ignores the pitch of an unvoiced frame either way.
        for (int k = 0; k < kFrames; ++k) {
            frames[k].pitch = melpePow10(value[k], 7);
        }
        return;
    }

    const MelpeTable table = count == 2 ? MelpeTable::pitch1200TwoVoiced : MelpeTable::pitch1200ThreeVoiced;
    const int vectors = count == 2 ? 512 : 2048;
    const int16_t* book = state.codebooks->table(table);

    // Preselection: the sixteen vectors nearest the voiced log pitches.
    int64_t listed[kPreselected];
    int index[kPreselected];
    // The list starts full of huge distances, so early vectors displace these placeholders before
    // competing with each other.
    std::fill(listed, listed + kPreselected, int64_t{kMelpeMax32});
    std::fill(index, index + kPreselected, 0);
    int largest = 0;
    // An unvoiced frame's term is multiplied away rather than branched
    // around, and every distance is summed whole: the terms are never
    // negative, so a sum stopped once it reached the largest listed one
    // would have been refused all the same.
    int32_t taken[kFrames];
    for (int k = 0; k < kFrames; ++k) {
        taken[k] = voiced[k] ? 1 : 0;
    }
    for (int v = 0; v < vectors; ++v) {
        const int16_t* c = book + kFrames * v;
        int64_t d = 0;
        for (int k = 0; k < kFrames; ++k) {
            d += taken[k] * halfSquare(int32_t{logPitch[k]} - c[k]);
        }
        // On a tie the vector already listed stays.
        if (d >= listed[largest]) {
            continue;
        }
        listed[largest] = d;
        index[largest] = v;
        largest = static_cast<int>(std::max_element(listed, listed + kPreselected) - listed);
    }

    // Selection: the candidate whose steps best follow the analysed ones.
    int winner = 0;
    int64_t best = INT64_MAX;
    for (int i = 0; i < kPreselected; ++i) {
        const int16_t* c = book + kFrames * index[i];
        int64_t cost = listed[i];
        // The step cost equals half the squared change in quantising error between the frames.
        // With prevLogPitch 6900, prevQuantLogPitch 6880 and logPitch[0] 7000, d0 is 100: c[0] =
        // 7000 costs 0 + 200, while c[0] = 6990 costs 50 + 50 and wins, other frames being equal.
        // If only frames 0 and 2 are voiced, d1 and d2 are both invalid and frame 2 counts by
        // distance alone.
        if (d0.valid) {
            cost += halfSquare(d0.value - (int32_t{c[0]} - state.prevQuantLogPitch));
        }
        if (d1.valid) {
            cost += halfSquare(d1.value - (int32_t{c[1]} - c[0]));
        }
        if (d2.valid) {
            cost += halfSquare(d2.value - (int32_t{c[2]} - c[1]));
        }
        if (cost < best) {
            best = cost;
            winner = i;
        }
    }
    const int16_t* c = book + kFrames * index[winner];
    q.pitchIndex = static_cast<int16_t>(index[winner]);
    state.prevQuantLogPitch = voiced[2] ? c[2] : kMelpeUnvoicedLogPitch;
    for (int k = 0; k < kFrames; ++k) {
        frames[k].pitch = voiced[k] ? melpePow10(c[k], 7) : kMelpeUnvoicedPitch;
    }
}

void melpeQuantizeGain1200(MelpeEncoderState& state, MelpeFrameParameters* frames)
{
    int16_t target[kGains];
    for (int k = 0; k < kFrames; ++k) {
        target[2 * k] = frames[k].gain[0];
        target[2 * k + 1] = frames[k].gain[1];
    }
    const int16_t* book = state.codebooks->table(MelpeTable::gain1200);
    int best = 0;
    int64_t bestDistance = INT64_MAX;
    for (int v = 0; v < kGainVectors; ++v) {
        const int16_t* c = book + kGains * v;
        int64_t d = 0;
        for (int j = 0; j < kGains; ++j) {
            const int32_t e = melpeSub(target[j], c[j]);
            d += (e * e) >> 2;
            // The remaining terms cannot be negative, so a vector this far off on its first gain
            // has lost; d stays at or above bestDistance and the test below refuses it.
            if (j == 0 && d >= bestDistance) {
                break;
            }
        }
        if (d < bestDistance) {
            bestDistance = d;
            best = v;
        }
    }
    state.quantIndices.gainIndex[0] = static_cast<int16_t>(best);
    const int16_t* c = book + kGains * best;
    for (int k = 0; k < kFrames; ++k) {
        frames[k].gain[0] = c[2 * k];
        frames[k].gain[1] = c[2 * k + 1];
    }
}

void melpeAperiodicFlag1200(MelpeEncoderState& state, MelpeFrameParameters* frames)
{
    const int j0 = frames[0].jitter == 8192 ? 1 : 0;
    const int j1 = frames[1].jitter == 8192 ? 1 : 0;
    const int j2 = frames[2].jitter == 8192 ? 1 : 0;
    // Unvoiced pattern with frame 0 as the highest bit: 3 means frames 1 and 2 are unvoiced. This
    // relies on uvFlag being 0 or 1.
    const int u = 4 * frames[0].uvFlag + 2 * frames[1].uvFlag + frames[2].uvFlag;
    int flag = 0;
    bool all = false;
    switch (u) {
    case 0:
        // All voiced: the majority decides for the three frames together.
        flag = j0 + j1 + j2 >= 2 ? 1 : 0;
        all = flag == 1;
        break;
    case 1:
    case 4:
    case 5:
        // Frame 1 is voiced in these three patterns and speaks for the superframe.
        flag = j1;
        break;
    case 3:
        flag = j0;
        break;
    case 6:
        flag = j2;
        break;
    // Only frame 1 unvoiced (2) or no voiced frame (7): the flag stays 0.
    default:
        break;
    }
    for (int k = 0; k < kFrames; ++k) {
        frames[k].jitter = (all || frames[k].uvFlag != 0) ? int16_t{8192} : int16_t{0};
    }
    state.quantIndices.jitIndex[0] = static_cast<int16_t>(flag);
}

void melpeQuantizeFourier1200(MelpeEncoderState& state, MelpeFrameParameters* frames)
{
    int voiced = 0;
    int last = -1;
    for (int k = 0; k < kFrames; ++k) {
        if (frames[k].uvFlag != 0) {
            melpeFill(frames[k].fsMag, kFlatMagnitude, kMelpeFourierCount);
        } else {
            melpeWeightFourier(frames[k].fsMag);
            ++voiced;
            last = k;
        }
    }
    if (voiced > 0) {
        int16_t q[kMelpeFourierCount];
        melpeCopy(q, frames[last].fsMag, kMelpeFourierCount);
        melpeFourierVq(*state.codebooks, q, state.quantIndices.superframeFsIndex);
        const int16_t* p = state.previousFsMag1200;
        // Interpolation needs a voiced frame on both sides of the superframe boundary; otherwise
        // every voiced frame takes q unchanged.
        const bool bridged = voiced >= 2 && state.previousUv1200 == 0 && frames[0].uvFlag == 0;
        for (int i = 0; i < kMelpeFourierCount; ++i) {
            if (voiced == 1 || !bridged) {
                for (int k = 0; k < kFrames; ++k) {
                    if (frames[k].uvFlag == 0) {
                        frames[k].fsMag[i] = q[i];
                    }
                }
            } else if (frames[1].uvFlag != 0) {
                frames[0].fsMag[i] = p[i];
                frames[2].fsMag[i] = q[i];
            } else if (frames[2].uvFlag != 0) {
                frames[1].fsMag[i] = q[i];
                frames[0].fsMag[i] = static_cast<int16_t>((p[i] >> 1) + (q[i] >> 1));
            } else {
                frames[2].fsMag[i] = q[i];
                // Weights of about 2/3 and 1/3 in Q15, each product truncated: p = 9000 and q =
                // 6000 give 5999 + 2000 = 7999 here and 3000 + 3999 = 6999 for frame 1.
                frames[0].fsMag[i] = static_cast<int16_t>(((p[i] * 21845) >> 15) + ((q[i] * 10923) >> 15));
                frames[1].fsMag[i] = static_cast<int16_t>(((p[i] * 10923) >> 15) + ((q[i] * 21845) >> 15));
            }
        }
    }
    // The memory is replaced only after the loop, because p points into it. A voiced frame 2
    // always holds q itself, so the next superframe interpolates from a codebook vector.
    state.previousUv1200 = frames[2].uvFlag;
    if (frames[2].uvFlag != 0) {
        melpeFill(state.previousFsMag1200, kFlatMagnitude, kMelpeFourierCount);
    } else {
        melpeCopy(state.previousFsMag1200, frames[2].fsMag, kMelpeFourierCount);
    }
}
