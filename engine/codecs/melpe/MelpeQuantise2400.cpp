#include "engine/codecs/melpe/MelpeQuantise2400.hpp"

#include "engine/codecs/melpe/MelpeBitstream2400.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeSimd.hpp"

#include <algorithm>
#include <cstring>

const int16_t melpeFourierWeights[kMelpeFourierCount] = {18956, 18267, 17267, 16068, 14800,
                                                         13559, 12379, 11311, 10341, 9475};

namespace
{

constexpr MelpeTable kStageTables[kMelpeMsvqStages] = {MelpeTable::lsf2400Stage1, MelpeTable::lsf2400Stage2,
                                                       MelpeTable::lsf2400Stage3, MelpeTable::lsf2400Stage4};
constexpr int kStageRows[kMelpeMsvqStages] = {128, 64, 64, 64};
constexpr int kInsertionBudget = 256;

// The eight best (path, distortion) pairs of one stage.
struct BestList
{
    int16_t distortion[kMelpeMsvqSurvivors];
    int8_t parent[kMelpeMsvqSurvivors];
    uint8_t vector[kMelpeMsvqSurvivors];
    int largest;

    void reset()
    {
        std::fill(distortion, distortion + kMelpeMsvqSurvivors, kMelpeMax16);
        std::fill(parent, parent + kMelpeMsvqSurvivors, int8_t{0});
        std::fill(vector, vector + kMelpeMsvqSurvivors, uint8_t{0});
        largest = 0;  // all equal: the first counts as the largest
    }

    void searchLargest(int from)
    {
        // Selected rather than branched on: which entry is largest changes
        // with every insertion, without pattern.
        int at = from;
        int16_t value = distortion[from];
        for (int i = from + 1; i < kMelpeMsvqSurvivors; ++i) {
            const bool larger = distortion[i] > value;
            at = larger ? i : at;
            value = larger ? distortion[i] : value;
        }
        largest = at;
    }

    // Two bits per path (0..count - 1) whose distortion could still enter
    // the list.  The entry a newcomer has to beat never grows (each
    // insertion replaces it by one no larger, and the search that follows
    // finds the largest of entries no larger than it), so a path outside
    // this set would be turned away by offer too, whatever the paths before
    // it insert; nearly every row is turned away for all eight paths at once.
    unsigned admissible(const int16_t* d, int count) const
    {
        const unsigned lanes = count >= kMelpeMsvqSurvivors ? 0xffffu : (1u << (2 * count)) - 1;
#if defined(__SSE2__)
        const __m128i over = _mm_cmpgt_epi16(melpeLoad8(d), _mm_set1_epi16(distortion[largest]));
        return ~static_cast<unsigned>(_mm_movemask_epi8(over)) & lanes;
#else
        unsigned open = 0;
        for (int p = 0; p < count; ++p) {
            open |= d[p] > distortion[largest] ? 0u : 3u << (2 * p);
        }
        return open & lanes;
#endif
    }

    void offer(int16_t d, int p, int v, int& insertions)
    {
        if (d > distortion[largest]) {
            return;
        }
        distortion[largest] = d;
        parent[largest] = static_cast<int8_t>(p);
        vector[largest] = static_cast<uint8_t>(v);
        ++insertions;
        if (insertions < kInsertionBudget) {
            searchLargest(0);
        } else if (insertions == kInsertionBudget) {
            // The last search of the bounded effort starts at the entry just
            // replaced and runs to the end of the list: the entries before
            // it (the first one included, unless it is the one replaced) do
            // not take part.  Later candidates keep replacing that entry.
            searchLargest(largest);
        }
    }
};

struct Survivor
{
    int16_t target[kMelpeLsfCount];  // Q17
    int16_t target15[kMelpeLsfCount];
    int16_t distortion;
    uint8_t indices[kMelpeMsvqStages];
};

}  // namespace

