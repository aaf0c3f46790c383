#include "tools/melpe-tables/MelpeTrainer600.hpp"

#include "engine/codecs/melpe/MelpeArithmetic.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "engine/codecs/melpe/MelpeQuantise600.hpp"
#include "engine/codecs/melpe/MelpeReconstruct600.hpp"
#include "engine/codecs/melpe/MelpeRefine600.hpp"
#include "engine/codecs/melpe/MelpeTables600.hpp"
#include "tools/melpe-tables/MelpeTrainer1200.hpp"
#include "tools/melpe-tables/MelpeTrainerSupport.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace MelpeTraining
{
namespace
{

constexpr int kDims = kMelpeLsfCount;
constexpr int kPairDims = kMelpeLsfPairValues600;
constexpr int kGains = kMelpeGainValues600;
// Class 0, then classes 1..5 each full then reduced.
constexpr int kFamilies = 11;
// Rounds of refitting every stage of a family to what the others leave.
constexpr int kRefitRounds = 4;

int classOf(int family)
{
    return family == 0 ? 0 : (family - 1) / 2 + 1;
}

bool reducedOf(int family)
{
    return family != 0 && (family - 1) % 2 == 1;
}

// Class 0 has one family for both allocations: its reduced form is the
// first three stages of the full one.
int familyOf(int pairClass, int reduced)
{
    return pairClass == 0 ? 0 : 1 + 2 * (pairClass - 1) + (reduced != 0 ? 1 : 0);
}

std::string familyName(int family)
{
    const int c = classOf(family);
    return "class " + std::to_string(c) + (c == 0 ? "" : reducedOf(family) ? " reduced" : " full");
}

using Pair = LsfPair600;

std::vector<Pair> pairsOf(const std::vector<Superframe600>& superframes)
{
    std::vector<Pair> pairs;
    pairs.reserve(2 * superframes.size());
    for (const Superframe600& s : superframes) {
        for (int p = 0; p < 2; ++p) {
            Pair pair{};
            for (int half = 0; half < 2; ++half) {
                std::copy_n(s.lsf[2 * p + half], kDims, pair.lsf + kDims * half);
                std::copy_n(s.weights[2 * p + half], kDims, pair.weights + kDims * half);
            }
            pair.pairClass = s.pairClass[p];
            pair.reduced = s.lsfReduced[p];
            pair.active = s.gain[4 * p + 1] > kSilentGain || s.gain[4 * p + 3] > kSilentGain;
            pairs.push_back(pair);
        }
    }
    return pairs;
}

// The index record the searches read a pair's family from (as pair 0).
Melpe600Indices indicesFor(const Pair& pair)
{
    Melpe600Indices q{};
    q.pairClass[0] = pair.pairClass;
    q.lsfReduced[0] = pair.reduced;
    return q;
}

// The encoder's M-best search of one pair: its stage indices.
std::array<int16_t, kMelpeMaxLsfStages600> searchPair(const MelpeCodebooks& set, const Pair& pair)
{
    Melpe600Indices q = indicesFor(pair);
    melpeSearchLsfPair600(set, pair.lsf, 0, q, pair.weights);
    std::array<int16_t, kMelpeMaxLsfStages600> path{};
    std::copy_n(q.lsfStageIndex[0], kMelpeMaxLsfStages600, path.begin());
    return path;
}

// The search's target, the offset from the mean in Q19 as the encoder forms it.
void targetOf(const Pair& pair, const int16_t* mean, int32_t* target)
{
    for (int j = 0; j < kPairDims; ++j) {
        target[j] = 16 * (int32_t{pair.lsf[j]} - mean[j]);
    }
}

// One stage's training sample: the search's target, the sum (Q19) its first
// survivor holds after the earlier stages, and the weights.
struct StageSample600
{
    int32_t target[kPairDims];
    int32_t survivor[kPairDims];
    int16_t weights[kPairDims];
};

// The first row of a stage nearest a sample by the search's own distance;
// stage 1 rows are at a quarter of the others' scale.
int nearestStageRow600(const int16_t* book, int rows, int stage, const StageSample600& sample, int64_t& cost)
{
    int best = 0;
    int64_t bestDistance = 0;
    for (int r = 0; r < rows; ++r) {
        int32_t candidate[kPairDims];
        melpeAddLsfStage600(candidate, sample.survivor, book + kPairDims * r, stage);
        const int64_t distance = melpeLsfDistance600(candidate, sample.target, sample.weights);
        if (r == 0 || distance < bestDistance) {
            best = r;
            bestDistance = distance;
        }
    }
    cost = bestDistance;
    return best;
}

}  // namespace

// Stages trained one after the other each fit what the earlier ones leave,
// but not what the later ones will add: refitting each to what all the
// others leave lets the stages share the error out between them.
void refitLsfStages600(MelpeCodebooks& set, int c, bool reduced, const std::vector<const LsfPair600*>& members,
                       int rounds, int threads)
{
    // Two passes a stage: the first moves the rows, the second lets the
    // paths follow before the next stage is fitted.
    constexpr int kPasses = 2;
    const int16_t* mean = set.table(melpeLsfTable600(c, reduced, 0));
    const int stages = melpeLsfAllocation600(c, reduced ? 1 : 0).stages;
    for (int round = 0; round < rounds; ++round) {
        for (int s = 0; s < stages; ++s) {
            std::vector<const Pair*> coded;
            for (const Pair* p : members) {
                if (s < melpeLsfAllocation600(p->pairClass, p->reduced).stages) {
                    coded.push_back(p);
                }
            }
            int16_t* book = set.table(melpeLsfTable600(c, reduced, s + 1));
            const int rows = melpeTableSpec(melpeLsfTable600(c, reduced, s + 1)).rows;
            const int32_t scale = s == 0 ? 4 : 1;
            for (int pass = 0; pass < kPasses; ++pass) {
                std::vector<StageSample600> samples(coded.size());
                std::vector<int> cell(coded.size());
                parallelFor(coded.size(), threads, [&](size_t i) {
                    StageSample600& sample = samples[i];
                    targetOf(*coded[i], mean, sample.target);
                    std::copy_n(coded[i]->weights, kPairDims, sample.weights);
                    std::fill_n(sample.survivor, kPairDims, 0);
                    const auto path = searchPair(set, *coded[i]);
                    const int own = melpeLsfAllocation600(coded[i]->pairClass, coded[i]->reduced).stages;
                    for (int k = 0; k < own; ++k) {
                        if (k == s) {
                            continue;
                        }
                        const int16_t* row =
                            set.table(melpeLsfTable600(c, reduced, k + 1)) + kPairDims * path[static_cast<size_t>(k)];
                        melpeAddLsfStage600(sample.survivor, sample.survivor, row, k);
                    }
                    int64_t cost = 0;
                    cell[i] = nearestStageRow600(book, rows, s, sample, cost);
                });
                std::vector<__int128> num(static_cast<size_t>(rows) * kPairDims, 0);
                std::vector<int64_t> den(static_cast<size_t>(rows) * kPairDims, 0);
                for (size_t i = 0; i < coded.size(); ++i) {
                    for (int j = 0; j < kPairDims; ++j) {
                        const size_t k = static_cast<size_t>(cell[i]) * kPairDims + static_cast<size_t>(j);
                        const int64_t w = int64_t{samples[i].weights[j]} + 1;
                        num[k] += static_cast<__int128>(w) * (samples[i].target[j] - samples[i].survivor[j]);
                        den[k] += w * scale;
                    }
                }
                for (size_t k = 0; k < num.size(); ++k) {
                    if (den[k] == 0) {
                        continue;
                    }
                    const __int128 half = den[k] / 2;
                    const __int128 q = num[k] >= 0 ? (num[k] + half) / den[k] : -((-num[k] + half) / den[k]);
                    book[k] = static_cast<int16_t>(std::clamp<__int128>(q, kMelpeMin16, kMelpeMax16));
                }
            }
        }
    }
}

namespace
{

// One family: the mean of its pairs (the quoted class-0 first-frame half
// stays), then the stages one after the other, each by k-means on what the
// encoder's M-best search over the trained earlier stages leaves (later
// stages zero meanwhile), assigned by the search's own distance; then the
// stages refitted together.
void trainFamily(MelpeCodebooks& set, int family, const std::vector<const Pair*>& members,
                 const MelpeTrainOptions& options)
{
    const int c = classOf(family);
    const bool reduced = reducedOf(family);
    int16_t* mean = set.table(melpeLsfTable600(c, reduced, 0));
    std::array<int64_t, kPairDims> sum{};
    for (const Pair* p : members) {
        for (int j = 0; j < kPairDims; ++j) {
            sum[static_cast<size_t>(j)] += p->lsf[j];
        }
    }
    const int64_t n = static_cast<int64_t>(members.size());
    for (int j = c == 0 ? kDims : 0; j < kPairDims; ++j) {
        mean[j] = static_cast<int16_t>((sum[static_cast<size_t>(j)] + n / 2) / n);
    }

    const MelpeLsfAllocation600& allocation = melpeLsfAllocation600(c, reduced ? 1 : 0);
    const int stages = allocation.stages;
    for (int s = 0; s < stages; ++s) {
        for (int later = s; later < stages; ++later) {
            const MelpeTableSpec& spec = melpeTableSpec(melpeLsfTable600(c, reduced, later + 1));
            std::fill_n(set.table(melpeLsfTable600(c, reduced, later + 1)), spec.rows * spec.columns, int16_t{0});
        }
        // Class 0's fourth stage codes only the pairs of the full allocation.
        std::vector<const Pair*> coded;
        for (const Pair* p : members) {
            if (s < melpeLsfAllocation600(p->pairClass, p->reduced).stages) {
                coded.push_back(p);
            }
        }
        const int16_t* books[kMelpeMaxLsfStages600];
        for (int k = 0; k < stages; ++k) {
            books[k] = set.table(melpeLsfTable600(c, reduced, k + 1));
        }
        std::vector<StageSample600> samples(coded.size());
        parallelFor(coded.size(), options.threads, [&](size_t i) {
            StageSample600& sample = samples[i];
            targetOf(*coded[i], mean, sample.target);
            std::copy_n(coded[i]->weights, kPairDims, sample.weights);
            std::fill_n(sample.survivor, kPairDims, 0);
            if (s > 0) {
                const auto path = searchPair(set, *coded[i]);
                for (int k = 0; k < s; ++k) {
                    const int16_t* row = books[k] + kPairDims * path[static_cast<size_t>(k)];
                    melpeAddLsfStage600(sample.survivor, sample.survivor, row, k);
                }
            }
        });
        const int rows = 1 << allocation.stageBits[s];
        kMeans(
            set.table(melpeLsfTable600(c, reduced, s + 1)), rows, kPairDims, samples.size(), {}, kMelpeMin16,
            kMelpeMax16, options.iterations, options.seed + 30 + static_cast<uint32_t>(4 * family + s),
            eachSample(options.threads,
                       [&](size_t i, const int16_t* book, int64_t& cost) {
                           return nearestStageRow600(book, rows, s, samples[i], cost);
                       }),
            // Stage 1 aims at the target, at a quarter of its scale; a
            // later stage at what the survivor misses.
            [&](size_t i, int d) {
                return s == 0 ? melpeSaturate(samples[i].target[d] / 4)
                              : melpeSaturate(samples[i].target[d] - samples[i].survivor[d]);
            },
            [&](size_t i, int d) { return int64_t{samples[i].weights[d]} + 1; });
    }
    refitLsfStages600(set, c, reduced, members, kRefitRounds, options.threads);
    std::fprintf(stderr, "melpe-tables train: 600 LSF family %s trained (%zu pairs)\n", familyName(family).c_str(),
                 members.size());
}

// The encoder's gain search over one superframe: the stage indices and the
// quantised gains.
void searchGains(const MelpeCodebooks& set, const Superframe600& s, int16_t* index, int16_t* quantised)
{
    MelpeFrameParameters frames[kMelpeFrames600] = {};
    for (int k = 0; k < kMelpeFrames600; ++k) {
        frames[k].gain[0] = s.gain[2 * k];
        frames[k].gain[1] = s.gain[2 * k + 1];
    }
    Melpe600Indices q{};
    q.gainFamily = s.gainFamily;
    melpeQuantizeGains600(set, frames, q);
    index[0] = q.gainStageIndex[0];
    index[1] = q.gainStageIndex[1];
    for (int k = 0; k < kMelpeFrames600; ++k) {
        quantised[2 * k] = frames[k].gain[0];
        quantised[2 * k + 1] = frames[k].gain[1];
    }
}

int64_t gainError(const int16_t* a, const int16_t* b)
{
    return squaredDistance(a, b, kGains);
}

// A gain family's codebooks on its superframes: the first stage (or the
// single codebook) assigned by the encoder's M-best search, the second
// stage zero meanwhile; then the second stage on what the searched first
// stage leaves, each member to the row whose sum has the smallest key.
void trainGainFamily(MelpeCodebooks& set, int family, const std::vector<const Superframe600*>& members,
                     const MelpeTrainOptions& options)
{
    constexpr MelpeTable kFirst[3] = {MelpeTable::gain600Family0Stage1, MelpeTable::gain600Family1Stage1,
                                      MelpeTable::gain600Family2};
    const MelpeTable first = kFirst[family];
    const MelpeTableSpec& firstSpec = melpeTableSpec(first);
    std::vector<int> anchors;
    if (family == 2) {
        // Row 0 begins with the quoted values; its other four carry on at
        // their level.
        int16_t* row = set.table(first);
        std::fill(row + 4, row + kGains, row[3]);
        anchors.push_back(0);
    }
    const MelpeTable second = family == 0 ? MelpeTable::gain600Family0Stage2 : MelpeTable::gain600Family1Stage2;
    if (family != 2) {
        const MelpeTableSpec& spec = melpeTableSpec(second);
        std::fill_n(set.table(second), spec.rows * spec.columns, int16_t{0});
    }
    // Gains in dB are never negative.
    kMeans(
        set.table(first), firstSpec.rows, kGains, members.size(), anchors, 0, kMelpeMax16, options.iterations,
        options.seed + 80 + static_cast<uint32_t>(family),
        eachSample(options.threads,
                   [&](size_t i, const int16_t*, int64_t& cost) {
                       int16_t index[2];
                       int16_t quantised[kGains];
                       searchGains(set, *members[i], index, quantised);
                       cost = gainError(quantised, members[i]->gain);
                       return static_cast<int>(index[0]);
                   }),
        [&](size_t i, int d) { return members[i]->gain[d]; }, [](size_t, int) { return int64_t{1}; });
    if (family == 2) {
        return;
    }

    std::vector<int16_t> base(members.size());
    parallelFor(members.size(), options.threads, [&](size_t i) {
        int16_t index[2];
        int16_t quantised[kGains];
        searchGains(set, *members[i], index, quantised);
        base[i] = index[0];
    });
    const MelpeTableSpec& spec = melpeTableSpec(second);
    const int16_t* firstBook = set.table(first);
    kMeans(
        set.table(second), spec.rows, kGains, members.size(), {}, kMelpeMin16, kMelpeMax16, options.iterations,
        options.seed + 83 + static_cast<uint32_t>(family),
        eachSample(options.threads,
                   [&](size_t i, const int16_t* book, int64_t& cost) {
                       const int16_t* b = firstBook + kGains * base[i];
                       int best = 0;
                       int16_t bestKey = kMelpeMax16;
                       for (int r = 0; r < spec.rows; ++r) {
                           int32_t vector[kGains];
                           for (int j = 0; j < kGains; ++j) {
                               vector[j] = int32_t{b[j]} + book[kGains * r + j];
                           }
                           const int16_t key = melpeGainKey600(vector, members[i]->gain);
                           if (r == 0 || key < bestKey) {
                               best = r;
                               bestKey = key;
                           }
                       }
                       cost = bestKey;
                       return best;
                   }),
        [&](size_t i, int d) {
            return melpeSaturate(int32_t{members[i]->gain[d]} - firstBook[kGains * base[i] + d]);
        },
        [](size_t, int) { return int64_t{1}; });
}

struct Evaluation600
{
    double lsf = 0;   // mean weighted error of the decoded pair LSFs, per pair
    double gain = 0;  // mean squared error of the decoded gains, per superframe
    std::vector<std::vector<bool>> used;  // per table (canonical order), rows the searches chose
};

// The LSF searches over lsfSuperframes, the gain searches over gainSuperframes.
Evaluation600 evaluate600(const MelpeCodebooks& set, const std::vector<Superframe600>& lsfSuperframes,
                          const std::vector<Superframe600>& superframes, int threads)
{
    const std::vector<Pair> pairs = pairsOf(lsfSuperframes);
    std::vector<std::array<int16_t, kMelpeMaxLsfStages600>> paths(pairs.size());
    std::vector<int64_t> lsfCost(pairs.size(), 0);
    parallelFor(pairs.size(), threads, [&](size_t i) {
        const Pair& pair = pairs[i];
        Melpe600Indices q = indicesFor(pair);
        melpeSearchLsfPair600(set, pair.lsf, 0, q, pair.weights);
        std::copy_n(q.lsfStageIndex[0], kMelpeMaxLsfStages600, paths[i].begin());
        MelpeFrameParameters decoded[2] = {};
        melpeDecodeLsfPair600(set, q, 0, decoded);
        for (int j = 0; j < kPairDims; ++j) {
            const int64_t e = int64_t{pair.lsf[j]} - decoded[j / kDims].lsf[j % kDims];
            lsfCost[i] += (pair.weights[j] * e * e) >> 15;
        }
    });
    std::vector<std::array<int16_t, 2>> gainIndex(superframes.size());
    std::vector<int64_t> gainCost(superframes.size(), 0);
    parallelFor(superframes.size(), threads, [&](size_t i) {
        int16_t quantised[kGains];
        searchGains(set, superframes[i], gainIndex[i].data(), quantised);
        gainCost[i] = gainError(quantised, superframes[i].gain);
    });

    Evaluation600 ev;
    ev.used.resize(kMelpeTableCount);
    for (size_t t = 0; t < kMelpeTableCount; ++t) {
        ev.used[t].assign(melpeTableSpec(static_cast<MelpeTable>(t)).rows, false);
    }
    auto mark = [&](MelpeTable t, int row) { ev.used[static_cast<size_t>(t)][static_cast<size_t>(row)] = true; };
    int64_t lsf = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        lsf += lsfCost[i];
        const int c = pairs[i].pairClass;
        const bool reduced = c != 0 && pairs[i].reduced != 0;
        const int stages = melpeLsfAllocation600(c, pairs[i].reduced).stages;
        for (int s = 0; s < stages; ++s) {
            mark(melpeLsfTable600(c, reduced, s + 1), paths[i][static_cast<size_t>(s)]);
        }
    }
    int64_t gain = 0;
    for (size_t i = 0; i < superframes.size(); ++i) {
        gain += gainCost[i];
        const int f = superframes[i].gainFamily;
        if (f == 2) {
            mark(MelpeTable::gain600Family2, gainIndex[i][0]);
        } else {
            mark(f == 0 ? MelpeTable::gain600Family0Stage1 : MelpeTable::gain600Family1Stage1, gainIndex[i][0]);
            mark(f == 0 ? MelpeTable::gain600Family0Stage2 : MelpeTable::gain600Family1Stage2, gainIndex[i][1]);
        }
    }
    ev.lsf = static_cast<double>(lsf) / static_cast<double>(std::max<size_t>(pairs.size(), 1));
    ev.gain = static_cast<double>(gain) / static_cast<double>(std::max<size_t>(superframes.size(), 1));
    return ev;
}

}  // namespace

