// The 600 bit/s quantisers: the heap sort the M-best searches share, the
// band-voicing decisions and codebook search, the LSF and gain keys, the
// pitch contour search and the gain search.
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "engine/codecs/melpe/MelpeQuantise600.hpp"
#include "engine/codecs/melpe/MelpeTables600.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <vector>

namespace
{

TEST(Melpe600QuantiseTest, HeapSortOfFiveKeysWithTiesInBothForms)
{
    // Worked by hand through the sort's steps: keys 3 1 3 2 1 carrying
    // 0 1 2 3 4 end as 1 1 2 3 3 carrying 1 4 3 2 0 (the two 3s swap,
    // the two 1s do not).
    const std::array<int16_t, 5> keys = {3, 1, 3, 2, 1};
    const std::array<int16_t, 5> sortedKeys = {1, 1, 2, 3, 3};
    // The sort is not stable, and the exact order of ties is pinned here: the key 3 from position
    // 2 comes out ahead of the 3 from position 0. Another correct sort that ordered ties
    // differently would fail this test, and could change which of two equal candidates a search
    // keeps.
    const std::array<int16_t, 5> carried = {1, 4, 3, 2, 0};
    for (int base : {0, 1}) {
        // Six slots let the same five keys sit at 0 to 4 or at 1 to 5. In the 0-based form the
        // marker in slot 0 is overwritten by the first key, and the last slot goes unused.
        std::array<int16_t, 6> k{};
        std::array<int16_t, 6> first{};
        std::array<int16_t, 6> second{};
        k[0] = first[0] = second[0] = -99;  // untouched by the 1-based form
        for (int i = 0; i < 5; ++i) {
            k[static_cast<size_t>(i + base)] = keys[static_cast<size_t>(i)];
            first[static_cast<size_t>(i + base)] = static_cast<int16_t>(i);
            second[static_cast<size_t>(i + base)] = static_cast<int16_t>(100 + i);
        }
        // The array pointers are passed unshifted in both forms; base alone tells the sort where
        // the first key lies. Both companion arrays must follow the keys through the same swaps,
        // which is why the second one is simply the first plus 100.
        melpeHeapSort(k.data(), first.data(), second.data(), 5, base);
        for (int i = 0; i < 5; ++i) {
            const auto at = static_cast<size_t>(i + base);
            EXPECT_EQ(k[at], sortedKeys[static_cast<size_t>(i)]) << "base " << base << " position " << i;
            EXPECT_EQ(first[at], carried[static_cast<size_t>(i)]) << "base " << base << " position " << i;
            EXPECT_EQ(second[at], 100 + carried[static_cast<size_t>(i)]) << "base " << base << " position " << i;
        }
        if (base == 1) {
            EXPECT_EQ(k[0], -99);
            EXPECT_EQ(first[0], -99);
        }
    }
}

TEST(Melpe600QuantiseTest, HeapSortSortsAndCarriesCompanions)
{
    std::mt19937 random(600);
    for (int n : {1, 2, 3, 8, 64, 257}) {
        std::vector<int16_t> keys(static_cast<size_t>(n));
        std::vector<int16_t> index(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            // The arithmetic is unsigned, so a remainder below 20 wraps and the cast to int16_t
            // brings it back: 5 becomes -15. Keys therefore lie in -20 to 19, and with only 40
            // values possible the runs of 64 and 257 keys are certain to hold duplicates.
            keys[static_cast<size_t>(i)] = static_cast<int16_t>(random() % 40 - 20);  // many ties
            index[static_cast<size_t>(i)] = static_cast<int16_t>(i);
        }
        std::vector<int16_t> sorted = keys;
        std::vector<int16_t> carried = index;
        // A null second companion selects the form that carries one array only.
        melpeHeapSort(sorted.data(), carried.data(), nullptr, n, 0);
        EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end())) << n;
        // Matching keys alone would not prove the companions right, because among tied keys one
        // index could appear twice and another be lost. Marking each index as seen shows that the
        // result is a permutation of the input.
        std::vector<bool> seen(static_cast<size_t>(n), false);
        for (int i = 0; i < n; ++i) {
            const auto from = static_cast<size_t>(carried[static_cast<size_t>(i)]);
            EXPECT_EQ(keys[from], sorted[static_cast<size_t>(i)]) << n;
            EXPECT_FALSE(seen[from]);
            seen[from] = true;
        }
    }
}

