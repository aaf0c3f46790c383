// The half-frame analyses of the superframe coders: pitch candidates on
// periodic signals, the peak picking and its sub-multiple penalty, the
// classifier's measures and its decision tree.
#include "engine/codecs/melpe/MelpeAnalysis.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "engine/codecs/melpe/MelpeHalfFrame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace
{

// Tests the half-frame analysis from its parts up to a whole superframe. Synthetic periodic
// signals go block by block through the candidate search, hand-made correlation tables through the
// peak picker, and hand-made records through the decision function. Silence and sines then check
// what the classifier measures, and the last test runs three frames through the full analysis.
// Every test that needs an encoder state starts a new one here, since the analysis keeps its
// history in it and blocks have to be fed in time order.
std::unique_ptr<MelpeEncoderState> newEncoder()
{
    auto state = std::make_unique<MelpeEncoderState>();
    melpeEncoderInit(state.get());
    return state;
}

// A harmonic-rich periodic signal (ten harmonics of falling amplitude).
std::vector<int16_t> periodic(double period, size_t n, double amplitude = 4000)
{
    std::vector<int16_t> x(n);
    for (size_t i = 0; i < n; ++i) {
        double v = 0;
        for (int h = 1; h <= 10; ++h) {
            v += std::cos(2 * std::numbers::pi * h * static_cast<double>(i) / period) / h;
        }
        // The ten terms add up to at most 2.93, so dividing by 3 keeps the peak just under the
        // amplitude: 3905 for 4000.
        x[i] = static_cast<int16_t>(std::lround(amplitude * v / 3));
    }
    return x;
}

TEST(MelpeHalfFrameTest, StrongestCandidateFollowsThePeriod)
{
    for (double period : {77.0, 95.5, 118.0, 140.0}) {
        auto state = newEncoder();
        // The longer periods do not fit into one block of 90 samples, so the search depends on
        // what the state keeps from earlier blocks. Only the result after the eighth block is
        // checked.
        const auto x = periodic(period, 90 * 8);
        MelpePitchCandidates1200 candidates{};
        MelpeHalfFrameClass record{};
        for (int block = 0; block < 8; ++block) {
            melpeHalfFramePitchCandidates(*state, x.data() + 90 * block, candidates, record);
        }
        // Lags are whole numbers, so a period of 95.5 needs the tolerance.
        EXPECT_NEAR(record.candidateLag, period, 1.0) << "period " << period;
        EXPECT_GT(record.candidateCorrelation, 26000) << "period " << period;
        bool listed = false;
        for (int i = 0; i < 8; ++i) {
            listed = listed || candidates.candidateLags[i] == record.candidateLag;
            // Real candidates must rise in lag. Pairs that touch the padding value are skipped,
            // because padding follows the real lags without regard to order.
            if (i > 0 && candidates.candidateLags[i] != kMelpeEmptyCandidateLag &&
                candidates.candidateLags[i - 1] != kMelpeEmptyCandidateLag) {
                EXPECT_LT(candidates.candidateLags[i - 1], candidates.candidateLags[i]);
            }
        }
        EXPECT_TRUE(listed);
    }
}

TEST(MelpeHalfFrameTest, SixHundredFormKeepsTenAndItsOwnBuffers)
{
    auto state = newEncoder();
    const auto x = periodic(100.0, 90 * 6);
    // The type of the candidate structure selects the 600 form of the overloaded call.
    MelpePitchCandidates600 candidates{};
    MelpeHalfFrameClass record{};
    for (int block = 0; block < 6; ++block) {
        melpeHalfFramePitchCandidates(*state, x.data() + 90 * block, candidates, record);
    }
    EXPECT_NEAR(record.candidateLag, 100, 1);
    // The 1200 buffer of the same state must still be zero after six blocks, so the two forms do
    // not disturb each other's history.
    for (int n = 0; n < kMelpeCandidateBuffer; ++n) {
        ASSERT_EQ(state->candidateInput[kMelpeCandidateBuffer1200][n], 0);
    }
}

// rho over lags 20..147 with the given peaks, zero elsewhere.
std::vector<int16_t> peaks(std::initializer_list<std::pair<int, int16_t>> at)
{
    std::vector<int16_t> rho(128, 0);
    for (auto [lag, value] : at) {
        // Entry 0 stands for lag 20, so lag 40 lands at entry 20. A lag outside 20..147 would
        // write past the table.
        rho[static_cast<size_t>(lag - 20)] = value;
    }
    return rho;
}

TEST(MelpeHalfFrameTest, PeaksPaddedAndTiesKeepTheLongerLag)
{
    const auto rho = peaks({{40, 20000}, {80, 20000}});
    int16_t lags[8], corr[8], bestLag = 0, bestCorr = 0;
    melpeSelectPitchPeaks(rho.data(), 8, lags, corr, bestLag, bestCorr);
    // Both peaks are equally high, and the longer lag wins.
    EXPECT_EQ(bestLag, 80);
    EXPECT_EQ(bestCorr, 20000);  // before the penalty
    // Two peaks, then a pick with nothing left lands once on lag 147.
    const int16_t expectedLags[8] = {40, 80, 147, 100, 100, 100, 100, 100};
    // Lag 80 is twice 40 and loses a fifth of the shorter lag's correlation: 20000 - 4000 = 16000.
    const int16_t expectedCorr[8] = {20000, 16000, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(lags[i], expectedLags[i]) << i;
        EXPECT_EQ(corr[i], expectedCorr[i]) << i;
    }
}

TEST(MelpeHalfFrameTest, SubMultiplePenaltyWithinEightPercentNeverBelowZero)
{
    struct Case
    {
        int shortLag;
        int16_t shortCorr;
        int longLag;
        int16_t longCorr;
        int16_t expected;
    };
    // The penalty is a fifth of the shorter lag's correlation, not of the longer one's: 20000 / 5
    // = 4000 in the first row. In the last row 30000 / 5 = 6000 exceeds the 5000 there is, so the
    // result is 0.
    const Case cases[] = {
        {50, 20000, 54, 10000, 10000 - 4000},  // 4/54 = 0.074: penalised
        {50, 20000, 55, 10000, 10000},         // 5/55 = 0.091: kept
        {50, 20000, 96, 10000, 10000 - 4000},  // nearest multiple 100, 4/96
        {50, 20000, 126, 10000, 10000},        // between 100 and 150, nearer 150 by 24
        {30, 30000, 61, 5000, 0},              // the penalty stops at 0
    };
    for (const Case& c : cases) {
        const auto rho = peaks({{c.shortLag, c.shortCorr}, {c.longLag, c.longCorr}});
        int16_t lags[8], corr[8], bestLag = 0, bestCorr = 0;
        melpeSelectPitchPeaks(rho.data(), 8, lags, corr, bestLag, bestCorr);
        // The picks come back sorted by lag, so entry 0 is the shorter one. These two checks stop
        // a wrong pick from being read as a wrong penalty.
        ASSERT_EQ(lags[0], c.shortLag);
        ASSERT_EQ(lags[1], c.longLag);
        EXPECT_EQ(corr[0], c.shortCorr);
        EXPECT_EQ(corr[1], c.expected) << c.shortLag << " " << c.longLag;
    }
}

// The T values lie about w / 32768 of the way from speechLevel down to noiseLevel: for 9830 that
// is roughly 0.3 * 4096 = 1229 below 10240.
TEST(MelpeHalfFrameTest, DecisionTree)
{
    // speechLevel 10240, noiseLevel 6144: T(21299) = 7576, T(9830) = 9010,
    // T(19661) = 7781.
    struct Case
    {
        int16_t en, z, pk, cx, cp, tilt;
        // Rises since the previous half frame; the loop subtracts them from the current values to
        // build the previous record.
        int16_t dE, dZ;
        int16_t expected;
        const char* why;
    };
    // Many rows differ from a neighbour in little more than one value, which shows what tips the
    // decision: peakiness 3000 gives class 1 in the middle crossings and 3100 gives class 0. The
    // first row has energy one below noiseLevel, and strong correlations do not save it from class
    // 3.
    const Case cases[] = {
        {6143, 5000, 4000, 30000, 30000, 0, 0, 0, 3, "silence at 6143 whatever else"},
        {7000, 20000, 2048, 10000, 30000, 0, 0, 0, 1, "quiet, many crossings, weak candidate"},
        {7000, 10000, 2048, 0, 23000, 0, 0, 0, 0, "quiet but periodic"},
        {7000, 10000, 2048, 0, 0, 0, 4097, 0, 0, "quiet onset"},
        {7000, 10000, 2048, 0, 0, 0, 0, 9831, 0, "quiet crossing jump"},
        {7000, 19000, 2048, 0, 0, 0, 0, 0, 1, "quiet, noisy"},
        {7000, 15000, 2048, 0, 0, 3000, 0, 0, 3, "quiet, low-tilted"},
        {7000, 15000, 2048, 0, 0, 0, 0, 0, 1, "quiet, crossings above 13107"},
        {7000, 10000, 2048, 0, 0, 0, 0, 0, 3, "quiet, few crossings"},
        {12000, 10000, 2048, 0, 0, 0, 4097, 0, 0, "loud onset"},
        {12000, 10000, 3278, 0, 0, 0, 0, 0, 0, "loud and peaky"},
        {12000, 5000, 2048, 0, 0, 0, 0, 0, 0, "loud, few crossings, above T(9830)"},
        {8000, 5000, 2048, 0, 0, 0, 0, 0, 3, "few crossings, below T(9830)"},
        {8000, 5000, 2048, 0, 16385, 0, 0, 0, 0, "few crossings, periodic"},
        {12000, 25000, 2048, 5000, 22000, 0, 0, 0, 1, "noisy, periodic, weak candidate"},
        {12000, 25000, 2048, 10000, 22000, 0, 0, 0, 0, "noisy, periodic, candidate"},
        {12000, 25000, 2048, 20000, 15000, 0, 0, 0, 1, "noisy, half periodic"},
        {12000, 25000, 2048, 30000, 0, 0, 0, 0, 1, "noisy, aperiodic"},
        {12000, 20000, 2048, 10000, 20000, 0, 0, 0, 0, "mid crossings, periodic"},
        {12000, 20000, 3000, 0, 0, 0, 0, 0, 1, "mid crossings, flat"},
        {12000, 20000, 3100, 0, 0, 0, 0, 0, 0, "mid crossings, a little peaky"},
        {12000, 10000, 2048, 0, 19000, 0, 0, 0, 0, "low crossings, periodic"},
        {7700, 10000, 2048, 0, 0, 5000, 0, 0, 3, "low crossings, quiet, tilted"},
        {12000, 10000, 2867, 0, 0, 5000, 0, 0, 1, "low crossings, loud, flat"},
        {12000, 10000, 2900, 0, 0, 0, 0, 0, 0, "low crossings, a little peaky"},
    };
    for (const Case& c : cases) {
        MelpeHalfFrameClass previous{1, static_cast<int16_t>(c.en - c.dE), static_cast<int16_t>(c.z - c.dZ), 2048, 0, 50};
        MelpeHalfFrameClass current{1, c.en, c.z, c.pk, c.cx, 50};
        // The reason text names the failing row, and the loop goes on to the remaining rows.
        EXPECT_EQ(melpeHalfFrameDecision(current, previous, c.cp, c.tilt, 10240, 6144), c.expected) << c.why;
    }
}

TEST(MelpeHalfFrameTest, ClassifierMeasuresAndNoisePullDown)
{
    const int16_t r[17] = {32764};
    struct Case
    {
        int16_t noiseBefore;
        int16_t noiseAfter;
    };
    // On silence the noise level drops to 7168 in a single call if it was above, even by one, and
    // a level already at or below that stays as it is.
    for (const Case c : {Case{9000, 7168}, Case{7169, 7168}, Case{7168, 7168}, Case{6144, 6144}}) {
        auto state = newEncoder();
        state->noiseLevel = c.noiseBefore;
        // The block under test is 90 samples starting at 65, which leaves 65 samples of margin on
        // either side.
        std::vector<int16_t> x(220, 0);
        melpeClassifyHalfFrame(*state, x.data() + 65, &state->halfFrames1200[3], r);
        const MelpeHalfFrameClass& rec = state->halfFrames1200[3];
        EXPECT_EQ(rec.voicingClass, 3);
        // Silence has a fixed energy of -10.0 in Q11 and a peakiness of 1.0.
        EXPECT_EQ(rec.logEnergy, -20480);
        EXPECT_EQ(rec.halfFramePeakiness, 2048);
        EXPECT_EQ(state->noiseLevel, c.noiseAfter);
        EXPECT_EQ(state->classifierFirstCall, 0);
    }

    // Energy in Q11 log10, on both sides of the pre-shift, and the peakiness
    // of a sine (sqrt(90 E) / sum |x| = pi / (2 sqrt 2) = 1.11).
    for (double amplitude : {1000.0, 12000.0}) {
        // A fresh state keeps the first amplitude from influencing the second.
        auto state = newEncoder();
        std::vector<int16_t> x(220);
        double energy = 0, sum = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * 500 * i / 8000.0)));
            if (i >= 65 && i < 155) {
                // The sum is kept in double because at amplitude 12000 it reaches about 6.5e9,
                // which is beyond 32 bits. At 1000 it is about 4.5e7.
                energy += static_cast<double>(x[i]) * x[i];
                sum += std::abs(static_cast<double>(x[i]));
            }
        }
        MelpeHalfFrameClass* rec = &state->halfFrames1200[4];
        melpeClassifyHalfFrame(*state, x.data() + 65, rec, r);
        EXPECT_NEAR(rec->logEnergy / 2048.0, std::log10(energy), 0.01) << amplitude;
        EXPECT_NEAR(rec->halfFramePeakiness / 2048.0, std::sqrt(90 * energy) / sum, 0.02) << amplitude;
        // 500 Hz at 8000 samples per second crosses zero twice in 16 samples, so 90 samples hold
        // about 11 crossings. The tolerance is one and a half crossings, as the exact count
        // depends on where the block starts.
        EXPECT_NEAR(rec->zeroCrossingRate / 32768.0, 11.0 / 90, 1.5 / 90) << amplitude;
    }
}

