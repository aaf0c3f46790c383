// The 1200 bit/s superframe: its code tables, bit budget and layout, the
// round trip of every pattern, the voicing-pattern decision on hand-set
// fields and the protection of all-unvoiced superframes.
#include "MelpeSuperframes1200.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <vector>

namespace
{

using namespace MelpeSuperframes1200;

int weight(int code)
{
    return std::popcount(static_cast<unsigned>(code));
}

std::vector<int> codesOfWeight(int w)
{
    std::vector<int> codes;
    for (int code = 0; code < 512; ++code) {
        if (weight(code) == w) {
            codes.push_back(code);
        }
    }
    return codes;
}

TEST(MelpeBitstream1200, OneVoicedPitchRowsAndTheirInverse)
{
    // Row 1: all 84 codewords of weight 6 and the 15 smallest of weight 7,
    // in increasing numeric order (so weight-7 codewords sit among them).
    std::vector<int> row1 = codesOfWeight(6);
    ASSERT_EQ(row1.size(), 84u);
    const std::vector<int> weight7 = codesOfWeight(7);
    row1.insert(row1.end(), weight7.begin(), weight7.begin() + 15);
    std::sort(row1.begin(), row1.end());
    std::vector<int> row2 = codesOfWeight(4);
    row2.resize(99);
    std::vector<int> row3 = codesOfWeight(5);
    row3.resize(99);
    const std::vector<int>* expected[4] = {nullptr, &row1, &row2, &row3};
    for (int row = 1; row <= 3; ++row) {
        const auto& got = melpeOneVoicedPitchCodes[row];
        EXPECT_EQ(std::vector<int>(got.begin(), got.end()), *expected[row]) << "row " << row;
    }
    EXPECT_EQ(melpeOneVoicedPitchCodes[1][0], 63);   // 0b000111111, weight 6
    EXPECT_EQ(melpeOneVoicedPitchCodes[1][6], 126);  // weight 6
    EXPECT_EQ(melpeOneVoicedPitchCodes[1][7], 127);  // the first weight-7 codeword, eighth in the row
    EXPECT_EQ(melpeOneVoicedPitchCodes[1][98], 504);  // the largest weight-6 codeword closes the row

    for (int code = 0; code < 512; ++code) {
        int want = weight(code) <= 1 ? 0 : 1;
        for (int row = 1; row <= 3; ++row) {
            const auto it = std::find(expected[row]->begin(), expected[row]->end(), code);
            if (it != expected[row]->end()) {
                want = 2 + static_cast<int>(it - expected[row]->begin());
            }
        }
        EXPECT_EQ(melpeOneVoicedPitchDecode[code], want) << "code " << code;
    }
}

TEST(MelpeBitstream1200, PrefixAndVoicingCodeTables)
{
    std::vector<int> prefixes;
    for (int g = 0; g < 8; ++g) {
        if (weight(g) >= 2) {
            prefixes.push_back(g);
        }
    }
    EXPECT_EQ(std::vector<int>(melpeAllVoicedPitchPrefix.begin(), melpeAllVoicedPitchPrefix.end()), prefixes);
    EXPECT_EQ(std::vector<int>(melpeBpvcCode1200.begin(), melpeBpvcCode1200.end()),
              (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 3, 1, 1, 1, 3, 2, 3, 3, 3}));
    EXPECT_EQ(std::vector<int>(melpeBpvcPattern1200.begin(), melpeBpvcPattern1200.end()),
              (std::vector<int>{0, 8, 12, 15}));
    // A code's pattern is one its 4-bit indices map back to, so a pattern
    // survives the trip through the 2-bit code.
    for (int code = 0; code < 4; ++code) {
        EXPECT_EQ(melpeBpvcCode1200[melpeBpvcPattern1200[code]], code);
    }
}