TEST(Melpe600QuantiseTest, VoicingDecisionsTakeTheNearestLevel)
{
    constexpr int16_t on = 16384;
    struct Case
    {
        std::array<int16_t, 5> bpvc;
        std::array<int16_t, 5> decisions;
        const char* what;
    };
    // The distances in the texts count the bands that differ from 00000, 10000, 11100 and 11111,
    // in that order, after each strength is read as on or off. For 11010 they are 3, 2, 2, 2. Band
    // 0 is judged first: with it off, the pattern 01111 still goes to 00000 although 11111 is only
    // one band away.
    const Case cases[] = {
        {{9830, on, on, on, on}, {0, 0, 0, 0, 0}, "band 0 at 9830 is unvoiced in every band"},
        {{9831, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, "band 0 at 9831 is voiced"},
        {{on, on, 0, on, on}, {1, 1, 1, 1, 1}, "11011 has distances 4, 3, 3, 1: all voiced"},
        {{on, 0, on, 0, 0}, {1, 1, 1, 0, 0}, "10100 has distances 2, 1, 1, 3: 11100, not 10000"},
        {{on, 0, 0, 0, on}, {1, 0, 0, 0, 0}, "the top band alone is dropped"},
        {{on, on, 9830, 9831, 0}, {1, 1, 1, 1, 1}, "11010: distances 3, 2, 2, 2: a tie goes to the highest level"},
        {{on, on, on, 0, 0}, {1, 1, 1, 0, 0}, "a level stays"},
        {{on, on, on, on, 0}, {1, 1, 1, 1, 1}, "11110: 11111 and 11100 both at 1, the higher wins"},
    };
    for (const Case& c : cases) {
        std::array<int16_t, 5> d{};
        melpeVoicingDecisions600(c.bpvc.data(), d.data());
        EXPECT_EQ(d, c.decisions) << c.what;
    }
}

// Band strengths of a level (voiced lowest bands), as the analysis might
// leave them.
std::array<int16_t, 5> strengths(int level)
{
    std::array<int16_t, 5> b{};
    for (int j = 0; j < level; ++j) {
        // 16000 counts as voiced, being above the 9831 boundary, yet differs from 16384. A test
        // that later finds 16384 in bpvc therefore knows the quantiser wrote it and is not looking
        // at its own input.
        b[static_cast<size_t>(j)] = 16000;
    }
    return b;
}

// Bundles an initialised encoder state with frame records and indices that live outside it, since
// the quantisers take them as separate arguments. Records and indices start at zero, so whatever a
// test does not set (gains, LSFs, pitch, uvFlag) is 0 and equal in all four frames.
struct Encoder
{
    std::unique_ptr<MelpeEncoderState> state = std::make_unique<MelpeEncoderState>();
    MelpeFrameParameters frames[4] = {};
    Melpe600Indices indices{};

    Encoder() { melpeEncoderInit(state.get()); }

    void levels(const std::array<int, 4>& l)
    {
        for (int k = 0; k < 4; ++k) {
            const auto b = strengths(l[static_cast<size_t>(k)]);
            std::copy(b.begin(), b.end(), frames[k].bpvc);
        }
    }
};

TEST(Melpe600QuantiseTest, VoicingSearchTakesTheCheapestEntryAndTheLowestOnATie)
{
    struct Case
    {
        std::array<int, 4> levels;
        int16_t entry;
        int16_t mode;
        const char* what;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, 13, 0, "all unvoiced"},
        {{5, 5, 5, 5}, 22, 5, "all fully voiced"},
        {{0, 1, 0, 1}, 11, 2, "frames 1 and 3 at level 1"},
        {{0, 1, 1, 1}, 5, 5, "entries 5, 6 and 11 each cost 10: the lowest"},
        {{5, 5, 3, 5}, 17, 5, "entries 17 and 22 each cost 5: the lowest"},
    };
    // A fresh Encoder for each case keeps the chosen voicing of one case from reaching the next.
    for (const Case& c : cases) {
        Encoder e;
        e.levels(c.levels);
        melpeQuantizeVoicing600(*e.state, e.frames, e.indices);
        EXPECT_EQ(e.indices.voicingIndex, c.entry) << c.what;
        EXPECT_EQ(e.indices.mode, c.mode) << c.what;
        // The outputs must come from the chosen entry and not from the input levels. For levels 5
        // 5 3 5 the winner is entry 17, whose levels are 5 5 3 3, so frame 3 has to lose its two
        // top bands in bpvc as well as in chosenVoicing600.
        const auto& entry = melpeVoicingCodebook600[static_cast<size_t>(c.entry)];
        for (int k = 0; k < 4; ++k) {
            for (int j = 0; j < 5; ++j) {
                const int16_t voiced = entry[static_cast<size_t>(5 * k + j)];
                EXPECT_EQ(e.state->chosenVoicing600[k][j], voiced) << c.what;
                EXPECT_EQ(e.frames[k].bpvc[j], voiced != 0 ? 16384 : 0) << c.what;
            }
            EXPECT_EQ(e.frames[k].uvFlag, entry[static_cast<size_t>(5 * k)] != 0 ? 0 : 1) << c.what;
        }
    }
}