namespace
{

// The part of a candidate's distortion that does not depend on the path it
// extends: its weighted energy and its weighted values for the cross term.
// A stage scores each codebook row against eight paths, so these are
// formed once per row.
struct CandidateTerms
{
    int64_t square;
    int32_t weighted[kMelpeLsfCount];  // (w c) >> 12
};

[[gnu::always_inline]] inline void candidateTerms(const int16_t* candidate, const int16_t* w, CandidateTerms& terms)
{
    int64_t square = 0;
    for (int i = 0; i < kMelpeLsfCount; ++i) {
        const int32_t wc = int32_t{w[i]} * candidate[i];
        square += int64_t{candidate[i]} * (wc >> 15);
        terms.weighted[i] = wc >> 12;
    }
    terms.square = square;
}

[[gnu::always_inline]] inline int16_t distortionFrom(const CandidateTerms& terms, const int16_t* t, int16_t energy)
{
    int64_t cross = 0;
    for (int i = 0; i < kMelpeLsfCount; ++i) {
        cross += int64_t{terms.weighted[i]} * t[i];
    }
    const int64_t d = (((int64_t{energy} + (terms.square >> 15)) << 15) - cross) >> 15;
    return melpeSaturate(melpeSaturateLong(d));
}

// A candidate's terms for the 32-bit pass (weights 0..4096): w c fits 28
// bits, so (w c) >> 12 fits 16 and the weighted energy 31.
struct NarrowTerms
{
    int32_t square;                    // sum of c ((w c) >> 15)
    alignas(16) int16_t weighted[16];  // (w c) >> 12; the last six unused
};

[[gnu::always_inline]] inline void narrowTerms(const int16_t* candidate, const int16_t* w, NarrowTerms& terms)
{
    int i = 0;
    int32_t square = 0;
#if defined(__SSE2__)
    // The first eight coefficients at once: the 32-bit products from their
    // low and high halves, both shifts packed back to 16 bits (exactly, by
    // the bounds above), and the energy as pair sums.
    const __m128i c = melpeLoad8(candidate);
    const __m128i weights = melpeLoad8(w);
    const __m128i productLow = _mm_mullo_epi16(c, weights);
    const __m128i productHigh = _mm_mulhi_epi16(c, weights);
    const __m128i first = _mm_unpacklo_epi16(productLow, productHigh);
    const __m128i second = _mm_unpackhi_epi16(productLow, productHigh);
    _mm_store_si128(reinterpret_cast<__m128i*>(terms.weighted),
                    _mm_packs_epi32(_mm_srai_epi32(first, 12), _mm_srai_epi32(second, 12)));
    __m128i sums = _mm_madd_epi16(c, _mm_packs_epi32(_mm_srai_epi32(first, 15), _mm_srai_epi32(second, 15)));
    sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0x4e));
    sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0xb1));
    square = _mm_cvtsi128_si32(sums);
    i = 8;
#endif
    for (; i < kMelpeLsfCount; ++i) {
        const int32_t wc = int32_t{w[i]} * candidate[i];
        square += candidate[i] * (wc >> 15);
        terms.weighted[i] = static_cast<int16_t>(wc >> 12);
    }
    terms.square = square;
}

// The paths' targets lane by lane, so that one candidate's cross terms
// against all eight paths form one pass of 16-bit products over the ten
// coefficients.  The pass sums in 32 bits, which holds whenever the
// weighted values fit 16 bits (weights 0..4096) and the largest possible
// sum, over every coefficient 32768 times the largest target magnitude,
// stays below 2^31; speech always keeps it there.  Otherwise the search
// scores with the 64-bit sums above, with the same results.
struct PathLanes
{
    static constexpr int kPairs = kMelpeLsfCount / 2;
    // Coefficients 2k and 2k + 1 of each path side by side, path by path.
    alignas(16) int16_t target[kPairs][2 * kMelpeMsvqSurvivors];
    alignas(16) int32_t energy[kMelpeMsvqSurvivors];
    bool exact;

    void gather(const Survivor* survivors, int count, bool weightsFit)
    {
        int64_t bound = 0;
        for (int i = 0; i < kMelpeLsfCount; ++i) {
            int32_t largest = 0;
            for (int p = 0; p < kMelpeMsvqSurvivors; ++p) {
                const int16_t t = p < count ? survivors[p].target15[i] : int16_t{0};
                target[i / 2][2 * p + i % 2] = t;
                largest = std::max(largest, t < 0 ? -int32_t{t} : int32_t{t});
            }
            bound += int64_t{32768} * largest;
        }
        for (int p = 0; p < kMelpeMsvqSurvivors; ++p) {
            energy[p] = p < count ? survivors[p].distortion : 0;
        }
        exact = weightsFit && bound < kMelpeMax32;
    }

