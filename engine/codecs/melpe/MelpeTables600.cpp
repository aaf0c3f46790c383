/*
 * Works out how a 600 bit/s superframe is laid out and supplies the fixed tables behind that. Band
 * decisions give each frame pair a class, the classes give voiced-frame counts, the counts pick a
 * mode, and the mode settles LSF stages and gain family. The codebook functions turn those choices
 * into pointers and sizes within a MelpeCodebooks set. The nearest-entry search and the pitch
 * contour stand apart and work from their arguments alone.
 */
#include "engine/codecs/melpe/MelpeTables600.hpp"

#include "engine/codecs/melpe/MelpeCodebooks.hpp"

namespace
{

// e^x for 0 <= x < 3 by its series, at compile time (std::exp is not
// constexpr).  The pitch entries lie at least 0.004 from a rounding
// boundary, far beyond the series' error of a few units in the last place.
constexpr double exponential(double x)
{
    // Each term is the previous one times x / n, so no power or factorial is formed. For x below 3
    // the last term, n = 39, is under 1e-27, so a fixed count needs no convergence test.
    double sum = 1.0;
    double term = 1.0;
    for (int n = 1; n < 40; ++n) {
        term *= x / n;
        sum += term;
    }
    return sum;
}

// Natural log of 8, the ratio of the longest pitch to the shortest (160 / 20 samples).
constexpr double kLn8 = 2.0794415416798359283;

template <int N>
constexpr std::array<int16_t, N> pitchTable()
{
    std::array<int16_t, N> table{};
    for (int k = 0; k < N; ++k) {
        // Dividing by N - 1 makes both ends exact: k = 0 gives 2560, k = N - 1 gives 20480. kLn8 *
        // k is formed first, in double, so no integer quotient truncates.
        const double value = 2560.0 * exponential(kLn8 * k / (N - 1));
        table[k] = static_cast<int16_t>(static_cast<int32_t>(value + 0.5));
    }
    return table;
}

// At 8 kHz, Q7 pitch times Q6 frequency is 8000 x 128 x 64 = 65536000. Pitch 2560 gives 25600 (400
// Hz) and 20480 gives 3200 (50 Hz); a pitch below 2001 would overflow int16_t.
template <size_t N>
constexpr std::array<int16_t, N> f0Table(const std::array<int16_t, N>& pitch)
{
    std::array<int16_t, N> table{};
    for (size_t k = 0; k < N; ++k) {
        // 2 x 65536000 / p, then halved with rounding: the nearest integer
        // to 65536000 / p (no entry falls on a half).
        table[k] = static_cast<int16_t>((65536000 + pitch[k] / 2) / pitch[k]);
    }
    return table;
}

constexpr auto kPitchFine = pitchTable<kMelpePitchFineSize600>();
constexpr auto kPitchCoarse = pitchTable<kMelpePitchCoarseSize600>();

static_assert(kPitchFine[0] == 2560 && kPitchFine[32] == 7361 && kPitchFine[63] == 20480);
static_assert(kPitchCoarse[0] == 2560 && kPitchCoarse[31] == 20480);

// Each entry's four frames as the number of voiced lowest bands: 0, 1
// (band 0), 3 (bands 0-2) or 5 (all).
constexpr int8_t kVoicingLevels[kMelpeVoicingEntries600][kMelpeFrames600] = {
    {5, 3, 1, 1}, {3, 3, 1, 0}, {3, 1, 1, 1}, {3, 1, 0, 0}, {1, 1, 0, 0}, {1, 1, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 0},
    {0, 0, 0, 3}, {1, 1, 1, 3}, {0, 0, 0, 1}, {0, 1, 0, 1}, {0, 1, 0, 0}, {0, 0, 0, 0}, {1, 3, 1, 1}, {0, 3, 0, 0},
    {3, 3, 3, 3}, {5, 5, 3, 3}, {5, 5, 5, 1}, {5, 3, 3, 1}, {3, 3, 3, 5}, {3, 5, 5, 5}, {5, 5, 5, 5}, {5, 5, 5, 3},
    {1, 1, 3, 3}, {3, 1, 3, 5}, {0, 0, 3, 5}, {0, 1, 5, 5}, {1, 3, 3, 5}, {1, 5, 5, 5}, {0, 5, 5, 5}, {0, 3, 3, 5},
};

// A level voices the bands below it, so entry 0 (5 3 1 1) becomes 11111 11100 10000 10000. Voiced
// bands thus run unbroken from band 0, which melpePairClass600 relies on.
constexpr std::array<std::array<int16_t, kMelpeFrames600 * kMelpeBands>, kMelpeVoicingEntries600> voicingCodebook()
{
    std::array<std::array<int16_t, kMelpeFrames600 * kMelpeBands>, kMelpeVoicingEntries600> codebook{};
    for (int e = 0; e < kMelpeVoicingEntries600; ++e) {
        for (int k = 0; k < kMelpeFrames600; ++k) {
            for (int j = 0; j < kMelpeBands; ++j) {
                codebook[e][kMelpeBands * k + j] = j < kVoicingLevels[e][k] ? 1 : 0;
            }
        }
    }
    return codebook;
}

// By class 0..5 and reduced flag.
constexpr MelpeLsfAllocation600 kLsfAllocations[6][2] = {
    {{4, {6, 4, 4, 4}}, {3, {6, 4, 4, 0}}}, {{3, {7, 5, 4, 0}}, {3, {6, 5, 4, 0}}},
    {{3, {7, 5, 4, 0}}, {3, {6, 5, 4, 0}}}, {{3, {7, 5, 4, 0}}, {3, {6, 5, 4, 0}}},
    {{3, {7, 5, 4, 0}}, {3, {6, 5, 4, 0}}}, {{3, {7, 5, 4, 0}}, {3, {6, 5, 4, 0}}},
};

// Voiced frames of a pair by its class.
constexpr int kVoicedFrames[6] = {0, 1, 1, 2, 2, 2};

}  // namespace