TEST(Melpe600QuantiseTest, LsfDistanceIsTheWholeWeightedError)
{
    // Each case: one value's error (Q19) under one weight, the other 19
    // exact; the distance is e x ((e x w) >> 15), neither factor clipped.
    struct Case
    {
        const char* what;
        int32_t error;
        int16_t weight;
        int64_t distance;
    };
    const Case cases[] = {
        {"small, half weight", 1000, 16384, 1000LL * 500},
        {"negative: the product's shift rounds down", -3, 16384, 6},
        {"at the old 16-bit edge", 32767, 32767, 32767LL * 32766},
        {"four times past it", 131072, 32767, 131072LL * 131068},
        {"a whole band off", 16 * 32767, 4096, 524272LL * 65534},
        {"no weight", 500000, 0, 0},
    };
    for (const Case& c : cases) {
        // The first, a middle and the last value, so that a sum that skips either end of the
        // vector is noticed.
        for (int at : {0, 7, 19}) {
            std::array<int32_t, 20> target{};
            std::array<int32_t, 20> candidate{};
            std::array<int16_t, 20> weights{};
            weights.fill(32767);
            target.fill(-1234);
            candidate.fill(-1234);
            // The error is candidate minus target, and the direction matters because the shift
            // rounds down: -3 at half weight gives -3 x -2 = 6, whereas +3 would give 3 x 1 = 3.
            // Both vectors otherwise hold -1234, so the remaining 19 values add nothing even at
            // full weight.
            candidate[static_cast<size_t>(at)] += c.error;
            weights[static_cast<size_t>(at)] = c.weight;
            EXPECT_EQ(melpeLsfDistance600(candidate.data(), target.data(), weights.data()), c.distance)
                << c.what << " at " << at;
        }
    }
    // Errors in several values add up, well past 32 bits.
    std::array<int32_t, 20> far{};
    std::array<int32_t, 20> target{};
    std::array<int16_t, 20> weights{};
    weights.fill(32767);
    far.fill(131072);
    // Each term is already 17179344896, beyond 32 bits, and the sum is about 3.4 x 10^11. The LL
    // suffix makes the expected value 64-bit as well.
    EXPECT_EQ(melpeLsfDistance600(far.data(), target.data(), weights.data()), 20 * 131072LL * 131068);
}

// A codebook set with every value 0, for hand-set vectors.
std::unique_ptr<MelpeCodebooks> zeroBooks()
{
    auto books = std::make_unique<MelpeCodebooks>();
    // With the mean at 0 the search target is just the LSF itself, and a stage left at zero adds
    // nothing, so a test need only set the rows it is about.
    books->values.fill(0);
    return books;
}

// Rows lie end to end, so row r starts at dimension * r. The whole row is filled first and the
// listed values then replace its leading entries; the list must not be longer than dimension, or
// it would run on into the next row.
void setVector(int16_t* table, int dimension, int row, std::initializer_list<int> values, int fill)
{
    int16_t* v = table + dimension * row;
    std::fill(v, v + dimension, static_cast<int16_t>(fill));
    int j = 0;
    for (int x : values) {
        v[j++] = static_cast<int16_t>(x);
    }
}

TEST(Melpe600QuantiseTest, LsfSearchKeepsSurvivorsAndNeverLetsAWrappedKeyWin)
{
    // Class 0, full allocation: four stages of 64, 16, 16, 16; mean 0.
    auto books = zeroBooks();
    int16_t* stage1 = books->table(melpeLsfTable600(0, false, 1));
    int16_t* stage2 = books->table(melpeLsfTable600(0, false, 2));
    std::array<int16_t, 20> lsf{};
    lsf.fill(1000);  // target 4000 (Q17)
    for (int r = 0; r < 64; ++r) {
        setVector(stage1, 20, r, {}, 12000);  // every value 8000 off: out of the race
    }
    // Exact in 17 values and 28767 (Q17) off in the other three. It can only win if its huge sum
    // loses its upper bits, which is what this row is here to detect.
    setVector(stage1, 20, 0, {32767, 32767, 32767}, 4000);  // wraps in 32 bits
    setVector(stage1, 20, 1, {}, 4400);                     // best alone (key 781)
    // First-stage values count four times a later stage's, so in Q19 the target is 16000 and this
    // row gives 20000; the -4000 of stage 2 row 5 then makes it exact. Row 1 gives 17600, and the
    // same refinement would take it 2400 below the target. A search that kept only the best
    // first-stage row would therefore end on row 1 with an error of 1600 in every value.
    setVector(stage1, 20, 2, {}, 5000);                     // key 4882, but exact with
    setVector(stage2, 20, 5, {}, -4000);                    // a quarter of this: -1000
    std::array<int16_t, 20> weights{};
    weights.fill(16384);

    // The class and the reduced flag of the pair are the search's inputs and must be set first.
    // The stage count, the bits per stage and the stage indices are its results, written under the
    // same pair number.
    Melpe600Indices q{};
    q.pairClass[1] = 0;
    q.lsfReduced[1] = 0;
    melpeSearchLsfPair600(*books, lsf.data(), 1, q, weights.data());
    EXPECT_EQ(q.lsfStages[1], 4);
    EXPECT_EQ(q.lsfStageBits[1][0], 6);
    EXPECT_EQ(q.lsfStageIndex[1][0], 2);
    EXPECT_EQ(q.lsfStageIndex[1][1], 5);

    // Without the refining vector the best single vector stands.
    setVector(stage2, 20, 5, {}, 0);
    melpeSearchLsfPair600(*books, lsf.data(), 1, q, weights.data());
    EXPECT_EQ(q.lsfStageIndex[1][0], 1);
}

