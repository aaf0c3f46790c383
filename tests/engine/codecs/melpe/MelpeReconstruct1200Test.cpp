// The 1200 bit/s reconstruction: LSFs by pattern (interpolation from the
// previous superframe, the repair of damaged all-unvoiced indices), gain
// history, suspect smoothing, Fourier magnitudes bridged from memory, the
// aperiodic flag and the final overrides.  Most cases run over a copy of the
// shipped set with a few rows set by hand, so the expected values are plain.
#include "MelpeEditableDecoder.hpp"
#include "MelpeSuperframes1200.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>

namespace
{

using namespace MelpeSuperframes1200;

// These must match the LSFs a freshly set up decoder holds in state->previousLsf. The first test
// gives the previous LSFs full weight for frame 0 and expects exactly these numbers back.
constexpr int16_t kInitialLsf[10] = {2620, 5241, 7862, 10483, 13104, 15724, 18345, 20966, 23587, 26208};

std::vector<int16_t> values(const int16_t* p, int n)
{
    // A copy in a vector makes EXPECT_EQ compare and print the contents instead of two addresses.
    // The caller must make sure that p has n readable values.
    return std::vector<int16_t>(p, p + n);
}

// Evenly spread ascending LSFs: start, start + step, ...
std::vector<int16_t> spread(int start, int step)
{
    std::vector<int16_t> lsf(10);
    for (int k = 0; k < 10; ++k) {
        // The last value is start + 9 * step and has to fit in 16 bits; the largest call in these
        // tests, spread(2200, 2990), ends at 29110. Gaps this wide also pass the order check
        // unchanged, so the decoder returns hand-set rows as they were written.
        lsf[k] = static_cast<int16_t>(start + step * k);
    }
    return lsf;
}

// Holds the frame before the superframe and the three output frames, so that a test can change
// either side of a call. The decoder's longer memory (LSF anchor, gain history, Fourier memory)
// stays in state and carries over from one reconstruct call to the next.
class Reconstruct1200 : public MelpeEditableDecoder
{
protected:
    // Tests with a case table call this again to start a case from fresh decoder memory. It
    // overwrites previous, so values set there by hand have to be written again afterwards; frames
    // is left as it was.
    void SetUp() override
    {
        MelpeEditableDecoder::SetUp();
        previous = state->previousFrame;
    }

    // Expects at least three characters; anything other than 'U' counts as voiced. All indices not
    // set here are zero, so a test that fills row 0 of a table has it selected without setting an
    // index.
    static MelpeQuantIndices indicesOf(const std::string& pattern)
    {
        MelpeQuantIndices q{};
        for (int f = 0; f < 3; ++f) {
            q.uvFlag[f] = pattern[f] == 'U' ? 1 : 0;
            q.bpvcIndex[f] = 3;
        }
        return q;
    }

    // The ordinary outcome: pitch mode 1, LSFs taken from the stream and no frame marked in
    // lsfDamage. With suspect at 0 the values come out unsmoothed, which is what most of the exact
    // comparisons need.
    static MelpeOutcome1200 decided(int suspect = 0)
    {
        MelpeOutcome1200 outcome{};
        outcome.suspect = static_cast<int16_t>(suspect);
        outcome.pitchMode = 1;
        outcome.lsfFromStream = 1;
        return outcome;
    }

    // Two calls in a row behave like two consecutive superframes, because state is not reset in
    // between.
    int reconstruct(const MelpeQuantIndices& q, const MelpeOutcome1200& outcome, int unrecoverable = 0)
    {
        return melpeReconstruct1200(*state, q, outcome, unrecoverable, frames, previous);
    }