    // The distortion of the candidate against every path: that of
    // distortionFrom, with ((e + q) 2^15 - x) >> 15 taken as e + q + (-x >> 15).
    [[gnu::always_inline]] void distortions(const NarrowTerms& terms, int16_t* out) const
    {
        const int32_t square = terms.square >> 15;
#if defined(__SSE2__)
        __m128i low = _mm_setzero_si128();
        __m128i high = _mm_setzero_si128();
        for (int k = 0; k < kPairs; ++k) {
            int32_t pair = 0;
            std::memcpy(&pair, terms.weighted + 2 * k, sizeof pair);
            const __m128i weighted = _mm_set1_epi32(pair);
            low = _mm_add_epi32(low, _mm_madd_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(target[k])), weighted));
            high = _mm_add_epi32(
                high, _mm_madd_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(target[k] + 8)), weighted));
        }
        const __m128i base = _mm_set1_epi32(square);
        const __m128i zero = _mm_setzero_si128();
        low = _mm_add_epi32(_mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(energy)), base),
                            _mm_srai_epi32(_mm_sub_epi32(zero, low), 15));
        high = _mm_add_epi32(_mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(energy + 4)), base),
                             _mm_srai_epi32(_mm_sub_epi32(zero, high), 15));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(low, high));
#else
        int32_t cross[kMelpeMsvqSurvivors] = {};
        for (int k = 0; k < kPairs; ++k) {
            for (int p = 0; p < kMelpeMsvqSurvivors; ++p) {
                cross[p] += terms.weighted[2 * k] * target[k][2 * p] + terms.weighted[2 * k + 1] * target[k][2 * p + 1];
            }
        }
        for (int p = 0; p < kMelpeMsvqSurvivors; ++p) {
            out[p] = melpeSaturate(energy[p] + square + ((-cross[p]) >> 15));
        }
#endif
    }
};

}  // namespace

int16_t melpeMsvqDistortion(const int16_t* candidate, const int16_t* t, int16_t energy, const int16_t* w)
{
    CandidateTerms terms;
    candidateTerms(candidate, w, terms);
    return distortionFrom(terms, t, energy);
}

void melpeLsfWeights(const int16_t* lpc, const int16_t* lsf, int16_t* weights)
{
    for (int i = 0; i < kMelpeLsfCount; ++i) {
        // A(e^{j pi f}) in Q12, scaled down by 8 so the power fits Q19.
        int64_t re = 4096;
        int64_t im = 0;
        for (int k = 1; k <= kMelpeLpcOrder; ++k) {
            const auto angle = static_cast<int16_t>(static_cast<uint16_t>(k * static_cast<int32_t>(lsf[i])));
            re += (int32_t{lpc[k - 1]} * melpeCosPi(angle)) >> 15;
            im -= (int32_t{lpc[k - 1]} * melpeSinPi(angle)) >> 15;
        }
        re >>= 3;
        im >>= 3;
        int32_t power = melpeSaturateLong(2 * (re * re + im * im));
        if (power < 53) {
            power = 54;
        }
        weights[i] = melpePowLong(power, static_cast<int16_t>(55706 - 65536), 19, 11);
    }
    weights[8] = static_cast<int16_t>((int32_t{weights[8]} * 20971) >> 15);
    weights[9] = static_cast<int16_t>((int32_t{weights[9]} * 5242) >> 15);
}