// A 16-bit key of the kind the search no longer uses, to show what each
// case below would have chosen: the target cast to 16 bits, each error
// clipped to 16 bits, the sum shifted down by 15 and capped.
int16_t clippedKey(const int16_t* row, int lsf, const int16_t* weights)
{
    int64_t sum = 0;
    for (int j = 0; j < 20; ++j) {
        // For an LSF of 9000 the product 36000 does not fit and becomes -29536, so a row holding
        // -29536 looks like a perfect match.
        const auto target = static_cast<int16_t>(4 * lsf);
        const int32_t e = std::clamp(4 * (int32_t{row[j]} - target), -32768, 32767);
        sum += int64_t{e} * ((e * int32_t{weights[j]}) >> 15);
    }
    // 1073741823 is 2^30 - 1, the largest sum whose shift by 15 still fits 16 bits, giving 32767.
    return sum > 1073741823 ? int16_t{32767} : static_cast<int16_t>(sum >> 15);
}

TEST(Melpe600QuantiseTest, LsfSearchRanksByTheTrueErrorFarFromTheMean)
{
    // Class 0, mean 0, later stages 0: the first stage alone decides.  In
    // each case the 16-bit keys would pick `fooled`: a wrapped target
    // (4 x 9000 is -29536 in 16 bits) or errors clipped at 32767 hide how
    // far a candidate is.  Rows not named hold `rest` everywhere.
    struct Row
    {
        int row;
        std::vector<int> head;
        int fill;
    };
    struct Case
    {
        const char* what;
        int lsf;
        int rest;
        std::vector<Row> rows;
        int expected;
        int fooled;
    };
    // Worked for the second case in Q19: row 0 is off by 48000 and 1200, row 1 by 120000. Clipping
    // turns both large errors into 32767, so the small extra 1200 makes row 0 look worse (key 4100
    // against 4094), although its true distance is less than a sixth of row 1's.
    const std::vector<Case> cases = {
        {"a target more than a quarter band above the mean", 9000, 0,
         {{0, {}, 32767}, {1, {}, -29536}}, 0, 1},
        {"one value 366 Hz off beats one 915 Hz off", 0, 20000,
         {{0, {12000, 300}, 0}, {1, {30000}, 0}}, 0, 1},
        {"equal best rows: the lower wins", 500, 8000,
         {{5, {}, 2100}, {6, {}, 2100}, {7, {}, 2300}}, 5, -1},
    };
    for (const Case& c : cases) {
        auto books = zeroBooks();
        int16_t* stage1 = books->table(melpeLsfTable600(0, false, 1));
        for (int r = 0; r < 64; ++r) {
            setVector(stage1, 20, r, {}, c.rest);
        }
        for (const Row& row : c.rows) {
            setVector(stage1, 20, row.row, {}, row.fill);
            // The head is a std::vector, which setVector's initializer_list parameter cannot take,
            // so it is copied over the filled row afterwards.
            std::copy(row.head.begin(), row.head.end(), stage1 + 20 * row.row);
        }
        std::array<int16_t, 20> lsf{};
        lsf.fill(static_cast<int16_t>(c.lsf));
        std::array<int16_t, 20> weights{};
        weights.fill(4096);
        Melpe600Indices q{};
        melpeSearchLsfPair600(*books, lsf.data(), 0, q, weights.data());
        EXPECT_EQ(q.lsfStageIndex[0][0], c.expected) << c.what;
        // The later stages are all zero, so every one of their rows ties and the lowest index has
        // to be sent.
        EXPECT_EQ(q.lsfStageIndex[0][1], 0) << c.what;
        // Proves that the case has teeth: under the clipped key no row beats the fooled one. The
        // value -1 marks a case without such a row.
        if (c.fooled >= 0) {
            for (int r = 0; r < 64; ++r) {
                EXPECT_LE(clippedKey(stage1 + 20 * c.fooled, c.lsf, weights.data()),
                          clippedKey(stage1 + 20 * r, c.lsf, weights.data()))
                    << c.what << ": the clipped key prefers row " << r;
            }
        }
    }
}

