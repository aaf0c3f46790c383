#include "engine/codecs/melpe/MelpeQuantise600.hpp"

#include "engine/codecs/melpe/MelpeQuantise2400.hpp"
#include "engine/codecs/melpe/MelpeTables600.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace
{

// One entry of a sort: its key and its companions.
struct SortEntry
{
    int16_t key;
    int16_t companion;
    int16_t second;
};

class SortView
{
public:
    SortView(int16_t* keys, int16_t* companion, int16_t* second, int base)
        : _keys(keys), _companion(companion), _second(second), _base(base)
    {
    }

    // Position p counts from 1 in both forms.
    int16_t key(int p) const { return _keys[at(p)]; }

    SortEntry get(int p) const
    {
        const int i = at(p);
        return {_keys[i], _companion != nullptr ? _companion[i] : int16_t{0},
                _second != nullptr ? _second[i] : int16_t{0}};
    }

    void put(int p, const SortEntry& e)
    {
        const int i = at(p);
        _keys[i] = e.key;
        if (_companion != nullptr) {
            _companion[i] = e.companion;
        }
        if (_second != nullptr) {
            _second[i] = e.second;
        }
    }

private:
    int at(int p) const { return p - 1 + _base; }

    int16_t* _keys;
    int16_t* _companion;
    int16_t* _second;
    int _base;
};

}  // namespace

void melpeHeapSort(int16_t* keys, int16_t* companion, int16_t* second, int n, int base)
{
    if (n < 2) {
        return;
    }
    // The 0-based form is the 1-based one shifted by a position: its children
    // 2i + 1 and 2i + 2 are the 1-based children 2p and 2p + 1, so one walk
    // serves both and leaves equal keys in the same order.
    SortView v(keys, companion, second, base);
    int l = n / 2 + 1;
    int ir = n;
    for (;;) {
        SortEntry x;
        if (l > 1) {
            --l;
            x = v.get(l);
        } else {
            x = v.get(ir);
            v.put(ir, v.get(1));
            if (--ir == 1) {
                v.put(1, x);
                return;
            }
        }
        int i = l;
        int j = 2 * l;
        while (j <= ir) {
            if (j < ir && v.key(j) < v.key(j + 1)) {
                ++j;
            }
            if (x.key < v.key(j)) {
                v.put(i, v.get(j));
                i = j;
                j += j;
            } else {
                break;
            }
        }
        v.put(i, x);
    }
}

void melpeVoicingDecisions600(const int16_t* bpvc, int16_t* decisions)
{
    constexpr int16_t kVoiced = 9830;  // 0.6: a band above it is voiced
    std::fill(decisions, decisions + kMelpeBands, int16_t{0});
    if (bpvc[0] < kVoiced + 1) {
        return;
    }
    decisions[0] = 1;
    for (int j = 1; j < kMelpeBands; ++j) {
        decisions[j] = bpvc[j] > kVoiced ? 1 : 0;
    }
    // The top band alone above a silent middle is taken for noise.
    if (bpvc[1] <= kVoiced && bpvc[2] <= kVoiced && bpvc[3] <= kVoiced) {
        decisions[4] = 0;
    }

    // The nearest of the four levels the codebook's frames use.
    auto distance = [&](int voicedBands) {
        int d = 0;
        for (int j = 0; j < kMelpeBands; ++j) {
            d += decisions[j] != (j < voicedBands ? 1 : 0) ? 1 : 0;
        }
        return d;
    };
    const int g = distance(0);
    const int i = distance(1);
    const int p = distance(3);
    const int f = distance(5);
    int level = 0;
    if (p >= f && i >= f && g >= f) {
        level = 5;
    } else if (g >= p && i >= p) {
        level = 3;
    } else {
        level = i <= g ? 1 : 0;
    }
    for (int j = 0; j < kMelpeBands; ++j) {
        decisions[j] = j < level ? 1 : 0;
    }
}

// ---------------------------------------------------------------------------
// Voicing.