    // Separate from state->previousLsf, the anchor for interpolation. Smoothing and the repair of
    // damaged LSFs take their starting point from this frame, so those tests write here and not
    // into state.
    MelpeFrameParameters previous{};
    MelpeFrameParameters frames[3]{};
};

TEST_F(Reconstruct1200, FirstSuperframeInterpolatesFromTheInitialLsfs)
{
    // Row 3 predicts frame 0 wholly from the previous LSFs and frame 1 half
    // way; zero residuals and a plain MSVQ path make frame 2 = c.
    std::vector<int16_t> coefficients(20, 16384);
    // The weights are Q14, elements 0 to 9 for frame 0 and 10 to 19 for frame 1. 16384 is
    // therefore the whole previous value, while 8192 leaves the other half to frame 2.
    std::fill(coefficients.begin() + 10, coefficients.end(), int16_t{8192});
    setRow(MelpeTable::lsf1200Interpolation, 3, coefficients);
    setRow(MelpeTable::lsf1200ResidualStage1, 0, std::vector<int16_t>(20, 0));
    setRow(MelpeTable::lsf1200ResidualStage2, 0, std::vector<int16_t>(20, 0));
    const std::vector<int16_t> c = spread(1500, 3000);
    setRow(MelpeTable::lsf1200MsvqStage1, 0, c);
    for (MelpeTable t : {MelpeTable::lsf1200MsvqStage2, MelpeTable::lsf1200MsvqStage3, MelpeTable::lsf1200MsvqStage4}) {
        setRow(t, 0, std::vector<int16_t>(10, 0));
    }

    MelpeQuantIndices q = indicesOf("VVV");
    // With a voiced pattern this entry picks the interpolation row. In the all-unvoiced repair
    // test the same entry is the codebook index of frame 1.
    q.lsfIndex[4] = 3;
    reconstruct(q, decided());
    EXPECT_EQ(values(frames[0].lsf, 10), values(kInitialLsf, 10));
    std::vector<int16_t> halfway(10);
    for (int k = 0; k < 10; ++k) {
        // Both products are added before the shift, so only one truncation happens. For k = 0 this
        // is (1500 + 2620) / 2 = 2060; for k = 1 the exact 4870.5 becomes 4870.
        halfway[k] = static_cast<int16_t>((c[k] * 8192 + kInitialLsf[k] * 8192) >> 14);
    }
    EXPECT_EQ(values(frames[1].lsf, 10), halfway);
    EXPECT_EQ(values(frames[2].lsf, 10), c);
    EXPECT_EQ(values(state->previousLsf, 10), c);

    // The next superframe interpolates from this one's last frame.
    reconstruct(q, decided());
    EXPECT_EQ(values(frames[0].lsf, 10), c);
}

TEST_F(Reconstruct1200, GainsAreComparedWithATenDbHistory)
{
    // History 10 dB: six gains summing more than 60 dB above its mean
    // (over 17920 each) are pulled toward it, chained; at 17920 they stand.
    struct Case
    {
        int16_t gain;
        bool pulled;
    };
    // 17920 is 2560 + 15360, exactly 60 dB over the history in Q8, and must still pass untouched.
    // 17921 is the first value over the limit.
    for (const Case c : {Case{17920, false}, Case{17921, true}, Case{18965, true}, Case{2560, false}}) {
        // The previous case has already moved its gains into the history, so the 10 dB starting
        // point has to be restored.
        SetUp();
        setRow(MelpeTable::gain1200, 5, std::vector<int16_t>(6, c.gain));
        MelpeQuantIndices q = indicesOf("UUV");
        q.gainIndex[0] = 5;
        reconstruct(q, decided());
        int16_t before = 2560;  // the history's mean
        for (int f = 0; f < 3; ++f) {
            for (int i = 0; i < 2; ++i) {
                // The weight 16383 / 32768 is just under a half and each term is truncated on its
                // own. For 17921 the first gain is 1279 + 8960 = 10239, and the second, starting
                // from that result, is 5119 + 8960 = 14079.
                const int16_t expected =
                    c.pulled ? static_cast<int16_t>(((before * 16383) >> 15) + (c.gain >> 1)) : c.gain;
                EXPECT_EQ(frames[f].gain[i], expected) << c.gain << " frame " << f << " gain " << i;
                before = expected;
            }
        }
        // The history moves on by one superframe.
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(state->gainHistory[i], 2560);
            // The newer half of the history receives the gains as output, after any pull, and not
            // the codebook values. The older half still shows 2560 because those entries have only
            // moved down from the newer half.
            EXPECT_EQ(state->gainHistory[6 + i], frames[i / 2].gain[i % 2]);
        }
    }
}