TEST(MelpeBitstream1200, EveryLsfLayoutIs42BitsAndTheLastByteHoldsOnlyBit80)
{
    for (int pattern = 0; pattern < 8; ++pattern) {
        int width = 0;
        for (const LsfField& field : lsfLayout(pattern)) {
            width += field.width;
        }
        EXPECT_EQ(width, 42) << pattern;

        // Only the LSF field moves when every LSF word changes from all
        // zeros to all ones, and it moves over all of bits 14-55 but the
        // constant bits and the parity nibbles of UUU.
        auto encoder = newEncoder();
        std::mt19937 random(pattern);
        MelpeQuantIndices q = randomIndices(random, pattern);
        for (int16_t& w : q.lsfIndex) {
            w = 0;
        }
        const Bytes low = pack(*encoder, q);
        for (int16_t& w : q.lsfIndex) {
            w = -1;
        }
        Bytes high = pack(*encoder, q);
        flipBit(high, 0);  // the sync bit toggled between the two
        for (int n = 0; n < kMelpeBits1200; ++n) {
            const bool moved = getBits(low, n, 1) != getBits(high, n, 1);
            const bool constant = (pattern == 7 || pattern == 1) && n >= 53;
            const bool parity = pattern == 7 && n >= 41;
            if (n < 14 || n > 55 || constant) {
                EXPECT_FALSE(moved) << "pattern " << pattern << " bit " << n;
            } else if (!parity) {
                EXPECT_TRUE(moved) << "pattern " << pattern << " bit " << n;
            }
        }
        if (pattern == 7 || pattern == 1) {
            EXPECT_EQ(getBits(low, 53, 3), pattern == 1 ? 7 : 0);
        }

        // Every field at its largest value: byte 10 carries the flag alone.
        for (int16_t* word : {&q.pitchIndex, &q.gainIndex[0], &q.superframeFsIndex, &q.bpvcIndex[0], &q.bpvcIndex[1],
                              &q.bpvcIndex[2], &q.jitIndex[0]}) {
            *word = -1;
        }
        const Bytes full = pack(*encoder, q);
        EXPECT_EQ(full[10] & 0xfe, 0) << pattern;
        q.jitIndex[0] = 0;
        if (pattern != 7) {  // all unvoiced: bit 80 copies gain bit 0 instead
            EXPECT_EQ(pack(*encoder, q)[10], 0) << pattern;
        }
    }
}

TEST(MelpeBitstream1200, SyncBitAlternatesFromOne)
{
    auto encoder = newEncoder();
    std::mt19937 random(7);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(getBits(pack(*encoder, randomIndices(random, i % 8)), 0, 1), i % 2 == 0 ? 1 : 0) << i;
    }
}

TEST(MelpeBitstream1200, RandomRecordsOfEveryPatternRoundTrip)
{
    auto encoder = newEncoder();
    auto decoder = newDecoder();
    std::mt19937 random(1200);
    for (int pattern = 0; pattern < 8; ++pattern) {
        const int voiced = 3 - weight(pattern);
        for (int i = 0; i < 300; ++i) {
            MelpeQuantIndices sent = randomIndices(random, pattern);
            melpeProtectUnvoiced1200(sent);  // what the packer sends in place of UUU's fields
            const Bytes bytes = pack(*encoder, sent);
            MelpeQuantIndices got{};
            MelpeOutcome1200 outcome{};
            ASSERT_EQ(melpeParse1200(*decoder, got, outcome, bytes.data()), 0);
            SCOPED_TRACE(testing::Message() << "pattern " << pattern << " record " << i);
            ASSERT_EQ(patternLetters(got.uvFlag), patternLetters(sent.uvFlag));
            EXPECT_EQ(outcome.suspect, 0);
            EXPECT_EQ(outcome.pitchMode, 1);
            EXPECT_EQ(outcome.lsfFromStream, 1);
            EXPECT_EQ(outcome.forced, MelpeForced1200::none);
            EXPECT_EQ(outcome.lsfDamage[0] + outcome.lsfDamage[1] + outcome.lsfDamage[2], 0);
            if (voiced > 0) {
                EXPECT_EQ(got.pitchIndex, sent.pitchIndex);
                EXPECT_EQ(got.superframeFsIndex, sent.superframeFsIndex);
                EXPECT_EQ(got.jitIndex[0], sent.jitIndex[0]);
            }
            for (const LsfField& field : lsfLayout(pattern)) {
                if (field.word >= 0) {
                    EXPECT_EQ(got.lsfIndex[field.word], sent.lsfIndex[field.word] & ((1 << field.width) - 1))
                        << "word " << field.word + 1;
                }
            }
            EXPECT_EQ(got.gainIndex[0], sent.gainIndex[0]);
            for (int f = 0; f < 3; ++f) {
                if (sent.uvFlag[f] == 0) {
                    EXPECT_EQ(got.bpvcIndex[f], sent.bpvcIndex[f]) << "frame " << f;
                }
            }
        }
    }
}