// Constant-initialized, so static initializers elsewhere can read these tables in any order.
const std::array<int16_t, kMelpePitchFineSize600> melpePitchFine600 = kPitchFine;
const std::array<int16_t, kMelpePitchFineSize600> melpeF0Fine600 = f0Table(kPitchFine);
const std::array<int16_t, kMelpePitchCoarseSize600> melpePitchCoarse600 = kPitchCoarse;
const std::array<int16_t, kMelpePitchCoarseSize600> melpeF0Coarse600 = f0Table(kPitchCoarse);

const std::array<std::array<int16_t, kMelpeFrames600 * kMelpeBands>, kMelpeVoicingEntries600> melpeVoicingCodebook600 =
    voicingCodebook();

// Swapping the two counts keeps the mode and swaps the reduced flags: counts 0 and 1 give mode 1
// in either order, with the unvoiced pair reduced.
const std::array<std::array<MelpeModeEntry600, 3>, 3> melpeModeTable600 = {{
    // nA = 0: nB = 0, 1, 2
    {{{0, {0, 0}}, {1, {1, 0}}, {3, {1, 0}}}},
    // nA = 1
    {{{1, {0, 1}}, {2, {1, 1}}, {4, {1, 1}}}},
    // nA = 2
    {{{3, {0, 1}}, {4, {1, 1}}, {5, {0, 0}}}},
}};

// Voicing, LSF and gain bits share the 54. Mode 0 spends 5 + 18 + 18 + 13 = 54, the whole frame;
// mode 1 spends 5 + 14 + 16 + 13 = 48 and leaves 6; modes 2 to 5 spend 46 and leave 8. Widening a
// stage here or in kLsfAllocations upsets this balance.
const std::array<MelpeGainAllocation600, kMelpeModes600> melpeGainAllocation600 = {{
    {0, 2, {7, 6}},
    {0, 2, {7, 6}},
    {1, 2, {6, 5}},
    {1, 2, {6, 5}},
    {1, 2, {6, 5}},
    {2, 1, {9, 0}},
}};

// clang-format off
const std::array<std::array<uint8_t, kMelpeBits600>, kMelpeModes600> melpeBitOrder600 = {{
    {0, 1, 2, 3, 4, 47, 48, 49, 50, 51, 52, 53, 41, 42, 43, 44, 45, 46, 17, 18, 19, 35, 36, 37, 20, 21, 22, 38, 39, 40,
     13, 14, 15, 31, 32, 33, 9, 10, 16, 27, 28, 34, 5, 11, 12, 23, 29, 30, 6, 7, 8, 24, 25, 26},
    {0, 1, 2, 3, 4, 47, 5, 6, 7, 48, 49, 50, 8, 9, 10, 51, 52, 53, 41, 42, 43, 44, 45, 46, 19, 20, 21, 34, 35, 36,
     22, 23, 24, 37, 38, 39, 15, 16, 29, 30, 31, 40, 11, 17, 18, 25, 32, 33, 12, 13, 14, 26, 27, 28},
    {0, 1, 2, 3, 4, 48, 5, 6, 7, 49, 50, 51, 8, 9, 10, 11, 52, 53, 12, 43, 44, 45, 46, 47, 22, 23, 24, 37, 38, 39,
     25, 26, 27, 40, 41, 42, 17, 18, 19, 32, 33, 34, 13, 20, 21, 28, 35, 36, 14, 15, 16, 29, 30, 31},
    {0, 1, 2, 3, 4, 48, 5, 6, 7, 49, 50, 51, 8, 9, 10, 11, 52, 53, 21, 22, 23, 36, 37, 38, 12, 43, 44, 45, 46, 47,
     24, 25, 26, 39, 40, 41, 17, 18, 19, 31, 32, 42, 13, 20, 27, 33, 34, 35, 14, 15, 16, 28, 29, 30},
    {0, 1, 2, 3, 4, 48, 5, 6, 7, 8, 49, 50, 9, 10, 11, 12, 51, 52, 22, 23, 24, 37, 38, 39, 43, 44, 45, 46, 47, 53,
     25, 26, 27, 40, 41, 42, 17, 18, 19, 32, 33, 34, 13, 20, 21, 28, 35, 36, 14, 15, 16, 29, 30, 31},
    {0, 1, 2, 3, 4, 45, 5, 6, 7, 8, 22, 38, 23, 24, 25, 39, 40, 41, 9, 10, 12, 46, 47, 48, 26, 27, 28, 42, 43, 44,
     11, 17, 33, 49, 50, 51, 18, 19, 20, 34, 35, 36, 13, 21, 29, 37, 52, 53, 14, 15, 16, 30, 31, 32},
}};
// clang-format on

