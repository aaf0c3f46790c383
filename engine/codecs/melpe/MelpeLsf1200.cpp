/*
 * Replaces the LSF vectors of a superframe's three frames by quantised ones, in place, and leaves
 * the codebook indices in the encoder state. The voicing pattern picks the route: frames are
 * searched one by one, or frame 2 is searched first and the other two are coded as errors against
 * a prediction from it. Both kinds of search score rows with one distance kernel and rank them in
 * a sorted list, the staged ones carrying several paths from stage to stage. The last frame's
 * result stays in the state as the next call's predictor, so superframes must be quantised in
 * order.
 */
#include "engine/codecs/melpe/MelpeLsf1200.hpp"

#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeQuantise2400.hpp"
#include "engine/codecs/melpe/MelpeReconstruct1200.hpp"
#include "engine/codecs/melpe/MelpeSimd.hpp"

#include <algorithm>

namespace
{

constexpr int kFrames = 3;
constexpr int kListSize = 8;
// Also the stride of the index arrays: path p's indices start at 4 p even when a search runs two
// stages.
constexpr int kMaxStages = 4;
constexpr int kMaxDimension = 2 * kMelpeLsfCount;
// An interpolation row holds 20 coefficients, the first ten for frame 0 and the last ten for frame
// 1.
constexpr int kRows = 16;
constexpr int16_t kUnvoicedWeight = 6554;  // 0.2, Q15

// What one multi-stage search runs over. tables and rows are parallel arrays of at least `stages`
// entries, borrowed and not copied; dimension is the vector length, at most kMaxDimension.
struct StageSet
{
    const MelpeTable* tables;
    const int* rows;
    int stages;
    int dimension;
};

constexpr MelpeTable kMsvqTables[kMaxStages] = {MelpeTable::lsf1200MsvqStage1, MelpeTable::lsf1200MsvqStage2,
                                                MelpeTable::lsf1200MsvqStage3, MelpeTable::lsf1200MsvqStage4};
constexpr int kMsvqRows[kMaxStages] = {256, 64, 32, 32};
constexpr MelpeTable kResidualTables[kMaxStages] = {
    MelpeTable::lsf1200ResidualStage1, MelpeTable::lsf1200ResidualStage2, MelpeTable::lsf1200ResidualStage3,
    MelpeTable::lsf1200ResidualStage4};
constexpr int kResidualRows[kMaxStages] = {256, 64, 64, 64};

// The searches score every codebook row through this, so it is defined
// where it can be inlined into their loops.
[[gnu::always_inline]] inline int64_t lsfDistance(const int16_t* c, const int16_t* t, const int16_t* w, int n)
{
    int64_t sum = 0;
    int k = 0;
#if defined(__SSE2__)
    // Eight differences at a time: the 16-bit (d d) >> 15, cut to 16 bits
    // as below, is the high product doubled with the low product's top bit.
    MelpeSum64 sums;
    for (; k + 8 <= n; k += 8) {
        const __m128i d = _mm_sub_epi16(melpeLoad8(c + k), melpeLoad8(t + k));
        // For d = 200 the square is 40000: the high product is 0 and the low product's top bit is
        // 1, so q = 1, which is 40000 >> 15.
        const __m128i q = _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epi16(d, d), 1), _mm_srli_epi16(_mm_mullo_epi16(d, d), 15));
        sums.add(q, melpeLoad8(w + k));
    }
    if (n >= 8 && k < n) {
        // The last few coefficients as the top lanes of the last eight, the
        // lanes already summed given weight zero: one more step instead of
        // a scalar tail on every codebook row.
        const int from = n - 8;
        // With n = 10, k is 8 and from is 2, so lanes above 5 are kept: lanes 6 and 7,
        // coefficients 8 and 9. With n = 20, lanes 4 to 7 are kept, coefficients 16 to 19.
        const __m128i keep =
            _mm_cmpgt_epi16(_mm_set_epi16(7, 6, 5, 4, 3, 2, 1, 0), _mm_set1_epi16(static_cast<int16_t>(k - from - 1)));
        const __m128i d = _mm_sub_epi16(melpeLoad8(c + from), melpeLoad8(t + from));
        const __m128i q = _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epi16(d, d), 1), _mm_srli_epi16(_mm_mullo_epi16(d, d), 15));
        sums.add(q, _mm_and_si128(melpeLoad8(w + from), keep));
        // Leaves the scalar loop nothing to do; otherwise it would add the tail a second time.
        k = n;
    }
    sum = sums.total();
