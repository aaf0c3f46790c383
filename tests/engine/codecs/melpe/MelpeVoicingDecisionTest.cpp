// Which frames the analysis calls voiced at each rate: a peaky residual that
// does not repeat is voiced with jitter where jitter travels, and left
// unvoiced at 600 bit/s, where it would be sent as steady pulses.
#include "engine/codecs/melpe/MelpeAnalysis.hpp"
#include "engine/codecs/melpe/MelpeArithmetic.hpp"
#include "engine/codecs/melpe/MelpeBitstream1200.hpp"
#include "engine/codecs/melpe/MelpeCodec.hpp"
#include "engine/codecs/melpe/MelpeRecords.hpp"
#include "engine/codecs/melpe/MelpeTables600.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace
{

constexpr int kFrame = 180;

// The analysis of every frame of x laid out in the history as the encoder
// driver lays it out for the rate (one frame per call at 2400, a superframe
// of three or four frames otherwise), without the pre-processor.  The 2400
// layout puts new input 129 samples later than the superframe layout; that
// many leading zeros make frame f of every rate analyse the same samples.
std::vector<MelpeFrameParameters> analyseAtRate(std::vector<int16_t> x, int16_t rate)
{
    constexpr int kSuperframeOffset = 2 * kFrame;
    auto state = std::make_unique<MelpeEncoderState>();
    melpeEncoderInit(state.get());
    const int framesPerCall = rate == kMelpeRate2400 ? 1 : rate == kMelpeRate1200 ? kMelpeFrames1200 : kMelpeFrames600;
    const int inputOffset = rate == kMelpeRate2400 ? kMelpeInputOffset2400 : kSuperframeOffset;
    x.insert(x.begin(), static_cast<size_t>(kSuperframeOffset - inputOffset), int16_t{0});
    std::vector<MelpeFrameParameters> frames;
    const size_t call = static_cast<size_t>(framesPerCall) * kFrame;
    for (size_t start = 0; start + call <= x.size(); start += call) {
        for (int i = 0; i < framesPerCall; ++i) {
            int16_t* history = state->speechHistory;
            melpeInputFilter(*state, x.data() + start + static_cast<size_t>(i) * kFrame, history + inputOffset + kFrame * i);
            MelpeFrameParameters p{};
            int16_t lpc[kMelpeLsfCount];
            melpeAnalyzeFrame(*state, history + kFrame * i, p, i, rate, lpc);
            frames.push_back(p);
        }
        melpeCopy(state->speechHistory, state->speechHistory + call, kSuperframeOffset);
    }
    return frames;
}

// Clicks (six-sample random bursts) over faint noise, spaced 170 to 260 samples apart: every
// residual window that holds a click is peaky, and no lag the pitch searches
// try (at most 160) lines one click up with another.
std::vector<int16_t> irregularClicks(size_t frames)
{
    std::mt19937 random(76);
    std::normal_distribution<double> noise(0.0, 40.0);
    std::uniform_int_distribution<int> gap(170, 260);
    std::vector<int16_t> x(frames * kFrame);
    for (int16_t& v : x) {
        v = static_cast<int16_t>(noise(random));
    }
    // Each click is its own short random burst, so no two look alike.
    std::uniform_int_distribution<int> burst(-12000, 12000);
    for (size_t at = 100; at + 6 < x.size(); at += static_cast<size_t>(gap(random))) {
        for (size_t k = 0; k < 6; ++k) {
            x[at + k] = static_cast<int16_t>(burst(random));
        }
    }
    return x;
}

TEST(MelpeVoicingDecision, PeakyFramesThatDoNotRepeatAreVoicedOnlyWhereJitterTravels)
{
    const std::vector<int16_t> clicks = irregularClicks(48);
    const auto at2400 = analyseAtRate(clicks, kMelpeRate2400);
    const auto at1200 = analyseAtRate(clicks, kMelpeRate1200);
    const auto at600 = analyseAtRate(clicks, kMelpeRate600);
    int peakyAperiodic = 0;
    for (size_t f = 4; f < at600.size(); ++f) {
        // Jitter marks a weak band-0 correlation; full voicing on top of it
        // can only come from the peakiness test.
        if (at2400[f].jitter != 8192 || at2400[f].bpvc[0] != 16384) {
            continue;
        }
        ++peakyAperiodic;
        EXPECT_EQ(at1200[f].bpvc[0], 16384) << "frame " << f;
        EXPECT_EQ(at1200[f].jitter, 8192) << "frame " << f;
        EXPECT_EQ(at1200[f].uvFlag, 0) << "frame " << f;
        // 600 bit/s sends no jitter: the frame stays unvoiced.
        EXPECT_LE(at600[f].bpvc[0], 8191) << "frame " << f;
        EXPECT_EQ(at600[f].uvFlag, 1) << "frame " << f;
        EXPECT_EQ(at600[f].jitter, 0) << "frame " << f;
    }
    EXPECT_GE(peakyAperiodic, 10);
}

// A steady pulse train is voiced at every rate: keeping aperiodic frames
// unvoiced at 600 bit/s leaves periodic ones alone.
TEST(MelpeVoicingDecision, SteadyPulsesAreVoicedAtEveryRate)
{
    std::vector<int16_t> pulses(48 * kFrame);
    for (size_t at = 0; at < pulses.size(); at += 73) {
        pulses[at] = 12000;
    }
    for (const int16_t rate : {kMelpeRate2400, kMelpeRate1200, kMelpeRate600}) {
        const auto frames = analyseAtRate(pulses, rate);
        for (size_t f = 8; f < frames.size(); ++f) {
            EXPECT_EQ(frames[f].bpvc[0], 16384) << "rate " << rate << " frame " << f;
            EXPECT_NEAR(frames[f].pitch / 128.0, 73.0, 0.75) << "rate " << rate << " frame " << f;
        }
    }
}

}  // namespace