TEST_F(Reconstruct1200, SuspectSuperframeHalvesEveryDistanceChainedThroughTheFrames)
{
    setRow(MelpeTable::gain1200, 9, {3000, 4000, 5000, 6000, 7000, 8000});
    setRow(MelpeTable::pitch1200ThreeVoiced, 40, {6000, 7000, 8000});
    previous.pitch = 9000;
    previous.gain[1] = 5000;
    const std::vector<int16_t> prevLsf = spread(900, 3100);
    std::copy(prevLsf.begin(), prevLsf.end(), previous.lsf);

    MelpeQuantIndices q = indicesOf("VVV");
    q.pitchIndex = 40;
    q.gainIndex[0] = 9;
    q.lsfIndex[4] = 2;
    // Both runs have to start from the same decoder memory, since the first one moves the LSF
    // anchor and the gain history. Without this snapshot the raw and the smoothed frames would
    // belong to different superframes.
    const MelpeDecoderState start = *state;
    reconstruct(q, decided(0));
    // Copied out because the second run writes into the same frames array.
    MelpeFrameParameters raw[3] = {frames[0], frames[1], frames[2]};
    *state = start;
    reconstruct(q, decided(1));

    // Each value ends about half way between its raw value and the new
    // value before it (the previous frame's for frame 0).
    const auto halfway = [](int before, int rawValue, int got, const char* what) {
        // Comparing twice the result with the sum avoids a division that would round. The margin
        // of 4 allows for truncated halves: 3999 from 5000 and 3000 differs by 2 and passes.
        EXPECT_LE(std::abs(2 * got - (before + rawValue)), 4) << what << ": " << before << " " << rawValue;
    };
    const MelpeFrameParameters* before = &previous;
    // Gains chain by half frame and not by frame: the first gain of frame 0 follows the second
    // gain of the previous frame, and each later gain follows the one just before it.
    int16_t gainBefore = previous.gain[1];
    for (int f = 0; f < 3; ++f) {
        halfway(before->pitch, raw[f].pitch, frames[f].pitch, "pitch");
        for (int k = 0; k < 10; ++k) {
            halfway(before->lsf[k], raw[f].lsf[k], frames[f].lsf[k], "lsf");
        }
        for (int i = 0; i < 2; ++i) {
            halfway(gainBefore, raw[f].gain[i], frames[f].gain[i], "gain");
            gainBefore = frames[f].gain[i];
        }
        // The next frame is measured against the smoothed frame, not the raw one; this is what
        // makes the smoothing chained.
        before = &frames[f];
    }
    // Shows that the second run really smoothed something. If it had returned the raw values,
    // steady enough input could still pass the tolerance above.
    EXPECT_NE(frames[2].pitch, raw[2].pitch);
    // The interpolation anchor keeps the unsmoothed last LSFs.
    EXPECT_EQ(values(state->previousLsf, 10), values(raw[2].lsf, 10));
}

