// The 600 bit/s decoder: the four frame records rebuilt from a frame (voicing
// by the codebook, LSFs and gains from hand-set codebook rows, pitch by mode
// with the pitch memory carried between superframes), and the decode call:
// any 7 bytes give 720 samples, each frame continues the tail of the one
// before, calls it cannot serve touch nothing, and states are independent.
#include "MelpeEditableDecoder.hpp"
#include "MelpeStreams.hpp"
#include "MelpeSuperframes600.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeReconstruct600.hpp"
#include "engine/codecs/melpe/MelpeSynthesis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace
{

using namespace MelpeSuperframes600;

std::vector<int16_t> lsfOf(const MelpeFrameParameters& frame)
{
    return std::vector<int16_t>(frame.lsf, frame.lsf + kMelpeLsfCount);
}

class Melpe600DecodeReconstruct : public MelpeEditableDecoder
{
protected:
    // A 20-value LSF row of one value, or alternating a, b.
    static std::vector<int16_t> lsfRow(int16_t a, int16_t b)
    {
        std::vector<int16_t> row(kMelpeLsfPairValues600);
        for (int j = 0; j < kMelpeLsfPairValues600; ++j) {
            row[j] = j % 2 == 0 ? a : b;
        }
        return row;
    }

    // Mean j x 1000 + 1000 for value j.
    void setMean(int pairClass, bool reduced)
    {
        std::vector<int16_t> mean(kMelpeLsfPairValues600);
        for (int j = 0; j < kMelpeLsfPairValues600; ++j) {
            mean[j] = static_cast<int16_t>(1000 * (j + 1));
        }
        setRow(melpeLsfTable600(pairClass, reduced, 0), 0, mean);
    }

    void unpack(const Melpe600Indices& q)
    {
        const Bytes bytes = pack(q);
        melpeUnpack600(*state, bytes.data(), state->indices600);
    }
};

// Expected LSFs of a pair whose mean is j x 1000 + 1000 and whose stage sum
// is `even` on even values and `odd` on odd ones.
std::vector<int16_t> expectedLsf(int frame, int even, int odd)
{
    std::vector<int16_t> lsf(kMelpeLsfCount);
    for (int k = 0; k < kMelpeLsfCount; ++k) {
        const int j = kMelpeLsfCount * frame + k;
        lsf[k] = static_cast<int16_t>(1000 * (j + 1) + (j % 2 == 0 ? even : odd));
    }
    return lsf;
}

TEST_F(Melpe600DecodeReconstruct, AllUnvoicedSuperframeRepeatsTheLastPitchWithFourStageLsfs)
{
    // Mode 0: both pairs class 0 with four stages; (4 x 100 + 16 - 32 + 7)
    // >> 4 = 24, and (4 x -100 + 16 - 32 + 7) >> 4 = -26 (the shift floors).
    setMean(0, false);
    setRow(melpeLsfTable600(0, false, 1), 37, lsfRow(100, -100));
    setRow(melpeLsfTable600(0, false, 2), 5, lsfRow(16, 16));
    setRow(melpeLsfTable600(0, false, 3), 15, lsfRow(-32, -32));
    setRow(melpeLsfTable600(0, false, 4), 9, lsfRow(7, 7));
    setRow(MelpeTable::gain600Family0Stage1, 100, {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000});
    setRow(MelpeTable::gain600Family0Stage2, 60, {1, -2, 3, -4, 5, -6, 7, -8});

    Melpe600Indices q = withVoicing(13);
    for (int pair = 0; pair < 2; ++pair) {
        q.lsfStageIndex[pair][0] = 37;
        q.lsfStageIndex[pair][1] = 5;
        q.lsfStageIndex[pair][2] = 15;
        q.lsfStageIndex[pair][3] = 9;
    }
    q.gainStageIndex[0] = 100;
    q.gainStageIndex[1] = 60;
    state->previousPitch600 = 5000;
    state->previousF0600 = 13107;
    unpack(q);

    const MelpeFrameParameters* f = state->frames;
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(f[k].pitch, 5000);
        EXPECT_EQ(f[k].uvFlag, 1);
        for (int j = 0; j < kMelpeBands; ++j) {
            EXPECT_EQ(f[k].bpvc[j], 0);
        }
        EXPECT_EQ(lsfOf(f[k]), expectedLsf(k % 2, 24, -26));
        EXPECT_EQ(f[k].gain[0], 1000 * (2 * k + 1) + (2 * k + 1));
        EXPECT_EQ(f[k].gain[1], 1000 * (2 * k + 2) - (2 * k + 2));
    }
    EXPECT_EQ(state->previousPitch600, 5000);
    EXPECT_EQ(state->previousF0600, 13107);
    EXPECT_EQ(state->indices600.mode, 0);
}