TEST(Melpe600QuantiseTest, VoicedFramesTakeTheEntryWhoseLsfFamiliesFitBest)
{
    // Each case puts pair A's exact first-stage vector in one class's
    // families and pair B's in another's; every other row of every family is
    // far from both.  With all four frames fully voiced the nearest entry by
    // voicing is 22 (levels 5 5 5 5: classes 5 and 5).  Extra voicing cost of
    // the others: 21 (3 5 5 5: classes 4, 5) and 23 (5 5 5 3: 5, 4) 5,
    // 17 (5 5 3 3: 5, 4) 10, 18 (5 5 5 1: 5, 3) and 29 (1 5 5 5: 3, 5) 22,
    // 19 (5 3 3 1: 4, 3) 32, 0 (5 3 1 1: 4, 3) 49.  With frame 0 unvoiced the
    // nearest is 30 (0 5 5 5: classes 1, 5, mode 4 with both pairs reduced);
    // 31 (0 3 3 5: 1, 4) costs 10 more.
    struct Case
    {
        const char* what;
        std::array<int, 4> levels;
        int exactA;
        int exactB;
        int16_t entry;
        int16_t mode;
    };
    const Case cases[] = {
        {"both exact in the voiced family: voicing stands", {5, 5, 5, 5}, 5, 5, 22, 5},
        {"pair A exact in class 4: one frame loses two bands", {5, 5, 5, 5}, 4, 5, 21, 5},
        {"pair B exact in class 4: of two such entries the nearer by voicing", {5, 5, 5, 5}, 5, 4, 23, 5},
        {"pair B exact in class 3: a frame keeps band 0 alone", {5, 5, 5, 5}, 5, 3, 18, 5},
        {"pair A exact in class 3", {5, 5, 5, 5}, 3, 5, 29, 5},
        {"A in class 4 and B in class 3: the nearer of the two entries with both", {5, 5, 5, 5}, 4, 3, 19, 5},
        {"pair A exact in class 0: a voiced frame never turns unvoiced", {5, 5, 5, 5}, 0, 5, 22, 5},
        {"an unvoiced frame stays unvoiced, the mode and the reduced families stay", {0, 5, 5, 5}, 0, 4, 31, 4},
    };
    constexpr int kRowA = 3;
    constexpr int kRowB = 7;
    for (const Case& c : cases) {
        auto books = zeroBooks();
        // Every fill has to be finished before the exact rows are placed. The reduced and full
        // forms of a class can share a codebook, as class 0 does, so filling one form after
        // placing a row could wipe that row out again.
        for (int cls = 0; cls <= 5; ++cls) {
            for (bool reduced : {false, true}) {
                const MelpeTable table = melpeLsfTable600(cls, reduced, 1);
                for (int r = 0; r < melpeTableSpec(table).rows; ++r) {
                    setVector(books->table(table), 20, r, {}, 20000);
                }
            }
        }
        for (bool reduced : {false, true}) {
            // 4000 and 8000 are four times the LSFs of 1000 and 2000 given to the two pairs below.
            // The rows differ because both pairs may be exact in the same class, and one table
            // must then hold both vectors.
            setVector(books->table(melpeLsfTable600(c.exactA, reduced, 1)), 20, kRowA, {}, 4000);
            setVector(books->table(melpeLsfTable600(c.exactB, reduced, 1)), 20, kRowB, {}, 8000);
        }

        Encoder e;
        e.levels(c.levels);
        for (int k = 0; k < 4; ++k) {
            std::fill_n(e.frames[k].lsf, 10, static_cast<int16_t>(k < 2 ? 1000 : 2000));
        }
        const int16_t lpc[4][10] = {};
        melpeQuantizeVoicingLsf600(*e.state, *books, e.frames, e.indices, lpc);
        EXPECT_EQ(e.indices.voicingIndex, c.entry) << c.what;
        EXPECT_EQ(e.indices.mode, c.mode) << c.what;
        const auto& entry = melpeVoicingCodebook600[static_cast<size_t>(c.entry)];
        for (int k = 0; k < 4; ++k) {
            // The choice by LSF fit may move a frame between voiced levels but never across the
            // voiced and unvoiced line, so uvFlag still follows the input levels even where the
            // entry has changed.
            EXPECT_EQ(e.frames[k].uvFlag, c.levels[static_cast<size_t>(k)] == 0 ? 1 : 0) << c.what;
            for (int j = 0; j < 5; ++j) {
                EXPECT_EQ(e.state->chosenVoicing600[k][j], entry[static_cast<size_t>(5 * k + j)]) << c.what;
            }
        }
        // The indices sent are those the chosen families' own searches give.
        if (e.indices.pairClass[0] == c.exactA) {
            EXPECT_EQ(e.indices.lsfStageIndex[0][0], kRowA) << c.what;
        }
        if (e.indices.pairClass[1] == c.exactB) {
            EXPECT_EQ(e.indices.lsfStageIndex[1][0], kRowB) << c.what;
        }
        // The copy brings along the chosen class and reduced flag that the separate search needs.
        // It also means that stage slots the search does not write compare equal by themselves.
        Melpe600Indices again = e.indices;
        for (int pair = 0; pair < 2; ++pair) {
            int16_t pairLsf[20];
            int16_t weights[20];
            std::fill_n(pairLsf, 20, static_cast<int16_t>(pair == 0 ? 1000 : 2000));
            for (int half = 0; half < 2; ++half) {
                // The weights are rebuilt without the loudness balancing step. That is right only
                // because all gains are 0 here, so the two frames of a pair are equally loud and
                // no weight is halved.
                melpeLsfWeights600(lpc[2 * pair + half], e.frames[2 * pair + half].lsf, weights + 10 * half);
            }
            melpeSearchLsfPair600(*books, pairLsf, pair, again, weights);
            EXPECT_TRUE(std::equal(again.lsfStageIndex[pair], again.lsfStageIndex[pair] + 4,
                                   e.indices.lsfStageIndex[pair]))
                << c.what << ", pair " << pair;
        }
    }
}