// One row of the pattern decision, from hand-set fields: the parity bit
// holds or fails, G, K and the witnesses E3, X1 and X2.
struct DecisionCase
{
    const char* name;
    bool parityHolds;
    int g;
    int k;
    int e3;
    int x1;
    int x2;
    const char* pattern;
    int suspect;
    int pitchMode;
    int lsfFromStream;
    MelpeForced1200 forced;
    int pitchIndex;  // -1: no pitch to check
};

constexpr auto kNone = MelpeForced1200::none;
constexpr auto kAllUnvoiced = MelpeForced1200::allUnvoiced;
constexpr auto kAllVoiced = MelpeForced1200::allVoiced;

// K codes of single voiced frames: frame 0 (weight 5) at level 5, frame 1
// (weight 4) at level 7, frame 2 (weight 6 or 7) at level 20.
const int kFrame0 = melpeOneVoicedPitchCodes[3][5];
const int kFrame1 = melpeOneVoicedPitchCodes[2][7];
const int kFrame2 = melpeOneVoicedPitchCodes[1][20];

const DecisionCase kDecisionCases[] = {
    // Parity holds.
    {"holds G=1", true, 1, 300, 0, 0, 1, "VVU", 0, 1, 1, kNone, 300},
    {"holds G=2", true, 2, 301, 0, 0, 2, "VUV", 0, 1, 1, kNone, 301},
    {"holds G=4", true, 4, 302, 0, 0, 3, "UVV", 0, 1, 1, kNone, 302},
    {"holds G=3", true, 3, 17, 0, 1, 2, "VVV", 0, 1, 1, kNone, 17},
    {"holds G=5", true, 5, 17, 0, 1, 2, "VVV", 0, 1, 1, kNone, 512 + 17},
    {"holds G=6", true, 6, 17, 0, 1, 2, "VVV", 0, 1, 1, kNone, 1024 + 17},
    {"holds G=7", true, 7, 511, 0, 1, 2, "VVV", 0, 1, 1, kNone, 1536 + 511},
    {"holds G=0 frame 0 voiced, X1 agrees", true, 0, kFrame0, 0, 3, 0, "VUU", 0, 1, 1, kNone, 5},
    {"holds G=0 frame 1 voiced, X1 agrees", true, 0, kFrame1, 0, 2, 0, "UVU", 0, 1, 1, kNone, 7},
    {"holds G=0 frame 2 voiced, X1 agrees", true, 0, kFrame2, 0, 1, 0, "UUV", 0, 1, 1, kNone, 20},
    {"holds G=0 frame 0 voiced, X1 disagrees", true, 0, kFrame0, 0, 2, 0, "UUU", 0, 0, 0, kAllUnvoiced, -1},
    {"holds G=0 unvoiced, X1 = 0", true, 0, 0, 5, 0, 0, "UUU", 0, 1, 1, kNone, -1},
    {"holds G=0 unvoiced with one K bit set", true, 0, 64, 0, 0, 0, "UUU", 0, 1, 1, kNone, -1},
    {"holds G=0 unvoiced, X1 non-zero", true, 0, 0, 0, 1, 0, "UUU", 0, 0, 0, kAllUnvoiced, -1},
    {"holds G=0 invalid K", true, 0, 3, 0, 0, 0, "UUU", 0, 0, 0, kAllUnvoiced, -1},
    // Parity fails, G = 0, X2 non-zero.
    {"fails G=0 X1=1 E3=7", false, 0, 40, 7, 1, 1, "VVU", 1, 1, 1, kNone, 40},
    {"fails G=0 X1=1 E3=6", false, 0, 40, 6, 1, 1, "VVV", 1, 2, 0, kAllVoiced, 40},
    {"fails G=0 X1=0", false, 0, 41, 7, 0, 2, "VVV", 1, 2, 0, kAllVoiced, 41},
    {"fails G=0 X1=2", false, 0, 42, 0, 2, 3, "VUV", 1, 1, 1, kNone, 42},
    {"fails G=0 X1=3", false, 0, 43, 0, 3, 1, "UVV", 1, 1, 1, kNone, 43},
    // Parity fails, G = 0, X2 = 0.
    {"fails G=0 X2=0 frame 1 voiced", false, 0, kFrame1, 0, 2, 0, "UVU", 1, 1, 1, kNone, 7},
    {"fails G=0 X2=0 frame 1 voiced, X1 disagrees", false, 0, kFrame1, 0, 1, 0, "UUU", 1, 0, 0, kAllUnvoiced, -1},
    {"fails G=0 X2=0 unvoiced", false, 0, 0, 7, 0, 0, "UUU", 1, 1, 1, kNone, -1},
    {"fails G=0 X2=0 unvoiced, X1 non-zero", false, 0, 0, 0, 3, 0, "UUU", 1, 0, 0, kAllUnvoiced, -1},
    // Parity fails, G = 1, 2 or 4.
    {"fails G=1 X2=1 E3=7", false, 1, 50, 7, 0, 1, "VVU", 1, 1, 1, kNone, 50},
    {"fails G=2 X2=1 E3=3", false, 2, 51, 3, 0, 1, "VVV", 1, 1, 1, kAllVoiced, 51},
    {"fails G=4 X2=2", false, 4, 52, 7, 0, 2, "VVV", 1, 1, 1, kAllVoiced, 52},
    {"fails G=4 X2=0 unvoiced, E3 = 0", false, 4, 0, 0, 3, 0, "UUU", 1, 1, 1, kNone, -1},
    {"fails G=1 X2=0 unvoiced, E3 non-zero", false, 1, 0, 1, 0, 0, "UUU", 1, 0, 0, kAllUnvoiced, -1},
    {"fails G=2 X2=0 frame 2 voiced", false, 2, kFrame2, 7, 1, 0, "UUV", 1, 1, 1, kNone, 20},
    {"fails G=2 X2=0 invalid K", false, 2, 5, 0, 0, 0, "UUU", 1, 0, 0, kAllUnvoiced, -1},
    // Parity fails, G = 3 or 5.
    {"fails G=3 X2=1 E3=7", false, 3, 60, 7, 2, 1, "VVU", 1, 1, 1, kNone, 60},
    {"fails G=3 otherwise", false, 3, 61, 7, 2, 2, "VVV", 1, 1, 1, kAllVoiced, 61},
    {"fails G=5 X2=1 E3=7", false, 5, 62, 7, 2, 1, "VVU", 1, 1, 1, kNone, 62},
    {"fails G=5 otherwise", false, 5, 63, 6, 2, 1, "VVV", 1, 1, 1, kAllVoiced, 512 + 63},
    // Parity fails, G = 6 and 7.
    {"fails G=6 X2=3", false, 6, 70, 0, 0, 3, "UVV", 1, 1, 1, kNone, 70},
    {"fails G=6 otherwise", false, 6, 71, 7, 1, 1, "VVV", 1, 1, 1, kAllVoiced, 1024 + 71},
    {"fails G=7", false, 7, 72, 7, 1, 3, "VVV", 1, 1, 1, kAllVoiced, 1536 + 72},
};

