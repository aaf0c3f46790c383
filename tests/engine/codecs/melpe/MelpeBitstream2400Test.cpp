// The 2400 bit/s frame on the wire: where each staging bit travels, the
// pitch and voicing codes, the protection of unvoiced frames and what the
// unpacker makes of erased frames and gain jumps.
#include "MelpeEditableDecoder.hpp"
#include "MelpeFrames2400.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <random>
#include <vector>

namespace
{

using namespace MelpeFrames2400;

// The tests below build a bit frame with pack(), sometimes damage it by staging slot, and read it
// back through unpack(), which gathers the three outputs of melpeUnpack2400 here: the erasure
// result, the quantiser indices and the decoded parameters. Other tests call the bit order, pitch
// code, voicing and gain functions directly. Encoder and decoder objects carry state between
// frames, such as the sync bit and the previous gain, so the order of calls within a test matters.
struct Decoded
{
    int erased;
    MelpeQuantIndices q;
    MelpeFrameParameters par;
};

// Both output records start zeroed, so a field the unpacker leaves alone reads as 0 and not as
// stale data. The state's own previousFrame goes in as the earlier frame.
Decoded unpack(MelpeDecoderState& state, const Bytes& bytes)
{
    Decoded d{};
    d.erased = melpeUnpack2400(state, d.q, d.par, state.previousFrame, bytes.data());
    return d;
}

// Sends one set bit at a time, so a wrong position shows up directly. Slot 53, for example, must
// come out as byte 4, bit 0, which is transmission position 4 * 8 + 0 = 32.
TEST(MelpeBitOrder2400, OneStagingBitLandsWhereTheTransmissionOrderSendsIt)
{
    struct Case
    {
        int slot;
        int byte;
        int bit;
    };
    const Case cases[] = {{0, 0, 0}, {17, 0, 1}, {53, 4, 0}, {8, 6, 4}, {5, 6, 5}, {9, 0, 2}, {16, 5, 6}};
    for (const Case& c : cases) {
        uint8_t staging[kMelpeBits2400] = {};
        staging[c.slot] = 1;
        Bytes bytes;
        bytes.fill(0xff);  // sending must clear what the buffer held
        melpeSendBits2400(staging, bytes.data());
        // Compares whole bytes, so a stray bit elsewhere fails too, including one in the top two
        // bits of byte 6, which carry no slot.
        for (int b = 0; b < kMelpeBytes2400; ++b) {
            EXPECT_EQ(bytes[b], b == c.byte ? 1 << c.bit : 0) << "slot " << c.slot << " byte " << b;
        }
        uint8_t back[kMelpeBits2400] = {};
        melpeReceiveBits2400(bytes.data(), back);
        EXPECT_TRUE(std::equal(std::begin(back), std::end(back), std::begin(staging))) << "slot " << c.slot;
    }
}

// A repeated slot in the order would overwrite one bit and lose another. Sorted, the table must
// therefore read 0, 1, 2 and so on without gap or repeat.
TEST(MelpeBitOrder2400, IsAPermutationOfTheStagingSlots)
{
    std::vector<int> order(melpeBitOrder2400.begin(), melpeBitOrder2400.end());
    std::sort(order.begin(), order.end());
    std::vector<int> expected(kMelpeBits2400);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
}

TEST(MelpeBitOrder2400, RandomRecordsPackAndUnpackToTheSameFields)
{
    // The fixed seed gives the same frames on each run, so a reported frame number can be
    // reproduced.
    std::mt19937 random(2400);
    auto encoder = newEncoder();
    auto decoder = newDecoder();
    for (int n = 0; n < 2000; ++n) {
        // The moduli are the field widths: 7 bits for the first LSF stage, 6 for each of the other
        // three, 8 Fourier, 3 and 5 gain, 1 jitter and 4 voicing. With 7 for the pitch code and 1
        // for sync they fill the frame: 25 + 8 + 8 + 1 + 4 + 7 + 1 = 54. The pitch index stops at
        // 98 because only 99 codes stand for a voiced pitch.
        Fields f;
        f.unvoiced = random() % 4 == 0;
        f.pitchIndex = static_cast<int>(random() % 99);
        f.g0 = static_cast<int>(random() % 8);
        f.g1 = static_cast<int>(random() % 32);
        f.jitter = static_cast<int>(random() % 2);
        f.voicing = static_cast<int>(random() % 16);
        f.msvq[0] = static_cast<int>(random() % 128);
        for (int s = 1; s < 4; ++s) {
            f.msvq[s] = static_cast<int>(random() % 64);
        }
        f.fourier = static_cast<int>(random() % 256);
        Bytes bytes = pack(*encoder, f);
        EXPECT_EQ(bytes[6] & 0xc0, 0) << "frame " << n;

        // Whatever arrives in the two spare bits is ignored.
        Bytes noisy = bytes;
        noisy[6] = static_cast<uint8_t>(noisy[6] | 0xc0);
        for (const Bytes& b : {bytes, noisy}) {
            const Decoded d = unpack(*decoder, b);
            ASSERT_EQ(d.erased, 0) << "frame " << n;
            EXPECT_EQ(d.q.uvFlag[0], f.unvoiced ? 1 : 0);
            EXPECT_EQ(d.q.gainIndex[0], f.g0);
            EXPECT_EQ(d.q.gainIndex[1], f.g1);
            for (int s = 0; s < 4; ++s) {
                EXPECT_EQ(d.q.msvqIndex[s], f.msvq[s]) << "frame " << n << " stage " << s;
            }
            // An unvoiced frame gives jitter index 1 and voicing index 0 whatever the record held,
            // so the random values of those fields are not expected back. Its pitch and Fourier
            // indices are not compared.
            if (f.unvoiced) {
                EXPECT_EQ(d.q.jitIndex[0], 1);
                EXPECT_EQ(d.q.bpvcIndex[0], 0);
            } else {
                EXPECT_EQ(d.q.pitchIndex, f.pitchIndex);
                EXPECT_EQ(d.q.jitIndex[0], f.jitter);
                EXPECT_EQ(d.q.bpvcIndex[0], f.voicing);
                EXPECT_EQ(d.q.fsvqIndex, f.fourier);
            }
        }
    }
}

// The sync bit lives in the encoder, not in the fields. The three frames must come from the same
// encoder, in this order, to see 1, 0, 1.
TEST(MelpeBitOrder2400, SyncBitAlternatesAndIsTheOnlyDifferenceBetweenEqualFrames)
{
    auto encoder = newEncoder();
    Fields f;
    const Bytes first = pack(*encoder, f);
    const Bytes second = pack(*encoder, f);
    const Bytes third = pack(*encoder, f);
    EXPECT_EQ(first[6] >> 5 & 1, 1);
    EXPECT_EQ(second[6] >> 5 & 1, 0);
    EXPECT_EQ(third[6] >> 5 & 1, 1);
    Bytes diff;
    for (int b = 0; b < kMelpeBytes2400; ++b) {
        diff[b] = static_cast<uint8_t>(second[b] ^ third[b]);
    }
    // 0x20 in byte 6 is bit 5, the place where staging slot 5 travels.
    EXPECT_EQ(diff, (Bytes{0, 0, 0, 0, 0, 0, 0x20}));
}

// Of the 128 seven-bit codes, 1 has no ones, 7 have one and 21 have two, which leaves 99 with
// three or more: one for each of the indices 0 to 98.
TEST(MelpePitchCode, EveryIndexRoundTripsThroughACodeOfThreeOrMoreOnes)
{
    for (int index = 0; index < kMelpePitchLevels2400; ++index) {
        MelpeQuantIndices q{};
        q.pitchIndex = static_cast<int16_t>(index);
        // Encoding replaces pitchIndex by its code in place, and decoding puts the index back into
        // the same field, so the checks between the two calls see the code.
        melpeFecEncode2400(q);
        EXPECT_GE(std::popcount(static_cast<unsigned>(q.pitchIndex)), 3) << index;
        EXPECT_LT(q.pitchIndex, 128);
        EXPECT_EQ(melpeFecDecode2400(q, 0), 0);
        EXPECT_EQ(q.pitchIndex, index);
        EXPECT_EQ(q.uvFlag[0], 0);
    }
}

// The gap of two ones keeps voiced and unvoiced apart: a voiced code of three ones that loses one
// lands on two and is erased, not taken for unvoiced.
TEST(MelpePitchCode, FewOnesMeanUnvoicedAndTwoOnesErase)
{
    int unvoiced = 0;
    int erased = 0;
    for (int code = 0; code < 128; ++code) {
        const int ones = std::popcount(static_cast<unsigned>(code));
        if (ones > 2) {
            continue;
        }
        MelpeQuantIndices q{};
        q.pitchIndex = static_cast<int16_t>(code);
        const int result = melpeFecDecode2400(q, 0);
        // Two ones erase the frame but leave uvFlag at 0. That tells this erasure from a failed
        // code A, which reports uvFlag 1.
        if (ones == 2) {
            ++erased;
            EXPECT_EQ(result, 1) << code;
            EXPECT_EQ(q.uvFlag[0], 0) << code;
        } else {
            ++unvoiced;
            EXPECT_EQ(q.uvFlag[0], 1) << code;
        }
    }
    // One code without ones plus seven with a single one make 8; the pairs among seven bits make 7
    // * 6 / 2 = 21.
    EXPECT_EQ(unvoiced, 8);
    EXPECT_EQ(erased, 21);
}

// The syndrome table of a code from its parity-check rows (row r gives
// syndrome bit R - 1 - r): each single error's syndrome names its position,
// no error gives -1 and every syndrome left over means an error it cannot
// correct.
template <int Rows, int Positions>
std::array<int8_t, 1 << Rows> syndromeTable(const int (&checks)[Rows][Positions])
{
    std::array<int8_t, 1 << Rows> table;
    // -2 marks a syndrome that no single error produces; the loop overwrites the entries that do
    // belong to a position.
    table.fill(-2);
    table[0] = -1;
    for (int position = 0; position < Positions; ++position) {
        int syndrome = 0;
        for (int row = 0; row < Rows; ++row) {
            // Reads one column from the top row down. Column 0 of code A is 1, 1, 0, 1, so
            // syndrome 13 names position 0.
            syndrome = syndrome << 1 | checks[row][position];
        }
        table[syndrome] = static_cast<int8_t>(position);
    }
    return table;
}

// The columns of code A all have an odd number of ones. Two errors add up to an even, nonzero
// syndrome, such as 13 ^ 11 = 6, and those seven entries stay at -2, which is how a double error
// is recognised.
TEST(MelpeProtection, SyndromeTablesFollowFromTheParityEquations)
{
    // Code A: s3 = p4^d0^d1^d3, s2 = p5^d0^d2^d3, s1 = p6^d1^d2^d3, s0 = p7^d0^d1^d2.
    const int checksA[4][8] = {
        {1, 1, 0, 1, 1, 0, 0, 0}, {1, 0, 1, 1, 0, 1, 0, 0}, {0, 1, 1, 1, 0, 0, 1, 0}, {1, 1, 1, 0, 0, 0, 0, 1}};
    EXPECT_EQ(syndromeTable(checksA), melpeSyndrome8x4);

    // Codes B, C, D: s2 = p4^d0^d1^d3, s1 = p5^d0^d2^d3, s0 = p6^d1^d2^d3.
    const int checksB[3][7] = {{1, 1, 0, 1, 1, 0, 0}, {1, 0, 1, 1, 0, 1, 0}, {0, 1, 1, 1, 0, 0, 1}};
    // Here the seven columns use up all seven nonzero syndromes, so no -2 is left: these codes
    // correct one error but cannot tell two from one.
    EXPECT_EQ(syndromeTable(checksB), melpeSyndrome7x4);
}

// Staging slots of the protected data and of the 13 parity bits.
std::vector<int> protectedSlots()
{
    std::vector<int> slots;
    for (int s = 21; s <= 27; ++s) {
        slots.push_back(s);  // LSF stage 1
    }
    // Slot 5 is missing from the run because it carries the sync bit, which no parity covers.
    for (int s : {0, 1, 2, 3, 4, 6, 7, 8}) {
        slots.push_back(s);  // both gains
    }
    for (int s : {16, 17, 18, 19, 20, 46, 47, 48, 49, 50, 51, 52, 53}) {
        slots.push_back(s);  // parity
    }
    return slots;
}

// Runs through the 32768 combinations of first LSF stage and both gains, and flips each of the 28
// protected slots in turn, parity bits included: damage to a parity bit must not disturb intact
// data.
TEST(MelpeProtection, EverySingleFlipOfAnUnvoicedFrameIsCorrected)
{
    auto encoder = newEncoder();
    auto decoder = newDecoder();
    const std::vector<int> slots = protectedSlots();
    ASSERT_EQ(slots.size(), 28u);
    int checked = 0;
    for (int m = 0; m < 128; ++m) {
        for (int g1 = 0; g1 < 32; ++g1) {
            for (int g0 = 0; g0 < 8; ++g0) {
                Fields f;
                f.unvoiced = true;
                f.msvq[0] = m;
                f.g1 = g1;
                f.g0 = g0;
                const Bytes clean = pack(*encoder, f);
                for (int slot : slots) {
                    Bytes bytes = clean;
                    flipSlot(bytes, slot);
                    const Decoded d = unpack(*decoder, bytes);
                    // Jitter 8192 is what jitter index 1 decodes to, the value set for unvoiced
                    // frames.
                    if (d.erased != 0 || d.q.msvqIndex[0] != m || d.q.gainIndex[1] != g1 || d.q.gainIndex[0] != g0 ||
                        d.q.uvFlag[0] != 1 || d.par.jitter != 8192) {
                        ADD_FAILURE() << "m " << m << " g1 " << g1 << " g0 " << g0 << " slot " << slot;
                        // ADD_FAILURE does not stop the test by itself; without the return, one
                        // broken table entry could report many thousands of failures.
                        return;
                    }
                    ++checked;
                }
            }
        }
    }
    EXPECT_EQ(checked, 128 * 32 * 8 * 28);
}

TEST(MelpeProtection, EveryDoubleFlipInCodeAErasesTheFrame)
{
    // Four data slots, which are the LSF stage 1 bits 24 to 27, then the four parity slots. The 28
    // pairs therefore include two parity errors, which erase the frame although its data is
    // intact.
    const int codeA[] = {27, 26, 25, 24, 20, 19, 18, 17};
    auto encoder = newEncoder();
    auto decoder = newDecoder();
    for (int m = 0; m < 128; ++m) {
        Fields f;
        f.unvoiced = true;
        f.msvq[0] = m;
        const Bytes clean = pack(*encoder, f);
        for (int a = 0; a < 8; ++a) {
            for (int b = a + 1; b < 8; ++b) {
                Bytes bytes = clean;
                flipSlot(bytes, codeA[a]);
                flipSlot(bytes, codeA[b]);
                const Decoded d = unpack(*decoder, bytes);
                EXPECT_EQ(d.erased, 1) << "m " << m << " slots " << codeA[a] << ", " << codeA[b];
                // The pitch code is untouched, so the frame still counts as unvoiced although it
                // is erased.
                EXPECT_EQ(d.q.uvFlag[0], 1);
            }
        }
    }
}

// The highest index bit is band 1 and the lowest band 4; band 0 has no bit and is on in any voiced
// frame. So 0b0011 gives bands 0, 3 and 4. The unvoiced flag overrides the index and clears all
// five.
TEST(MelpeDecodeVoicing, PatternsGiveBandStrengths)
{
    struct Case
    {
        int index;
        int uv;
        std::array<int16_t, 5> bands;
    };
    const Case cases[] = {
        {0b1111, 0, {16384, 16384, 16384, 16384, 16384}},
        {0b1000, 0, {16384, 16384, 0, 0, 0}},
        {0b0001, 0, {16384, 0, 0, 0, 0}},  // only band 4 voiced is not a pattern
        {0b0011, 0, {16384, 0, 0, 16384, 16384}},
        {0b1111, 1, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::array<int16_t, 5> bpvc;
        // -1 is not a valid strength here, so a band the decoder fails to write shows up.
        bpvc.fill(-1);
        melpeDecodeVoicing(bpvc.data(), static_cast<int16_t>(c.index), static_cast<int16_t>(c.uv), 5);
        EXPECT_EQ(bpvc, c.bands) << c.index << " uv " << c.uv;
    }
}

TEST(MelpeDecodeGain2400, TheFirstJumpIsReplacedAndTheSecondAccepted)
{
    auto decoder = newDecoder();
    MelpeDecoderState& s = *decoder;
    // Level of a second gain index: 2560 plus about 553.3 per step, with five fraction bits kept
    // until the final shift. Index 11 gives (194755 + 81920) >> 5 = 8646.
    auto level = [](int index) { return (index * 17705 + (2560 << 5)) >> 5; };

    // Steps of one frame each: the indices sent and the gains expected.
    struct Step
    {
        int g0;
        int g1;
        int second;
        int replaced;
    };
    // The steps form one sequence: each relies on the prevGain and gainReplaced that the step
    // before it left, so they cannot be reordered or run alone.
    s.prevGain = static_cast<int16_t>(level(10));
    const Step steps[] = {
        {0, 11, level(11), 0},  // 553 < 1280: accepted
        {0, 20, level(11), 1},  // a jump of 9 x 553: replaced once
        {0, 20, level(20), 1},  // the same jump again: accepted, still flagged
        {0, 21, level(21), 0},
        {3, 5, level(5), 0},    // coded first gain: no jump rule
    };
    for (const Step& step : steps) {
        // Must be read before the call, which overwrites prevGain with the new second gain.
        const int before = s.prevGain;
        int16_t index[2] = {static_cast<int16_t>(step.g0), static_cast<int16_t>(step.g1)};
        int16_t gain[2];
        melpeDecodeGain2400(s, index, gain);
        EXPECT_EQ(gain[1], step.second) << step.g1;
        EXPECT_EQ(s.gainReplaced, step.replaced) << step.g1;
        EXPECT_EQ(s.prevGain, gain[1]);
        if (step.g0 == 0) {
            // Index 0 means the first gain is interpolated. Each half is shifted before the
            // addition, so two odd gains give one less than their mean. In the first step this is
            // 4046 + 4323 = 8369. A replaced gain enters here with its replacement, not the level
            // that was sent.
            EXPECT_EQ(gain[0], (before >> 1) + (gain[1] >> 1));
        } else {
            // Index 3 is level 2 of the range around the old and new gains.
            const int lo = std::min(before, int{gain[1]});
            const int hi = std::max(before, int{gain[1]});
            // The range reaches 1536 beyond both gains and is held within 2560 to 19712; 4096 is
            // 2560 + 1536. Index 0 being taken, indices 1 to 7 are seven levels with six steps
            // between them. In the last step the gains 14178 and 5326 give a range of 3790 to
            // 15714, and level 2 is about 7765.
            const int qmin = lo >= 4096 ? lo - 1536 : 2560;
            const int qmax = std::min(hi + 1536, 19712);
            EXPECT_NEAR(gain[0], qmin + 2 * (qmax - qmin) / 6.0, 2);
        }
    }
}

TEST(MelpeUnpack2400, VoicedFieldsDecodeToTheirValues)
{
    auto decoder = newDecoder();
    decoder->prevGain = 2560 + 553 * 16;
    Fields f;
    f.pitchIndex = 0;
    f.jitter = 1;
    f.voicing = 0b1100;
    const Decoded low = unpack(*decoder, pack(f));
    ASSERT_EQ(low.erased, 0);
    // Pitch is held in 1/128 of a sample, and index 0 is the shortest, 20 samples.
    EXPECT_NEAR(low.par.pitch, 20 * 128, 3);
    EXPECT_EQ(low.par.jitter, 8192);
    EXPECT_EQ(low.par.uvFlag, 0);
    EXPECT_EQ((std::array<int16_t, 5>{low.par.bpvc[0], low.par.bpvc[1], low.par.bpvc[2], low.par.bpvc[3],
                                      low.par.bpvc[4]}),
              (std::array<int16_t, 5>{16384, 16384, 16384, 0, 0}));
    // The Fourier index is not set above, so row 100 must match the default in Fields, just as the
    // four stage numbers below must match its default msvq.
    const int16_t* fourier = decoder->codebooks->table(MelpeTable::fourier) + 100 * 10;
    EXPECT_TRUE(std::equal(fourier, fourier + 10, low.par.fsMag));

    f.pitchIndex = 98;
    const Decoded high = unpack(*decoder, pack(f));
    EXPECT_NEAR(high.par.pitch, 160 * 128, 60);  // 10^(log10 160) through the Q12 logarithm

    // The LSFs are the mean plus the four stages' vectors, from Q17.
    int16_t lsf[10];
    const int16_t stages[4] = {10, 20, 30, 40};
    melpeMsvqDecode(*decoder->codebooks, stages, lsf);
    // The mean has two fraction bits fewer than the stage rows. It is multiplied by 4 to match
    // them, and the sum is shifted back by 2 only once, so the stages' low bits still count.
    for (int i = 0; i < 10; ++i) {
        int sum = 4 * melpeLsfMean2400[i];
        const MelpeTable tables[] = {MelpeTable::lsf2400Stage1, MelpeTable::lsf2400Stage2, MelpeTable::lsf2400Stage3,
                                     MelpeTable::lsf2400Stage4};
        for (int s = 0; s < 4; ++s) {
            sum += decoder->codebooks->table(tables[s])[stages[s] * 10 + i];
        }
        EXPECT_EQ(lsf[i], sum >> 2);
        EXPECT_EQ(high.par.lsf[i], lsf[i]);
    }
}

// Stage rows at the tops of their quoted ranges add past 16 bits over the
// highest mean: a received frame naming them must give the top LSF at the
// top of the scale, as the encoder's own reconstruction does, not wrapped
// to the bottom of it.
using MelpeUnpack2400Rows = MelpeEditableDecoder;

TEST_F(MelpeUnpack2400Rows, StageRowsAddingPastTheTopSaturate)
{
    const MelpeTable tables[] = {MelpeTable::lsf2400Stage1, MelpeTable::lsf2400Stage2, MelpeTable::lsf2400Stage3,
                                 MelpeTable::lsf2400Stage4};
    const int16_t tops[] = {24714, 11243, 7216, 4029};
    Fields f;
    int sum9 = 4 * melpeLsfMean2400[9];
    for (int s = 0; s < 4; ++s) {
        // Only the last of the ten values changes; the other nine are copied, so that their sums
        // can be checked against the ordinary result further down.
        std::vector<int16_t> values(row(tables[s], f.msvq[s]), row(tables[s], f.msvq[s]) + 10);
        values[9] = tops[s];
        setRow(tables[s], f.msvq[s], values);
        sum9 += tops[s];
    }
    // Guards the premise. The four tops add 47202, or 11800 after the shift, so the sum passes
    // 32767 only while the highest mean is at least 20968. A change to the mean table would stop
    // the test here, not let it pass without saturating.
    ASSERT_GT(sum9 >> 2, 32767);

    const Decoded d = unpack(*state, pack(f));
    ASSERT_EQ(d.erased, 0);
    EXPECT_EQ(d.par.lsf[9], 32767);
    // Saturation must touch only the LSF that overflows; the lower nine keep their plain sums.
    for (int i = 0; i < 9; ++i) {
        int sum = 4 * melpeLsfMean2400[i];
        for (int s = 0; s < 4; ++s) {
            sum += row(tables[s], f.msvq[s])[i];
        }
        EXPECT_EQ(d.par.lsf[i], sum >> 2) << i;
    }
}

// An erased frame repeats the last synthesised record with its first gain
// set to its second; the decoded uvFlag tells which kind of erasure it was.
TEST(MelpeUnpack2400, ErasedFramesRepeatTheLastSynthesisedRecord)
{
    struct Case
    {
        const char* name;
        bool unvoicedEarlier;
        int expectedUv;
    };
    const Case cases[] = {{"two-bit pitch code", false, 0}, {"uncorrectable code A", true, 1}};
    for (const Case& c : cases) {
        // Fresh coder objects for each case, so that the record to be repeated comes only from
        // this case's three good frames.
        auto decoder = newDecoder();
        auto encoder = newEncoder();
        int16_t pcm[180];
        Fields f;
        f.unvoiced = c.unvoicedEarlier;
        f.g0 = 3;
        f.g1 = 12;
        for (int i = 0; i < 3; ++i) {
            const Bytes bytes = pack(*encoder, f);
            melpeDecode(decoder.get(), pcm, 0, 180, 2400, bytes.data());
        }
        ASSERT_EQ(decoder->frameErased, 0);
        const MelpeFrameParameters last = decoder->previousFrame;
        // If the two gains were equal, the check that the first takes the value of the second
        // would prove nothing.
        ASSERT_NE(last.gain[0], last.gain[1]);

        Bytes bad = pack(*encoder, f);
        if (c.expectedUv == 0) {
            // Pitch code slots 9..15: leave exactly two ones.
            for (int slot = 9; slot <= 15; ++slot) {
                // Reads the slot's present value and flips it only if it differs from the wanted
                // one, which is 1 for slots 9 and 10 and 0 for the other five. This works whatever
                // pitch code the frame carried.
                const Bytes probe = bad;
                uint8_t staging[kMelpeBits2400];
                melpeReceiveBits2400(probe.data(), staging);
                if ((staging[slot] != 0) != (slot == 9 || slot == 10)) {
                    flipSlot(bad, slot);
                }
            }
        } else {
            // Slots 27 and 17 both belong to code A, so this is a double error, which it detects
            // but cannot correct.
            flipSlot(bad, 27);
            flipSlot(bad, 17);
        }
        // Taken after the good frames, which may move the estimate themselves, so that the later
        // comparison covers the erased frame alone.
        const int noiseGain = decoder->noiseGain;
        melpeDecode(decoder.get(), pcm, 0, 180, 2400, bad.data());
        EXPECT_EQ(decoder->frameErased, 1) << c.name;
        const MelpeFrameParameters& repeated = decoder->previousFrame;
        EXPECT_EQ(repeated.gain[0], last.gain[1]) << c.name;
        EXPECT_EQ(repeated.gain[1], last.gain[1]) << c.name;
        EXPECT_EQ(repeated.uvFlag, c.expectedUv) << c.name;
        EXPECT_EQ(repeated.pitch, last.pitch) << c.name;
        EXPECT_TRUE(std::equal(last.lsf, last.lsf + 10, repeated.lsf)) << c.name;
        EXPECT_TRUE(std::equal(last.fsMag, last.fsMag + 10, repeated.fsMag)) << c.name;  // no second weighting
        EXPECT_EQ(decoder->noiseGain, noiseGain) << c.name;  // no noise estimation either
    }
}

}  // namespace