TEST_F(Reconstruct1200, FourierMagnitudesBridgeFromMemory)
{
    const std::vector<int16_t> memory = {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000};
    const int16_t* decoded = row(MelpeTable::fourier, 77);
    // Weights are Q15: 10923 is about one third and 21845 about two thirds, together 32768. The
    // products are truncated separately as in the decoder, so a memory value of 1000 at two thirds
    // contributes 666.
    const auto mix = [&](int16_t wm, int16_t wd) {
        std::vector<int16_t> out(10);
        for (int k = 0; k < 10; ++k) {
            out[k] = static_cast<int16_t>(((memory[k] * wm) >> 15) + ((decoded[k] * wd) >> 15));
        }
        return out;
    };
    std::vector<int16_t> halves(10);
    for (int k = 0; k < 10; ++k) {
        // Halving by shifts before the addition drops the low bit of each operand, so two odd
        // inputs give a result one below the exact mean.
        halves[k] = static_cast<int16_t>((memory[k] >> 1) + (decoded[k] >> 1));
    }
    const std::vector<int16_t> d = values(decoded, 10);
    const std::vector<int16_t> flat(10, 8192);

    struct Case
    {
        const char* pattern;
        int lastFrameUnvoiced;
        std::vector<int16_t> expected[3];
    };
    // The decoded row belongs to the last voiced frame, and unvoiced frames are flat. Earlier
    // voiced frames are bridged from memory only if the superframe starts voiced and follows a
    // voiced frame: by thirds in VVV, by halves in VVU, and as plain memory in VUV. After an
    // unvoiced frame they take the decoded row itself.
    const Case cases[] = {
        {"VUV", 0, {memory, flat, d}},
        {"VVV", 0, {mix(21845, 10923), mix(10923, 21845), d}},
        {"VVU", 0, {halves, d, flat}},
        {"UVV", 0, {flat, d, d}},
        {"UUV", 0, {flat, flat, d}},
        {"VVV", 1, {d, d, d}},
        {"VUV", 1, {d, flat, d}},
        {"UUU", 0, {flat, flat, flat}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pattern << " after an unvoiced frame: " << c.lastFrameUnvoiced);
        SetUp();
        state->lastFrameUnvoiced = static_cast<int16_t>(c.lastFrameUnvoiced);
        // Has to come after SetUp, which replaces the decoder's memory.
        std::copy(memory.begin(), memory.end(), state->fsMemory);
        MelpeQuantIndices q = indicesOf(c.pattern);
        q.superframeFsIndex = 77;
        reconstruct(q, decided());
        for (int f = 0; f < 3; ++f) {
            EXPECT_EQ(values(frames[f].fsMag, 10), c.expected[f]) << "frame " << f;
        }
        EXPECT_EQ(state->lastFrameUnvoiced, c.pattern[2] == 'U' ? 1 : 0);
        if (c.pattern[2] == 'V') {
            EXPECT_EQ(values(state->fsMemory, 10), d);
        } else {
            // The flat spectrum in the weighted domain the codebook uses.
            EXPECT_EQ(values(state->fsMemory, 10),
                      (std::vector<int16_t>{9478, 9133, 8633, 8034, 7400, 6779, 6189, 5655, 5170, 4737}));
        }
    }
}

TEST_F(Reconstruct1200, AperiodicFlagMarksTheFramesThePatternSays)
{
    constexpr int16_t J = 8192;
    struct Case
    {
        const char* pattern;
        int16_t withFlag[3];
    };
    // One flag serves the whole superframe, so the pattern decides which voiced frames it marks.
    // For VUV and UUU it changes nothing compared with a cleared flag; in VVU and UVV only the
    // voiced frame next to the unvoiced one is marked.
    const Case cases[] = {
        {"VVV", {J, J, J}}, {"VVU", {0, J, J}}, {"VUV", {0, J, 0}}, {"VUU", {J, J, J}},
        {"UVV", {J, J, 0}}, {"UVU", {J, J, J}}, {"UUV", {J, J, J}}, {"UUU", {J, J, J}},
    };
    for (const Case& c : cases) {
        for (int flag = 0; flag < 2; ++flag) {
            // No SetUp between cases: the expected jitter depends on the pattern and the flag
            // alone, whatever the decoder decoded before.
            MelpeQuantIndices q = indicesOf(c.pattern);
            q.jitIndex[0] = static_cast<int16_t>(flag);
            reconstruct(q, decided());
            for (int f = 0; f < 3; ++f) {
                // With the flag clear, unvoiced frames still carry the full jitter and voiced
                // frames carry none.
                const int16_t expected = flag != 0 ? c.withFlag[f] : (c.pattern[f] == 'U' ? J : int16_t{0});
                EXPECT_EQ(frames[f].jitter, expected) << c.pattern << " flag " << flag << " frame " << f;
            }
        }
    }
}