TEST(MelpeBitstream1200, PatternDecisionTable)
{
    auto decoder = newDecoder();
    for (const DecisionCase& c : kDecisionCases) {
        SCOPED_TRACE(c.name);
        Bytes bytes{};
        setBits(bytes, 1, 3, c.g);
        setBits(bytes, 4, 1, (weight(c.g) & 1) ^ (c.parityHolds ? 0 : 1));
        setBits(bytes, 5, 9, c.k);
        setBits(bytes, 53, 3, c.e3);
        setBits(bytes, 68, 2, c.x1);
        setBits(bytes, 70, 2, c.x2);
        MelpeQuantIndices q{};
        MelpeOutcome1200 outcome{};
        melpeParse1200(*decoder, q, outcome, bytes.data());
        EXPECT_EQ(patternLetters(q.uvFlag), c.pattern);
        EXPECT_EQ(outcome.suspect, c.suspect);
        EXPECT_EQ(outcome.pitchMode, c.pitchMode);
        EXPECT_EQ(outcome.lsfFromStream, c.lsfFromStream);
        EXPECT_EQ(outcome.forced, c.forced);
        if (c.pitchIndex >= 0) {
            EXPECT_EQ(q.pitchIndex, c.pitchIndex);
        }
    }
}

TEST(MelpeBitstream1200, SingleErrorInKOfAnAllUnvoicedSuperframeStillDecodesAsUuu)
{
    auto encoder = newEncoder();
    auto decoder = newDecoder();
    std::mt19937 random(9);
    const MelpeQuantIndices sent = randomIndices(random, 7);
    const Bytes clean = pack(*encoder, sent);
    EXPECT_EQ(getBits(clean, 1, 13), 0);  // G = 0, parity 0, K = 0
    for (int n = 5; n <= 13; ++n) {
        Bytes bytes = clean;
        flipBit(bytes, n);
        MelpeQuantIndices got{};
        MelpeOutcome1200 outcome{};
        EXPECT_EQ(melpeParse1200(*decoder, got, outcome, bytes.data()), 0) << n;
        EXPECT_EQ(patternLetters(got.uvFlag), "UUU") << n;
        EXPECT_EQ(outcome.forced, MelpeForced1200::none) << n;
        EXPECT_EQ(outcome.lsfFromStream, 1) << n;
        EXPECT_EQ(got.gainIndex[0], sent.gainIndex[0]) << n;
    }
}