#endif
    // Does the whole sum without SSE2, and with it the vectors shorter than eight.
    for (; k < n; ++k) {
        const int16_t d = static_cast<int16_t>(c[k] - t[k]);
        const int16_t q = static_cast<int16_t>((int32_t{d} * d) >> 15);
        sum += int64_t{q} * w[k];
    }
    // Adding half of 32768 rounds to nearest: a sum of 16383 gives 0 and 16384 gives 1.
    return (sum + 16384) >> 15;
}

// A sorted list of (distance, payload) pairs: a newcomer goes before the
// first entry at or above its distance, so equal distances favour the later
// candidate; anything at or above the last entry is ignored.
template <typename Payload>
struct SortedList
{
    // Kept ascending; distance[i] belongs to payload[i].
    int64_t distance[kListSize];
    Payload payload[kListSize];

    void reset()
    {
        // The limit doubles as the marker of an empty slot. Slots that no candidate fills keep a
        // zero payload, so a search in which nothing qualifies still yields index 0, a valid row.
        std::fill(distance, distance + kListSize, int64_t{kMelpeMax16});
        std::fill(payload, payload + kListSize, Payload{});
    }

    void offer(int64_t d, const Payload& p)
    {
        if (d > kMelpeMax16 || d >= distance[kListSize - 1]) {
            return;
        }
        int at = 0;
        // Needs no bound check, since d is already known to be below the last entry. A 5 offered
        // to 3, 5, 5, 9 stops at position 1 and pushes both older fives down.
        while (distance[at] < d) {
            ++at;
        }
        // Runs from the tail so that each entry is moved before its slot is overwritten; the last
        // one drops out.
        for (int i = kListSize - 1; i > at; --i) {
            distance[i] = distance[i - 1];
            payload[i] = payload[i - 1];
        }
        distance[at] = d;
        payload[at] = p;
    }
};

// One row number per stage. While stage s is searched, the entries after s are still zero.
struct Path
{
    int16_t index[kMaxStages];
};

// The M-best search; writes `paths` best paths (indices and
// reconstructions) in order.
void mBest(const MelpeCodebooks& codebooks, const StageSet& set, const int16_t* target, const int16_t* weights,
           int paths, int16_t* outReconstruction, int16_t* outIndices)
{
    const int n = set.dimension;
    Path survivors[kListSize] = {};
    int16_t reconstruction[kListSize][kMaxDimension] = {};
    // The search starts from a single all-zero reconstruction, so the first residual is the target
    // itself. Starting with eight equal survivors would fill the list with copies of the same
    // path.
    int survivorCount = 1;
    SortedList<Path> list;
    for (int s = 0; s < set.stages; ++s) {
        list.reset();
        const int16_t* book = codebooks.table(set.tables[s]);
        for (int p = 0; p < survivorCount; ++p) {
            int16_t residual[kMaxDimension];
            // Taken once per survivor, so each row of the stage is compared directly with what
            // that path has left to code. The four-stage LSF set scores 256 + 8 x (64 + 32 + 32) =
            // 1280 rows in all.
            melpeSubtractVectors(residual, target, reconstruction[p], n);
            for (int v = 0; v < set.rows[s]; ++v) {
                const int64_t d = lsfDistance(book + n * v, residual, weights, n);
                Path path = survivors[p];
                path.index[s] = static_cast<int16_t>(v);
                list.offer(d, path);
            }
        }
        // Holds even if fewer than eight candidates qualified: an empty slot goes on as the path
        // with row 0 in each stage.
        survivorCount = kListSize;
        for (int p = 0; p < kListSize; ++p) {
            survivors[p] = list.payload[p];
            melpeZero(reconstruction[p], n);
            // Rebuilt from stage 0 rather than extended from the parent: several survivors can
            // share a parent, whose reconstruction may already have been overwritten in this loop.
            for (int t = 0; t <= s; ++t) {
                melpeAddSat(reconstruction[p], codebooks.table(set.tables[t]) + n * survivors[p].index[t], n);
            }
        }
    }
    // The list order carries over, best path first; paths must not exceed kListSize.
    for (int p = 0; p < paths; ++p) {
        melpeCopy(outReconstruction + n * p, reconstruction[p], n);
        for (int s = 0; s < set.stages; ++s) {
            outIndices[kMaxStages * p + s] = survivors[p].index[s];
        }
    }
}

