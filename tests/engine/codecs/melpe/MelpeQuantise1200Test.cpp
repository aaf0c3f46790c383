// The 1200 bit/s superframe quantisers on codebooks with planted vectors:
// pitch by voiced count, gains, the aperiodic flag, the LSF searches and
// ordering, and the spreading of the one Fourier vector.
#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "engine/codecs/melpe/MelpeLsf1200.hpp"
#include "engine/codecs/melpe/MelpeQuantise1200.hpp"
#include "engine/codecs/melpe/MelpeQuantise2400.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace
{

// Gives a test its own encoder state, three zeroed frames and a private copy of the codebooks. A
// test floods a table with one distant value, plants chosen rows, sets the voicing and frame
// values, calls a quantiser, then compares the indices in the state and the values written back
// into the frames. The state is initialised with a pointer to the copy, so rows planted after
// construction are what the quantisers search, and the shared tables stay untouched. A new
// instance per case keeps the previous-frame memory of one case out of the next.
struct Coder
{
    std::unique_ptr<MelpeCodebooks> books = std::make_unique<MelpeCodebooks>(*melpeCodebooks());
    std::unique_ptr<MelpeEncoderState> state = std::make_unique<MelpeEncoderState>();
    MelpeFrameParameters frames[3] = {};

    Coder() { melpeEncoderInitWith(state.get(), books.get()); }

    int16_t* table(MelpeTable t) { return books->table(t); }
    // Overwrites the whole table, rows times columns, so that no original row can come nearer to
    // the target than the planted ones.
    void fill(MelpeTable t, int16_t value)
    {
        const MelpeTableSpec& spec = melpeTableSpec(t);
        std::fill_n(books->table(t), spec.rows * spec.columns, value);
    }
    // Takes unvoiced flags, not voiced ones: 1 marks an unvoiced frame, so (0, 0, 1) is voiced,
    // voiced, unvoiced.
    void voicing(int u0, int u1, int u2)
    {
        frames[0].uvFlag = static_cast<int16_t>(u0);
        frames[1].uvFlag = static_cast<int16_t>(u1);
        frames[2].uvFlag = static_cast<int16_t>(u2);
    }
};

TEST(MelpeQuantise1200Test, PitchWithNoOrOneVoicedFrame)
{
    Coder c;
    c.voicing(1, 1, 1);
    // A marker value: still finding it after the call shows that no index was written.
    c.state->quantIndices.pitchIndex = 1234;
    for (auto& f : c.frames) {
        f.pitch = 9000;
    }
    melpeQuantizePitch1200(*c.state, c.frames);
    EXPECT_EQ(c.state->quantIndices.pitchIndex, 1234) << "no index for an unvoiced superframe";
    for (auto& f : c.frames) {
        // The analysed 9000 is replaced by 6400, which is 50 samples at 128 units per sample.
        EXPECT_EQ(f.pitch, 6400);
    }
    EXPECT_EQ(c.state->prevQuantLogPitch, 6963);

    Coder one;
    one.voicing(1, 0, 1);
    for (auto& f : one.frames) {
        f.pitch = 7680;  // 60 samples
    }
    melpeQuantizePitch1200(*one.state, one.frames);
    // The 2400 bit/s quantiser serves as the reference. It takes both arguments by reference, so
    // pitch holds the quantised value afterwards and can be compared with frame 1.
    int16_t pitch = 7680, index = 0;
    melpeQuantizePitch2400(pitch, index);
    EXPECT_EQ(one.state->quantIndices.pitchIndex, index) << "the 2400 bit/s scalar code";
    EXPECT_EQ(one.frames[1].pitch, pitch);
    // The log value 6963 converts back to about 50.1 samples, hence 6414 here and not the 6400 of
    // the fully unvoiced superframe.
    EXPECT_EQ(one.frames[0].pitch, 6414) << "10^(6963/4096) for the unvoiced frames";
    EXPECT_EQ(one.frames[2].pitch, 6414);
    EXPECT_EQ(one.state->prevQuantLogPitch, 6963);
    // The state remembers the voicing of the last frame, which is unvoiced here, although frame 1
    // was coded as voiced.
    EXPECT_EQ(one.state->prevUv, 1);
}

TEST(MelpeQuantise1200Test, PitchCodebookSteeredByThePreviousStep)
{
    // Target log pitches of 80, 84 and 88 samples; vector A lies 40 above
    // each, vector B 41 below: A is nearer, B follows a previous step that
    // ran 41 below the analysed one.
    const int16_t l[3] = {melpeLog10(10240, 7), melpeLog10(10752, 7), melpeLog10(11264, 7)};
    struct Case
    {
        int16_t prevUv;
        // With -41 the previous quantised log pitch is 6959 against an analysed 7000. The step
        // from there to B is (l - 41) - 6959 = l - 7000, exactly the analysed step, while A's step
        // is 81 too large. With 40 the same sum favours A.
        int32_t prevQuantOffset;  // prevQuantLogPitch - prevLogPitch
        int expected;
        const char* what;
    };
    const Case cases[] = {
        {1, 0, 700, "no valid d0: the nearer vector"},
        {0, 40, 700, "d0 agrees with A"},
        {0, -41, 1500, "d0 agrees with B"},
    };
    for (const Case& cs : cases) {
        Coder c;
        // 5329 is the log of about 20 samples, some 2500 below the targets, so the background rows
        // cannot compete with A or B.
        c.fill(MelpeTable::pitch1200ThreeVoiced, 5329);
        int16_t* a = c.table(MelpeTable::pitch1200ThreeVoiced) + 3 * 700;
        int16_t* b = c.table(MelpeTable::pitch1200ThreeVoiced) + 3 * 1500;
        for (int k = 0; k < 3; ++k) {
            a[k] = static_cast<int16_t>(l[k] + 40);
            b[k] = static_cast<int16_t>(l[k] - 41);
        }
        c.voicing(0, 0, 0);
        c.frames[0].pitch = 10240;
        c.frames[1].pitch = 10752;
        c.frames[2].pitch = 11264;
        c.state->prevUv = cs.prevUv;
        c.state->prevLogPitch = 7000;
        c.state->prevQuantLogPitch = static_cast<int16_t>(7000 + cs.prevQuantOffset);
        melpeQuantizePitch1200(*c.state, c.frames);
        EXPECT_EQ(c.state->quantIndices.pitchIndex, cs.expected) << cs.what;
        const int16_t* w = c.table(MelpeTable::pitch1200ThreeVoiced) + 3 * cs.expected;
        EXPECT_EQ(c.frames[2].pitch, melpePow10(w[2], 7)) << cs.what;
        // The two memories differ on purpose: one takes the chosen codeword and the other the
        // unquantised log pitch. The next superframe needs both to compare its quantised step with
        // the analysed one.
        EXPECT_EQ(c.state->prevQuantLogPitch, w[2]) << cs.what;
        EXPECT_EQ(c.state->prevLogPitch, l[2]) << cs.what;
    }

    // Two voiced frames use the smaller book; the unvoiced frame gets 6400.
    Coder two;
    two.fill(MelpeTable::pitch1200TwoVoiced, 5329);
    int16_t* v = two.table(MelpeTable::pitch1200TwoVoiced) + 3 * 300;
    v[0] = l[0];
    v[1] = l[1];
    // A value of about 157 samples in the unvoiced frame's column. The checks below show that it
    // reaches neither that frame's pitch nor the stored log pitch.
    v[2] = 9000;
    two.voicing(0, 0, 1);
    two.frames[0].pitch = 10240;
    two.frames[1].pitch = 10752;
    two.frames[2].pitch = 6400;
    melpeQuantizePitch1200(*two.state, two.frames);
    EXPECT_EQ(two.state->quantIndices.pitchIndex, 300);
    EXPECT_EQ(two.frames[2].pitch, 6400);
    EXPECT_EQ(two.state->prevQuantLogPitch, 6963);
}

TEST(MelpeQuantise1200Test, GainsFirstSmallestWins)
{
    Coder c;
    c.fill(MelpeTable::gain1200, 2563);
    const int16_t target[6] = {12000, 12500, 13000, 9000, 8000, 7000};
    for (int v : {10, 20}) {
        std::copy(target, target + 6, c.table(MelpeTable::gain1200) + 6 * v);
    }
    // Row 5 comes before both exact copies but is 10 off in its last gain, so it must lose to row
    // 10. Row 20 then ties with row 10 and must not replace it.
    int16_t* near = c.table(MelpeTable::gain1200) + 6 * 5;
    std::copy(target, target + 6, near);
    near[5] = 7010;
    for (int k = 0; k < 3; ++k) {
        // A codebook row holds the six gains frame by frame, two to each frame.
        c.frames[k].gain[0] = target[2 * k];
        c.frames[k].gain[1] = target[2 * k + 1];
    }
    melpeQuantizeGain1200(*c.state, c.frames);
    EXPECT_EQ(c.state->quantIndices.gainIndex[0], 10);
    EXPECT_EQ(c.frames[2].gain[1], 7000);
}

TEST(MelpeQuantise1200Test, AperiodicFlagForEveryVoicingPattern)
{
    struct Case
    {
        // Voicing as three bits, frame 0 highest and a set bit meaning unvoiced: 5 is binary 101,
        // so only frame 1 is voiced.
        int u;
        int j0, j1, j2;
        int16_t flag;
    };
    // In these cases three voiced frames need two jittered ones to set the flag: jitter 1,1,0
    // gives 1 and 1,0,0 gives 0. With fewer voiced frames a single voiced frame decides, such as
    // frame 1 for pattern 1, and jitter on the others is ignored. Patterns 2 and 7 give 0 even
    // with all three jittered.
    const Case cases[] = {
        {0, 1, 1, 0, 1}, {0, 1, 0, 0, 0}, {1, 0, 1, 0, 1}, {1, 1, 0, 1, 0}, {2, 1, 1, 1, 0},
        {3, 1, 0, 0, 1}, {3, 0, 1, 1, 0}, {4, 0, 1, 0, 1}, {5, 1, 0, 1, 0}, {5, 0, 1, 0, 1},
        {6, 0, 0, 1, 1}, {6, 1, 1, 0, 0}, {7, 1, 1, 1, 0},
    };
    for (const Case& cs : cases) {
        Coder c;
        c.voicing(cs.u >> 2, (cs.u >> 1) & 1, cs.u & 1);
        const int j[3] = {cs.j0, cs.j1, cs.j2};
        for (int k = 0; k < 3; ++k) {
            c.frames[k].jitter = j[k] != 0 ? int16_t{8192} : int16_t{0};
        }
        melpeAperiodicFlag1200(*c.state, c.frames);
        EXPECT_EQ(c.state->quantIndices.jitIndex[0], cs.flag) << "pattern " << cs.u;
        // The frames are rewritten too. Unvoiced frames end at 8192, and voiced ones do so only
        // when all three are voiced and the flag is set. In pattern 3 with flag 1, the jittered
        // voiced frame 0 therefore ends at 0.
        const bool all = cs.u == 0 && cs.flag == 1;
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(c.frames[k].jitter, (all || c.frames[k].uvFlag != 0) ? 8192 : 0) << "pattern " << cs.u;
        }
    }
}

