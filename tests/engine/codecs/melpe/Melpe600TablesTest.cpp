// The 600 bit/s shared tables: the pitch tables against their rule computed
// here independently, the voicing codebook, the mode and allocation
// derivation (every voicing entry's fields fill exactly 54 bits), the bit
// order rows, and the accessors into the trained codebooks.
#include "MelpeSuperframes600.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeTables600.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

namespace
{

// Checks literal values first, then recomputes every entry in floating point, so an error in the
// recomputed rule would still have to agree with the fixed numbers.
TEST(Melpe600Tables, PitchTablesFollowTheirRule)
{
    // Worked entry: 2560 x 8^(32/63) is about 7361.3, which rounds to 7361, and 65536000 / 7361 is
    // about 8903.1, which rounds to 8903.
    EXPECT_EQ(melpePitchFine600[32], 7361);
    EXPECT_EQ(melpeF0Fine600[32], 8903);
    EXPECT_EQ(melpePitchFine600.front(), 2560);
    EXPECT_EQ(melpePitchFine600.back(), 20480);
    EXPECT_EQ(melpeF0Fine600.front(), 25600);
    EXPECT_EQ(melpeF0Fine600.back(), 3200);
    EXPECT_EQ(melpePitchCoarse600.front(), 2560);
    EXPECT_EQ(melpePitchCoarse600.back(), 20480);
    EXPECT_EQ(melpeF0Coarse600.front(), 25600);
    EXPECT_EQ(melpeF0Coarse600.back(), 3200);

    // Generic because the fine and coarse tables differ in length. `last` is the highest index,
    // not the size, so k / last reaches exactly 1 and the final entry lands on 2560 x 8 = 20480. A
    // failed ASSERT leaves only this lambda, so the other pair of tables is still checked.
    const auto check = [](const auto& pitch, const auto& f0, int last) {
        for (int k = 0; k <= last; ++k) {
            const double p = 2560.0 * std::pow(8.0, static_cast<double>(k) / last);
            ASSERT_EQ(pitch[k], std::lround(p)) << k;
            // F0 comes from the pitch entry after rounding, not from p, so changing a pitch entry
            // means recomputing its F0 partner too.
            ASSERT_EQ(f0[k], std::lround(65536000.0 / pitch[k])) << k;
            if (k > 0) {
                // Strict order shows that rounding has not merged two neighbours. A repeated value
                // could never be chosen by a nearest-entry search that keeps the first match.
                ASSERT_GT(pitch[k], pitch[k - 1]) << k;
                ASSERT_LT(f0[k], f0[k - 1]) << k;
            }
        }
    };
    check(melpePitchFine600, melpeF0Fine600, 63);
    check(melpePitchCoarse600, melpeF0Coarse600, 31);
}

// Turns one codebook row into a four-digit string, one digit per frame, by adding up that frame's
// voiced bands. Entry 0 gives 5, 3, 1 and 1, so "5311".
std::string levelsOf(int entry)
{
    std::string levels;
    for (int k = 0; k < kMelpeFrames600; ++k) {
        // A row is flat, with the bands of frame 0 first; frame k starts kMelpeBands x k values
        // in.
        const int16_t* bands = &melpeVoicingCodebook600[entry][kMelpeBands * k];
        levels += static_cast<char>('0' + std::accumulate(bands, bands + kMelpeBands, 0));
        // Voiced bands are always the lowest ones.
        for (int j = 1; j < kMelpeBands; ++j) {
            // With 0/1 flags that never rise from one band to the next, the sum alone fixes the
            // pattern: 3 can only mean 1 1 1 0 0. This has to be EXPECT, since gtest's ASSERT
            // macros cannot be used in a function that returns a value.
            EXPECT_LE(bands[j], bands[j - 1]) << entry << " " << k;
        }
    }
    return levels;
}

TEST(Melpe600Tables, VoicingCodebookHoldsFourLevelsPerFrame)
{
    // The position in this list is the voicing index, so the order matters as much as the
    // contents. Only the levels 0, 1, 3 and 5 occur.
    const char* expected[kMelpeVoicingEntries600] = {"5311", "3310", "3111", "3100", "1100", "1111", "0011", "0010",
                                                     "0003", "1113", "0001", "0101", "0100", "0000", "1311", "0300",
                                                     "3333", "5533", "5551", "5331", "3335", "3555", "5555", "5553",
                                                     "1133", "3135", "0035", "0155", "1335", "1555", "0555", "0335"};
    for (int e = 0; e < kMelpeVoicingEntries600; ++e) {
        EXPECT_EQ(levelsOf(e), expected[e]) << e;
    }
    // Band by band for one entry: 11111 11100 10000 10000.
    const std::array<int16_t, 20> entry0 = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(melpeVoicingCodebook600[0], entry0);
}

// The class is settled in steps: band 0 separates classes 0 to 2 from the rest, band 1 voiced in
// both frames lifts 3 to 4, and band 3 voiced in both lifts 4 to 5.
TEST(Melpe600Tables, PairClassFollowsBandZeroThenBandsOneAndThree)
{
    struct Case
    {
        int first, second, pairClass;
    };
    // Frames as the number of voiced lowest bands.
    const Case cases[] = {
        {0, 0, 0}, {0, 1, 1}, {0, 5, 1}, {1, 0, 2}, {5, 0, 2}, {1, 1, 3},
        {1, 5, 3}, {3, 1, 3}, {3, 3, 4}, {3, 5, 4}, {5, 3, 4}, {5, 5, 5},
    };
    // Each count is expanded to flags from band 0 upward. The pair 3 and 5 shares bands 0 to 2 but
    // not band 3, so it stops at class 4; 1 and 5 shares only band 0 and stays at class 3.
    for (const Case& c : cases) {
        int16_t first[kMelpeBands] = {};
        int16_t second[kMelpeBands] = {};
        for (int j = 0; j < kMelpeBands; ++j) {
            first[j] = j < c.first ? 1 : 0;
            second[j] = j < c.second ? 1 : 0;
        }
        EXPECT_EQ(melpePairClass600(first, second), c.pairClass) << c.first << c.second;
    }
    // Band 3 voiced in both but band 1 not: the extra test for class 5 comes
    // after band 1's.
    const int16_t odd[kMelpeBands] = {1, 0, 0, 1, 0};
    EXPECT_EQ(melpePairClass600(odd, odd), 3);
}

// The mode depends on how voiced frames are split, not only on their total: one in each pair is
// mode 2, while two in one pair is mode 3.
TEST(Melpe600Tables, ModeTableByVoicedFramesPerPair)
{
    struct Row
    {
        int nA, nB, mode, reducedA, reducedB;
    };
    // With one pair wholly unvoiced and the other not, only the unvoiced pair is reduced (modes 1
    // and 3). Modes 2 and 4 reduce both pairs, modes 0 and 5 neither.
    const Row rows[] = {
        {0, 0, 0, 0, 0}, {0, 1, 1, 1, 0}, {1, 0, 1, 0, 1}, {1, 1, 2, 1, 1}, {0, 2, 3, 1, 0},
        {2, 0, 3, 0, 1}, {1, 2, 4, 1, 1}, {2, 1, 4, 1, 1}, {2, 2, 5, 0, 0},
    };
    for (const Row& r : rows) {
        const MelpeModeEntry600& entry = melpeModeTable600[r.nA][r.nB];
        EXPECT_EQ(entry.mode, r.mode) << r.nA << r.nB;
        EXPECT_EQ(entry.lsfReduced[0], r.reducedA) << r.nA << r.nB;
        EXPECT_EQ(entry.lsfReduced[1], r.reducedB) << r.nA << r.nB;
    }
}

// Follows single voicing indices through the whole derivation: voicing pattern, classes, mode,
// reduction flags, then stage widths for LSFs and gains.
TEST(Melpe600Tables, VoicingIndicesGiveTheirModesClassesAndStageBits)
{
    struct Case
    {
        int voicingIndex, mode, classA, classB, reducedA, reducedB;
        // Widths of unused stages are written as 0, and the fourth width also tells the loop below
        // whether three or four stages are expected.
        std::array<int16_t, 4> bitsA, bitsB;
        int gainFamily, gainStages;
        std::array<int16_t, 2> gainBits;
    };
    // Index 24 is the pattern "1133": levels 1 and 1 give class 3, levels 3 and 3 give class 4,
    // and four voiced frames give mode 5. Mode 5 therefore does not imply class 5.
    const Case cases[] = {
        // All unvoiced: four-stage LSFs for both pairs, gains 7 + 6.
        {13, 0, 0, 0, 0, 0, {6, 4, 4, 4}, {6, 4, 4, 4}, 0, 2, {7, 6}},
        // All fully voiced: class 5 twice, 7-bit first stages, one 9-bit gain.
        {22, 5, 5, 5, 0, 0, {7, 5, 4, 0}, {7, 5, 4, 0}, 2, 1, {9, 0}},
        // Frames 1 and 3 voiced at level 1: classes 1 and 1, both reduced.
        {11, 2, 1, 1, 1, 1, {6, 5, 4, 0}, {6, 5, 4, 0}, 1, 2, {6, 5}},
        // One voiced frame in pair B: pair A class 0 reduced (three stages).
        {10, 1, 0, 1, 1, 0, {6, 4, 4, 0}, {7, 5, 4, 0}, 0, 2, {7, 6}},
        // Two voiced frames in pair A (band 1 only in frame 0), none in B.
        {3, 3, 3, 0, 0, 1, {7, 5, 4, 0}, {6, 4, 4, 0}, 1, 2, {6, 5}},
        // Two and one (frame 2 voiced, frame 3 not: class 2).
        {1, 4, 4, 2, 1, 1, {6, 5, 4, 0}, {6, 5, 4, 0}, 1, 2, {6, 5}},
        {7, 1, 0, 2, 1, 0, {6, 4, 4, 0}, {7, 5, 4, 0}, 0, 2, {7, 6}},
        {24, 5, 3, 4, 0, 0, {7, 5, 4, 0}, {7, 5, 4, 0}, 2, 1, {9, 0}},
    };
    for (const Case& c : cases) {
        const Melpe600Indices q = MelpeSuperframes600::withVoicing(c.voicingIndex);
        SCOPED_TRACE(c.voicingIndex);
        EXPECT_EQ(q.mode, c.mode);
        EXPECT_EQ(q.pairClass[0], c.classA);
        EXPECT_EQ(q.pairClass[1], c.classB);
        EXPECT_EQ(q.lsfReduced[0], c.reducedA);
        EXPECT_EQ(q.lsfReduced[1], c.reducedB);
        EXPECT_EQ(q.lsfStages[0], c.bitsA[3] != 0 ? 4 : 3);
        EXPECT_EQ(q.lsfStages[1], c.bitsB[3] != 0 ? 4 : 3);
        // Runs over all four slots, not just the used stages, so an unused stage must report a
        // width of 0.
        for (int s = 0; s < 4; ++s) {
            EXPECT_EQ(q.lsfStageBits[0][s], c.bitsA[s]) << s;
            EXPECT_EQ(q.lsfStageBits[1][s], c.bitsB[s]) << s;
        }
        EXPECT_EQ(q.gainFamily, c.gainFamily);
        EXPECT_EQ(q.gainStages, c.gainStages);
        EXPECT_EQ(q.gainStageBits[0], c.gainBits[0]);
        EXPECT_EQ(q.gainStageBits[1], c.gainBits[1]);
    }
}

// The sums by mode: mode 0 is 5 + 0 + 36 + 13, mode 1 is 5 + 6 + 30 + 13, modes 2 to 4 are 5 + 8 +
// 30 + 11, and mode 5 is 5 + 8 + 32 + 9, each 54. Widening any field means narrowing another in
// the same mode.
TEST(Melpe600Tables, EveryVoicingEntryFillsFiftyFourBits)
{
    // Pitch bits by mode: none, the 6-bit fine index, or 5 + 2 + 1.
    const int pitchBits[kMelpeModes600] = {0, 6, 8, 8, 8, 8};
    // The LSF bits of pair A and pair B, by mode, as the format lists them.
    int modesSeen = 0;
    for (int e = 0; e < kMelpeVoicingEntries600; ++e) {
        const Melpe600Indices q = MelpeSuperframes600::withVoicing(e);
        // The range is asserted before the mode is used as a shift count and as an index into
        // pitchBits.
        ASSERT_GE(q.mode, 0);
        ASSERT_LT(q.mode, kMelpeModes600);
        modesSeen |= 1 << q.mode;
        int lsf[2] = {};
        for (int pair = 0; pair < 2; ++pair) {
            for (int s = 0; s < q.lsfStages[pair]; ++s) {
                lsf[pair] += q.lsfStageBits[pair][s];
            }
        }
        int gain = 0;
        for (int s = 0; s < q.gainStages; ++s) {
            gain += q.gainStageBits[s];
        }
        EXPECT_EQ(kMelpeVoicingBits600 + pitchBits[q.mode] + lsf[0] + lsf[1] + gain, kMelpeBits600) << e;
        // The pair holding more voiced frames gets the larger share.
        switch (q.mode) {
        case 0:
            EXPECT_EQ(lsf[0], 18);
            EXPECT_EQ(lsf[1], 18);
            break;
        case 1:
        case 3:
            EXPECT_EQ(lsf[0] + lsf[1], 30);
            // Compares two conditions: pair A has 16 bits exactly when it holds a voiced frame. As
            // the two shares add up to 30, the other pair has 14. Entry 7, "0010", gives A 14 and
            // B 16.
            EXPECT_EQ(lsf[0] == 16, q.pairClass[0] != 0) << e;
            break;
        case 2:
        case 4:
            EXPECT_EQ(lsf[0], 15);
            EXPECT_EQ(lsf[1], 15);
            break;
        default:
            EXPECT_EQ(lsf[0], 16);
            EXPECT_EQ(lsf[1], 16);
            break;
        }
    }
    // One bit per mode, six in all; a missing bit would mean that no voicing entry reaches that
    // mode and its bit sum went unchecked.
    EXPECT_EQ(modesSeen, 0x3f);
}

// The row is picked by mode and the mode follows from the voicing index, so the voicing bits must
// sit at the same places in every row.
TEST(Melpe600Tables, BitOrderRowsArePermutationsStartingWithTheVoicingIndex)
{
    for (int mode = 0; mode < kMelpeModes600; ++mode) {
        // A copy, because it is sorted below; the prefix has to be checked before the sort
        // destroys the order.
        std::array<uint8_t, kMelpeBits600> sorted = melpeBitOrder600[mode];
        for (int i = 0; i < kMelpeVoicingBits600; ++i) {
            EXPECT_EQ(sorted[i], i) << mode;
        }
        std::sort(sorted.begin(), sorted.end());
        for (int i = 0; i < kMelpeBits600; ++i) {
            // After sorting, value i at place i for all 54 places means that no position is
            // missing or used twice.
            ASSERT_EQ(sorted[i], i) << mode;
        }
    }
    // Spot values of the rows.
    EXPECT_EQ(melpeBitOrder600[0][5], 47);
    // The sorted comparison accepts any permutation, so these fixed entries are what pins the
    // actual order.
    EXPECT_EQ(melpeBitOrder600[0][53], 26);
    EXPECT_EQ(melpeBitOrder600[1][17], 53);
    EXPECT_EQ(melpeBitOrder600[5][5], 45);
    EXPECT_EQ(melpeBitOrder600[5][52], 31);
}

TEST(Melpe600Tables, FamiliesPointIntoTheTrainedCodebooks)
{
    // Must come before the pointer from melpeCodebooks() is dereferenced.
    ASSERT_TRUE(melpeCodebooksReady());
    const MelpeCodebooks& books = *melpeCodebooks();

    const MelpeLsfFamily600 class0 = melpeLsfCodebooks600(books, 0, 0);
    const int16_t mean0[10] = {2654, 4628, 7605, 10950, 14186, 16777, 20239, 22932, 26133, 28281};
    EXPECT_TRUE(std::equal(mean0, mean0 + 10, class0.mean));
    EXPECT_EQ(class0.stages, 4);

    // Class 0 reduced: the first three stages of the class-0 codebook.
    const MelpeLsfFamily600 class0Reduced = melpeLsfCodebooks600(books, 0, 1);
    // Pointers are compared, not contents: the reduced class-0 family shares the full family's
    // tables and just stops one stage earlier, which takes it from 18 bits to 14.
    EXPECT_EQ(class0Reduced.mean, class0.mean);
    EXPECT_EQ(class0Reduced.stages, 3);
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(class0Reduced.stage[s], class0.stage[s]);
        EXPECT_EQ(class0Reduced.stageSize[s], class0.stageSize[s]);
    }

