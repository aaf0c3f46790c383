/*
 * Trains the 1200 bit/s codebooks on superframes of three frames taken from the encoder's front
 * end. Superframes are first sorted by voicing, because the voicing pattern decides which tables
 * code them; then pitch, gain, frame 2's LSF codebooks, the interpolation rows and the residual
 * stages are trained in that order. The LSF order matters: the rows predict frames 0 and 1 from
 * frame 2's candidate, and the residual stages code what that prediction misses. The quantisers
 * carry state between superframes, so passes that depend on it walk each file in time order. A
 * last evaluation measures distortions and row usage.
 */
#include "tools/melpe-tables/MelpeTrainer1200.hpp"

#include "engine/codecs/melpe/MelpeAnalysis.hpp"
#include "engine/codecs/melpe/MelpeBitstream1200.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "engine/codecs/melpe/MelpeLsf1200.hpp"
#include "engine/codecs/melpe/MelpePreprocessor.hpp"
#include "engine/codecs/melpe/MelpeQuantise1200.hpp"
#include "engine/codecs/melpe/MelpeQuantise2400.hpp"
#include "engine/codecs/melpe/MelpeRefine1200.hpp"
#include "tools/melpe-tables/MelpeTrainerSupport.hpp"

#include <array>
#include <cstdio>
#include <limits>
#include <memory>
#include <span>

