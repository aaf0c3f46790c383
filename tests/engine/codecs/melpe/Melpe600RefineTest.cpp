// The 600 bit/s superframe pitch refinement on hand-set half-frame records:
// the tracker over ten candidates, the spike and neighbour rules, the levels
// and the records carried into the next superframe.
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "engine/codecs/melpe/MelpeRefine1200.hpp"
#include "engine/codecs/melpe/MelpeRefine600.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <optional>
#include <vector>

namespace
{

constexpr int kRecords = 11;

// A superframe of eleven records with flat energy and voiced classes; every
// record's first candidate is `lag` with correlation 30000, the others are
// empty.  The frames are voiced, deep in a voiced run, after a voiced
// superframe.
struct Superframe
{
    std::unique_ptr<MelpeEncoderState> state = std::make_unique<MelpeEncoderState>();
    MelpeFrameParameters frames[4] = {};

    explicit Superframe(int lag)
    {
        melpeEncoderInit(state.get());
        for (int k = 0; k < kRecords; ++k) {
            state->halfFrames600[k] = MelpeHalfFrameClass{0, 9000, 10000, 2048, 20000, 50};
            MelpePitchCandidates600& c = state->candidates600[k];
            for (int j = 0; j < 10; ++j) {
                c.candidateLags[j] = 100;
                c.candidateCorrelations[j] = 0;
                c.trackerCosts[j] = 0;
            }
            c.candidateLags[0] = static_cast<int16_t>(lag);
            c.candidateCorrelations[0] = 30000;
        }
        state->speechLevel = 10240;
        state->previousUnvoiced600 = 0;
        state->voicedRun = 5;
        state->anchorPitch600 = static_cast<int16_t>(lag * 128);
        for (MelpeFrameParameters& f : frames) {
            f.uvFlag = 0;
            f.pitch = static_cast<int16_t>(lag * 128);
        }
    }

    void pitches(std::vector<int16_t> p)
    {
        for (int k = 0; k < 4; ++k) {
            frames[k].pitch = p[static_cast<size_t>(k)];
        }
    }