    // Every family: stage sizes agree with the table file's dimensions, and
    // the eleven families are eleven different tables.
    std::vector<const int16_t*> means;
    for (int c = 0; c <= 5; ++c) {
        // Class 0 is visited once because its reduced form has the same mean pointer and would
        // count as a duplicate. That leaves 1 + 5 x 2 = 11 families.
        for (int reduced = 0; reduced <= (c == 0 ? 0 : 1); ++reduced) {
            const MelpeLsfFamily600 family = melpeLsfCodebooks600(books, c, reduced);
            means.push_back(family.mean);
            const MelpeLsfAllocation600& allocation = melpeLsfAllocation600(c, reduced);
            ASSERT_EQ(family.stages, allocation.stages);
            for (int s = 0; s < family.stages; ++s) {
                // The last argument is 0 for the mean table and 1 upward for the stages, hence s +
                // 1.
                const MelpeTableSpec& spec = melpeTableSpec(melpeLsfTable600(c, reduced != 0, s + 1));
                EXPECT_EQ(family.stage[s], books.table(melpeLsfTable600(c, reduced != 0, s + 1)));
                EXPECT_EQ(family.stageSize[s], 1 << allocation.stageBits[s]);
                EXPECT_EQ(spec.rows, family.stageSize[s]) << spec.name;
                EXPECT_EQ(spec.columns, kMelpeLsfPairValues600) << spec.name;
            }
        }
    }
    // Sorting puts equal pointers side by side, which std::unique needs to find them. It returns
    // the end only if there were none.
    std::sort(means.begin(), means.end());
    EXPECT_EQ(std::unique(means.begin(), means.end()), means.end());
    EXPECT_EQ(means.size(), 11u);