namespace
{

constexpr int kVoicingBandWeight[kMelpeBands] = {10, 10, 7, 4, 1};

// Every entry's weighted count of bands that differ from the frames'
// decisions; returns the cheapest entry, ties to the lowest.
int voicingCosts(const MelpeFrameParameters* frames, int* cost)
{
    int16_t decisions[kMelpeFrames600 * kMelpeBands];
    for (int k = 0; k < kMelpeFrames600; ++k) {
        melpeVoicingDecisions600(frames[k].bpvc, decisions + kMelpeBands * k);
    }
    int nearest = 0;
    for (int e = 0; e < kMelpeVoicingEntries600; ++e) {
        const auto& entry = melpeVoicingCodebook600[static_cast<size_t>(e)];
        cost[e] = 0;
        for (int i = 0; i < kMelpeFrames600 * kMelpeBands; ++i) {
            cost[e] += entry[static_cast<size_t>(i)] != decisions[i] ? kVoicingBandWeight[i % kMelpeBands] : 0;
        }
        if (cost[e] < cost[nearest]) {
            nearest = e;
        }
    }
    return nearest;
}

void applyVoicing(MelpeEncoderState& state, MelpeFrameParameters* frames, Melpe600Indices& indices, int e)
{
    indices.voicingIndex = static_cast<int16_t>(e);
    const auto& chosen = melpeVoicingCodebook600[static_cast<size_t>(e)];
    for (int k = 0; k < kMelpeFrames600; ++k) {
        for (int j = 0; j < kMelpeBands; ++j) {
            const int16_t voiced = chosen[static_cast<size_t>(kMelpeBands * k + j)];
            state.chosenVoicing600[k][j] = voiced;
            frames[k].bpvc[j] = voiced != 0 ? int16_t{16384} : int16_t{0};
        }
        frames[k].uvFlag = chosen[static_cast<size_t>(kMelpeBands * k)] != 0 ? 0 : 1;
    }
    melpeDeriveMode600(indices, chosen.data());
}

}  // namespace

void melpeQuantizeVoicing600(MelpeEncoderState& state, MelpeFrameParameters* frames, Melpe600Indices& indices)
{
    int cost[kMelpeVoicingEntries600];
    applyVoicing(state, frames, indices, voicingCosts(frames, cost));
}

// ---------------------------------------------------------------------------
// LSFs.

namespace
{

// A 64-bit distortion sum as a gain search key.  Its terms are never
// negative, so the sum cannot fall below 0; a 32-bit sum would wrap for
// distant candidates and could turn one into the best key.
int16_t keyOf(int64_t sum)
{
    return sum > 1073741823 ? kMelpeMax16 : static_cast<int16_t>(sum >> 15);
}

struct LsfSurvivor
{
    int32_t vector[kMelpeLsfPairValues600];  // Q19, the stages' sum as the decoder forms it
    int16_t stageIndex[kMelpeMaxLsfStages600];
};

// One candidate of a stage: survivor s refined by row r, at distance d.
struct LsfCandidate
{
    int64_t distance;
    int16_t survivor;
    int16_t row;
};

// Files a candidate among the best `count` so far (ascending, at most
// kMelpeSurvivors600); a candidate equal to one already there goes after
// it, so the earlier survivor and row win ties.
void keepBest(LsfCandidate* best, int& count, const LsfCandidate& c)
{
    if (count == kMelpeSurvivors600 && c.distance >= best[count - 1].distance) {
        return;
    }
    int at = count < kMelpeSurvivors600 ? count++ : count - 1;
    while (at > 0 && best[at - 1].distance > c.distance) {
        best[at] = best[at - 1];
        --at;
    }
    best[at] = c;
}

}  // namespace

int64_t melpeLsfDistance600(const int32_t* candidate, const int32_t* target, const int16_t* weights)
{
    int64_t sum = 0;
    for (int j = 0; j < kMelpeLsfPairValues600; ++j) {
        const int64_t e = int64_t{candidate[j]} - target[j];
        sum += e * ((e * weights[j]) >> 15);
    }
    return sum;
}