TEST(Melpe600QuantiseTest, QuieterFrameOfAPairWeighsLessByWhole12Decibels)
{
    struct Case
    {
        std::array<int16_t, 2> first;   // gain[0], gain[1] (dB Q8)
        std::array<int16_t, 2> second;
        int firstShift;
        int secondShift;
        const char* what;
    };
    // In dB Q8, 12 dB is 3072, and the shift is the whole number of such steps between the frames'
    // louder halves. 6000 - 2929 = 3071 gives 0, 6000 - 2928 = 3072 gives 1, and 8144 - 2000 =
    // 6144 gives 2. The last case, 18000, would give 5 and is held at 4.
    const Case cases[] = {
        {{6000, 6000}, {6000, 6000}, 0, 0, "equal loudness"},
        {{6000, 6000}, {2929, 2929}, 0, 0, "just under 12 dB"},
        {{6000, 6000}, {2928, 1000}, 0, 1, "12 dB: the second frame halved"},
        {{1000, 6000}, {2928, 2000}, 0, 1, "each frame's louder half counts"},
        {{2000, 500}, {8144, 300}, 2, 0, "24 dB: the first frame quartered"},
        {{-9000, -9000}, {9000, 9000}, 4, 0, "never more than four halvings"},
    };
    for (const Case& c : cases) {
        MelpeFrameParameters pair[2] = {};
        std::copy(c.first.begin(), c.first.end(), pair[0].gain);
        std::copy(c.second.begin(), c.second.end(), pair[1].gain);
        std::array<int16_t, 20> weights{};
        for (int j = 0; j < 20; ++j) {
            // Every weight is different and positive, from 4096 down to 2253, so a shift applied
            // to the wrong half, or a value moved to another slot, shows up.
            weights[static_cast<size_t>(j)] = static_cast<int16_t>(4096 - 97 * j);
        }
        const std::array<int16_t, 20> before = weights;
        melpeBalancePairWeights600(pair, weights.data());
        for (int j = 0; j < 20; ++j) {
            const int shift = j < 10 ? c.firstShift : c.secondShift;
            EXPECT_EQ(weights[static_cast<size_t>(j)], before[static_cast<size_t>(j)] >> shift) << c.what << ", " << j;
        }
    }
}