const MelpeLsfAllocation600& melpeLsfAllocation600(int pairClass, int reduced)
{
    // Clamping, -1 to 0 and 9 to 5, keeps the lookup inside the table.
    const int c = pairClass < 0 ? 0 : (pairClass > 5 ? 5 : pairClass);
    return kLsfAllocations[c][reduced != 0 ? 1 : 0];
}

// Three bands are enough because voicing levels are nested: band 0 is set in every voiced frame,
// band 1 from level 3 up, band 3 only at level 5. Levels 5 and 3 give class 4, since only one of
// them voices band 3.
int melpePairClass600(const int16_t* first, const int16_t* second)
{
    if (first[0] == 0) {
        return second[0] != 0 ? 1 : 0;
    }
    if (second[0] == 0) {
        return 2;
    }
    int pairClass = 3;
    if (first[1] != 0 && second[1] != 0) {
        pairClass = 4;
        if (first[3] != 0 && second[3] != 0) {
            pairClass = 5;
        }
    }
    return pairClass;
}

// Entry 0 (levels 5 3 1 1) gives classes 4 and 3, so two voiced frames in each pair, mode 5, 7 + 5
// + 4 LSF bits per pair and gain family 2 with one 9-bit stage. The classes are stored first
// because the mode lookup reads them back.
void melpeDeriveMode600(Melpe600Indices& indices, const int16_t* decisions)
{
    for (int pair = 0; pair < 2; ++pair) {
        const int16_t* first = decisions + 2 * pair * kMelpeBands;
        indices.pairClass[pair] = static_cast<int16_t>(melpePairClass600(first, first + kMelpeBands));
    }
    const MelpeModeEntry600& entry =
        melpeModeTable600[kVoicedFrames[indices.pairClass[0]]][kVoicedFrames[indices.pairClass[1]]];
    indices.mode = entry.mode;
    for (int pair = 0; pair < 2; ++pair) {
        indices.lsfReduced[pair] = entry.lsfReduced[pair];
        const MelpeLsfAllocation600& lsf = melpeLsfAllocation600(indices.pairClass[pair], entry.lsfReduced[pair]);
        indices.lsfStages[pair] = lsf.stages;
        for (int s = 0; s < kMelpeMaxLsfStages600; ++s) {
            indices.lsfStageBits[pair][s] = lsf.stageBits[s];
        }
    }
    const MelpeGainAllocation600& gain = melpeGainAllocation600[entry.mode];
    indices.gainFamily = gain.family;
    indices.gainStages = gain.stages;
    for (int s = 0; s < 4; ++s) {
        // Testing s first keeps the read inside the two-entry stageBits; slots 2 and 3 get 0.
        indices.gainStageBits[s] = s < kMelpeMaxGainStages600 ? gain.stageBits[s] : int16_t{0};
    }
}

MelpeLsfFamily600 melpeLsfCodebooks600(const MelpeCodebooks& codebooks, int pairClass, int reduced)
{
    const MelpeLsfAllocation600& allocation = melpeLsfAllocation600(pairClass, reduced);
    const int c = pairClass < 0 ? 0 : (pairClass > 5 ? 5 : pairClass);
    // Class 0 has no reduced tables of its own: its flag only cuts the stage count from 4 to 3.
    const bool reducedTable = c != 0 && reduced != 0;
    MelpeLsfFamily600 family{};
    family.mean = codebooks.table(melpeLsfTable600(c, reducedTable, 0));
    family.stages = allocation.stages;
    // Table 0 is the mean, so stage s is table s + 1. Slots past the last stage keep a null
    // pointer and size 0.
    for (int s = 0; s < allocation.stages; ++s) {
        family.stage[s] = codebooks.table(melpeLsfTable600(c, reducedTable, s + 1));
        family.stageSize[s] = static_cast<int16_t>(1 << allocation.stageBits[s]);
    }
    return family;
}