int64_t melpeSearchLsfPair600(const MelpeCodebooks& codebooks, const int16_t* lsf, int pair, Melpe600Indices& indices,
                              const int16_t* weights)
{
    const MelpeLsfFamily600 family = melpeLsfFamily600(codebooks, pair, indices);
    // Target and candidates stay in 32-bit Q19 and the distance in 64 bits,
    // nothing clipped: in 16 bits the target of a frame more than a quarter
    // of the band from the family's mean wraps to the far side, and errors
    // clip at a few hundred hertz, which a low male voice's first formants
    // often miss by, so candidates that miss by far more tie with the best.
    int32_t target[kMelpeLsfPairValues600];
    for (int j = 0; j < kMelpeLsfPairValues600; ++j) {
        target[j] = 16 * (int32_t{lsf[j]} - family.mean[j]);
    }

    LsfSurvivor survivors[kMelpeSurvivors600];
    LsfCandidate best[kMelpeSurvivors600];
    int count = 0;
    int32_t candidate[kMelpeLsfPairValues600];
    for (int r = 0; r < family.stageSize[0]; ++r) {
        melpeAddLsfStage600(candidate, nullptr, family.stage[0] + kMelpeLsfPairValues600 * r, 0);
        keepBest(best, count, {melpeLsfDistance600(candidate, target, weights), 0, static_cast<int16_t>(r)});
    }
    for (int n = 0; n < count; ++n) {
        melpeAddLsfStage600(survivors[n].vector, nullptr, family.stage[0] + kMelpeLsfPairValues600 * best[n].row, 0);
        survivors[n].stageIndex[0] = best[n].row;
    }
    int alive = count;

    for (int stage = 1; stage < family.stages; ++stage) {
        const int16_t* book = family.stage[stage];
        count = 0;
        for (int s = 0; s < alive; ++s) {
            for (int r = 0; r < family.stageSize[stage]; ++r) {
                melpeAddLsfStage600(candidate, survivors[s].vector, book + kMelpeLsfPairValues600 * r, stage);
                keepBest(best, count,
                         {melpeLsfDistance600(candidate, target, weights), static_cast<int16_t>(s),
                          static_cast<int16_t>(r)});
            }
        }
        LsfSurvivor next[kMelpeSurvivors600];
        for (int n = 0; n < count; ++n) {
            next[n] = survivors[best[n].survivor];
            melpeAddLsfStage600(next[n].vector, next[n].vector, book + kMelpeLsfPairValues600 * best[n].row, stage);
            next[n].stageIndex[stage] = best[n].row;
        }
        std::copy(next, next + count, survivors);
        alive = count;
    }
    for (int stage = 0; stage < kMelpeMaxLsfStages600; ++stage) {
        indices.lsfStageIndex[pair][stage] = stage < family.stages ? survivors[0].stageIndex[stage] : int16_t{0};
    }
    return best[0].distance;
}

void melpeLsfWeights600(const int16_t* lpc, const int16_t* lsf, int16_t* weights)
{
    melpeLsfWeights(lpc, lsf, weights);
    // Scaled down together so the weighted products stay in range.
    const int16_t largest = *std::max_element(weights, weights + kMelpeLsfCount);
    const int shift = largest > 16384 ? 3 : largest > 8192 ? 2 : largest > 4096 ? 1 : 0;
    for (int k = 0; k < kMelpeLsfCount; ++k) {
        weights[k] = static_cast<int16_t>(weights[k] >> shift);
    }
}

namespace
{

// The four frames' LSFs and search weights gathered by pair.
struct PairTargets
{
    int16_t lsf[2][kMelpeLsfPairValues600];
    int16_t weights[2][kMelpeLsfPairValues600];
};

void pairTargets(const MelpeFrameParameters* frames, const int16_t (*lpc)[kMelpeLsfCount], PairTargets& t)
{
    for (int k = 0; k < kMelpeFrames600; ++k) {
        const int pair = k / 2;
        const int half = k % 2;
        melpeLsfWeights600(lpc[k], frames[k].lsf, t.weights[pair] + kMelpeLsfCount * half);
        melpeCopy(t.lsf[pair] + kMelpeLsfCount * half, frames[k].lsf, kMelpeLsfCount);
    }
    for (int pair = 0; pair < 2; ++pair) {
        melpeBalancePairWeights600(frames + 2 * pair, t.weights[pair]);
    }
}

}  // namespace