TEST(MelpeQuantise1200Test, SingleStageTiesGoToTheLaterVector)
{
    Coder c;
    c.fill(MelpeTable::lsf1200Single, 1000);
    const int16_t target[10] = {2000, 4000, 6000, 8000, 10000, 12000, 14000, 16000, 18000, 20000};
    const int16_t weights[10] = {2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048};
    for (int v : {3, 7, 100}) {
        std::copy(target, target + 10, c.table(MelpeTable::lsf1200Single) + 10 * v);
    }
    int16_t out[10];
    int16_t index = 0;
    int16_t best[5];
    melpeSearchLsfCodebook(*c.books, target, weights, out, index, best);
    // Rows 3, 7 and 100 match equally well, and each later one enters the list ahead of its
    // equals. This is the reverse of the gain search, where the first match is kept.
    EXPECT_EQ(index, 100);
    EXPECT_EQ(best[0], 100);
    EXPECT_EQ(best[1], 7);
    EXPECT_EQ(best[2], 3);
    EXPECT_TRUE(std::equal(out, out + 10, target));
}

// Four full-scale errors under full weights sum past 2^32: in 32 bits the
// sum would wrap to a small negative distance and beat an exact match.
TEST(MelpeQuantise1200Test, LargeErrorsNeverWrapIntoASmallDistance)
{
    Coder c;
    c.fill(MelpeTable::lsf1200Single, 0);
    const int16_t target[10] = {};
    // Zero weights from the fifth element on leave just the four large errors to make up the
    // distance.
    const int16_t weights[10] = {32767, 32767, 32767, 32767, 0, 0, 0, 0, 0, 0};
    int16_t* far = c.table(MelpeTable::lsf1200Single) + 10 * 9;
    std::fill_n(far, 4, int16_t{32767});
    EXPECT_GT(melpeLsfDistance(far, target, weights, 10), 32767);
    int16_t out[10];
    int16_t index = -1;
    melpeSearchLsfCodebook(*c.books, target, weights, out, index);
    // The remaining rows are all zero and tie as exact matches, so the test excludes row 9 without
    // fixing which of them wins.
    EXPECT_NE(index, 9);
    EXPECT_EQ(out[0], 0);
}

