// The 1200 bit/s superframe refinement: the shared ratio, energy and level
// operations, the pitch tracker, and the refinement's cases on hand-set
// half-frame records.
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "engine/codecs/melpe/MelpeRefine1200.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <vector>

namespace
{

TEST(MelpeRefine1200Test, SmoothLevelIsTheLinearDomainAverage)
{
    // The mixed power is kept in Q5 (steps of 1/32 near 1.0) and each
    // product is truncated, so the result runs up to 0.027 decade (0.27 dB)
    // low; the smoothing factor is the one the coder uses.
    constexpr double kTolerance = 0.03;
    // 29491 is 0.9 in Q15, the share of the old level that is kept.
    for (int16_t beta : {int16_t{29491}}) {
        for (int level : {4096, 6144, 10240}) {
            // The step of 97 shares no factor with 2048, so the samples fall on many different
            // fractions of a decade.
            for (int x = level - 6000; x <= level + 8000; x += 97) {
                // With the present levels x stays between -1904 and 18240, so this only matters if
                // a level nearer the 16-bit limits is added.
                if (x < -32768 || x > 32767) {
                    continue;
                }
                const double b = beta / 32768.0;
                const double l = level / 2048.0;
                // Levels are log10 values in Q11, 2048 steps to the decade. The average is taken
                // on the powers, relative to the old level: x equal to the level gives log10(1) =
                // 0 and no change, while x one decade above adds log10(0.9 + 0.1 * 10), about 0.28
                // decade.
                const double expected = l + std::log10(b + (1 - b) * std::pow(10.0, x / 2048.0 - l));
                const int16_t got = melpeSmoothLevel(static_cast<int16_t>(level), beta, static_cast<int16_t>(x));
                EXPECT_NEAR(got / 2048.0, expected, kTolerance) << "level " << level << " x " << x << " beta " << beta;
            }
        }
    }
}

MelpeHalfFrameClass withEnergy(int16_t e)
{
    // Positional initialisation relies on the member order of MelpeHalfFrameClass, with the energy
    // second. Everything else is the same in all records, so energy alone separates the cases.
    return MelpeHalfFrameClass{0, e, 10000, 2048, 20000, 50};
}

TEST(MelpeRefine1200Test, EnergyTransitionAndOnsetOnEnergyRuns)
{
    struct Case
    {
        std::vector<int16_t> run;  // E(k-2) .. E(k+2)
        int16_t transition;
        int16_t onset;
        const char* what;
    };
    // Energies use the same 2048 steps to the decade. The sharp fall from 10000 to 7000 is about
    // 1.46 decades, while the stepped fall moves only 0.73 at a time. Transition and onset are
    // independent answers, and one run can set both.
    const Case cases[] = {
        {{8000, 8000, 8000, 8000, 8000}, 0, 0, "steady"},
        {{10000, 10000, 7000, 7000, 7000}, 1, 0, "a sharp fall"},
        {{6000, 6000, 8000, 8000, 8000}, 0, 1, "a rise at the record"},
        {{6000, 6000, 6000, 8000, 8000}, 0, 1, "a rise one record later"},
        {{10000, 9500, 9000, 8500, 8000}, 0, 0, "a slow fall"},
        {{6000, 8000, 8000, 8000, 8000}, 0, 1, "a rise just before, then steady"},
        {{6000, 8000, 8000, 7500, 6000}, 1, 1, "a rise just before, a drop two records on"},
        {{6000, 8000, 8000, 6000, 6000}, 1, 0, "the level drops one record on"},
        {{6000, 8000, 8700, 8700, 8700}, 0, 1, "still rising"},
        {{10000, 8500, 7000, 7000, 7000}, 0, 0, "a fall in steps of less than 1.2 decades"},
        {{5000, 8000, 7300, 7300, 7300}, 0, 1, "a jump, then a small dip"},
    };
    for (const Case& c : cases) {
        MelpeHalfFrameClass records[5];
        for (int i = 0; i < 5; ++i) {
            records[i] = withEnergy(c.run[static_cast<size_t>(i)]);
        }
        // Index 2 is the middle of the run, which leaves two records on each side for the
        // comparison.
        EXPECT_EQ(melpeEnergyTransition(records, 2), c.transition) << c.what;
        EXPECT_EQ(melpeEnergyOnset(records, 2), c.onset) << c.what;
    }
}

TEST(MelpeRefine1200Test, RatiosAndMultiples)
{
    // The ratio is the difference over the larger value in Q15, so the order of the arguments does
    // not matter: 5120 / 10240 is one half, or 16384.
    EXPECT_EQ(melpePitchRatio(5120, 5120), 0);
    EXPECT_EQ(melpePitchRatio(5120, 10240), 16384);
    EXPECT_EQ(melpePitchRatio(10240, 5120), 16384);
    EXPECT_EQ(melpePitchRatio32(10000, 2 * 20000), 24576);  // 30000 / 40000 after the shift
    EXPECT_EQ(melpePitchRatio32(10240, 2 * 5120), 0);
    // Measures how far the larger lag is from the nearest whole multiple of the smaller one, in
    // either argument order. Exact doubles and triples give 0.
    EXPECT_EQ(melpePitchMultipleDistance(5120, 10240), 0);
    EXPECT_EQ(melpePitchMultipleDistance(15360, 5120), 0);
    // 11000 lies between 2 x 5120 and 3 x 5120, nearer the double.
    EXPECT_EQ(melpePitchMultipleDistance(5120, 11000), melpeDivide(11000 - 10240, 11000));
}

// A superframe of nine records with flat energy, voiced classes and, per
// record, candidates at `lag` with correlation 30000 (others empty).
struct Superframe
{
    std::unique_ptr<MelpeEncoderState> state = std::make_unique<MelpeEncoderState>();
    MelpeFrameParameters frames[3] = {};