TEST_F(Melpe600DecodeReconstruct, OneVoicedFrameTakesTheFinePitchAndThreeStagesOfClassZero)
{
    // Voicing 10: only frame 3 voiced, band 0 only.  Pair A is class 0
    // reduced (stages 1-3 of the class-0 codebook; stage 4 is not sent),
    // pair B class 1 full.
    setMean(0, false);
    setMean(1, false);
    setRow(melpeLsfTable600(0, false, 1), 63, lsfRow(-8, 8));
    setRow(melpeLsfTable600(0, false, 2), 15, lsfRow(32, 32));
    setRow(melpeLsfTable600(0, false, 3), 0, lsfRow(0, 0));
    setRow(melpeLsfTable600(0, false, 4), 0, lsfRow(30000, 30000));
    setRow(melpeLsfTable600(1, false, 1), 127, lsfRow(800, 800));
    setRow(melpeLsfTable600(1, false, 2), 31, lsfRow(-1, -1));
    setRow(melpeLsfTable600(1, false, 3), 1, lsfRow(17, 17));

    Melpe600Indices q = withVoicing(10);
    ASSERT_EQ(q.mode, 1);
    q.pitchIndex600 = 40;
    q.lsfStageIndex[0][0] = 63;
    q.lsfStageIndex[0][1] = 15;
    q.lsfStageIndex[0][2] = 0;
    q.lsfStageIndex[1][0] = 127;
    q.lsfStageIndex[1][1] = 31;
    q.lsfStageIndex[1][2] = 1;
    unpack(q);

    const MelpeFrameParameters* f = state->frames;
    // Pair A: (4 x -8 + 32) >> 4 = 0 and (4 x 8 + 32) >> 4 = 4;
    // pair B: (3200 - 1 + 17) >> 4 = 201.
    EXPECT_EQ(lsfOf(f[0]), expectedLsf(0, 0, 4));
    EXPECT_EQ(lsfOf(f[1]), expectedLsf(1, 0, 4));
    EXPECT_EQ(lsfOf(f[2]), expectedLsf(0, 201, 201));
    EXPECT_EQ(lsfOf(f[3]), expectedLsf(1, 201, 201));
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(f[k].pitch, melpePitchFine600[40]) << k;
        EXPECT_EQ(f[k].uvFlag, k == 3 ? 0 : 1) << k;
        EXPECT_EQ(f[k].bpvc[0], k == 3 ? 16384 : 0) << k;
        EXPECT_EQ(f[k].bpvc[1], 0) << k;
    }
    EXPECT_EQ(state->previousPitch600, melpePitchFine600[40]);
    EXPECT_EQ(state->previousF0600, melpeF0Fine600[40]);

    // The next all-unvoiced superframe repeats that pitch.
    unpack(withVoicing(13));
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(state->frames[k].pitch, melpePitchFine600[40]) << k;
    }
}