MelpeLsfFamily600 melpeLsfFamily600(const MelpeCodebooks& codebooks, int pair, Melpe600Indices& indices)
{
    // Any nonzero pair means B. Its pairClass and lsfReduced must already be set, as the stage
    // fields are rewritten from them.
    const int p = pair != 0 ? 1 : 0;
    const MelpeLsfAllocation600& allocation = melpeLsfAllocation600(indices.pairClass[p], indices.lsfReduced[p]);
    indices.lsfStages[p] = allocation.stages;
    for (int s = 0; s < kMelpeMaxLsfStages600; ++s) {
        indices.lsfStageBits[p][s] = allocation.stageBits[s];
    }
    return melpeLsfCodebooks600(codebooks, indices.pairClass[p], indices.lsfReduced[p]);
}

MelpeGainFamily600 melpeGainCodebooks600(const MelpeCodebooks& codebooks, int family)
{
    // By family: its stage tables (family 2 has one stage).
    constexpr MelpeTable kStages[3][kMelpeMaxGainStages600] = {
        {MelpeTable::gain600Family0Stage1, MelpeTable::gain600Family0Stage2},
        {MelpeTable::gain600Family1Stage1, MelpeTable::gain600Family1Stage2},
        {MelpeTable::gain600Family2, MelpeTable::count},
    };
    // Any family but 0 and 1 becomes 2, whose single stage keeps the MelpeTable::count filler from
    // being looked up.
    const int f = family == 0 || family == 1 ? family : 2;
    MelpeGainFamily600 result{};
    result.stages = f == 2 ? 1 : 2;
    for (int s = 0; s < result.stages; ++s) {
        result.stage[s] = codebooks.table(kStages[f][s]);
        result.stageSize[s] = static_cast<int16_t>(melpeTableSpec(kStages[f][s]).rows);
    }
    return result;
}

int melpeNearest600(const int16_t* table, int size, int value)
{
    // The table needs at least one entry, since entry 0 seeds the search, but no particular order.
    // The strict comparison below settles ties: 102 between 100 and 104 picks 100.
    int best = 0;
    int bestDistance = value > table[0] ? value - table[0] : table[0] - value;
    for (int k = 1; k < size; ++k) {
        const int distance = value > table[k] ? value - table[k] : table[k] - value;
        if (distance < bestDistance) {
            best = k;
            bestDistance = distance;
        }
    }
    return best;
}

void melpePitchContour600(int16_t p, int16_t c, int delayed, int step, int16_t* f0)
{
    const auto h = [](int16_t x) { return static_cast<int16_t>(x >> 1); };
    const auto add = [](int a, int b) { return static_cast<int16_t>(a + b); };
    const auto difference = static_cast<int16_t>(c - p);
    // 10922 / 32768 is just under one third. For p = 3200 and c = 25600, t is 7466 and step 2
    // gives 10666, 18132, 25600, 25600. The shift rounds down, so the reverse fall uses -7467,
    // where a division by 3 would give -7466.
    const auto t = static_cast<int16_t>((int32_t{difference} * 10922) >> 15);
    // Halving before adding keeps the sum in 16 bits but drops each low bit: 3201 and 3201 give
    // 3200.
    const int16_t m = add(h(c), h(p));
    int16_t contour[kMelpeFrames600] = {c, c, c, c};
    // Delayed step 2 is case 6. The cases overwrite frames 0 to 2 at most, so frame 3 is the
    // anchor every time.
    switch (4 * (delayed != 0 ? 1 : 0) + (step & 3)) {
    case 1:
        contour[0] = m;
        break;
    case 2:
        contour[0] = add(p, t);
        contour[1] = add(p, 2 * t);
        break;
    case 3:
        contour[0] = add(h(p), h(m));
        contour[1] = m;
        contour[2] = add(h(m), h(c));
        break;
    case 4:
        contour[0] = p;
        contour[1] = add(p, t);
        contour[2] = add(p, 2 * t);
        break;
    case 5:
        contour[0] = p;
        contour[1] = p;
        contour[2] = m;
        break;
    case 6:
        contour[0] = p;
        contour[1] = p;
        contour[2] = p;
        break;
    default:  // 0/0 and 1/3: the anchor throughout
        break;
    }
    for (int k = 0; k < kMelpeFrames600; ++k) {
        f0[k] = contour[k];
    }
}