    // A pair's family sets its stage count and bits.
    Melpe600Indices q{};
    q.pairClass[1] = 4;
    q.lsfReduced[1] = 1;
    // Besides returning the family, this call writes the stage count and widths for the given pair
    // into q. Pair 0 stays at the zeros q started with.
    const MelpeLsfFamily600 b = melpeLsfFamily600(books, 1, q);
    EXPECT_EQ(b.mean, books.table(melpeLsfTable600(4, true, 0)));
    EXPECT_EQ(q.lsfStages[1], 3);
    EXPECT_EQ(q.lsfStageBits[1][0], 6);
    EXPECT_EQ(q.lsfStageBits[1][1], 5);
    EXPECT_EQ(q.lsfStageBits[1][2], 4);
    EXPECT_EQ(q.lsfStages[0], 0);

    struct Gain
    {
        int family;
        MelpeTable first;
        int stages, size1, size2;
    };
    const Gain gains[] = {
        {0, MelpeTable::gain600Family0Stage1, 2, 128, 64},
        {1, MelpeTable::gain600Family1Stage1, 2, 64, 32},
        {2, MelpeTable::gain600Family2, 1, 512, 0},
    };
    for (const Gain& g : gains) {
        const MelpeGainFamily600 family = melpeGainCodebooks600(books, g.family);
        EXPECT_EQ(family.stages, g.stages);
        EXPECT_EQ(family.stage[0], books.table(g.first));
        EXPECT_EQ(family.stageSize[0], g.size1);
        EXPECT_EQ(melpeTableSpec(g.first).rows, g.size1);
        EXPECT_EQ(melpeTableSpec(g.first).columns, kMelpeGainValues600);
        if (g.stages == 2) {
            // Relies on the enum listing a family's second stage directly after its first; an
            // enumerator inserted between them would select the wrong table.
            const auto second = static_cast<MelpeTable>(static_cast<int>(g.first) + 1);
            EXPECT_EQ(family.stage[1], books.table(second));
            EXPECT_EQ(family.stageSize[1], g.size2);
            EXPECT_EQ(melpeTableSpec(second).rows, g.size2);
        }
        // The gain allocation's bits give these sizes.
        for (int mode = 0; mode < kMelpeModes600; ++mode) {
            // Several modes share a family: modes 0 and 1 use family 0, modes 2 to 4 family 1, and
            // mode 5 family 2. Each must give the same first-stage size.
            if (melpeGainAllocation600[mode].family == g.family) {
                EXPECT_EQ(1 << melpeGainAllocation600[mode].stageBits[0], g.size1);
            }
        }
    }
    const int16_t first2[4] = {18652, 18851, 18936, 18967};
    EXPECT_TRUE(std::equal(first2, first2 + 4, melpeGainCodebooks600(books, 2).stage[0]));
}