namespace MelpeTraining
{
namespace
{

constexpr int kFrames = 3;
constexpr int kDims = kMelpeLsfCount;
// Frames 0 and 1 are predicted and coded as one vector: the first kDims elements belong to frame
// 0, the rest to frame 1.
constexpr int kPairDims = 2 * kMelpeLsfCount;
constexpr int kRows = 16;
constexpr int kGains = 6;
constexpr int kGainRows = 1024;
constexpr int16_t kUnvoicedWeight = 6554;  // 0.2 in Q15, as the LSF quantiser scales

constexpr MelpeTable kMsvq[4] = {MelpeTable::lsf1200MsvqStage1, MelpeTable::lsf1200MsvqStage2,
                                 MelpeTable::lsf1200MsvqStage3, MelpeTable::lsf1200MsvqStage4};
// The rows address 256 * 64 * 32 * 32 = 2^24 combinations; the counts must match the tables, as
// they are used to clear and train them.
constexpr int kMsvqRows[4] = {256, 64, 32, 32};
constexpr MelpeTable kResidual[4] = {MelpeTable::lsf1200ResidualStage1, MelpeTable::lsf1200ResidualStage2,
                                     MelpeTable::lsf1200ResidualStage3, MelpeTable::lsf1200ResidualStage4};
constexpr int kResidualRows[4] = {256, 64, 64, 64};
// Interpolation coefficients are kept within -0.5 .. 1.5 (Q14): a prediction
// beyond that leans on one frame so hard that a wider range would only
// follow outliers, and the 32-bit prediction sums of other implementations
// stay far from overflow.
constexpr int16_t kRowLow = -8192;
constexpr int16_t kRowHigh = 24576;

// Packs the unvoiced flags into a number from 0 to 7 with frame 0 as the highest bit, so flags
// must be 0 or 1. Flags 0, 0, 1 give 1 (only frame 2 unvoiced), and 1, 0, 0 give 4.
int pattern(const Superframe& s)
{
    return 4 * s.uvFlag[0] + 2 * s.uvFlag[1] + s.uvFlag[2];
}

int voicedCount(const Superframe& s)
{
    return (s.uvFlag[0] == 0) + (s.uvFlag[1] == 0) + (s.uvFlag[2] == 0);
}

// These are exactly the patterns with at least two voiced frames: all voiced, or one frame
// unvoiced. In the other four patterns each frame's LSFs are coded on their own.
bool interpolated(int p)
{
    return p == 0 || p == 1 || p == 2 || p == 4;
}

// A superframe stores two gains per frame in a row, so frame 2's second gain is gain[5].
bool active(const Superframe& s, int frame)
{
    return s.gain[2 * frame + 1] > kSilentGain;
}

// The three frame records the 1200 bit/s quantisers read.
void toFrames(const Superframe& s, MelpeFrameParameters* frames)
{
    for (int f = 0; f < kFrames; ++f) {
        // Fields the superframe does not store start out at their defaults. The quantisers work on
        // these copies, so the corpus stays unchanged across passes.
        frames[f] = MelpeFrameParameters{};
        std::copy_n(s.lsf[f], kDims, frames[f].lsf);
        frames[f].pitch = s.pitch[f];
        frames[f].uvFlag = s.uvFlag[f];
        frames[f].gain[0] = s.gain[2 * f];
        frames[f].gain[1] = s.gain[2 * f + 1];
    }
}

// The state is bound to the set in training, so the quantisers see its current tables; the set
// must outlive the state.
std::unique_ptr<MelpeEncoderState> freshState(const MelpeCodebooks& set)
{
    auto state = std::make_unique<MelpeEncoderState>();
    melpeEncoderInitWith(state.get(), &set);
    return state;
}

// Runs fn(state, index) over every superframe of every file, file by file in
// time order on one encoder state per file (files in parallel), so state
// the quantisers carry between superframes is the encoder's.
template <typename Fn>
void eachFileInOrder(const SuperframeCorpus& corpus, const MelpeCodebooks& set, int threads, const Fn& fn)
{
    // Work is split by file and not by superframe, because a superframe's result depends on the
    // state left by the one before it. fn runs on several threads at once and may write only to
    // places that belong to its index.
    parallelFor(corpus.files(), threads, [&](size_t f) {
        auto state = freshState(set);
        for (size_t i = corpus.fileStart[f]; i < corpus.fileStart[f + 1]; ++i) {
            fn(*state, i);
        }
    });
}

// Adds half the squared log-pitch error of each voiced frame; unvoiced frames cost nothing. An
// error of 100 in one voiced frame counts 5000.
int64_t maskedPitchDistortion(const Superframe& s, const int16_t* c)
{
    int64_t d = 0;
    for (int k = 0; k < kFrames; ++k) {
        if (s.uvFlag[k] == 0) {
            const int64_t e = int64_t{s.logPitch[k]} - c[k];
            d += (e * e) >> 1;
        }
    }
    return d;
}

// The gain search's distortion and nearest row (the first smallest).
int nearestGain(const int16_t* book, const int16_t* target, int64_t& distortion)
{
    int best = 0;
    distortion = std::numeric_limits<int64_t>::max();
    for (int v = 0; v < kGainRows; ++v) {
        int64_t d = 0;
        for (int j = 0; j < kGains; ++j) {
            // The saturated difference lies within 16 bits, so its square is at most 2^30 and fits
            // in 32 bits; the sum over the six gains is kept in 64.
            const int32_t e = melpeSub(target[j], book[kGains * v + j]);
            d += (e * e) >> 2;
        }
        if (d < distortion) {
            distortion = d;
            best = v;
        }
    }
    return best;
}

// The row of a stage nearest under the LSF searches' weighted distance; on
// equal distances the later row, as the searches' lists order them.
int nearestStageRow(const int16_t* book, int rows, int dims, const int16_t* target, const int16_t* weights,
                    int64_t& distortion)
{
    int best = 0;
    distortion = std::numeric_limits<int64_t>::max();
    for (int row = 0; row < rows; ++row) {
        const int64_t d = melpeLsfDistance(book + dims * row, target, weights, dims);
        if (d <= distortion) {
            distortion = d;
            best = row;
        }
    }
    return best;
}

// Shared by two uses: the MSVQ samples fill the first kDims elements, the residual samples all of
// them.
struct StageSample
{
    int16_t target[kPairDims];
    int16_t weights[kPairDims];
    int stages;  // how many stages code this sample
};

// Trains multi-stage codebooks one stage after the other: stage s by
// k-means on what the codec's M-best search over the earlier (trained)
// stages leaves, the later stages zero meanwhile.  search(sample, out)
// writes the search's reconstruction.
template <typename Search>
void trainStages(MelpeCodebooks& set, const MelpeTable* tables, const int* rows, int dims,
                 const std::vector<StageSample>& samples, int16_t firstLow, int16_t firstHigh,
                 const MelpeTrainOptions& options, uint32_t seed, const char* what, const Search& search)
{
    for (int s = 0; s < 4; ++s) {
        // No row is kept here, unlike the 2400 bit/s stages. With the later stages all zero, the
        // search below can add nothing from them, so its output is the sum of the trained stages
        // alone.
        for (int later = s; later < 4; ++later) {
            std::fill_n(set.table(tables[later]), rows[later] * dims, int16_t{0});
        }
        // A stage learns from the samples that reach it. Residual samples with two stages shape
        // stages 1 and 2, while stages 3 and 4 are trained on four-stage samples only.
        std::vector<size_t> members;
        for (size_t i = 0; i < samples.size(); ++i) {
            if (samples[i].stages > s) {
                members.push_back(i);
            }
        }
        std::vector<StageSample> residuals(members.size());
        parallelFor(members.size(), options.threads, [&](size_t m) {
            const StageSample& sample = samples[members[m]];
            StageSample& r = residuals[m];
            r = sample;
            if (s > 0) {
                int16_t out[kPairDims];
                // The search always starts from the full target, not from the last stage's
                // residual, because the M-best search may change its choice in early stages once a
                // later one has content.
                search(sample, out);
                melpeSubtractVectors(r.target, sample.target, out, dims);
            }
        });
        int16_t* book = set.table(tables[s]);
        // The first stage is held to the caller's range, since it may code non-negative LSFs
        // directly; later stages code signed differences and get the full 16-bit range. Adding 1
        // to each weight keeps coordinates of weight zero from dropping out of the centroid. The
        // stage number shifts the seed, so one call uses four seeds in a row.
        kMeans(
            book, rows[s], dims, residuals.size(), {}, s == 0 ? firstLow : kMelpeMin16,
            s == 0 ? firstHigh : kMelpeMax16, options.iterations, seed + static_cast<uint32_t>(s),
            eachSample(options.threads,
                       [&](size_t i, const int16_t* b, int64_t& cost) {
                           return nearestStageRow(b, rows[s], dims, residuals[i].target, residuals[i].weights, cost);
                       }),
            [&](size_t i, int d) { return residuals[i].target[d]; },
            [&](size_t i, int d) { return int64_t{residuals[i].weights[d]} + 1; });
        std::fprintf(stderr, "melpe-tables train: %s stage %d trained\n", what, s + 1);
    }
}

// The frame-2 candidate an interpolated superframe's indices name: the
// single-stage vector (voicing pattern 1) or the MSVQ path's sum.
void candidateOf(const MelpeCodebooks& set, int p, const int16_t* words, int16_t* c)
{
    if (p == 1) {
        std::copy_n(set.table(MelpeTable::lsf1200Single) + kDims * words[0], kDims, c);
        return;
    }
    std::fill_n(c, kDims, int16_t{0});
    for (int s = 0; s < 4; ++s) {
        melpeAddSat(c, set.table(kMsvq[s]) + kDims * words[s], kDims);
    }
}

// What the LSF quantiser did with one superframe: its index words and the
// previousLsf it predicted from.
struct LsfOutcome
{
    int16_t words[12];
    int16_t previous[kDims];
};

std::vector<LsfOutcome> quantiseLsf(const SuperframeCorpus& corpus, const MelpeCodebooks& set, int threads)
{
    std::vector<LsfOutcome> out(corpus.superframes.size());
    eachFileInOrder(corpus, set, threads, [&](MelpeEncoderState& state, size_t i) {
        MelpeFrameParameters frames[kFrames];
        toFrames(corpus.superframes[i], frames);
        // Has to be copied before the quantiser runs, since that replaces it with the value for
        // the next superframe.
        std::copy_n(state.previousLsf, kDims, out[i].previous);
        melpeQuantizeLsf1200(state, frames);
        std::copy_n(state.quantIndices.lsfIndex, 12, out[i].words);
    });
    return out;
}

// A Q14 blend, still to be shifted right by 14. Coefficient 4096 is a quarter: previous 8000 and
// current 4000 give 4096 * 8000 + 12288 * 4000 = 81920000, which is 5000 after the shift. The
// 64-bit sum leaves room for coefficients outside 0 to 1.
int64_t predictionSum(int16_t coefficient, int16_t previous, int16_t current)
{
    return int64_t{coefficient} * previous + int64_t{16384 - coefficient} * current;
}

// The interpolation rows: k-means whose assignment is the encoder's joint
// search (run superframe by superframe, so previousLsf is what the encoder
// holds after quantising frame 2 with the trained codebooks) and whose
// centroid is, per coefficient, the weighted least-squares fit of the
// members' frame-0 or frame-1 LSFs between previousLsf and the candidate.
void trainRows(const SuperframeCorpus& corpus, MelpeCodebooks& set, const MelpeTrainOptions& options)
{
    int16_t* rows = set.table(MelpeTable::lsf1200Interpolation);
    // The quoted coefficients (row 0 columns 0-3 and 10-12, row 1 columns
    // 10-12) stay.
    auto anchored = [](int row, int column) {
        return (row == 0 && (column <= 3 || (column >= 10 && column <= 12))) ||
               (row == 1 && column >= 10 && column <= 12);
    };
    for (int pass = 0; pass < options.iterations; ++pass) {
        // The whole corpus is quantised again in each pass, because changed rows change the chosen
        // words and through them the previousLsf of later superframes.
        const std::vector<LsfOutcome> outcome = quantiseLsf(corpus, set, options.threads);
        std::vector<size_t> members;
        for (size_t i = 0; i < corpus.superframes.size(); ++i) {
            const int p = pattern(corpus.superframes[i]);
            // Patterns 2 and 4 also use an interpolation row, but they take no part in the fit.
            if (p == 0 || p == 1) {
                members.push_back(i);
            }
        }
        // A weight below 2^15, two differences below 2^16 and the factor 2^14 can make a single
        // term of num approach 2^61, so a handful of members could overflow 64 bits.
        std::vector<__int128> num(kRows * kPairDims, 0);
        std::vector<__int128> den(kRows * kPairDims, 0);
        std::vector<size_t> count(kRows, 0);
        std::vector<int64_t> cost(members.size(), 0);
        std::vector<std::array<int16_t, kDims>> candidate(members.size());
        for (size_t m = 0; m < members.size(); ++m) {
            const Superframe& s = corpus.superframes[members[m]];
            const LsfOutcome& o = outcome[members[m]];
            candidateOf(set, pattern(s), o.words, candidate[m].data());
            const int row = o.words[4];
            ++count[static_cast<size_t>(row)];
            for (int j = 0; j < kPairDims; ++j) {
                const int f = j / kDims;
                const int k = j % kDims;
                // The model is lsf = c + a * (previous - c), so the best a is sum(w * d * e) /
                // sum(w * d * d). With previous 8000, candidate 4000 and LSF 5000, d is 4000 and e
                // is 1000, giving a = 0.25, or 4096 in Q14.
                const int64_t c = candidate[m][static_cast<size_t>(k)];
                const int64_t d = o.previous[k] - c;
                const int64_t e = s.lsf[f][k] - c;
                const int64_t w = s.weights[f][k];
                num[static_cast<size_t>(row * kPairDims + j)] += static_cast<__int128>(w) * d * e * 16384;
                den[static_cast<size_t>(row * kPairDims + j)] += static_cast<__int128>(w) * d * d;
                // Measures how badly the row as it stands predicts this member. The costs must be
                // collected before the rows are rewritten below, since they choose the members
                // that refill empty rows.
                const int64_t miss = ((predictionSum(rows[row * kPairDims + j], o.previous[k],
                                                     static_cast<int16_t>(c)) >> 14) - s.lsf[f][k]);
                cost[m] += w * miss * miss;
            }
        }
        // Keeps one member from refilling two empty rows in the same pass, which would make the
        // rows equal.
        std::vector<bool> taken(members.size(), false);
        for (int row = 0; row < kRows; ++row) {
            int16_t* r = rows + row * kPairDims;
            if (count[static_cast<size_t>(row)] == 0) {
                // An empty row takes the exact fit of the worst-predicted
                // member of the busiest row.
                const size_t busiest =
                    static_cast<size_t>(std::max_element(count.begin(), count.end()) - count.begin());
                // The value members.size() means that no member has been found yet.
                size_t worst = members.size();
                for (size_t m = 0; m < members.size(); ++m) {
                    if (static_cast<size_t>(outcome[members[m]].words[4]) == busiest && !taken[m] &&
                        (worst == members.size() || cost[m] > cost[worst])) {
                        worst = m;
                    }
                }
                // The busiest row has no member left to give, so the empty row keeps its
                // coefficients for this pass.
                if (worst == members.size()) {
                    continue;
                }
                taken[worst] = true;
                // Moving the count lets the next empty row pick the busiest row afresh. The sums
                // in num and den are left alone, so the moved member still counts in the fit of
                // its old row in this pass.
                count[busiest] -= 1;
                count[static_cast<size_t>(row)] = 1;
                const Superframe& s = corpus.superframes[members[worst]];
                const LsfOutcome& o = outcome[members[worst]];
                for (int j = 0; j < kPairDims; ++j) {
                    const int f = j / kDims;
                    const int k = j % kDims;
                    const int32_t d = o.previous[k] - candidate[worst][static_cast<size_t>(k)];
                    // When previousLsf equals the candidate, every coefficient predicts the same
                    // value, so there is nothing to fit and the old coefficient stays. Anchored
                    // coefficients stay in any case.
                    if (anchored(row, j) || d == 0) {
                        continue;
                    }
                    const int64_t e = s.lsf[f][k] - candidate[worst][static_cast<size_t>(k)];
                    // With e = 3000 and d = 1000 the exact fit is 3.0, or 49152, which is cut to
                    // 24576 (1.5).
                    r[j] = static_cast<int16_t>(std::clamp<int64_t>(e * 16384 / d, kRowLow, kRowHigh));
                }
                continue;
            }
            for (int j = 0; j < kPairDims; ++j) {
                const size_t k = static_cast<size_t>(row * kPairDims + j);
                // A zero denominator means that no member with a positive weight had a difference
                // between previousLsf and candidate, so the data say nothing about this
                // coefficient.
                if (anchored(row, j) || den[k] == 0) {
                    continue;
                }
                const __int128 half = den[k] / 2;
                // Rounds to the nearest integer with halves away from zero, the same for both
                // signs: -7 / 2 is computed as -((7 + 1) / 2) = -4. Plain division would cut
                // toward zero.
                const __int128 q = num[k] >= 0 ? (num[k] + half) / den[k] : -((-num[k] + half) / den[k]);
                r[j] = static_cast<int16_t>(std::clamp<__int128>(q, kRowLow, kRowHigh));
            }
        }
    }
    std::fprintf(stderr, "melpe-tables train: 1200 interpolation rows trained\n");
}

struct Evaluation
{
    double lsf = 0;
    double pitch = 0;
    double gain = 0;
    // Per table (canonical order), which rows the quantisers chose.
    std::vector<std::vector<bool>> used;
};

// The 1200 bit/s quantisers over a corpus, superframe by superframe as the
// encoder runs them.
Evaluation evaluate(const SuperframeCorpus& corpus, const MelpeCodebooks& set, int threads)
{
    struct PerSuperframe
    {
        int64_t lsf = 0;
        int64_t pitch = -1;  // -1: fewer than two voiced frames
        int64_t gain = 0;
        int16_t pitchIndex = 0;
        int16_t gainIndex = 0;
        int16_t words[12] = {};
    };
    std::vector<PerSuperframe> per(corpus.superframes.size());
    eachFileInOrder(corpus, set, threads, [&](MelpeEncoderState& state, size_t i) {
        const Superframe& s = corpus.superframes[i];
        PerSuperframe& out = per[i];
        MelpeFrameParameters frames[kFrames];
        toFrames(s, frames);
        melpeQuantizeLsf1200(state, frames);
        for (int f = 0; f < kFrames; ++f) {
            // After the quantiser has run, frames holds the LSFs to be compared with the originals
            // in the superframe.
            out.lsf += melpeLsfDistance(frames[f].lsf, s.lsf[f], s.weights[f], kDims);
        }
        std::copy_n(state.quantIndices.lsfIndex, 12, out.words);
        melpeQuantizePitch1200(state, frames);
        const int v = voicedCount(s);
        // The table and the meaning of the pitch index depend on the number of voiced frames. With
        // fewer than two, pitch stays at -1 and the superframe is left out of the mean.
        if (v >= 2) {
            out.pitchIndex = state.quantIndices.pitchIndex;
            const MelpeTable book = v == 2 ? MelpeTable::pitch1200TwoVoiced : MelpeTable::pitch1200ThreeVoiced;
            out.pitch = maskedPitchDistortion(s, set.table(book) + 3 * out.pitchIndex);
        }
        melpeQuantizeGain1200(state, frames);
        out.gainIndex = state.quantIndices.gainIndex[0];
        int64_t d = 0;
        // The distortion is the smallest over the whole gain codebook, while the row marked as
        // used is the quantiser's own gainIndex.
        nearestGain(set.table(MelpeTable::gain1200), s.gain, d);
        out.gain = d;
    });

    Evaluation ev;
    // Sized for all tables so that a MelpeTable value can index it directly; tables this trainer
    // does not touch stay unmarked.
    ev.used.resize(kMelpeTableCount);
    for (size_t t = 0; t < kMelpeTableCount; ++t) {
        ev.used[t].assign(melpeTableSpec(static_cast<MelpeTable>(t)).rows, false);
    }
    auto mark = [&](MelpeTable t, int row) { ev.used[static_cast<size_t>(t)][static_cast<size_t>(row)] = true; };
    int64_t lsf = 0, pitch = 0, gain = 0;
    size_t pitched = 0;
    for (size_t i = 0; i < per.size(); ++i) {
        const Superframe& s = corpus.superframes[i];
        const PerSuperframe& o = per[i];
        lsf += o.lsf;
        gain += o.gain;
        mark(MelpeTable::gain1200, o.gainIndex);
        if (o.pitch >= 0) {
            pitch += o.pitch;
            ++pitched;
            mark(voicedCount(s) == 2 ? MelpeTable::pitch1200TwoVoiced : MelpeTable::pitch1200ThreeVoiced,
                 o.pitchIndex);
        }
        const int p = pattern(s);
        // Marks the words the encoder really uses for the pattern. Words outside that layout may
        // hold leftovers and must not count as used rows.
        auto msvq = [&](int word) {
            for (int st = 0; st < 4; ++st) {
                mark(kMsvq[st], o.words[word + st]);
            }
        };
        auto single = [&](int word) { mark(MelpeTable::lsf1200Single, o.words[word]); };
        if (interpolated(p)) {
            p == 1 ? single(0) : msvq(0);
            mark(MelpeTable::lsf1200Interpolation, o.words[4]);
            // Only pattern 1 uses all four residual stages; the other interpolated patterns stop
            // after two.
            for (int st = 0; st < (p == 1 ? 4 : 2); ++st) {
                mark(kResidual[st], o.words[8 + st]);
            }
        } else {
            for (int f = 0; f < kFrames; ++f) {
                s.uvFlag[f] != 0 ? single(4 * f) : msvq(4 * f);
            }
        }
    }
    // The divisors are at least 1, so an empty held-out corpus gives means of 0. Pitch is averaged
    // over the superframes that have a pitch row, not over all.
    const double n = static_cast<double>(std::max<size_t>(per.size(), 1));
    ev.lsf = static_cast<double>(lsf) / n;
    ev.gain = static_cast<double>(gain) / n;
    ev.pitch = static_cast<double>(pitch) / static_cast<double>(std::max<size_t>(pitched, 1));
    return ev;
}

}  // namespace

// Stores the end of this file, which is the start of the next. Files of 5, 0 and 7 superframes
// added to an empty corpus append 5, 5 and 12, so a file without superframes is an empty range.
void SuperframeCorpus::add(const std::vector<Superframe>& file)
{
    superframes.insert(superframes.end(), file.begin(), file.end());
    fileStart.push_back(superframes.size());
}

std::vector<Superframe> extractSuperframes(const std::vector<int16_t>& pcm)
{
    std::vector<Superframe> out;
    auto state = std::make_unique<MelpeEncoderState>();
    melpeEncoderInitWith(state.get(), nullptr);
    MelpeEncoderState& s = *state;
    MelpeFrameParameters* frames = s.frames;
    // New samples go in behind two frames of history, so the buffer holds five frames once a
    // superframe has been filtered.
    constexpr int kInputOffset = 2 * kMelpeFrameSamples;
    for (size_t start = 0; start + kMelpeSamples1200 <= pcm.size(); start += kMelpeSamples1200) {
        int16_t input[kMelpeSamples1200];
        std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(start), kMelpeSamples1200, input);
        // Each frame is preprocessed, filtered and analysed before the next one, with the analysis
        // start moving by one frame each time. The filters carry their memories across these
        // steps, so the order is fixed.
        for (int i = 0; i < kFrames; ++i) {
            std::span<int16_t> frame(input + kMelpeFrameSamples * i, kMelpeFrameSamples);
            melpePreprocessFrame(s, frame, frame, kMelpeRate1200);
            melpeInputFilter(s, frame.data(), s.speechHistory + kInputOffset + kMelpeFrameSamples * i);
            int16_t lpc[kDims];
            melpeAnalyzeFrame(s, s.speechHistory + kMelpeFrameSamples * i, frames[i], i, kMelpeRate1200, lpc);
        }
        // Refinement looks at the three frames together, so it has to wait for the last analysis.
        // The values stored below are the refined ones, which are what the quantisers receive in
        // the encoder.
        melpeRefineSuperframe1200(s, frames);
        Superframe sf{};
        for (int f = 0; f < kFrames; ++f) {
            std::copy_n(frames[f].lsf, kDims, sf.lsf[f]);
            // The weights are worked out anew from the LSFs after refinement, because the
            // coefficients from the analysis may no longer match them. The conversion gets a
            // scratch copy.
            int16_t lsf[kDims];
            int16_t lpc[kDims];
            std::copy_n(frames[f].lsf, kDims, lsf);
            melpeLsfToLpc(lsf, lpc);
            melpeLsfWeights(lpc, frames[f].lsf, sf.weights[f]);
            // Lowers the weight of an unvoiced frame 0 or 1 to a fifth, so 5000 becomes about
            // 1000; frame 2 keeps its full weight. Distances and centroids both use the scaled
            // weights.
            if (f < 2 && frames[f].uvFlag != 0) {
                melpeScaleQ15(sf.weights[f], kUnvoicedWeight, kDims);
            }
            sf.pitch[f] = frames[f].pitch;
            // Pitch training and pitch distortion work on this logarithm, not on the pitch itself.
            sf.logPitch[f] = melpeLog10(frames[f].pitch, 7);
            sf.uvFlag[f] = frames[f].uvFlag;
            sf.gain[2 * f] = frames[f].gain[0];
            sf.gain[2 * f + 1] = frames[f].gain[1];
        }
        out.push_back(sf);
        // Keeps the last two frames as history for the next superframe; it must follow the
        // analysis, which reads the whole buffer.
        melpeCopy(s.speechHistory, s.speechHistory + kMelpeSamples1200, kInputOffset);
    }
    return out;
}