    void refine() { melpeRefinePitch600(*state, frames); }
};

int16_t q7(int samples)
{
    return static_cast<int16_t>(samples * 128);
}

TEST(Melpe600RefineTest, TrackerAndNearestUseAllTenCandidates)
{
    Superframe sf(40);
    // A steady candidate in the last slot, stronger than the first.
    for (int k = 0; k < kRecords; ++k) {
        sf.state->candidates600[k].candidateLags[9] = 60;
        sf.state->candidates600[k].candidateCorrelations[9] = 32000;
    }
    EXPECT_EQ(melpeTrackPitch600(sf.state->candidates600, 2, 3), q7(60));
    EXPECT_LT(sf.state->candidates600[2].trackerCosts[9], sf.state->candidates600[2].trackerCosts[0]);
    EXPECT_EQ(melpeNearestCandidate600(q7(61), sf.state->candidates600[2]), 9);
    EXPECT_EQ(melpeNearestCandidate600(q7(41), sf.state->candidates600[2]), 0);
    // Nothing within 0.2 of 150: the nearest lag, 100 (slot 1, the first).
    EXPECT_EQ(melpeNearestCandidate600(q7(150), sf.state->candidates600[2]), 1);
    // A jump in the track costs more than the correlation it gains.
    Superframe jump(40);
    jump.state->candidates600[3].candidateLags[1] = 80;
    jump.state->candidates600[3].candidateCorrelations[1] = 32767;
    EXPECT_EQ(melpeTrackPitch600(jump.state->candidates600, 3, 3), q7(40));
    EXPECT_EQ(melpeTrackPitch600(jump.state->candidates600, 3, 0), q7(80));
}

TEST(Melpe600RefineTest, SpikesAreJumpsOfMoreThanFiveSamplesAndBack)
{
    struct Case
    {
        int p0, p1;  // whole samples; the anchor and the track are at 40
        int expected;
        const char* what;
    };
    const Case cases[] = {
        {46, 40, 40, "6 up then 6 down is a spike: the track"},
        {45, 40, 45, "a jump of exactly 5 is not a spike"},
        {46, 41, 46, "6 up then 5 down is not a spike"},
        {34, 40, 40, "6 down then 6 up is a spike"},
        {46, 46, 46, "6 up and staying is no spike"},
    };
    for (const Case& c : cases) {
        Superframe sf(40);
        sf.pitches({q7(c.p0), q7(c.p1), q7(c.p1), q7(c.p1)});
        sf.refine();
        EXPECT_EQ(sf.frames[0].pitch, q7(c.expected)) << c.what;
    }
}

TEST(Melpe600RefineTest, SpikeTheTrackRepeatsGoesToTheMidpoint)
{
    // The track sits on the spike (60): far from the anchor and from the
    // next frame, so the anchor and the next frame decide.
    Superframe sf(60);
    sf.state->anchorPitch600 = q7(40);
    sf.pitches({q7(60), q7(42), q7(42), q7(42)});
    sf.refine();
    EXPECT_EQ(sf.frames[0].pitch, (q7(40) >> 1) + (q7(42) >> 1));
}

TEST(Melpe600RefineTest, AFrameIsRefinedOnlyWhenItsNeighboursAllowIt)
{
    struct Case
    {
        std::vector<int16_t> uv;
        int frame;
        int expected;
        const char* what;
    };
    const Case cases[] = {
        {{0, 1, 0, 0}, 0, 46, "frame 0 voiced, frame 1 unvoiced: frame 0 keeps its pitch"},
        {{0, 0, 1, 0}, 0, 46, "frame 2 unvoiced: frame 0 keeps its pitch"},
        {{0, 0, 0, 0}, 0, 40, "all voiced: the spike goes"},
        {{0, 0, 1, 0}, 1, 46, "frame 2 unvoiced: frame 1 keeps its pitch"},
        {{0, 0, 0, 1}, 1, 46, "frame 3 unvoiced: frame 1 keeps its pitch"},
    };
    for (const Case& c : cases) {
        Superframe sf(40);
        std::vector<int16_t> p(4, q7(40));
        p[static_cast<size_t>(c.frame)] = q7(46);
        sf.pitches(p);
        for (int k = 0; k < 4; ++k) {
            sf.frames[k].uvFlag = c.uv[static_cast<size_t>(k)];
        }
        sf.refine();
        EXPECT_EQ(sf.frames[c.frame].pitch, q7(c.expected)) << c.what;
    }
}

TEST(Melpe600RefineTest, AfterAnUnvoicedSuperframeFrameZeroKeepsItsPitch)
{
    // Deep in a run, but the previous superframe ended unvoiced: frame 0 has
    // no history to be checked against.
    Superframe sf(40);
    sf.state->previousUnvoiced600 = 1;
    sf.pitches({q7(46), q7(40), q7(40), q7(40)});
    sf.refine();
    EXPECT_EQ(sf.frames[0].pitch, q7(46));
}

// The first pitch above t whose ratio to t is exactly ratio, if any.
std::optional<int16_t> pitchAtRatio(int16_t t, int16_t ratio)
{
    for (int x = t + 1; x <= 20480; ++x) {
        if (melpePitchRatio(static_cast<int16_t>(x), t) == ratio) {
            return static_cast<int16_t>(x);
        }
    }
    return std::nullopt;
}

TEST(Melpe600RefineTest, ThresholdsFallOnTheirOwnSides)
{
    // At the start of a run frame 0 meets the track: kept when within 4915
    // of it, but the track is taken only when within 4914 of frame 1.
    std::optional<int16_t> at4915, at4916, n1At4914, n1At4915;
    int lag = 20;
    for (; lag <= 147; ++lag) {
        at4915 = pitchAtRatio(q7(lag), 4915);
        at4916 = pitchAtRatio(q7(lag), 4916);
        n1At4914 = pitchAtRatio(q7(lag), 4914);
        n1At4915 = pitchAtRatio(q7(lag), 4915);
        if (at4915 && at4916 && n1At4914) {
            break;
        }
    }
    ASSERT_LE(lag, 147);
    struct Case
    {
        int16_t p0;
        int16_t p1;
        int16_t expected;
        const char* what;
    };
    const Case cases[] = {
        {*at4915, *at4915, *at4915, "0.15 from the track: kept"},
        {*at4916, *n1At4914, q7(lag), "just beyond, the track near frame 1: the track"},
        {*at4916, *n1At4915, *at4916, "the track 4915 from frame 1 is not taken; frame 0 stays beside frame 1"},
    };
    for (const Case& c : cases) {
        Superframe sf(lag);
        sf.state->voicedRun = 0;
        sf.pitches({c.p0, c.p1, c.p1, c.p1});
        sf.refine();
        EXPECT_EQ(sf.frames[0].pitch, c.expected) << c.what << " (lag " << lag << ")";
    }
}

TEST(Melpe600RefineTest, AllFramesUnvoicedChangeNoPitchAndMoveOnlyTheLevels)
{
    Superframe sf(40);
    const std::vector<int16_t> pitches = {q7(30), q7(70), q7(45), q7(99)};
    sf.pitches(pitches);
    for (MelpeFrameParameters& f : sf.frames) {
        f.uvFlag = 1;
    }
    const int16_t energies[4] = {7000, 8000, 12000, 11000};  // records 2, 4, 6, 8
    for (int k = 0; k < 4; ++k) {
        sf.state->halfFrames600[2 * k + 2].logEnergy = energies[k];
    }
    // Frames 0 and 1 have both half-frames silent (records 1-2 and 3-4).
    for (int r : {1, 2, 3, 4}) {
        sf.state->halfFrames600[r].voicingClass = 3;
    }
    sf.state->halfFrames600[8].candidateLag = 77;
    sf.state->candidates600[10].trackerCosts[4] = 1234;
    sf.refine();

    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(sf.frames[k].pitch, pitches[static_cast<size_t>(k)]) << k;
    }
    EXPECT_EQ(sf.state->voicedRun, 0);
    EXPECT_EQ(sf.state->speechLevel, 12000);
    EXPECT_EQ(sf.state->noiseLevel, melpeSmoothLevel(melpeSmoothLevel(6144, 29491, 7000), 29491, 8000));
    EXPECT_EQ(sf.state->previousUnvoiced600, 1);
    EXPECT_EQ(sf.state->anchorPitch600, q7(99));
    // The last three records start the next superframe, costs included.
    EXPECT_EQ(sf.state->halfFrames600[0].candidateLag, 77);
    EXPECT_EQ(sf.state->candidates600[2].trackerCosts[4], 1234);
}