void melpeBalancePairWeights600(const MelpeFrameParameters* pairFrames, int16_t* weights)
{
    // A halving per 12 dB (Q8): halving per 6 or 3 dB took so much from the
    // quieter frame that the low male voices lost more words, not fewer.
    // Four halvings leave a frame 48 dB down a sixteenth of its say.
    constexpr int kHalvingStep = 12 * 256;
    constexpr int kMostHalvings = 4;
    auto loudness = [](const MelpeFrameParameters& frame) { return std::max(frame.gain[0], frame.gain[1]); };
    const int first = loudness(pairFrames[0]);
    const int second = loudness(pairFrames[1]);
    const int quieter = first < second ? 0 : 1;
    const int shift = std::min(std::abs(first - second) / kHalvingStep, kMostHalvings);
    int16_t* w = weights + kMelpeLsfCount * quieter;
    for (int j = 0; j < kMelpeLsfCount; ++j) {
        w[j] = static_cast<int16_t>(w[j] >> shift);
    }
}

void melpeQuantizeVoicingLsf600(MelpeEncoderState& state, const MelpeCodebooks& codebooks,
                                MelpeFrameParameters* frames, Melpe600Indices& indices,
                                const int16_t (*lpc)[kMelpeLsfCount])
{
    int cost[kMelpeVoicingEntries600];
    const int nearest = voicingCosts(frames, cost);
    PairTargets t;
    pairTargets(frames, lpc, t);

    // Entries that voice the same frames share the mode, so each pair's
    // reduced flag: its family follows from its class alone, and one search
    // per pair and class serves every entry.
    struct Searched
    {
        bool done;
        int64_t distance;
        int16_t stageIndex[kMelpeMaxLsfStages600];
    };
    Searched searched[2][6] = {};
    auto distanceOf = [&](int pair, const Melpe600Indices& derived) {
        Searched& s = searched[pair][derived.pairClass[pair]];
        if (!s.done) {
            Melpe600Indices probe = derived;
            s.distance = melpeSearchLsfPair600(codebooks, t.lsf[pair], pair, probe, t.weights[pair]);
            std::copy_n(probe.lsfStageIndex[pair], kMelpeMaxLsfStages600, s.stageIndex);
            s.done = true;
        }
        return s.distance;
    };

    const auto& first = melpeVoicingCodebook600[static_cast<size_t>(nearest)];
    int chosen = nearest;
    int64_t chosenDistance = -1;
    for (int e = 0; e < kMelpeVoicingEntries600; ++e) {
        const auto& entry = melpeVoicingCodebook600[static_cast<size_t>(e)];
        bool sameFrames = true;
        for (size_t band0 = 0; band0 < entry.size(); band0 += kMelpeBands) {
            sameFrames = sameFrames && entry[band0] == first[band0];
        }
        if (!sameFrames) {
            continue;
        }
        Melpe600Indices derived{};
        melpeDeriveMode600(derived, entry.data());
        const int64_t distance = distanceOf(0, derived) + distanceOf(1, derived);
        if (chosenDistance < 0 || distance < chosenDistance ||
            (distance == chosenDistance && cost[e] < cost[chosen])) {
            chosen = e;
            chosenDistance = distance;
        }
    }
    applyVoicing(state, frames, indices, chosen);
    for (int pair = 0; pair < 2; ++pair) {
        std::copy_n(searched[pair][indices.pairClass[pair]].stageIndex, kMelpeMaxLsfStages600,
                    indices.lsfStageIndex[pair]);
    }
}

// ---------------------------------------------------------------------------
// Pitch.