TEST(MelpeQuantise1200Test, OnlyFrameTwoIsSortedAfterTheClamp)
{
    Coder c;
    // Every vector crowds the top: the spacing pushes lsf[8] past the clamp
    // that then lowers lsf[9] below it.
    const int16_t crowded[10] = {2000, 4000, 6000, 8000, 10000, 12000, 14000, 32550, 32600, 32600};
    // With identical rows the decoded vector is the same whichever index wins, so the values below
    // depend on the ordering step alone.
    for (int v = 0; v < 512; ++v) {
        std::copy(crowded, crowded + 10, c.table(MelpeTable::lsf1200Single) + 10 * v);
    }
    c.voicing(1, 1, 1);
    for (auto& f : c.frames) {
        for (int k = 0; k < 10; ++k) {
            f.lsf[k] = static_cast<int16_t>(2979 * (k + 1));
        }
    }
    melpeQuantizeLsf1200(*c.state, c.frames);
    for (int f = 0; f < 2; ++f) {
        EXPECT_EQ(c.frames[f].lsf[8], 32755) << f;
        EXPECT_EQ(c.frames[f].lsf[9], 32702) << f;
    }
    EXPECT_EQ(c.frames[2].lsf[8], 32702);
    EXPECT_EQ(c.frames[2].lsf[9], 32755);
    // The state keeps frame 2 in its final sorted form, not as it was before the swap.
    EXPECT_TRUE(std::equal(c.frames[2].lsf, c.frames[2].lsf + 10, c.state->previousLsf));
    // Every vector ties: the first eight fill the list, each going ahead of
    // the ones before it, and a ninth equal one is no better than the last.
    EXPECT_EQ(c.state->quantIndices.lsfIndex[0], 7);
}