TEST(MelpeBitstream1200, FlippedParityOfAVvvSuperframeForcesAllVoicedWithTheSamePitch)
{
    auto encoder = newEncoder();
    auto decoder = newDecoder();
    std::mt19937 random(11);
    for (int k : {0, 77, 511}) {
        MelpeQuantIndices sent = randomIndices(random, 0);
        sent.pitchIndex = static_cast<int16_t>(1536 + k);
        Bytes bytes = pack(*encoder, sent);
        EXPECT_EQ(getBits(bytes, 1, 3), 7);
        EXPECT_EQ(getBits(bytes, 4, 1), 1);
        flipBit(bytes, 4);
        MelpeQuantIndices got{};
        MelpeOutcome1200 outcome{};
        melpeParse1200(*decoder, got, outcome, bytes.data());
        EXPECT_EQ(patternLetters(got.uvFlag), "VVV");
        EXPECT_EQ(outcome.forced, MelpeForced1200::allVoiced);
        EXPECT_EQ(outcome.suspect, 1);
        EXPECT_EQ(got.pitchIndex, 1536 + k);
    }
}

// The syndrome tables follow from the codes' parity equations: a single
// error at a position leaves that position's column as the syndrome, no
// error leaves 0, and any other syndrome is uncorrectable.
TEST(MelpeBitstream1200, SyndromeTablesFollowFromTheParityEquations)
{
    // (8,4) code: positions 0..3 are d3, d2, d1, d0, positions 4..7 the
    // parity bits F7, F6, F5, F4; syndrome bits s3 s2 s1 s0.
    // s3 = F7^d0^d2^d3, s2 = F6^d0^d1^d3, s1 = F5^d0^d1^d2, s0 = F4^d1^d2^d3.
    const auto syndrome8 = [](int position) {
        int d[4] = {}, f[4] = {};  // d[i] = d_i, f[i] = F(4 + i)
        if (position <= 3) {
            d[3 - position] = 1;
        } else {
            f[7 - position] = 1;
        }
        const int s3 = f[3] ^ d[0] ^ d[2] ^ d[3];
        const int s2 = f[2] ^ d[0] ^ d[1] ^ d[3];
        const int s1 = f[1] ^ d[0] ^ d[1] ^ d[2];
        const int s0 = f[0] ^ d[1] ^ d[2] ^ d[3];
        return 8 * s3 + 4 * s2 + 2 * s1 + s0;
    };
    std::array<int, 16> table8;
    table8.fill(-2);
    table8[0] = -1;
    for (int position = 0; position < 8; ++position) {
        ASSERT_EQ(table8[syndrome8(position)], -2) << "two positions share a syndrome";
        table8[syndrome8(position)] = position;
    }
    EXPECT_EQ(std::vector<int>(table8.begin(), table8.end()),
              std::vector<int>(melpeSyndrome8x4.begin(), melpeSyndrome8x4.end()));

    // (7,4) code over gain bit 1, gain bit 0, zero, zero, parity, copy of
    // bit 1, copy of bit 0: s2 = b0^b1^p, s1 = b1^c1, s0 = b0^c0.  The two
    // zero data bits take the syndromes no single received bit produces.
    const auto syndrome7 = [](int position) {
        int w[7] = {};
        w[position] = 1;
        const int s2 = w[1] ^ w[0] ^ w[4];
        const int s1 = w[0] ^ w[5];
        const int s0 = w[1] ^ w[6];
        return 4 * s2 + 2 * s1 + s0;
    };
    std::array<int, 8> table7;
    table7.fill(-3);
    table7[0] = -1;
    for (int position : {0, 1, 4, 5, 6}) {
        table7[syndrome7(position)] = position;
    }
    EXPECT_EQ(melpeSyndrome7x4[0], -1);
    for (int s = 1; s < 8; ++s) {
        if (table7[s] >= 0) {
            EXPECT_EQ(melpeSyndrome7x4[s], table7[s]) << s;
        } else {
            EXPECT_TRUE(melpeSyndrome7x4[s] == 2 || melpeSyndrome7x4[s] == 3) << s;
        }
    }
}