TEST_F(Reconstruct1200, DamagedUnvoicedLsfsAreRepairedByTheTable)
{
    const std::vector<int16_t> f0 = spread(1000, 3000);
    const std::vector<int16_t> f1 = spread(1300, 3010);
    const std::vector<int16_t> f2 = spread(1600, 3020);
    const std::vector<int16_t> prev = spread(2200, 2990);
    setRow(MelpeTable::lsf1200Single, 11, f0);
    setRow(MelpeTable::lsf1200Single, 22, f1);
    setRow(MelpeTable::lsf1200Single, 33, f2);
    // The repair reads this frame and not state->previousLsf. That is why one assignment serves
    // all eight cases, although every call moves the anchor in state.
    std::copy(prev.begin(), prev.end(), previous.lsf);

    const auto mix = [](const std::vector<int16_t>& a, int16_t wa, const std::vector<int16_t>& b, int16_t wb) {
        std::vector<int16_t> out(10);
        for (int k = 0; k < 10; ++k) {
            out[k] = static_cast<int16_t>(((a[k] * wa) >> 15) + ((b[k] * wb) >> 15));
        }
        return out;
    };
    const auto half = [](const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
        std::vector<int16_t> out(10);
        for (int k = 0; k < 10; ++k) {
            out[k] = static_cast<int16_t>((a[k] >> 1) + (b[k] >> 1));
        }
        return out;
    };
    struct Case
    {
        int16_t damage[3];
        std::vector<int16_t> expected[3];
    };
    // A damaged frame is rebuilt from its intact neighbours. With frames 0 and 1 damaged the path
    // runs in thirds from the previous frame to frame 2: the first LSF goes 2200, 1999, 1799,
    // 1600. Damage after the last intact frame repeats that frame, and with all three damaged the
    // previous frame is held.
    const Case cases[] = {
        {{1, 1, 1}, {prev, prev, prev}},
        {{1, 1, 0}, {mix(f2, 10923, prev, 21845), mix(f2, 21845, prev, 10923), f2}},
        {{1, 0, 1}, {half(prev, f1), f1, f1}},
        {{1, 0, 0}, {half(prev, f1), f1, f2}},
        {{0, 1, 1}, {f0, f0, f0}},
        {{0, 1, 0}, {f0, half(f2, f0), f2}},
        {{0, 0, 1}, {f0, f1, f1}},
        {{0, 0, 0}, {f0, f1, f2}},
    };
    for (const Case& c : cases) {
        MelpeQuantIndices q = indicesOf("UUU");
        // An all-unvoiced superframe codes each frame's LSFs separately, and their indices sit at
        // entries 0, 4 and 8.
        q.lsfIndex[0] = 11;
        q.lsfIndex[4] = 22;
        q.lsfIndex[8] = 33;
        MelpeOutcome1200 outcome = decided();
        std::copy(std::begin(c.damage), std::end(c.damage), outcome.lsfDamage);
        reconstruct(q, outcome);
        for (int f = 0; f < 3; ++f) {
            EXPECT_EQ(values(frames[f].lsf, 10), c.expected[f])
                << "damage " << c.damage[0] << c.damage[1] << c.damage[2] << " frame " << f;
        }
    }
}