TEST(Melpe600Tables, PitchContoursFromHandSetPreviousAndAnchor)
{
    struct Row
    {
        int16_t p, c;
        int delayed, step;
        std::array<int16_t, 4> f0;
    };
    // p 8000, c 11000: t = (3000 x 10922) >> 15 = 999, m = 5500 + 4000.
    // p 11001, c 8001: t = (-3000 x 10922) >> 15 = -1000 (floor), and the
    // halves drop the odd bit: h(p) 5500, h(c) 4000, m 9500.
    const Row rows[] = {
        {8000, 11000, 0, 0, {11000, 11000, 11000, 11000}}, {8000, 11000, 0, 1, {9500, 11000, 11000, 11000}},
        {8000, 11000, 0, 2, {8999, 9998, 11000, 11000}},   {8000, 11000, 0, 3, {8750, 9500, 10250, 11000}},
        {8000, 11000, 1, 0, {8000, 8999, 9998, 11000}},    {8000, 11000, 1, 1, {8000, 8000, 9500, 11000}},
        {8000, 11000, 1, 2, {8000, 8000, 8000, 11000}},    {8000, 11000, 1, 3, {11000, 11000, 11000, 11000}},
        {11001, 8001, 0, 1, {9500, 8001, 8001, 8001}},     {11001, 8001, 0, 2, {10001, 9001, 8001, 8001}},
        {11001, 8001, 0, 3, {10250, 9500, 8750, 8001}},    {11001, 8001, 1, 0, {11001, 10001, 9001, 8001}},
        {11001, 8001, 1, 1, {11001, 11001, 9500, 8001}},
    };
    // In every row the fourth value is exactly c. The thirds are cut short, 8000 + 2 x 999 = 9998,
    // and a third step would reach only 10997, so the end point cannot come from adding t again.
    for (const Row& r : rows) {
        std::array<int16_t, 4> f0{};
        melpePitchContour600(r.p, r.c, r.delayed, r.step, f0.data());
        EXPECT_EQ(f0, r.f0) << r.p << " " << r.c << " " << r.delayed << "/" << r.step;
    }
}