TEST(MelpeQuantise1200Test, InterpolatedPatternsCodeFrameTwoAndTheRow)
{
    Coder c;
    c.voicing(0, 0, 1);  // VVU: frame 2 from the single-stage book, four residual stages
    for (auto& f : c.frames) {
        for (int k = 0; k < 10; ++k) {
            f.lsf[k] = static_cast<int16_t>(2900 * (k + 1));
        }
    }
    for (int16_t& w : c.state->quantIndices.lsfIndex) {
        // No index is negative, so -1 shows which words the call wrote.
        w = -1;
    }
    melpeQuantizeLsf1200(*c.state, c.frames);
    const int16_t* w = c.state->quantIndices.lsfIndex;
    // No rows are planted in this test, so it checks the index ranges and not particular winners.
    EXPECT_GE(w[0], 0);
    EXPECT_LT(w[0], 512);
    EXPECT_GE(w[4], 0);
    EXPECT_LT(w[4], 16);
    for (int s = 0; s < 4; ++s) {
        EXPECT_GE(w[8 + s], 0) << s;
    }
    EXPECT_EQ(w[1], -1) << "words the pattern does not use are left alone";
    int16_t expected[10];
    melpeCopy(expected, c.books->table(MelpeTable::lsf1200Single) + 10 * w[0], 10);
    for (int k = 0; k < 10; ++k) {
        EXPECT_NEAR(c.frames[2].lsf[k], expected[k], 410) << k;  // only the ordering moves it
    }
}