TEST(Melpe600RefineTest, VoicedRunsCountAcrossFramesAndSmoothTheSpeechLevel)
{
    Superframe sf(40);
    sf.state->voicedRun = 0;
    sf.frames[1].uvFlag = 1;
    sf.refine();
    EXPECT_EQ(sf.state->voicedRun, 2);  // frames 2 and 3
    EXPECT_EQ(sf.state->speechLevel, 10240);  // a run of 2 does not smooth

    Superframe run(40);
    run.refine();
    EXPECT_EQ(run.state->voicedRun, 9);
    // Four smoothings toward 9000, each then held at least at 9000.
    int16_t expected = 10240;
    for (int k = 0; k < 4; ++k) {
        expected = std::max<int16_t>(melpeSmoothLevel(expected, 29491, 9000), 9000);
    }
    EXPECT_EQ(run.state->speechLevel, expected);
    EXPECT_LT(run.state->speechLevel, 10240);
}

TEST(Melpe600RefineTest, AVoicedRunAtTheCounterTopStaysThere)
{
    Superframe sf(40);
    sf.state->voicedRun = INT32_MAX - 2;
    sf.refine();
    EXPECT_EQ(sf.state->voicedRun, INT32_MAX);
    EXPECT_LT(sf.state->speechLevel, 10240);  // four smoothings of a long run
}

}  // namespace