TEST(MelpeHalfFrameTest, RemoveMeanCentresAndSaturates)
{
    int16_t x[4] = {10, 20, 30, 40};
    // Input and output may be the same array. The mean is 25, so 10 becomes -15 and 40 becomes 15.
    melpeRemoveMean(x, x, 4);
    EXPECT_EQ(x[0], -15);
    EXPECT_EQ(x[3], 15);
    // Mean -0.5 rounds down to -1: the largest value saturates.
    int16_t y[2] = {32767, -32768};
    int16_t z[2];
    melpeRemoveMean(y, z, 2);
    // Subtracting -1 would give 32768, so the value stays at 32767, while -32768 moves up to
    // -32767.
    EXPECT_EQ(z[0], 32767);
    EXPECT_EQ(z[1], -32767);
}

TEST(MelpeHalfFrameTest, AnalysisAtTwelveHundredWritesTheFrameRecords)
{
    auto state = newEncoder();
    const auto x = periodic(100.0, 1080, 6000);
    std::copy(x.begin(), x.end(), state->speechHistory);
    MelpeFrameParameters frames[3];
    int16_t lpc[10];
    // The three frames lie 180 samples apart and are analysed in order on one state, so later
    // records build on the earlier ones.
    for (int i = 0; i < 3; ++i) {
        melpeAnalyzeFrame(*state, state->speechHistory + 180 * i, frames[i], i, kMelpeRate1200, lpc);
    }
    // Each 90-sample block is whitened with its own filter, so the joins
    // blur the period a little once the buffer holds several blocks.
    for (int k = 5; k < 9; ++k) {
        // Class 0 is what the decision tests expect for periodic input. The checks begin at record
        // 5, when the buffer has seen some of the signal.
        EXPECT_EQ(state->halfFrames1200[k].voicingClass, 0) << k;
        EXPECT_NEAR(state->halfFrames1200[k].candidateLag, 100, 5) << k;
    }
    EXPECT_EQ(state->halfFrames600[5].candidateCorrelation, 6554);  // the 600 records untouched
}

}  // namespace