TEST_F(Reconstruct1200, UnrecoverableGainRepeatsThePreviousFrame)
{
    previous.gain[0] = 1111;
    // Differs from gain[0] so that the result shows which one is repeated: all six output gains
    // take this later value.
    previous.gain[1] = 4321;
    const std::vector<int16_t> prevLsf = spread(1000, 3100);
    std::copy(prevLsf.begin(), prevLsf.end(), previous.lsf);
    // An arbitrary filler, which together with the cleared lastFrameUnvoiced lets the checks at
    // the end tell a rewritten memory from an untouched one.
    std::fill(std::begin(state->fsMemory), std::end(state->fsMemory), int16_t{5});
    state->lastFrameUnvoiced = 0;

    // A real all-unvoiced superframe with two errors in its upper gain code.
    auto encoder = newEncoder();
    std::mt19937 random(23);
    Bytes bytes = pack(*encoder, randomIndices(random, 7));
    flipBit(bytes, 63);
    flipBit(bytes, 78);
    MelpeQuantIndices q{};
    // The return value 1 reports the unrecoverable superframe to the caller, but the frames are
    // filled in all the same. The forced outcomes in the next test return 0.
    EXPECT_EQ(melpeUnpack1200(*state, q, frames, previous, bytes.data()), 1);
    for (int f = 0; f < 3; ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(values(frames[f].lsf, 10), prevLsf);
        EXPECT_EQ(frames[f].gain[0], 4321);
        EXPECT_EQ(frames[f].gain[1], 4321);
        EXPECT_EQ(frames[f].pitch, 6400);
        EXPECT_EQ(frames[f].uvFlag, 1);
        EXPECT_EQ(frames[f].jitter, 8192);
        EXPECT_EQ(values(frames[f].bpvc, 5), std::vector<int16_t>(5, 0));
        EXPECT_EQ(values(frames[f].fsMag, 10), std::vector<int16_t>(10, 8192));
    }
    EXPECT_EQ(values(state->previousLsf, 10), prevLsf);
    EXPECT_EQ(state->lastFrameUnvoiced, 1);
    // Here the memory becomes plain 8192, unlike after an ordinary unvoiced last frame, which
    // stores the flat spectrum in the weighted domain.
    EXPECT_EQ(values(state->fsMemory, 10), std::vector<int16_t>(10, 8192));
}

