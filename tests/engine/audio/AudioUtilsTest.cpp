// The sample toolbox: conversions, saturation at both rails, truncation toward
// zero, and the statistics' edge at an all-negative block.
#include "engine/audio/AudioUtils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

using namespace AudioUtils;

// One row: samples counts the samples of all channels together, so 10 ms of 44100 Hz stereo is
// 882, not 441.
struct MsCase
{
    int32_t rate;
    int32_t channels;
    uint64_t ms;
    uint64_t samples;
};

TEST(AudioUtilsTest, DurationConversionsTruncateOnceAtTheEnd)
{
    // The 44100 Hz row catches an early division: 44100 / 1000 cut to 44 would give 44 * 2 * 10 =
    // 880. The 22050 Hz row is 220.5 samples, cut to 220.
    const MsCase cases[] = {
        {8000, 1, 20, 160}, {44100, 2, 10, 882}, {22050, 1, 10, 220}, {16000, 2, 50, 1600}, {8000, 1, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(msToSamples(c.rate, c.channels, c.ms), c.samples) << c.rate << "/" << c.channels << "/" << c.ms;
    }
    // 100 stereo samples are 50 frames, 3.125 ms at 16000 Hz, cut to 3.
    EXPECT_EQ(samplesToMs(16000, 2, 100), 3u);
    EXPECT_EQ(samplesToMs(8000, 1, 160), 20u);
    EXPECT_EQ(samplesToMs(0, 1, 160), 0u);  // no division by zero
}

TEST(AudioUtilsTest, GainSaturatesAtBothRailsAndZeroIsUntouched)
{
    // The gain is a percentage added to 100, so 0 keeps the samples, 100 doubles them and -50
    // halves them. The block carries over from call to call: 20000 doubled stops at 32767, and
    // halving that gives 16383, not 20000 again.
    std::vector<int16_t> block = {20000, -20000, 100, -101};
    applyGain(block.data(), 4, 1, 0);
    EXPECT_EQ(block, (std::vector<int16_t>{20000, -20000, 100, -101}));
    // Two frames of two channels cover the same four samples as the mono calls.
    applyGain(block.data(), 2, 2, 100);
    EXPECT_EQ(block, (std::vector<int16_t>{32767, -32768, 200, -202}));
    applyGain(block.data(), 4, 1, -50);
    EXPECT_EQ(block, (std::vector<int16_t>{16383, -16384, 100, -101}));
}

TEST(AudioUtilsTest, VolumeTable)
{
    struct Case
    {
        int32_t channels;
        int32_t left;
        int32_t right;
        std::vector<int16_t> in;
        std::vector<int16_t> out;
    };
    // In the fourth row the left factor of 50 halves samples 0 and 2, while the right factor of
    // 200 doubles 1 and 3, where 40000 stops at the rail.
    const Case cases[] = {
        {2, 0, 0, {100, -100, 5, 7}, {0, 0, 0, 0}},
        {1, 0, 0, {100, -100}, {0, 0}},
        {2, 100, 100, {100, -100}, {100, -100}},
        {2, 50, 200, {100, 20000, -100, -20000}, {50, 32767, -50, -32768}},
        // mono: one factor of ((100 + 51) / 2 = 75) / 100
        {1, 100, 51, {100, -100, 3}, {75, -75, 2}},
    };
    for (const auto& c : cases) {
        std::vector<int16_t> block = c.in;
        // applyVolume counts frames, so the block's sample count is divided by the channels.
        applyVolume(block.data(), block.size() / static_cast<size_t>(c.channels), c.channels, c.left, c.right);
        EXPECT_EQ(block, c.out) << c.channels << " " << c.left << "/" << c.right;
    }
    applyVolume(nullptr, 4, 2, 50, 50);  // null: nothing, no crash
}

TEST(AudioUtilsTest, MixingIsTheClampedIntegerSum)
{
    const std::vector<int16_t> source = {30000, -30000, 5, -32768};
    std::vector<int16_t> destination = {10000, -10000, -7, -1};
    mixSaturated(source.data(), destination.data(), 4);
    EXPECT_EQ(destination, (std::vector<int16_t>{32767, -32768, -2, -32768}));
    // The first mix overwrote destination, so addSaturated starts from a fresh copy of the same
    // values and must give the same result.
    std::vector<int16_t> again = {10000, -10000, -7, -1};
    addSaturated(source.data(), again.data(), 4);
    EXPECT_EQ(again, destination);
    std::vector<int16_t> stereo = {1, 2, 3, 4};
    mixSaturatedStereo(source.data(), stereo.data(), 1);  // one frame: two samples
    EXPECT_EQ(stereo, (std::vector<int16_t>{30001, -29998, 3, 4}));
    mixSaturated(source.data(), stereo.data(), 0);
    EXPECT_EQ(stereo, (std::vector<int16_t>{30001, -29998, 3, 4}));
}

TEST(AudioUtilsTest, ChannelConversions)
{
    // The last three elements are room for the doubled samples. Expanding from the front would
    // overwrite -2 with the second 1 before it was read.
    std::vector<int16_t> buffer = {1, -2, 3, 0, 0, 0};
    monoToStereoInPlace(buffer.data(), 3);
    EXPECT_EQ(buffer, (std::vector<int16_t>{1, 1, -2, -2, 3, 3}));

    const std::vector<int16_t> pairs = {-3, 0, 32767, 32767, 5};  // odd last sample ignored
    std::vector<int16_t> mono(2);
    stereoToMono(pairs.data(), pairs.size(), mono.data());
    EXPECT_EQ(mono, (std::vector<int16_t>{-1, 32767}));  // -3 / 2 truncates toward zero

    std::vector<int16_t> inPlace = {-3, 0, 4, 6};
    // The count is of samples, not frames. Two averages come out, and what is left behind them is
    // not checked.
    stereoToMonoInPlace(inPlace.data(), 4);
    EXPECT_EQ(inPlace[0], -1);
    EXPECT_EQ(inPlace[1], 5);

    std::vector<int16_t> left(2), right(2), joined(4), doubled(4);
    // deinterleaveStereo takes the total of 4 samples, whereas interleaveStereo and monoToStereo
    // below take 2 frames.
    deinterleaveStereo(std::vector<int16_t>{1, 2, 3, 4}.data(), 4, left.data(), right.data());
    EXPECT_EQ(left, (std::vector<int16_t>{1, 3}));
    EXPECT_EQ(right, (std::vector<int16_t>{2, 4}));
    interleaveStereo(left.data(), right.data(), 2, joined.data());
    EXPECT_EQ(joined, (std::vector<int16_t>{1, 2, 3, 4}));
    monoToStereo(left.data(), doubled.data(), 2);
    EXPECT_EQ(doubled, (std::vector<int16_t>{1, 1, 3, 3}));

    std::vector<float> f = {1.0f, 3.0f, 0.0f, 0.0f};
    monoToStereoInPlaceFloat(f.data(), 2);
    EXPECT_EQ(f, (std::vector<float>{1.0f, 1.0f, 3.0f, 3.0f}));
    stereoToMonoInPlaceFloat(f.data(), 4);
    EXPECT_FLOAT_EQ(f[0], 1.0f);
    EXPECT_FLOAT_EQ(f[1], 3.0f);
}

TEST(AudioUtilsTest, LevelsOfAnAllNegativeBlockPeakAtZero)
{
    // The maximum stays at 0 though the largest sample is -3, and the peak follows it rather than
    // the -10, so the level is minus infinity.
    const std::vector<int16_t> negative = {-5, -10, -3};
    LevelStatistics stats;
    const double db = computeLevels(stats, negative.data(), negative.size());
    EXPECT_EQ(stats.maximum, 0);
    EXPECT_EQ(stats.minimum, -10);
    EXPECT_DOUBLE_EQ(stats.mean, -6.0);
    EXPECT_EQ(stats.peak, 0.0);
    EXPECT_TRUE(std::isinf(db) && db < 0);

    const std::vector<int16_t> full = {32767, -32768};
    EXPECT_DOUBLE_EQ(computeLevels(stats, full.data(), 2), 0.0);
    const std::vector<int16_t> square = {3, -3, 3, -3};
    EXPECT_DOUBLE_EQ(computeRms(square.data(), 4), 3.0);
    // An empty block gives 0 rather than a division by zero.
    EXPECT_EQ(computeRms(square.data(), 0), 0.0);
}

TEST(AudioUtilsTest, NoiseStaysWithinSixtyFiveAndIsNotSilence)
{
    // Filled with a value far above 65, so a sample the generator leaves unwritten fails the range
    // check.
    std::vector<int16_t> noise(4000, 12345);
    generateNoise(noise.data(), 2000, 2);
    int nonZero = 0;
    for (int16_t s : noise) {
        ASSERT_LE(std::abs(s), 65);
        nonZero += s != 0 ? 1 : 0;
    }
    // A silent channel would leave at most 2000 of the 4000 samples non-zero and fail here, while
    // scattered zeros are allowed.
    EXPECT_GT(nonZero, 3000);
}

} // namespace