TEST(Melpe600QuantiseTest, PairLsfsFollowTheLouderFrame)
{
    // Four unvoiced frames: both pairs class 0, mean 0.  Row 5 fits frame 0
    // exactly and misses frame 1 by 1000 (Q17) in every value; row 9 misses
    // both frames by 600.  Weighed alike, row 9 is nearer (2 x 600^2 <
    // 1000^2); once one frame is 12 dB quieter than the other, the row that
    // fits the louder frame wins, and a row fitted to the quieter frame
    // never does.
    struct Case
    {
        int16_t firstGain;
        int16_t secondGain;
        int16_t row;
        const char* what;
    };
    // With the second frame's weights halved, row 5 costs 1000^2 / 2 = 500000 per value pair and
    // row 9 costs 360000 + 180000 = 540000, so row 5 wins. With the first frame halved instead,
    // row 5 still costs the full 1000000 against 540000 and row 9 stays.
    const Case cases[] = {
        {6000, 6000, 9, "equal loudness: the row nearest both"},
        {6000, 2929, 9, "the second frame just under 12 dB quieter"},
        {6000, 2928, 5, "the second frame 12 dB quieter: the row fitting the first"},
        {2928, 6000, 9, "the frame row 5 fits is the quieter one"},
    };
    for (const Case& c : cases) {
        auto books = zeroBooks();
        int16_t* stage1 = books->table(melpeLsfTable600(0, false, 1));
        for (int r = 0; r < 64; ++r) {
            setVector(stage1, 20, r, {}, 20000);
        }
        // The ten listed values belong to the first frame of the pair, and the fill of 5000 covers
        // the second.
        setVector(stage1, 20, 5, {4000, 4000, 4000, 4000, 4000, 4000, 4000, 4000, 4000, 4000}, 5000);
        setVector(stage1, 20, 9, {}, 4600);
        Encoder e;
        e.levels({0, 0, 0, 0});
        for (int k = 0; k < 4; ++k) {
            std::fill_n(e.frames[k].lsf, 10, int16_t{1000});  // 4000 in Q17
            // Frames 0 and 2 share one gain and frames 1 and 3 the other, so both pairs see the
            // same imbalance and are expected to choose the same row.
            e.frames[k].gain[0] = e.frames[k].gain[1] = k % 2 == 0 ? c.firstGain : c.secondGain;
        }
        const int16_t lpc[4][10] = {};
        melpeQuantizeVoicingLsf600(*e.state, *books, e.frames, e.indices, lpc);
        ASSERT_EQ(e.indices.pairClass[0], 0) << c.what;
        EXPECT_EQ(e.indices.lsfStageIndex[0][0], c.row) << c.what;
        EXPECT_EQ(e.indices.lsfStageIndex[1][0], c.row) << c.what;
    }
}

TEST(Melpe600QuantiseTest, GainSearchByFamily)
{
    auto books = zeroBooks();
    MelpeFrameParameters frames[4] = {};
    const int16_t gains[8] = {5000, 5100, 5200, 5300, 5400, 5500, 5600, 5700};
    // The gain quantiser overwrites the frames with the quantised values, so the target must be
    // set again before each search. Without that, the second search would aim at the first one's
    // result.
    auto setTarget = [&] {
        for (int k = 0; k < 4; ++k) {
            frames[k].gain[0] = gains[2 * k];
            frames[k].gain[1] = gains[2 * k + 1];
        }
    };
    auto vectorOf = [&](int offset) {
        std::vector<int> v;
        for (int16_t g : gains) {
            v.push_back(g + offset);
        }
        return v;
    };
    auto set = [&](MelpeTable table, int row, const std::vector<int>& v) {
        int16_t* p = books->table(table) + 8 * row;
        std::copy(v.begin(), v.end(), p);
    };

    // Family 2: one stage of 512.
    for (int r = 0; r < 512; ++r) {
        set(MelpeTable::gain600Family2, r, vectorOf(3000));
    }
    set(MelpeTable::gain600Family2, 300, vectorOf(-200));
    set(MelpeTable::gain600Family2, 301, vectorOf(100));
    setTarget();
    Melpe600Indices q{};
    q.gainFamily = 2;
    melpeQuantizeGains600(*books, frames, q);
    EXPECT_EQ(q.gainStageIndex[0], 301);
    EXPECT_EQ(frames[3].gain[1], 5800);

    // Family 0: the second stage brings a weaker first-stage vector home.
    for (int r = 0; r < 128; ++r) {
        set(MelpeTable::gain600Family0Stage1, r, vectorOf(3000));
    }
    set(MelpeTable::gain600Family0Stage1, 7, vectorOf(300));
    set(MelpeTable::gain600Family0Stage1, 9, vectorOf(400));
    // The other rows hold 2000 and not 0, so that row 3 is the only neutral refinement. Row 7 then
    // reaches at best 300 - 400 = -100, while row 9 with row 40 is exact, although row 9 alone has
    // the worse key (39 against 21). This needs more than one first-stage survivor.
    for (int r = 0; r < 64; ++r) {
        set(MelpeTable::gain600Family0Stage2, r, std::vector<int>(8, 2000));
    }
    set(MelpeTable::gain600Family0Stage2, 3, std::vector<int>(8, 0));
    set(MelpeTable::gain600Family0Stage2, 40, std::vector<int>(8, -400));
    setTarget();
    q.gainFamily = 0;
    melpeQuantizeGains600(*books, frames, q);
    EXPECT_EQ(q.gainStageIndex[0], 9);
    EXPECT_EQ(q.gainStageIndex[1], 40);
    EXPECT_EQ(frames[0].gain[0], 5000);
    EXPECT_EQ(frames[2].gain[1], 5500);
}