    // Needs nine lags, one per record. The state starts in the middle of voiced speech, so a test
    // only has to change what its case is about.
    explicit Superframe(const std::vector<int>& lags)
    {
        melpeEncoderInit(state.get());
        for (int k = 0; k < 9; ++k) {
            state->halfFrames1200[k] = withEnergy(9000);
            MelpePitchCandidates1200& c = state->candidates1200[k];
            for (int j = 0; j < 8; ++j) {
                // The unused slots still hold a usable lag of 100, with zero correlation. A search
                // by distance can therefore land on them, as the last check of the tracker test
                // does.
                c.candidateLags[j] = 100;
                c.candidateCorrelations[j] = 0;
            }
            c.candidateLags[0] = static_cast<int16_t>(lags[static_cast<size_t>(k)]);
            c.candidateCorrelations[0] = 30000;
        }
        state->speechLevel = 10240;
        state->previousUnvoiced1200 = 0;
        state->voicedRun = 5;
        for (MelpeFrameParameters& f : frames) {
            f.uvFlag = 0;
            const int16_t bands[5] = {16384, 16384, 16384, 16384, 16384};
            std::copy(bands, bands + 5, f.bpvc);
        }
    }

    void pitches(int p0, int p1, int p2)
    {
        // Pitches are Q7 lags: 40 is stored as 5120. A lag has to stay below 256 to fit in 16
        // bits.
        frames[0].pitch = static_cast<int16_t>(p0 * 128);
        frames[1].pitch = static_cast<int16_t>(p1 * 128);
        frames[2].pitch = static_cast<int16_t>(p2 * 128);
    }