// One error's weighted square in block floating point: the error
// normalised, squared on its upper 16 bits, then scaled back.
int64_t weightedSquare(int32_t error, int16_t weight)
{
    const int n = melpeNormLong(error);
    const int16_t h = static_cast<int16_t>((int64_t{error} << n) >> 16);
    // The square of -32768 would give 32768, one above the 16-bit range, so it is capped.
    const int32_t s = h == kMelpeMin16 ? 32766 : ((int32_t{h} * h) >> 15);
    const int64_t product = int64_t{s} * weight * 2;
    // Undoes the normalisation, which the squaring counted twice. An error of 100 x 32768 has n =
    // 9, h = 25600 and s = 20000; with weight 16384 the product 655360000 >> 19 is 1250. From n =
    // 15 on the shift stays at 31, where a non-negative weight gives 0.
    return n >= 15 ? product >> 31 : product >> (2 * n + 1);
}

int64_t predictionSum(int16_t coefficient, int16_t previous, int16_t current)
{
    // The coefficient is Q14 and the two shares add up to 16384. With coefficient 4096, previous
    // 1000 and current 2000 the sum is 28672000, which is 1750 after the shift by 14.
    return int64_t{coefficient} * previous + int64_t{16384 - coefficient} * current;
}

int16_t predicted(int64_t sum)
{
    return melpeSaturate(melpeSaturateLong(sum >> 14));
}

void orderLsf(int16_t* lsf, bool sortWhenCrossed)
{
    // The check stands first so that it runs for each frame passed in; the flag decides only
    // whether a result of 0 leads to a sort.
    if (melpeCheckLsfOrder(lsf, kMelpeLsfCount) == 0 && sortWhenCrossed) {
        melpeSortLsf(lsf, kMelpeLsfCount);
    }
}

}  // namespace

void melpeSubtractVectors(int16_t* out, const int16_t* a, const int16_t* b, int n)
{
    for (int k = 0; k < n; ++k) {
        out[k] = melpeSub(a[k], b[k]);
    }
}

int64_t melpeLsfDistance(const int16_t* c, const int16_t* t, const int16_t* w, int n)
{
    return lsfDistance(c, t, w, n);
}

void melpeSearchLsfCodebook(const MelpeCodebooks& codebooks, const int16_t* target, const int16_t* weights,
                            int16_t* out, int16_t& index, int16_t* best)
{
    const int16_t* book = codebooks.table(MelpeTable::lsf1200Single);
    SortedList<int16_t> list;
    list.reset();
    for (int v = 0; v < 512; ++v) {
        list.offer(lsfDistance(book + kMelpeLsfCount * v, target, weights, kMelpeLsfCount),
                   static_cast<int16_t>(v));
    }
    index = list.payload[0];
    if (best != nullptr) {
        std::copy(list.payload, list.payload + kMelpeLsfBest, best);
    }
    // Written after all rows have been scored, which is what lets out share memory with target.
    melpeCopy(out, book + kMelpeLsfCount * index, kMelpeLsfCount);
}

void melpeSearchLsfMsvq(const MelpeCodebooks& codebooks, const int16_t* target, const int16_t* weights,
                        int16_t* out, int16_t* indices, int fiveBest)
{
    const StageSet set{kMsvqTables, kMsvqRows, kMaxStages, kMelpeLsfCount};
    mBest(codebooks, set, target, weights, fiveBest != 0 ? kMelpeLsfBest : 1, out, indices);
}

void melpeSearchLsfResidual(const MelpeCodebooks& codebooks, const int16_t* target, const int16_t* weights,
                            int stages, int16_t* out, int16_t* indices)
{
    // The clamp keeps the stage loop inside the four-entry tables and index arrays.
    const StageSet set{kResidualTables, kResidualRows, std::clamp(stages, 1, kMaxStages), kMaxDimension};
    mBest(codebooks, set, target, weights, 1, out, indices);
}