void melpeMsvqEncode(const MelpeCodebooks& codebooks, const int16_t* lsf, const int16_t* weights, int16_t* indices)
{
    int16_t w[kMelpeLsfCount];
    const int16_t wmax = std::max<int16_t>(0, *std::max_element(weights, weights + kMelpeLsfCount));
    const int shift = wmax <= 4096 ? 0 : wmax <= 8192 ? 1 : wmax <= 16384 ? 2 : 3;
    for (int i = 0; i < kMelpeLsfCount; ++i) {
        w[i] = static_cast<int16_t>(weights[i] >> shift);
    }

    Survivor survivors[kMelpeMsvqSurvivors];
    Survivor& first = survivors[0];
    int64_t energy = 0;
    for (int i = 0; i < kMelpeLsfCount; ++i) {
        first.target[i] = melpeSaturate(4 * (int32_t{lsf[i]} - melpeLsfMean2400[i]));
        first.target15[i] = static_cast<int16_t>(first.target[i] >> 2);
        energy += int64_t{first.target[i]} * ((int32_t{first.target[i]} * w[i]) >> 15);
    }
    first.distortion = melpeSaturate(melpeSaturateLong(energy >> 15));
    std::fill(first.indices, first.indices + kMelpeMsvqStages, uint8_t{0});
    int survivorCount = 1;

    bool weightsFit = true;
    for (int i = 0; i < kMelpeLsfCount; ++i) {
        weightsFit = weightsFit && w[i] >= 0 && w[i] <= 4096;
    }

    BestList list{};
    int insertions = 0;
    for (int stage = 0; stage < kMelpeMsvqStages; ++stage) {
        const int16_t* book = codebooks.table(kStageTables[stage]);
        list.reset();
        PathLanes lanes;
        lanes.gather(survivors, survivorCount, weightsFit);
        for (int v = 0; v < kStageRows[stage]; ++v) {
            if (lanes.exact) {
                NarrowTerms narrow;
                narrowTerms(book + v * kMelpeLsfCount, w, narrow);
                int16_t d[kMelpeMsvqSurvivors];
                lanes.distortions(narrow, d);
                for (unsigned open = list.admissible(d, survivorCount); open != 0; open &= open - 1) {
                    const int p = __builtin_ctz(open) / 2;
                    open &= open - 1;  // the path's second bit
                    list.offer(d[p], p, v, insertions);
                }
                continue;
            }
            CandidateTerms terms;
            candidateTerms(book + v * kMelpeLsfCount, w, terms);
            for (int p = 0; p < survivorCount; ++p) {
                const Survivor& s = survivors[p];
                list.offer(distortionFrom(terms, s.target15, s.distortion), p, v, insertions);
            }
        }
        Survivor next[kMelpeMsvqSurvivors];
        for (int e = 0; e < kMelpeMsvqSurvivors; ++e) {
            const Survivor& parent = survivors[list.parent[e]];
            const int16_t* c = book + list.vector[e] * kMelpeLsfCount;
            Survivor& n = next[e];
            for (int i = 0; i < kMelpeLsfCount; ++i) {
                n.target[i] = melpeSub(parent.target[i], c[i]);
                n.target15[i] = static_cast<int16_t>(n.target[i] >> 2);
            }
            n.distortion = list.distortion[e];
            std::copy(parent.indices, parent.indices + kMelpeMsvqStages, n.indices);
            n.indices[stage] = list.vector[e];
        }
        std::copy(next, next + kMelpeMsvqSurvivors, survivors);
        survivorCount = kMelpeMsvqSurvivors;
    }

    int best = 0;
    for (int e = 1; e < kMelpeMsvqSurvivors; ++e) {
        if (survivors[e].distortion < survivors[best].distortion) {
            best = e;
        }
    }
    for (int s = 0; s < kMelpeMsvqStages; ++s) {
        indices[s] = survivors[best].indices[s];
    }
}

void melpeMsvqReconstruct(const MelpeCodebooks& codebooks, const int16_t* indices, int16_t* lsf)
{
    int32_t sum[kMelpeLsfCount];
    for (int i = 0; i < kMelpeLsfCount; ++i) {
        sum[i] = melpeLsfMean2400[i];
    }
    for (int s = 0; s < kMelpeMsvqStages; ++s) {
        const int16_t* c = codebooks.table(kStageTables[s]) + (indices[s] & (kStageRows[s] - 1)) * kMelpeLsfCount;
        for (int i = 0; i < kMelpeLsfCount; ++i) {
            sum[i] += c[i] >> 2;
        }
    }
    for (int i = 0; i < kMelpeLsfCount; ++i) {
        lsf[i] = melpeSaturate(sum[i]);
    }
    melpeLsfSpacing(lsf, kMelpeLsfMinimumDistance);
}