// The bits of each gain code of an all-unvoiced superframe.
const int kUpperCode[] = {62, 63, 64, 65, 76, 77, 78, 79};
const int kLowerCode[] = {58, 59, 60, 61, 72, 73, 74, 75};
const int kLowBitsCode[] = {56, 57, 66, 67, 80};

TEST(MelpeBitstream1200, EverySingleErrorInTheGainCodesIsCorrectedForAllGains)
{
    auto encoder = newEncoder();
    auto decoder = newDecoder();
    std::mt19937 random(13);
    for (int gain = 0; gain < 1024; ++gain) {
        MelpeQuantIndices sent = randomIndices(random, 7);
        sent.gainIndex[0] = static_cast<int16_t>(gain);
        melpeProtectUnvoiced1200(sent);
        const Bytes clean = pack(*encoder, sent);
        // Bits 72-80 follow from the gain alone.
        EXPECT_EQ(getBits(clean, 72, 9), sent.superframeFsIndex | ((gain & 1) << 8));
        std::vector<int> bits(std::begin(kUpperCode), std::end(kUpperCode));
        bits.insert(bits.end(), std::begin(kLowerCode), std::end(kLowerCode));
        bits.insert(bits.end(), std::begin(kLowBitsCode), std::end(kLowBitsCode));
        for (int n : bits) {
            Bytes bytes = clean;
            flipBit(bytes, n);
            MelpeQuantIndices got{};
            MelpeOutcome1200 outcome{};
            ASSERT_EQ(melpeParse1200(*decoder, got, outcome, bytes.data()), 0) << gain << " bit " << n;
            ASSERT_EQ(got.gainIndex[0], gain) << "bit " << n;
        }
    }
}