std::vector<Superframe600> extractSuperframes600(const std::vector<int16_t>& pcm)
{
    std::vector<Superframe600> out;
    eachSuperframe(pcm, kMelpeRate600, kMelpeFrames600, [&](MelpeEncoderState& s, int16_t (*lpc)[kDims]) {
        MelpeFrameParameters* frames = s.frames;
        melpeRefinePitch600(s, frames);
        melpeQuantizeVoicing600(s, frames, s.indices600);
        Superframe600 sf{};
        for (int k = 0; k < kMelpeFrames600; ++k) {
            std::copy_n(frames[k].lsf, kDims, sf.lsf[k]);
            melpeLsfWeights600(lpc[k], frames[k].lsf, sf.weights[k]);
            sf.gain[2 * k] = frames[k].gain[0];
            sf.gain[2 * k + 1] = frames[k].gain[1];
        }
        for (int p = 0; p < 2; ++p) {
            sf.pairClass[p] = s.indices600.pairClass[p];
            sf.lsfReduced[p] = s.indices600.lsfReduced[p];
        }
        sf.gainFamily = s.indices600.gainFamily;
        out.push_back(sf);
    });
    return out;
}

bool train600(const MelpeTrainOptions& options, const Corpus600& lsfs, const Corpus600& gains, MelpeCodebooks& set,
              MelpeTrainReport& report, std::string& error)
{
    report.trainingSuperframes600 = gains.training.size();
    report.heldOutSuperframes600 = gains.heldOut.size();

    // LSF pairs by family, pairs of digital silence left out.
    const std::vector<Pair> pairs = pairsOf(lsfs.training);
    std::vector<std::vector<const Pair*>> byFamily(kFamilies);
    for (const Pair& p : pairs) {
        if (p.active) {
            byFamily[static_cast<size_t>(familyOf(p.pairClass, p.reduced))].push_back(&p);
        }
    }
    // A class's two allocations code the same kind of pair: a family no
    // pair reached learns from its sibling's pairs.  (No voicing entry
    // gives class 3 with the reduced allocation, so that family is always
    // trained so; a decoder may still meet it in a frame from elsewhere.)
    std::vector<std::vector<const Pair*>> members(kFamilies);
    for (int f = 0; f < kFamilies; ++f) {
        const auto& own = byFamily[static_cast<size_t>(f)];
        const auto& sibling = byFamily[static_cast<size_t>(f == 0 ? 0 : (f % 2 == 1 ? f + 1 : f - 1))];
        members[static_cast<size_t>(f)] = stride(own.empty() ? sibling : own, options.maxFrames);
        if (own.empty() && !sibling.empty()) {
            std::fprintf(stderr, "melpe-tables train: no pair reaches 600 LSF family %s: it learns from %s\n",
                         familyName(f).c_str(), familyName(f % 2 == 1 ? f + 1 : f - 1).c_str());
        }
    }
    std::vector<std::vector<const Superframe600*>> gainMembers(3);
    for (const Superframe600& s : gains.training) {
        if (*std::max_element(s.gain, s.gain + kGains) > kSilentGain) {
            gainMembers[static_cast<size_t>(s.gainFamily)].push_back(&s);
        }
    }
    for (auto& g : gainMembers) {
        g = stride(g, options.maxFrames);
    }
    std::string missingLsf, missingGain;
    for (int f = 0; f < kFamilies; ++f) {
        if (members[static_cast<size_t>(f)].empty()) {
            missingLsf += (missingLsf.empty() ? "" : ", ") + familyName(f);
        }
    }
    for (int g = 0; g < 3; ++g) {
        if (gainMembers[static_cast<size_t>(g)].empty()) {
            missingGain += (missingGain.empty() ? "gain family " : ", gain family ") + std::to_string(g);
        }
    }
    if (!missingLsf.empty() || !missingGain.empty()) {
        // Each gap is laid at the door of the corpus that has it.
        const std::string& dir = missingLsf.empty() ? gains.dir : lsfs.dir;
        std::string missing = missingLsf.empty() ? missingGain : missingLsf;
        if (lsfs.dir == gains.dir && !missingLsf.empty() && !missingGain.empty()) {
            missing += ", " + missingGain;
        }
        error = dir + ": too little speech to train the 600 bit/s codebooks on (no " + missing + ")";
        return false;
    }

    for (int f = 0; f < kFamilies; ++f) {
        trainFamily(set, f, members[static_cast<size_t>(f)], options);
    }
    for (int g = 0; g < 3; ++g) {
        trainGainFamily(set, g, gainMembers[static_cast<size_t>(g)], options);
        std::fprintf(stderr, "melpe-tables train: 600 gain family %d trained (%zu superframes)\n", g,
                     gainMembers[static_cast<size_t>(g)].size());
    }
    for (size_t t = static_cast<size_t>(MelpeTable::lsf600First); t <= static_cast<size_t>(MelpeTable::gain600Family2);
         ++t) {
        set.origins[t] = "trained";
    }

    // The stages of a family no pair reached are chosen by none.
    auto unreached = [&](MelpeTable t) {
        for (int f = 1; f < kFamilies; ++f) {
            for (int part = 1; part <= 3; ++part) {
                if (byFamily[static_cast<size_t>(f)].empty() && melpeLsfTable600(classOf(f), reducedOf(f), part) == t) {
                    return true;
                }
            }
        }
        return false;
    };
    const Evaluation600 trained = evaluate600(set, lsfs.training, gains.training, options.threads);
    const Evaluation600 held = evaluate600(set, lsfs.heldOut, gains.heldOut, options.threads);
    report.lsf600Training = trained.lsf;
    report.lsf600HeldOut = held.lsf;
    report.gain600Training = trained.gain;
    report.gain600HeldOut = held.gain;
    for (size_t t = static_cast<size_t>(MelpeTable::lsf600First); t <= static_cast<size_t>(MelpeTable::gain600Family2);
         ++t) {
        const MelpeTableSpec& spec = melpeTableSpec(static_cast<MelpeTable>(t));
        if (std::string(spec.name).find(".mean") != std::string::npos || unreached(static_cast<MelpeTable>(t))) {
            continue;
        }
        for (int row = 0; row < spec.rows; ++row) {
            if (!trained.used[t][static_cast<size_t>(row)]) {
                const bool anchor = static_cast<MelpeTable>(t) == MelpeTable::gain600Family2 && row == 0;
                (anchor ? report.unusedAnchors : report.unusedRows600)
                    .push_back(std::string(spec.name) + " row " + std::to_string(row));
            }
        }
    }
    return true;
}

}  // namespace MelpeTraining