namespace
{

int nearestEntry(const std::array<int16_t, kMelpePitchCoarseSize600>& table, int16_t value)
{
    return melpeNearest600(table.data(), kMelpePitchCoarseSize600, value);
}

}  // namespace

void melpeSearchPitchContour600(int16_t previousF0, const MelpeFrameParameters* frames, Melpe600Indices& indices)
{
    // The targets are the coarse table's F0s, since the decoder lands every
    // frame on that table whatever contour it builds.
    int16_t target[kMelpeFrames600];
    int lowest = kMelpePitchCoarseSize600 - 1;
    int highest = 0;
    int lastIndex = 0;
    for (int k = 0; k < kMelpeFrames600; ++k) {
        const int idx = nearestEntry(melpePitchCoarse600, frames[k].pitch);
        target[k] = melpeF0Coarse600[static_cast<size_t>(idx)];
        lowest = std::min(lowest, idx);
        highest = std::max(highest, idx);
        lastIndex = idx;
    }
    const int from = std::max(lowest - 1, 0);
    const int to = std::min(highest + 1, kMelpePitchCoarseSize600 - 1);

    struct Choice
    {
        int16_t key = kMelpeMax16;
        int index = -1;
        int step = 0;
        int delayed = 0;
    };
    auto tryContour = [&](Choice& best, int index, int delayed, int step) {
        int16_t f0[kMelpeFrames600];
        melpePitchContour600(previousF0, melpeF0Coarse600[static_cast<size_t>(index)], delayed, step, f0);
        uint32_t error = 0;
        for (int k = 0; k < kMelpeFrames600; ++k) {
            const int32_t d = std::min<int32_t>(std::abs(4 * (int32_t{target[k]} - f0[k])), kMelpeMax16);
            error += static_cast<uint32_t>(d * d);
        }
        if (error < 1073741824u && static_cast<int16_t>(error >> 15) < best.key) {
            best = Choice{static_cast<int16_t>(error >> 15), index, step, delayed};
        }
    };

    // Four groups, each with its own best; a later group replaces an earlier
    // choice only when strictly better.
    Choice groups[4];
    for (int c = from; c <= to; ++c) {
        tryContour(groups[0], c, 0, 3);
    }
    for (int c = from; c <= to; ++c) {
        for (int step = 0; step < 3; ++step) {
            tryContour(groups[1], c, 0, step);
        }
    }
    for (int c = from; c <= to; ++c) {
        for (int step = 0; step < 3; ++step) {
            tryContour(groups[2], c, 1, step);
        }
    }
    for (int c = from; c <= to; ++c) {
        tryContour(groups[3], c, 1, 3);
    }
    Choice chosen;
    for (const Choice& g : groups) {
        if (g.index >= 0 && g.key < chosen.key) {
            chosen = g;
        }
    }
    if (chosen.index < 0) {
        chosen = Choice{kMelpeMax16, lastIndex, 3, 0};
    }
    indices.pitchIndex600 = static_cast<int16_t>(chosen.index);
    indices.pitchStep = static_cast<int16_t>(chosen.step);
    indices.pitchDelayed = static_cast<int16_t>(chosen.delayed);
}

void melpeQuantizePitch600(MelpeEncoderState& state, const MelpeFrameParameters* frames, Melpe600Indices& indices)
{
    if (indices.mode == 0) {
        return;
    }
    if (indices.mode == 1) {
        int voiced = 0;
        while (voiced < kMelpeFrames600 - 1 && state.chosenVoicing600[voiced][0] == 0) {
            ++voiced;
        }
        const int entry = melpeNearest600(melpePitchFine600.data(), kMelpePitchFineSize600, frames[voiced].pitch);
        indices.pitchIndex600 = static_cast<int16_t>(entry);
        state.previousF0600 = melpeF0Fine600[static_cast<size_t>(entry)];
        return;
    }
    melpeSearchPitchContour600(state.previousF0600, frames, indices);
    state.previousF0600 = melpeF0Coarse600[static_cast<size_t>(indices.pitchIndex600)];
}