TEST(MelpeBitstream1200, TwoErrorsInOneNibbleCodeAreUnrecoverable)
{
    auto encoder = newEncoder();
    auto decoder = newDecoder();
    std::mt19937 random(17);
    for (int gain : {0, 1, 341, 682, 1023}) {
        MelpeQuantIndices sent = randomIndices(random, 7);
        sent.gainIndex[0] = static_cast<int16_t>(gain);
        const Bytes clean = pack(*encoder, sent);
        for (const int* code : {kUpperCode, kLowerCode}) {
            for (int a = 0; a < 8; ++a) {
                for (int b = a + 1; b < 8; ++b) {
                    Bytes bytes = clean;
                    flipBit(bytes, code[a]);
                    flipBit(bytes, code[b]);
                    MelpeQuantIndices got{};
                    MelpeOutcome1200 outcome{};
                    EXPECT_EQ(melpeParse1200(*decoder, got, outcome, bytes.data()), 1)
                        << gain << ": bits " << code[a] << ", " << code[b];
                }
            }
        }
    }
}

TEST(MelpeBitstream1200, LsfParityMismatchMarksOnlyThatFrame)
{
    auto encoder = newEncoder();
    auto decoder = newDecoder();
    std::mt19937 random(19);
    const MelpeQuantIndices sent = randomIndices(random, 7);
    const Bytes clean = pack(*encoder, sent);
    // UUU: w1 at 14, w5 at 23, w9 at 32 (9 bits each); parity nibbles at
    // 41, 45, 49.
    struct Case
    {
        int bit;
        int frame;
    };
    for (const Case c : {Case{14, 0}, Case{22, 0}, Case{41, 0}, Case{27, 1}, Case{46, 1}, Case{40, 2}, Case{52, 2}}) {
        Bytes bytes = clean;
        flipBit(bytes, c.bit);
        MelpeQuantIndices got{};
        MelpeOutcome1200 outcome{};
        EXPECT_EQ(melpeParse1200(*decoder, got, outcome, bytes.data()), 0);
        for (int f = 0; f < 3; ++f) {
            EXPECT_EQ(outcome.lsfDamage[f], f == c.frame ? 1 : 0) << "bit " << c.bit << " frame " << f;
        }
    }
}

TEST(MelpeBitstream1200, CorrectionLeavesVoicedSuperframesAlone)
{
    MelpeQuantIndices q{};
    q.uvFlag[0] = 1;
    q.uvFlag[1] = 1;
    q.gainIndex[0] = 0x3ff;
    q.superframeFsIndex = 0;
    int16_t damage[3] = {7, 7, 7};
    EXPECT_EQ(melpeCorrectUnvoiced1200(q, 0, damage), 0);
    EXPECT_EQ(melpeCorrectUnvoiced1200(q, 1, damage), 1);
    EXPECT_EQ(q.gainIndex[0], 0x3ff);
    EXPECT_EQ(damage[0], 7);
    // All unvoiced with the erasure input set: reported, whatever the codes.
    q.uvFlag[2] = 1;
    melpeProtectUnvoiced1200(q);
    EXPECT_EQ(melpeCorrectUnvoiced1200(q, 1, damage), 1);
}

}  // namespace