// Trains the thirteen tables inside set and fills the 1200 bit/s part of the report. If a kind of
// training material is missing, it returns false before changing a table.
bool train1200(const MelpeTrainOptions& options, const SuperframeCorpus& training, const SuperframeCorpus& heldOut,
               MelpeCodebooks& set, MelpeTrainReport& report, std::string& error)
{
    const std::vector<Superframe>& all = training.superframes;
    report.trainingSuperframes = all.size();
    report.heldOutSuperframes = heldOut.superframes.size();

    // These lists hold indices into all, not copies. A superframe may be in several of them, for
    // example in three, gains and pairs.
    std::vector<size_t> two, three, gains;
    std::vector<std::pair<size_t, int>> singleFrames, msvqFrames;  // (superframe, frame)
    std::vector<size_t> pairs;
    for (size_t i = 0; i < all.size(); ++i) {
        const Superframe& s = all[i];
        const int v = voicedCount(s);
        if (v == 2) {
            two.push_back(i);
        } else if (v == 3) {
            three.push_back(i);
        }
        // One gain above the silence level is enough to keep a superframe; only those with all six
        // at or below it are left out.
        if (*std::max_element(s.gain, s.gain + kGains) > kSilentGain) {
            gains.push_back(i);
        }
        const int p = pattern(s);
        // When frames 0 and 1 are interpolated, only frame 2 is coded directly, so it alone feeds
        // the LSF codebooks. In the other patterns each active frame feeds the codebook that
        // matches its voicing.
        if (interpolated(p)) {
            pairs.push_back(i);
            if (active(s, 2)) {
                (p == 1 ? singleFrames : msvqFrames).emplace_back(i, 2);
            }
        } else {
            for (int f = 0; f < kFrames; ++f) {
                if (active(s, f)) {
                    (s.uvFlag[f] != 0 ? singleFrames : msvqFrames).emplace_back(i, f);
                }
            }
        }
    }
    // Each of the six lists must have a member, since the k-means runs below take their starting
    // rows from samples.
    const size_t fewest = std::min({two.size(), three.size(), gains.size(), singleFrames.size(), msvqFrames.size(),
                                    pairs.size()});
    if (fewest == 0) {
        error = options.corpusDir + ": too little speech to train the 1200 bit/s codebooks on (" +
                std::to_string(two.size()) + " superframes with two voiced frames, " +
                std::to_string(three.size()) + " with three, " + std::to_string(pairs.size()) + " interpolated)";
        return false;
    }

    // 1. Pitch: the encoder's search (preselection, then the smoothness
    // costs against the quantised pitch it carries), run superframe by
    // superframe; only voiced frames count in a member's distortion and in
    // each coordinate's centroid.
    for (const bool threeVoiced : {false, true}) {
        const std::vector<size_t>& members = threeVoiced ? three : two;
        const MelpeTable table = threeVoiced ? MelpeTable::pitch1200ThreeVoiced : MelpeTable::pitch1200TwoVoiced;
        const MelpeTableSpec& spec = melpeTableSpec(table);
        // Maps a superframe to its place in members, or -1. It is needed because the search below
        // visits all superframes and not only the members.
        std::vector<int> slot(all.size(), -1);
        for (size_t m = 0; m < members.size(); ++m) {
            slot[members[m]] = static_cast<int>(m);
        }
        // Superframes outside members are quantised too, as they change the quantised pitch
        // carried to the next one. The search reads the table through set, so book must be that
        // same table for the cost to fit the chosen row. File workers do not collide, because each
        // member belongs to one file.
        auto assign = [&](const int16_t* book, std::vector<int>& cell, std::vector<int64_t>& cost) {
            eachFileInOrder(training, set, options.threads, [&](MelpeEncoderState& state, size_t i) {
                MelpeFrameParameters frames[kFrames];
                toFrames(all[i], frames);
                melpeQuantizePitch1200(state, frames);
                if (slot[i] >= 0) {
                    const size_t m = static_cast<size_t>(slot[i]);
                    cell[m] = state.quantIndices.pitchIndex;
                    cost[m] = maskedPitchDistortion(all[i], book + 3 * cell[m]);
                }
            });
        };
        // An unvoiced coordinate takes its member's mean voiced log pitch, so
        // a row started from a member stays in range; it weighs nothing.
        auto value = [&](size_t m, int d) {
            const Superframe& s = all[members[m]];
            if (s.uvFlag[d] == 0) {
                return s.logPitch[d];
            }
            int32_t sum = 0;
            for (int k = 0; k < kFrames; ++k) {
                sum += s.uvFlag[k] == 0 ? s.logPitch[k] : 0;
            }
            return static_cast<int16_t>(sum / voicedCount(s));
        };
        // A copy of a member is sure to win it only when the search has no
        // step from the previous superframe to weigh: frame 0 unvoiced, or
        // the superframe before ended unvoiced (or the file starts).
        std::vector<bool> freshStart(members.size(), false);
        for (size_t f = 0; f < training.files(); ++f) {
            for (size_t i = training.fileStart[f]; i < training.fileStart[f + 1]; ++i) {
                if (slot[i] >= 0) {
                    // The check for the start of the file comes before all[i - 1], so the lookup
                    // never reaches into another file or before the first superframe.
                    freshStart[static_cast<size_t>(slot[i])] =
                        all[i].uvFlag[0] != 0 || i == training.fileStart[f] || all[i - 1].uvFlag[2] != 0;
                }
            }
        }
        // Unvoiced coordinates get weight 0, with no 1 added, so the filled-in means cannot move a
        // centroid. The fixed rows are 0 for the three-voiced table and 0 and 1 for the other; the
        // unused-row report at the end relies on the same rows.
        kMeans(
            set.table(table), spec.rows, 3, members.size(), threeVoiced ? std::vector<int>{0} : std::vector<int>{0, 1},
            spec.lowest, spec.highest, options.iterations, options.seed + (threeVoiced ? 11 : 10), assign, value,
            [&](size_t m, int d) { return int64_t{all[members[m]].uvFlag[d] == 0 ? 1 : 0}; },
            [&](size_t m) { return freshStart[m]; });
        std::fprintf(stderr, "melpe-tables train: 1200 pitch codebook (%s voiced) trained\n",
                     threeVoiced ? "three" : "two");
    }

    // 2. Gains, plain squared error.
    {
        // Gains can be thinned because each member is searched on its own. The pitch step above
        // uses all its members, since its search needs consecutive superframes.
        const std::vector<size_t> members = stride(gains, options.maxFrames);
        const MelpeTableSpec& spec = melpeTableSpec(MelpeTable::gain1200);
        kMeans(
            set.table(MelpeTable::gain1200), kGainRows, kGains, members.size(), {0, 1}, spec.lowest, spec.highest,
            options.iterations, options.seed + 12,
            eachSample(options.threads,
                       [&](size_t m, const int16_t* book, int64_t& cost) {
                           return nearestGain(book, all[members[m]].gain, cost);
                       }),
            [&](size_t m, int d) { return all[members[m]].gain[d]; }, [](size_t, int) { return int64_t{1}; });
        std::fprintf(stderr, "melpe-tables train: 1200 gain codebook trained\n");
    }

    // 3. Frame 2's LSF codebooks, on the frames the encoder codes with each:
    // unvoiced ones with the 512-entry codebook, voiced ones with the MSVQ.
    {
        const std::vector<std::pair<size_t, int>> members = stride(singleFrames, options.maxFrames);
        // Returns pointers into the corpus to the LSFs and weights of one member; they stay valid
        // because the corpus is not changed here.
        auto frame = [&](size_t m) { return std::make_pair(all[members[m].first].lsf[members[m].second],
                                                           all[members[m].first].weights[members[m].second]); };
        // The rows hold LSFs themselves, not differences, so the range starts at 0. There are no
        // fixed rows. As with pitch, the search reads the table through set, and the cost is
        // measured on the vector it returns.
        kMeans(
            set.table(MelpeTable::lsf1200Single), 512, kDims, members.size(), {}, 0, kMelpeMax16, options.iterations,
            options.seed + 13,
            eachSample(options.threads,
                       [&](size_t m, const int16_t*, int64_t& cost) {
                           const auto [lsf, weights] = frame(m);
                           int16_t out[kDims];
                           int16_t index = 0;
                           melpeSearchLsfCodebook(set, lsf, weights, out, index);
                           cost = melpeLsfDistance(out, lsf, weights, kDims);
                           return static_cast<int>(index);
                       }),
            [&](size_t m, int d) { return frame(m).first[d]; },
            [&](size_t m, int d) { return int64_t{frame(m).second[d]} + 1; });
        std::fprintf(stderr, "melpe-tables train: 1200 single-stage LSF codebook trained\n");
    }
    {
        // Only the first kDims elements are filled, matching the dims passed to trainStages. All
        // samples use four stages, so each stage trains on the full list.
        const std::vector<std::pair<size_t, int>> members = stride(msvqFrames, options.maxFrames);
        std::vector<StageSample> samples(members.size());
        for (size_t m = 0; m < members.size(); ++m) {
            const Superframe& s = all[members[m].first];
            std::copy_n(s.lsf[members[m].second], kDims, samples[m].target);
            std::copy_n(s.weights[members[m].second], kDims, samples[m].weights);
            samples[m].stages = 4;
        }
        // The first stage codes the LSF vector itself, with no mean removed, and is therefore kept
        // at 0 or above. Seeds 14 to 17 are used here.
        trainStages(set, kMsvq, kMsvqRows, kDims, samples, 0, kMelpeMax16, options, options.seed + 14, "1200 MSVQ",
                    [&](const StageSample& sample, int16_t* out) {
                        int16_t indices[4];
                        melpeSearchLsfMsvq(set, sample.target, sample.weights, out, indices, 0);
                    });
    }

    // 4. The interpolation rows, then 5. the residual stages on what the
    // trained rows leave.
    trainRows(training, set, options);
    {
        // Quantises once more, because the last pass of trainRows changed the rows after its own
        // search. The row index, previousLsf and coefficients used below then belong together.
        const std::vector<LsfOutcome> outcome = quantiseLsf(training, set, options.threads);
        const int16_t* rows = set.table(MelpeTable::lsf1200Interpolation);
        std::vector<StageSample> samples;
        for (size_t i : stride(pairs, options.maxFrames)) {
            const Superframe& s = all[i];
            const LsfOutcome& o = outcome[i];
            const int p = pattern(s);
            StageSample sample{};
            int16_t c[kDims];
            candidateOf(set, p, o.words, c);
            for (int j = 0; j < kPairDims; ++j) {
                const int f = j / kDims;
                const int k = j % kDims;
                // The prediction is saturated before it is subtracted, so the residual is taken
                // from a value that fits in 16 bits, as a decoded LSF does.
                const int16_t predicted =
                    melpeSaturate(melpeSaturateLong(predictionSum(rows[o.words[4] * kPairDims + j], o.previous[k], c[k]) >> 14));
                // The residual is stored at four times the LSF scale: an LSF of 5100 predicted as
                // 5000 gives 400.
                sample.target[j] = melpeSaturate(4 * (int32_t{s.lsf[f][k]} - predicted));
                sample.weights[j] = s.weights[f][k];
            }
            // Must agree with the number of stages the quantiser codes for the pattern; it decides
            // which stages learn from this sample and how deep the search goes.
            sample.stages = p == 1 ? 4 : 2;
            samples.push_back(sample);
        }
        // Residuals have either sign, so even the first stage gets the full 16-bit range. Seeds 18
        // to 21 follow those of the MSVQ, so no two codebooks here share a seed.
        trainStages(set, kResidual, kResidualRows, kPairDims, samples, kMelpeMin16, kMelpeMax16, options,
                    options.seed + 18, "1200 residual",
                    [&](const StageSample& sample, int16_t* out) {
                        int16_t indices[4];
                        melpeSearchLsfResidual(set, sample.target, sample.weights, sample.stages, out, indices);
                    });
    }

    // A table added to the training above must be listed here too, or it would neither be marked
    // as trained nor checked for unused rows.
    constexpr MelpeTable kTrained[] = {
        MelpeTable::pitch1200TwoVoiced, MelpeTable::pitch1200ThreeVoiced, MelpeTable::gain1200,
        MelpeTable::lsf1200Single,      kMsvq[0], kMsvq[1], kMsvq[2], kMsvq[3], MelpeTable::lsf1200Interpolation,
        kResidual[0], kResidual[1], kResidual[2], kResidual[3]};
    for (MelpeTable t : kTrained) {
        set.origins[static_cast<size_t>(t)] = "trained";
    }

    // Evaluation waits until all tables are final, because the LSF result depends on the
    // candidate, row and residual tables together.
    const Evaluation trained = evaluate(training, set, options.threads);
    const Evaluation held = evaluate(heldOut, set, options.threads);
    report.lsf1200Training = trained.lsf;
    report.lsf1200HeldOut = held.lsf;
    report.pitch1200Training = trained.pitch;
    report.pitch1200HeldOut = held.pitch;
    report.gain1200Training = trained.gain;
    report.gain1200HeldOut = held.gain;
    for (MelpeTable t : kTrained) {
        const MelpeTableSpec& spec = melpeTableSpec(t);
        for (int row = 0; row < spec.rows; ++row) {
            if (trained.used[static_cast<size_t>(t)][static_cast<size_t>(row)]) {
                continue;
            }
            // Has to follow the fixed rows given to kMeans and the anchored coefficients in
            // trainRows. Interpolation rows 0 and 1 are fixed only in some columns but are listed
            // with the anchors as a whole.
            const bool anchor = (t == MelpeTable::pitch1200TwoVoiced && row <= 1) ||
                                (t == MelpeTable::pitch1200ThreeVoiced && row == 0) ||
                                (t == MelpeTable::gain1200 && row <= 1) ||
                                (t == MelpeTable::lsf1200Interpolation && row <= 1);
            (anchor ? report.unusedAnchors : report.unusedRows1200)
                .push_back(std::string(spec.name) + " row " + std::to_string(row));
        }
    }
    return true;
}

}  // namespace MelpeTraining