TEST_F(Reconstruct1200, ForcedOutcomesOverrideTheFrames)
{
    const std::vector<int16_t> prevLsf = spread(1000, 3100);
    std::copy(prevLsf.begin(), prevLsf.end(), previous.lsf);
    setRow(MelpeTable::pitch1200TwoVoiced, 12, {6000, 6500, 7000});

    struct Case
    {
        MelpeForced1200 forced;
        const char* pattern;
        int pitchMode;
        int lsfFromStream;
    };
    // The two all-voiced cases differ in where the data comes from: pitch mode 2 with the LSFs
    // held from the previous frame, then pitch mode 1 with LSFs from the stream.
    for (const Case c : {Case{MelpeForced1200::allUnvoiced, "UUU", 0, 0}, Case{MelpeForced1200::allVoiced, "VVV", 2, 0},
                         Case{MelpeForced1200::allVoiced, "VVV", 1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.pattern << " pitch mode " << c.pitchMode);
        SetUp();
        std::copy(prevLsf.begin(), prevLsf.end(), previous.lsf);
        std::fill(std::begin(state->fsMemory), std::end(state->fsMemory), int16_t{5});
        // Starts at the opposite of the value expected at the end, so the final check can only
        // pass if the flag was written.
        state->lastFrameUnvoiced = c.forced == MelpeForced1200::allVoiced ? 1 : 0;
        MelpeQuantIndices q = indicesOf(c.pattern);
        q.pitchIndex = 12;
        // Points at a real codebook row, yet the frames must come out flat: the override wins over
        // the decoded magnitudes.
        q.superframeFsIndex = 3;
        // Marked suspect as well, so the held LSFs and the pitch also pass through the chained
        // smoothing; the checks below allow for it.
        MelpeOutcome1200 outcome = decided(1);
        outcome.forced = c.forced;
        outcome.pitchMode = static_cast<int16_t>(c.pitchMode);
        outcome.lsfFromStream = static_cast<int16_t>(c.lsfFromStream);
        EXPECT_EQ(reconstruct(q, outcome), 0);
        for (int f = 0; f < 3; ++f) {
            SCOPED_TRACE(f);
            EXPECT_EQ(values(frames[f].fsMag, 10), std::vector<int16_t>(10, 8192));
            if (c.forced == MelpeForced1200::allUnvoiced) {
                EXPECT_EQ(frames[f].pitch, 6400);
                EXPECT_EQ(frames[f].jitter, 8192);
                EXPECT_EQ(values(frames[f].bpvc, 5), std::vector<int16_t>(5, 0));
            } else {
                // A forced voiced frame keeps only its lowest band voiced, whatever band indices
                // the stream carried.
                EXPECT_EQ(values(frames[f].bpvc, 5), (std::vector<int16_t>{16384, 0, 0, 0, 0}));
                EXPECT_EQ(frames[f].uvFlag, 0);
            }
        }
        if (c.lsfFromStream == 0) {
            // The previous LSFs, smoothed toward themselves: unchanged but
            // for the rounding of the chained halves.
            for (int f = 0; f < 3; ++f) {
                for (int k = 0; k < 10; ++k) {
                    EXPECT_LE(std::abs(frames[f].lsf[k] - prevLsf[k]), 3);
                }
            }
        }
        if (c.pitchMode == 2) {
            // Every frame from the 512-entry codebook row, then smoothed.
            int16_t before = previous.pitch;
            for (int f = 0; f < 3; ++f) {
                // The codebook stores pitch as a logarithm, so each entry is converted back before
                // it is halved with the smoothed pitch of the frame before.
                const int16_t rawPitch = melpePow10(row(MelpeTable::pitch1200TwoVoiced, 12)[f], 7);
                EXPECT_EQ(frames[f].pitch, static_cast<int16_t>(((before * 16383) >> 15) + (rawPitch >> 1)));
                before = frames[f].pitch;
            }
        }
        EXPECT_EQ(state->lastFrameUnvoiced, c.forced == MelpeForced1200::allUnvoiced ? 1 : 0);
        EXPECT_EQ(values(state->fsMemory, 10), std::vector<int16_t>(10, 8192));
    }
}

TEST(MelpeLsfOrder1200, CheckAndSort)
{
    struct Case
    {
        std::vector<int16_t> in;
        std::vector<int16_t> out;
        int result;
    };
    // The expected values imply a floor of 52 and a minimum gap of 205: 0 becomes 52, and 100
    // becomes 52 + 205 = 257. In the last case 32710 stays although it exceeds 32702, so the top
    // limit acts on the final value alone, and the result 0 tells the caller that the order is
    // broken.
    const Case cases[] = {
        {spread(1000, 3000), spread(1000, 3000), 1},
        // Too low a first value, too close a second.
        {{0, 100, 5000, 8000, 11000, 14000, 17000, 20000, 23000, 26000},
         {52, 257, 5000, 8000, 11000, 14000, 17000, 20000, 23000, 26000},
         1},
        // Raised past the top, then lowered to 32702.
        {{1000, 4000, 7000, 10000, 13000, 16000, 19000, 22000, 32600, 32700},
         {1000, 4000, 7000, 10000, 13000, 16000, 19000, 22000, 32600, 32702},
         1},
        // The clamp leaves the last value below the one before: not ordered.
        {{1000, 4000, 7000, 10000, 13000, 16000, 19000, 22000, 32710, 32767},
         {1000, 4000, 7000, 10000, 13000, 16000, 19000, 22000, 32710, 32702},
         0},
    };
    for (const Case& c : cases) {
        // The check corrects the array in place, so it works on a copy of the constant case.
        std::vector<int16_t> lsf = c.in;
        EXPECT_EQ(melpeCheckLsfOrder(lsf.data(), 10), c.result);
        EXPECT_EQ(lsf, c.out);
    }
    // Covers negative numbers and a repeated 1. The sort only orders the values; it does not
    // enforce the minimum gap.
    std::vector<int16_t> lsf = {5, 3, 9, 1, 1, 8, -2, 7, 0, 6};
    melpeSortLsf(lsf.data(), 10);
    EXPECT_EQ(lsf, (std::vector<int16_t>{-2, 0, 1, 1, 3, 5, 6, 7, 8, 9}));
}

}  // namespace