// ---------------------------------------------------------------------------
// Gains.

namespace
{

// A squared difference as the search counts it: beyond 16 bits the square
// is held at the edge.
int64_t squared(int32_t x)
{
    if (x > kMelpeMax16) {
        return 1073676289;
    }
    if (x < kMelpeMin16) {
        return 1073741824;
    }
    return int64_t{x} * x;
}

}  // namespace

int16_t melpeGainKey600(const int32_t* vector, const int16_t* target)
{
    int64_t sum = 0;
    for (int j = 0; j < kMelpeGainValues600; ++j) {
        sum += squared(vector[j] - target[j]);
    }
    return keyOf(sum);
}

void melpeQuantizeGains600(const MelpeCodebooks& codebooks, MelpeFrameParameters* frames, Melpe600Indices& indices)
{
    int16_t target[kMelpeGainValues600];
    for (int k = 0; k < kMelpeFrames600; ++k) {
        target[2 * k] = frames[k].gain[0];
        target[2 * k + 1] = frames[k].gain[1];
    }
    const MelpeGainFamily600 family = melpeGainCodebooks600(codebooks, indices.gainFamily);

    // Stage 1 in the 1-based form: position p holds vector p - 1.
    constexpr int kMaxKeys = 512;
    int16_t keys[kMaxKeys + 1];
    int16_t vectorIndex[kMaxKeys + 1];
    int16_t survivorIndex[kMaxKeys + 1];
    int32_t vector[kMelpeGainValues600];
    const int first = family.stageSize[0];
    for (int r = 0; r < first; ++r) {
        const int16_t* v = family.stage[0] + kMelpeGainValues600 * r;
        std::copy(v, v + kMelpeGainValues600, vector);
        keys[r + 1] = melpeGainKey600(vector, target);
        vectorIndex[r + 1] = static_cast<int16_t>(r);
    }
    melpeHeapSort(keys, vectorIndex, nullptr, first, 1);

    int16_t quantised[kMelpeGainValues600];
    if (family.stages == 1) {
        indices.gainStageIndex[0] = vectorIndex[1];
        melpeCopy(quantised, family.stage[0] + kMelpeGainValues600 * vectorIndex[1], kMelpeGainValues600);
    } else {
        int16_t survivors[kMelpeSurvivors600];
        std::copy(vectorIndex + 1, vectorIndex + 1 + kMelpeSurvivors600, survivors);
        const int size = family.stageSize[1];
        for (int s = 0; s < kMelpeSurvivors600; ++s) {
            const int16_t* base = family.stage[0] + kMelpeGainValues600 * survivors[s];
            for (int r = 0; r < size; ++r) {
                const int16_t* v = family.stage[1] + kMelpeGainValues600 * r;
                for (int j = 0; j < kMelpeGainValues600; ++j) {
                    vector[j] = int32_t{base[j]} + v[j];
                }
                const int p = size * s + r + 1;
                keys[p] = melpeGainKey600(vector, target);
                vectorIndex[p] = static_cast<int16_t>(r);
                survivorIndex[p] = static_cast<int16_t>(s);
            }
        }
        melpeHeapSort(keys, vectorIndex, survivorIndex, kMelpeSurvivors600 * size, 1);
        const int16_t firstIndex = survivors[survivorIndex[1]];
        indices.gainStageIndex[0] = firstIndex;
        indices.gainStageIndex[1] = vectorIndex[1];
        const int16_t* base = family.stage[0] + kMelpeGainValues600 * firstIndex;
        const int16_t* v = family.stage[1] + kMelpeGainValues600 * vectorIndex[1];
        for (int j = 0; j < kMelpeGainValues600; ++j) {
            quantised[j] = static_cast<int16_t>(base[j] + v[j]);
        }
    }
    for (int k = 0; k < kMelpeFrames600; ++k) {
        frames[k].gain[0] = quantised[2 * k];
        frames[k].gain[1] = quantised[2 * k + 1];
    }
}