TEST_F(Melpe600DecodeReconstruct, FullyVoicedSuperframeTakesOneGainVector)
{
    setRow(MelpeTable::gain600Family2, 300, {100, 200, 300, 400, 500, 600, 700, 800});
    Melpe600Indices q = withVoicing(22);
    ASSERT_EQ(q.mode, 5);
    q.gainStageIndex[0] = 300;
    unpack(q);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(state->frames[k].gain[0], 100 * (2 * k + 1)) << k;
        EXPECT_EQ(state->frames[k].gain[1], 100 * (2 * k + 2)) << k;
        EXPECT_EQ(state->frames[k].uvFlag, 0) << k;
        for (int j = 0; j < kMelpeBands; ++j) {
            EXPECT_EQ(state->frames[k].bpvc[j], 16384) << k;
        }
    }
}

TEST_F(Melpe600DecodeReconstruct, SumsPastSixteenBitsSaturateInsteadOfWrapping)
{
    // A supplied set may hold any int16 rows; a mean plus its stages, or two
    // gain stages, past 16 bits must stay at the end of the scale they left
    // rather than reappear at the other end.
    for (int part = 0; part < 4; ++part) {
        setRow(melpeLsfTable600(5, false, part), part == 0 ? 0 : 3,
               part == 0 ? lsfRow(30000, -30000) : (part == 1 ? lsfRow(32767, -32768) : lsfRow(0, 0)));
    }
    setRow(MelpeTable::gain600Family0Stage1, 9, {20000, -20000, 20000, -20000, 20000, -20000, 20000, -20000});
    setRow(MelpeTable::gain600Family0Stage2, 4, {20000, -20000, 20000, -20000, 20000, -20000, 20000, -20000});

    Melpe600Indices voiced = withVoicing(22);
    ASSERT_EQ(voiced.pairClass[0], 5);
    ASSERT_EQ(voiced.lsfReduced[0], 0);
    for (int pair = 0; pair < 2; ++pair) {
        for (int stage = 0; stage < 3; ++stage) {
            voiced.lsfStageIndex[pair][stage] = 3;
        }
    }
    unpack(voiced);
    for (int k = 0; k < 4; ++k) {
        for (int i = 0; i < kMelpeLsfCount; ++i) {
            EXPECT_EQ(state->frames[k].lsf[i], i % 2 == 0 ? 32767 : -32768) << k << " " << i;
        }
    }

    Melpe600Indices silent = withVoicing(13);
    ASSERT_EQ(silent.gainFamily, 0);
    silent.gainStageIndex[0] = 9;
    silent.gainStageIndex[1] = 4;
    unpack(silent);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(state->frames[k].gain[0], 32767) << k;
        EXPECT_EQ(state->frames[k].gain[1], -32768) << k;
    }
}

TEST_F(Melpe600DecodeReconstruct, PitchContoursMapToTheCoarseTable)
{
    struct Case
    {
        const char* what;
        int delayed, step, anchor;
        std::array<int, 4> entries;
    };
    // From the initial previous F0 8903 (nearest coarse entry 16, 8752).
    // Delayed 0 / step 3 toward entry 4 (19575): h(p) 4451, h(c) 9787,
    // m 14238; frames 11570, 14238, 16906, 19575 map to 12, 9, 6, 4.
    const Case cases[] = {
        {"previous F0 held, then the anchor", 1, 2, 4, {16, 16, 16, 4}},
        {"a smooth glide", 0, 3, 4, {12, 9, 6, 4}},
        {"the anchor throughout", 0, 0, 25, {25, 25, 25, 25}},
        {"the anchor throughout, delayed form", 1, 3, 7, {7, 7, 7, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        melpeDecoderInitWith(state.get(), books.get());
        Melpe600Indices q = withVoicing(22);
        q.pitchIndex600 = static_cast<int16_t>(c.anchor);
        q.pitchDelayed = static_cast<int16_t>(c.delayed);
        q.pitchStep = static_cast<int16_t>(c.step);
        unpack(q);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(state->frames[k].pitch, melpePitchCoarse600[c.entries[k]]) << k;
        }
        EXPECT_EQ(state->previousPitch600, melpePitchCoarse600[c.entries[3]]);
        EXPECT_EQ(state->previousF0600, melpeF0Coarse600[c.entries[3]]);
    }
}

TEST(Melpe600Decode, AnySevenBytesGive720Samples)
{
    const auto payloads = MelpeStreams::randomPayloads<kMelpeBytes600>(0x600, 3000);
    auto decoder = std::make_unique<MelpeDecoderState>();
    melpeDecoderInit(decoder.get());
    int loud = 0;
    for (const Bytes& bytes : payloads) {
        std::vector<int16_t> pcm(721, 0x5a5a);
        melpeDecode(decoder.get(), pcm.data(), 0, 720, 600, bytes.data());
        ASSERT_EQ(pcm[720], 0x5a5a);
        ASSERT_GE(decoder->carryCount, 0);
        ASSERT_LE(decoder->carryCount, 159);
        ASSERT_EQ(decoder->frameErased, 0);
        int16_t peak = 0;
        for (int i = 0; i < 720; ++i) {
            peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(pcm[i])));
        }
        loud += peak > 100 ? 1 : 0;
    }
    // Random frames carry real gains: most calls are not silent.
    EXPECT_GT(loud, 3000 / 2);
}