    // Call pitches first, since the constructor leaves the three frame pitches at zero.
    void refine() { melpeRefineSuperframe1200(*state, frames); }
};

TEST(MelpeRefine1200Test, TrackerFollowsTheSmoothPath)
{
    Superframe sf({40, 40, 40, 40, 40, 40, 40, 40, 40});
    // A stronger candidate at twice the lag in the first record does not
    // win against the steady track.
    sf.state->candidates1200[2].candidateLags[1] = 80;
    sf.state->candidates1200[2].candidateCorrelations[1] = 32000;
    EXPECT_EQ(melpeTrackPitch1200(sf.state->candidates1200, 2, 3), 40 * 128);
    // The tracker leaves its accumulated costs in the record, and the lower cost wins. They are
    // read here before another tracker call can replace them.
    EXPECT_LT(sf.state->candidates1200[2].trackerCosts[0], sf.state->candidates1200[2].trackerCosts[1]);
    // Alone it does.
    EXPECT_EQ(melpeTrackPitch1200(sf.state->candidates1200, 2, 0), 80 * 128);
    // The nearest candidate: within 0.2 the strongest, else the closest.
    EXPECT_EQ(melpeNearestCandidate1200(79 * 128, sf.state->candidates1200[2]), 1);
    // Slot 1 is the stronger candidate, but its lag of 80 is about 0.49 away from 41, far outside
    // the 0.2 band, so the closer slot 0 is returned.
    EXPECT_EQ(melpeNearestCandidate1200(41 * 128, sf.state->candidates1200[2]), 0);
    // No lag lies within 0.2 of 150, so the closest one wins in spite of its zero correlation.
    // Slots 1 to 7 tie at lag 100 and the first is returned.
    EXPECT_EQ(melpeNearestCandidate1200(150 * 128, sf.state->candidates1200[3]), 1);  // lag 100
}

TEST(MelpeRefine1200Test, PitchCases)
{
    struct Case
    {
        int lag;  // every record's candidate
        int p0, p1, p2;
        int16_t u1;
        int expectedP0;  // Q7
        const char* what;
    };
    // The midpoint case averages the anchor and frame 1: 2560 + 2688 = 5248, which is lag 41. In
    // the last two cases the frames are the same and only the record lags differ, so the track
    // alone decides whether 80 is replaced by 40.
    const Case cases[] = {
        {40, 80, 50, 50, 1, 80 * 128, "frame 1 unvoiced keeps P0"},
        {40, 60, 40, 40, 0, 40 * 128, "a spike goes to the track"},
        {60, 60, 42, 42, 0, (5120 >> 1) + (42 * 128 >> 1), "a spike the track repeats: the midpoint"},
        {40, 80, 80, 80, 0, 40 * 128, "a doubled pitch goes to the 4-step track"},
        {80, 80, 80, 80, 0, 80 * 128, "a doubled pitch the track confirms stays"},
    };
    for (const Case& c : cases) {
        Superframe sf(std::vector<int>(9, c.lag));
        // The anchor is the pitch the superframe is judged against; a frame 0 at 60 or 80 counts
        // as a jump only in relation to this 40.
        sf.state->anchorPitch1200 = 40 * 128;
        sf.pitches(c.p0, c.p1, c.p2);
        sf.frames[1].uvFlag = c.u1;
        sf.refine();
        EXPECT_EQ(sf.frames[0].pitch, c.expectedP0) << c.what;
    }
}

TEST(MelpeRefine1200Test, FullyVoicedFrameBeforeAWeakOneIsReducedToTwelve)
{
    for (int16_t e2 : {int16_t{8000}, int16_t{9500}}) {
        Superframe sf(std::vector<int>(9, 40));
        sf.pitches(40, 40, 40);
        sf.state->anchorPitch1200 = 40 * 128;
        // A value the refinement does not leave behind here, so the final check proves that the
        // field was written.
        sf.state->previousPattern1200 = -1;
        sf.state->halfFrames1200[2].logEnergy = e2;
        // The fourth band is deliberately weak. When the frame is not reduced it is raised to
        // 16384 with the others; when it is reduced, both upper bands drop to 0.
        const int16_t frame0[5] = {16384, 16384, 16384, 10000, 16384};
        const int16_t frame1[5] = {16384, 0, 0, 0, 0};
        std::copy(frame0, frame0 + 5, sf.frames[0].bpvc);
        std::copy(frame1, frame1 + 5, sf.frames[1].bpvc);
        sf.refine();
        // The limit is half a decade below the speech level: 10240 - 1024 = 9216. An energy of
        // 8000 lies under it and 9500 over it.
        const bool reduced = e2 < 10240 - 1024;
        EXPECT_EQ(sf.frames[0].bpvc[0], 16384);
        EXPECT_EQ(sf.frames[0].bpvc[2], 16384);
        EXPECT_EQ(sf.frames[0].bpvc[3], reduced ? 0 : 16384) << e2;
        EXPECT_EQ(sf.frames[0].bpvc[4], reduced ? 0 : 16384) << e2;
        // The same for both energies, although frame 0 ends up different.
        EXPECT_EQ(sf.state->previousPattern1200, 15);
    }
}

TEST(MelpeRefine1200Test, AVoicedRunAtTheCounterTopStaysThere)
{
    // A tone held for years keeps every frame voiced: the run counter must
    // stop at its top instead of wrapping to a fresh start.
    Superframe sf(std::vector<int>(9, 40));
    sf.pitches(40, 40, 40);
    sf.state->anchorPitch1200 = 40 * 128;
    // One below the top, so the count can still move and then has to stop at its limit.
    sf.state->voicedRun = INT32_MAX - 1;
    sf.refine();
    EXPECT_EQ(sf.state->voicedRun, INT32_MAX);
    EXPECT_LT(sf.state->speechLevel, 10240);  // still smoothed as a long run
}

TEST(MelpeRefine1200Test, LevelsAndCarryOver)
{
    struct Case
    {
        std::vector<int> silent;  // records of class 3
        bool moves;
    };
    // Two silent records are needed, but being adjacent is not enough: {1, 2} and {5, 6} move the
    // noise level, while {2, 3} does not.
    const Case cases[] = {{{}, false}, {{1}, false}, {{2, 3}, false}, {{5, 6}, true}, {{1, 2}, true}};
    for (const Case& c : cases) {
        Superframe sf(std::vector<int>(9, 40));
        sf.pitches(40, 40, 40);
        for (int k = 0; k < 9; ++k) {
            sf.state->halfFrames1200[k].voicingClass = 1;
        }
        for (int k : c.silent) {
            sf.state->halfFrames1200[k].voicingClass = 3;
            sf.state->halfFrames1200[k].logEnergy = 7000;
        }
        // A marker to follow through the shift. After refining it is found in record 1, so the
        // records have moved on by six, two for each of the three frames.
        sf.state->halfFrames1200[7].candidateLag = 77;
        sf.refine();
        // The level starts at 6144, three decades. Energy 7000 enters with weight 0.1, and the
        // exact average would rise by about 133.
        const int16_t expected = c.moves ? melpeSmoothLevel(6144, 29491, 7000) : int16_t{6144};
        EXPECT_EQ(sf.state->noiseLevel, expected);
        EXPECT_GE(sf.state->speechLevel, sf.state->halfFrames1200[0].logEnergy);
        EXPECT_EQ(sf.state->halfFrames1200[1].candidateLag, 77);
        // This test does not set the anchor beforehand, so the value must have been carried over
        // from the superframe's own pitch.
        EXPECT_EQ(sf.state->anchorPitch1200, 40 * 128);
        EXPECT_EQ(sf.state->previousUnvoiced1200, 0);
    }
}

}  // namespace