// A tie goes to the lower index, not the lower value: 150 is 50 away from both 100 and 200, and
// picks 100 in the ascending table but 200 in the descending one.
TEST(Melpe600Tables, NearestEntryTakesTheFirstOnATie)
{
    const int16_t ascending[] = {100, 200, 300};
    const int16_t descending[] = {300, 200, 100};
    struct Case
    {
        const int16_t* table;
        int value, index;
    };
    // The value -32768 lies 32868 from the entry 100, more than 16 bits can hold, so the distance
    // needs wider arithmetic.
    const Case cases[] = {
        {ascending, -32768, 0}, {ascending, 149, 0},  {ascending, 150, 0},  {ascending, 151, 1}, {ascending, 250, 1},
        {ascending, 32767, 2},  {descending, 250, 0}, {descending, 150, 1}, {descending, 99, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(melpeNearest600(c.table, 3, c.value), c.index) << c.value;
    }
    // Each coarse F0 maps to itself, and a value between two entries to the
    // nearer one.
    for (int k = 0; k < kMelpePitchCoarseSize600; ++k) {
        // Holds only while the entries are distinct, as the strict order checked for the pitch
        // tables ensures.
        EXPECT_EQ(melpeNearest600(melpeF0Coarse600.data(), kMelpePitchCoarseSize600, melpeF0Coarse600[k]), k);
    }
    // One step to either side is far less than half the gap to the next entry, so the index must
    // not move.
    EXPECT_EQ(melpeNearest600(melpeF0Coarse600.data(), kMelpePitchCoarseSize600, melpeF0Coarse600[10] - 1), 10);
    EXPECT_EQ(melpeNearest600(melpeF0Coarse600.data(), kMelpePitchCoarseSize600, melpeF0Coarse600[10] + 1), 10);
}

}  // namespace