void melpeQuantizePitch2400(int16_t& pitch, int16_t& index)
{
    int16_t logPitch = melpeLog10(pitch, 7);
    melpeQuantizeUniform(logPitch, index, 5329, 9028, 98, 25088, 1, 7);
    pitch = melpePow10(logPitch, 7);
}

void melpeQuantizeGain2400(MelpeEncoderState& state, int16_t* gain, int16_t* gainIndex)
{
    constexpr int16_t kLow = 2560;    // 10 dB
    constexpr int16_t kHigh = 19712;  // 77 dB
    melpeQuantizeUniform(gain[1], gainIndex[1], kLow, kHigh, 31, 31744, 0, 5);
    const int16_t second = gain[1];
    const int16_t previous = state.prevGain;
    int16_t first = std::clamp(gain[0], kLow, kHigh);
    const int16_t average = static_cast<int16_t>((previous >> 1) + (second >> 1));
    if (std::abs(second - previous) <= 1279 && std::abs(first - average) <= 767) {
        // A steady level costs no extra information: the decoder interpolates.
        gain[0] = average;
        gainIndex[0] = 0;
    } else {
        const int16_t lo = std::min(previous, second);
        const int16_t hi = std::max(previous, second);
        const int16_t qmin = lo >= 4096 ? static_cast<int16_t>(lo - 1536) : kLow;
        const int16_t qmax = std::min<int16_t>(static_cast<int16_t>(hi + 1536), kHigh);
        int16_t index = 0;
        melpeQuantizeUniform(first, index, qmin, qmax, 6, 24576, 0, 3);
        gain[0] = first;
        gainIndex[0] = static_cast<int16_t>(index + 1);
    }
    state.prevGain = second;
}

void melpeQuantizeJitter(int16_t& jitter, int16_t& index)
{
    const bool jittery = jitter >= 4096;
    index = jittery ? 1 : 0;
    jitter = jittery ? 8192 : 0;
}

int16_t melpeQuantizeVoicing(int16_t* bpvc, int16_t& index, int bands)
{
    constexpr int16_t kThreshold = 9830;  // 0.6 in Q14
    if (bpvc[0] <= kThreshold) {
        std::fill(bpvc, bpvc + bands, int16_t{0});
        index = 0;
        return 1;
    }
    bpvc[0] = 16384;
    index = 0;
    for (int j = 1; j < bands; ++j) {
        bpvc[j] = bpvc[j] > kThreshold ? 16384 : 0;
        index = static_cast<int16_t>((index << 1) | (bpvc[j] != 0 ? 1 : 0));
    }
    // A lone top band is not a voicing pattern speech produces: send it as
    // voiced in the lowest band only.
    if (index == 1) {
        bpvc[bands - 1] = 0;
        index = 0;
    }
    return 0;
}

void melpeWeightFourier(int16_t* magnitudes)
{
    for (int i = 0; i < kMelpeFourierCount; ++i) {
        magnitudes[i] = melpeSaturate((int32_t{magnitudes[i]} * melpeFourierWeights[i]) >> 14);
    }
}

void melpeFourierVq(const MelpeCodebooks& codebooks, int16_t* magnitudes, int16_t& index)
{
    const int16_t* book = codebooks.table(MelpeTable::fourier);
    int best = 0;
    int64_t bestSum = INT64_MAX;
    for (int v = 0; v < 256; ++v) {
        const int16_t* c = book + v * kMelpeFourierCount;
        int64_t sum = 0;
        for (int i = 0; i < kMelpeFourierCount; ++i) {
            const int64_t d = int64_t{magnitudes[i]} - c[i];
            sum += d * d;
        }
        if (sum < bestSum) {
            bestSum = sum;
            best = v;
        }
    }
    index = static_cast<int16_t>(best);
    melpeCopy(magnitudes, book + best * kMelpeFourierCount, kMelpeFourierCount);
}