TEST(Melpe600Decode, EachFrameStartsWithThePreviousFramesTail)
{
    // Without the post-filter, a frame's first samples are exactly the tail
    // the frame before it left in the carry buffer.
    const auto payloads = MelpeStreams::randomPayloads<kMelpeBytes600>(3, 20);
    auto decoder = std::make_unique<MelpeDecoderState>();
    melpeDecoderInit(decoder.get());
    int carried = 0;
    for (const Bytes& bytes : payloads) {
        auto shadow = std::make_unique<MelpeDecoderState>(*decoder);
        std::vector<int16_t> pcm(720);
        melpeDecode(decoder.get(), pcm.data(), 1, 720, 600, bytes.data());

        melpeUnpack600(*shadow, bytes.data(), shadow->indices600);
        for (int i = 0; i < 4; ++i) {
            const std::vector<int16_t> tail(shadow->carryBuffer, shadow->carryBuffer + shadow->carryCount);
            std::vector<int16_t> frame(180, 0x7777);
            std::copy(tail.begin(), tail.end(), frame.begin());
            melpeSynthesizeFrame(*shadow, shadow->frames[i], frame.data(), 1, 600);
            EXPECT_EQ(std::vector<int16_t>(pcm.begin() + 180 * i, pcm.begin() + 180 * (i + 1)), frame) << i;
            carried += static_cast<int>(tail.size());
        }
        EXPECT_EQ(std::memcmp(shadow.get(), decoder.get(), sizeof(MelpeDecoderState)), 0);
    }
    EXPECT_GT(carried, 0);
}

TEST(Melpe600Decode, CallsItCannotServeTouchNothing)
{
    const auto payloads = MelpeStreams::randomPayloads<kMelpeBytes600>(5, 4);
    auto decoder = std::make_unique<MelpeDecoderState>();
    melpeDecoderInit(decoder.get());
    MelpeStreams::decodeStream(*decoder, payloads, 720, 600);
    std::vector<unsigned char> before(sizeof(MelpeDecoderState));
    std::memcpy(before.data(), decoder.get(), before.size());
    for (int samples : {180, 540, 719, 721, 0}) {
        std::vector<int16_t> pcm(800, 0x3c3c);
        melpeDecode(decoder.get(), pcm.data(), 0, samples, 600, payloads[0].data());
        EXPECT_EQ(pcm, std::vector<int16_t>(800, 0x3c3c)) << samples;
        EXPECT_EQ(std::memcmp(before.data(), decoder.get(), before.size()), 0) << samples;
    }
}

TEST(Melpe600Decode, TwoStatesOnTwoThreadsMatchOneAfterTheOther)
{
    MelpeStreams::expectTwoThreadsMatchOneAfterTheOther(MelpeStreams::randomPayloads<kMelpeBytes600>(1, 200),
                                                        MelpeStreams::randomPayloads<kMelpeBytes600>(2, 200), 720, 600);
}

}  // namespace