void melpeQuantizeLsf1200(MelpeEncoderState& state, MelpeFrameParameters* frames)
{
    const MelpeCodebooks& books = *state.codebooks;
    // Frames coded on their own start at w[0], w[4] and w[8], and a single-codebook frame fills
    // just the first of its four words. In the predicted case w[0..3] belong to frame 2, w[4] is
    // the interpolation row and w[8..11] the residual stages.
    int16_t* w = state.quantIndices.lsfIndex;  // w[0] is word 1

    // 1. Weights; an unvoiced frame 0 or 1 counts less.
    int16_t weights[kFrames][kMelpeLsfCount];
    for (int f = 0; f < kFrames; ++f) {
        int16_t lsf[kMelpeLsfCount];
        int16_t lpc[kMelpeLsfCount];
        melpeCopy(lsf, frames[f].lsf, kMelpeLsfCount);
        melpeLsfToLpc(lsf, lpc);
        melpeLsfWeights(lpc, frames[f].lsf, weights[f]);
        // Matters most in the joint residual search, where frames 0 and 1 share one distance: an
        // unvoiced frame 0 then yields precision to a voiced frame 1. Frame 2 keeps its full
        // weight.
        if (f < 2 && frames[f].uvFlag != 0) {
            melpeScaleQ15(weights[f], kUnvoicedWeight, kMelpeLsfCount);
        }
    }

    // The flags must be 0 or 1. Unvoiced, voiced, unvoiced gives 4 + 0 + 1 = 5. Two or more
    // unvoiced frames give 3, 5, 6 or 7, coded frame by frame; 0, 1, 2 and 4 take the predicted
    // route.
    const int pattern = 4 * frames[0].uvFlag + 2 * frames[1].uvFlag + frames[2].uvFlag;
    auto single = [&](int f, int word) {
        melpeSearchLsfCodebook(books, frames[f].lsf, weights[f], frames[f].lsf, w[word]);
    };
    auto msvq = [&](int f, int word) {
        int16_t out[kMelpeLsfCount];
        melpeSearchLsfMsvq(books, frames[f].lsf, weights[f], out, &w[word], 0);
        melpeCopy(frames[f].lsf, out, kMelpeLsfCount);
    };
    switch (pattern) {
    case 7:
        single(0, 0);
        single(1, 4);
        single(2, 8);
        break;
    case 6:
        single(0, 0);
        single(1, 4);
        msvq(2, 8);
        break;
    case 5:
        single(0, 0);
        msvq(1, 4);
        single(2, 8);
        break;
    case 3:
        msvq(0, 0);
        single(1, 4);
        single(2, 8);
        break;
    default: {
        // a. Five candidates for frame 2.
        int16_t candidates[kMelpeLsfBest][kMelpeLsfCount];
        int16_t candidateIndices[kMelpeLsfBest][kMaxStages] = {};
        // An unvoiced frame 2 takes one 9-bit index and leaves room for four residual stages: 9 +
        // 4 + 26 = 39 index bits, against 24 + 4 + 14 = 42 with the four-stage search and two
        // residual stages.
        const int stages = pattern == 1 ? 4 : 2;
        if (pattern == 1) {
            const int16_t* book = books.table(MelpeTable::lsf1200Single);
            int16_t best[kMelpeLsfBest];
            int16_t first = 0;
            melpeSearchLsfCodebook(books, frames[2].lsf, weights[2], candidates[0], first, best);
            for (int c = 0; c < kMelpeLsfBest; ++c) {
                candidateIndices[c][0] = best[c];
                melpeCopy(candidates[c], book + kMelpeLsfCount * best[c], kMelpeLsfCount);
            }
        } else {
            melpeSearchLsfMsvq(books, frames[2].lsf, weights[2], &candidates[0][0], &candidateIndices[0][0], 1);
        }

        // b. The candidate and interpolation row that best predict all three.
        const int16_t* rows = books.table(MelpeTable::lsf1200Interpolation);
        // The quantised last frame of the previous superframe; it must stay unchanged until the
        // end of this call.
        const int16_t* p = state.previousLsf;
        int bestCandidate = 0;
        int bestRow = 0;
        int64_t bestCost = INT64_MAX;
        for (int c = 0; c < kMelpeLsfBest; ++c) {
            const int16_t* cv = candidates[c];
            // The third frame's error is the candidate's alone, the same for
            // every interpolation row.
            int64_t thirdCost = 0;
            for (int k = 0; k < kMelpeLsfCount; ++k) {
                // The factor 32768 gives this error the scale of e0 and e1 below, which double a
                // Q14 difference, so the three costs can be added.
                const int32_t e2 = melpeSaturateLong(32768 * (int64_t{frames[2].lsf[k]} - cv[k]));
                thirdCost += weightedSquare(e2, weights[2][k]);
            }
            for (int r = 0; r < kRows; ++r) {
                const int16_t* row = rows + kMaxDimension * r;
                int64_t cost = thirdCost;
                for (int k = 0; k < kMelpeLsfCount; ++k) {
                    const int64_t s0 = predictionSum(row[k], p[k], cv[k]);
                    const int64_t s1 = predictionSum(row[kMelpeLsfCount + k], p[k], cv[k]);
                    const int32_t e0 = melpeSaturateLong(2 * (s0 - 16384 * int64_t{frames[0].lsf[k]}));
                    const int32_t e1 = melpeSaturateLong(2 * (s1 - 16384 * int64_t{frames[1].lsf[k]}));
                    cost += weightedSquare(e0, weights[0][k]) + weightedSquare(e1, weights[1][k]);
                }
                // Strictly less, so on equal costs the earlier candidate and the lower row stay,
                // unlike in the sorted list.
                if (cost < bestCost) {
                    bestCost = cost;
                    bestCandidate = c;
                    bestRow = r;
                }
            }
        }

        // c. Frame 2 and its indices, the row.
        const int16_t* cv = candidates[bestCandidate];
        for (int s = 0; s < (pattern == 1 ? 1 : kMaxStages); ++s) {
            w[s] = candidateIndices[bestCandidate][s];
        }
        w[4] = static_cast<int16_t>(bestRow);

        // d-f. The prediction error of frames 0 and 1, coded jointly.
        const int16_t* row = rows + kMaxDimension * bestRow;
        int16_t prediction[kMaxDimension];
        int16_t target[kMaxDimension];
        int16_t residualWeights[kMaxDimension];
        for (int f = 0; f < 2; ++f) {
            for (int k = 0; k < kMelpeLsfCount; ++k) {
                const int i = kMelpeLsfCount * f + k;
                prediction[i] = predicted(predictionSum(row[i], p[k], cv[k]));
                // The frames still hold their unquantised values here. The error is coded at four
                // times its size for two extra bits of resolution: 1801 against a prediction of
                // 1750 gives 204. Errors beyond about 8191 saturate.
                target[i] = melpeSaturate(4 * (int32_t{frames[f].lsf[k]} - prediction[i]));
                residualWeights[i] = weights[f][k];
            }
        }
        int16_t residual[kMaxDimension];
        int16_t residualIndices[kMaxStages] = {};
        melpeSearchLsfResidual(books, target, residualWeights, stages, residual, residualIndices);
        // With two stages, w[10] and w[11] are not written.
        for (int s = 0; s < stages; ++s) {
            w[8 + s] = residualIndices[s];
        }
        melpeCopy(frames[2].lsf, cv, kMelpeLsfCount);
        for (int f = 0; f < 2; ++f) {
            for (int k = 0; k < kMelpeLsfCount; ++k) {
                const int i = kMelpeLsfCount * f + k;
                // Takes the factor of four back out: a coded residual of 203 becomes 50, and a
                // prediction of 1750 gives 1800. The prediction is the one the target was formed
                // from, so only the residual's coding error remains.
                frames[f].lsf[k] = melpeAdd(prediction[i], static_cast<int16_t>(residual[i] >> 2));
            }
        }
        break;
    }
    }

    // 4. Order and spacing; only frame 2, which the next superframe
    // predicts from, is sorted when the clamp crossed its top two.
    for (int f = 0; f < kFrames; ++f) {
        orderLsf(frames[f].lsf, f == 2);
    }
    // Stored after the ordering, so it equals the final frame 2, and on each route, because a
    // predicted superframe may follow any pattern.
    melpeCopy(state.previousLsf, frames[2].lsf, kMelpeLsfCount);
}