TEST(Melpe600QuantiseTest, GainKeyOfADistantVectorDoesNotWrap)
{
    // Eight squares held at 2^30 sum to 2^33: zero in 32 bits.
    const int16_t target[8] = {30000, 30000, 30000, 30000, 30000, 30000, 30000, 30000};
    const int32_t distant[8] = {-10000, -10000, -10000, -10000, -10000, -10000, -10000, -10000};
    EXPECT_EQ(melpeGainKey600(distant, target), 32767);
    const int32_t near[8] = {30100, 30000, 30000, 30000, 30000, 30000, 30000, 29900};
    // Two errors of 100 with opposite signs add up as squares to 20000, which the shift turns into
    // 0. A key of 0 therefore means very near, not necessarily exact.
    EXPECT_EQ(melpeGainKey600(near, target), (2 * 100 * 100) >> 15);
    const int32_t mid[8] = {20000, 30000, 30000, 30000, 30000, 30000, 30000, 30000};
    EXPECT_EQ(melpeGainKey600(mid, target), (10000 * 10000) >> 15);
}

// Frames whose pitches sit on the coarse table's entries.
void coarsePitches(MelpeFrameParameters* frames, const std::array<int, 4>& entries)
{
    for (int k = 0; k < 4; ++k) {
        // Pitches taken straight from the table give every frame an exact entry, so the expected
        // index does not depend on rounding between neighbours.
        frames[k].pitch = melpePitchCoarse600[static_cast<size_t>(entries[static_cast<size_t>(k)])];
    }
}

TEST(Melpe600QuantiseTest, PitchContourGroupsReplaceOnlyWhenStrictlyBetter)
{
    struct Case
    {
        int previous;  // coarse entry of previousF0600
        std::array<int, 4> entries;
        int16_t index, delayed, step;
        const char* what;
    };
    // In the first case the anchor equals the previous F0, so holding, gliding and jumping all
    // give the same flat contour and tie; the first group tried keeps its delayed 0, step 3. A
    // search that replaced on equality would send another step for the same pitch.
    const Case cases[] = {
        {12, {12, 12, 12, 12}, 12, 0, 3, "all frames at the previous F0: group (a) stands"},
        {12, {20, 20, 20, 20}, 20, 0, 0, "a steady new pitch: group (b), step 0"},
        {12, {12, 12, 12, 20}, 20, 1, 2, "held, then the anchor: group (c), step 2"},
    };
    for (const Case& c : cases) {
        MelpeFrameParameters frames[4] = {};
        coarsePitches(frames, c.entries);
        Melpe600Indices q{};
        // The previous value is passed as an F0 while the frames hold pitches. The two coarse
        // tables share their index, so entry 12 means the same point in both.
        melpeSearchPitchContour600(melpeF0Coarse600[static_cast<size_t>(c.previous)], frames, q);
        EXPECT_EQ(q.pitchIndex600, c.index) << c.what;
        EXPECT_EQ(q.pitchDelayed, c.delayed) << c.what;
        EXPECT_EQ(q.pitchStep, c.step) << c.what;
    }
}

TEST(Melpe600QuantiseTest, PitchByMode)
{
    Encoder e;
    coarsePitches(e.frames, {3, 9, 14, 20});
    e.state->previousF0600 = 1234;

    // Mode 0 sends nothing and keeps the memory.
    e.indices.mode = 0;
    // Neither -1 nor the 1234 above is a result the quantiser would produce here, so finding both
    // unchanged shows that mode 0 wrote nothing.
    e.indices.pitchIndex600 = -1;
    melpeQuantizePitch600(*e.state, e.frames, e.indices);
    EXPECT_EQ(e.indices.pitchIndex600, -1);
    EXPECT_EQ(e.state->previousF0600, 1234);

    // Mode 1: the one voiced frame's pitch on the fine table.
    e.indices.mode = 1;
    for (auto& frame : e.state->chosenVoicing600) {
        std::fill(frame, frame + 5, int16_t{0});
    }
    // The voiced frame is found through chosenVoicing600 in the state, which the voicing step
    // normally fills before pitch is quantised. The other three frames keep their coarse pitches,
    // so the expected index belongs to frame 2 alone.
    e.state->chosenVoicing600[2][0] = 1;
    e.frames[2].pitch = melpePitchFine600[41];
    melpeQuantizePitch600(*e.state, e.frames, e.indices);
    EXPECT_EQ(e.indices.pitchIndex600, 41);
    EXPECT_EQ(e.state->previousF0600, melpeF0Fine600[41]);

    // Modes 2-5: the contour's anchor becomes the memory.
    e.indices.mode = 4;
    // The memory still holds the fine F0 left by the mode 1 step. A steady new pitch makes the
    // anchor entry 20 whatever came before, and the memory must then be taken from the coarse
    // table, not the fine one.
    coarsePitches(e.frames, {20, 20, 20, 20});
    melpeQuantizePitch600(*e.state, e.frames, e.indices);
    EXPECT_EQ(e.indices.pitchIndex600, 20);
    EXPECT_EQ(e.state->previousF0600, melpeF0Coarse600[20]);
}

}  // namespace