TEST(MelpeQuantise1200Test, FourierSpreading)
{
    struct Case
    {
        int u0, u1, u2;
        int16_t previousUv;
        // Names the source of the expected value: q is the newly coded vector, p the one kept from
        // the previous superframe, 8192 the value for an unvoiced frame, and the rest are blends
        // of p and q.
        const char* frame0;  // "q", "p", "8192", "mid", "third"
        const char* frame1;
        const char* frame2;
    };
    const Case cases[] = {
        {0, 1, 1, 0, "q", "8192", "8192"},
        {0, 1, 0, 0, "p", "8192", "q"},
        {1, 0, 0, 0, "8192", "q", "q"},
        {0, 0, 1, 0, "mid", "q", "8192"},
        {0, 0, 0, 0, "third", "twothirds", "q"},
        {0, 0, 0, 1, "q", "q", "q"},
        {0, 1, 0, 1, "q", "8192", "q"},
    };
    const int16_t p = 3000;
    const int16_t q = 5000;
    auto value = [&](const char* what) -> int16_t {
        const std::string w = what;
        if (w == "q") return q;
        if (w == "p") return p;
        if (w == "mid") return static_cast<int16_t>((p >> 1) + (q >> 1));
        // 21845 and 10923 are two thirds and one third of 32768. Each product is shifted down
        // before the sum: 1999 + 1666 = 3665, whereas one shift of the summed products would give
        // 3666.
        if (w == "third") return static_cast<int16_t>(((p * 21845) >> 15) + ((q * 10923) >> 15));
        if (w == "twothirds") return static_cast<int16_t>(((p * 10923) >> 15) + ((q * 21845) >> 15));
        return 8192;
    };
    for (const Case& cs : cases) {
        Coder c;
        // With q in every entry the search returns q whichever row it picks.
        c.fill(MelpeTable::fourier, q);
        c.voicing(cs.u0, cs.u1, cs.u2);
        for (auto& f : c.frames) {
            std::fill_n(f.fsMag, 10, int16_t{8192});
        }
        std::fill_n(c.state->previousFsMag1200, 10, p);
        c.state->previousUv1200 = cs.previousUv;
        melpeQuantizeFourier1200(*c.state, c.frames);
        const char* expected[3] = {cs.frame0, cs.frame1, cs.frame2};
        for (int k = 0; k < 3; ++k) {
            for (int i = 0; i < 10; ++i) {
                ASSERT_EQ(c.frames[k].fsMag[i], value(expected[k])) << cs.u0 << cs.u1 << cs.u2 << " frame " << k;
            }
        }
        EXPECT_EQ(c.state->previousUv1200, cs.u2);
        // What is kept for the next superframe is frame 2 as written, so an unvoiced last frame
        // leaves 8192 and not q.
        EXPECT_EQ(c.state->previousFsMag1200[0], cs.u2 != 0 ? 8192 : q);
    }

    Coder none;
    none.voicing(1, 1, 1);
    // Another marker: with no voiced frame there is nothing to code and the index must stay as it
    // was.
    none.state->quantIndices.superframeFsIndex = 77;
    melpeQuantizeFourier1200(*none.state, none.frames);
    EXPECT_EQ(none.state->quantIndices.superframeFsIndex, 77);
}

}  // namespace
