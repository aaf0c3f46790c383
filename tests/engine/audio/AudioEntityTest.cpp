// The audio entity's defaults, block geometry, resampler sizing, power meter
// and dump file.
#include "engine/audio/AudioEntity.hpp"
#include "engine/audio/Agc.hpp"
#include "engine/audio/Denoiser.hpp"
#include "engine/audio/Resampler.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

namespace
{

class Entity : public AudioEntity
{
public:
    bool start() override { return true; }
    void stop() override {}
    int destroyResamplerCalls = 0;
    void destroyResampler() override
    {
        destroyResamplerCalls += 1;
        AudioEntity::destroyResampler();
    }
};

TEST(AudioEntityTest, ConstructionDefaults)
{
    Entity e;
    EXPECT_EQ(e.getDeviceId(), 0);
    EXPECT_EQ(e.getSampleRate(), 16000);
    EXPECT_EQ(e.getChannels(), 2);
    EXPECT_EQ(e.getDirection(), 0);
    EXPECT_EQ(e.getBoostPercentage(), 0);
    EXPECT_EQ(e.getInstanceId(), 0);
    // A fresh entity reports 0 for both block values. The defaults of 50 ms and 3 buffers checked
    // below only take effect when a setter is given a value below one.
    EXPECT_EQ(e.getBufferMs(), 0);
    EXPECT_EQ(e.getBufferCount(), 0);
    EXPECT_EQ(e.getUseCount(), 0);
    EXPECT_EQ(e.getKeyExtension(), 0u);
    EXPECT_FALSE(e.getDenoise());
    EXPECT_FLOAT_EQ(e.denoiserMix(), 1.0f);
    EXPECT_FLOAT_EQ(e.denoiserVadGate(), 0.0f);
    EXPECT_EQ(e.resampler(), nullptr);
    EXPECT_EQ(e.getNotificationTarget(), nullptr);
    EXPECT_EQ(e.faultTimeMs.load(), 0);
    EXPECT_EQ(e.getDefaultBufferCount(), 3);
    EXPECT_EQ(e.getDefaultBufferMs(), 50);
}

TEST(AudioEntityTest, BlockSettersReplaceValuesBelowOne)
{
    struct Case
    {
        int32_t given;
        int32_t ms;
        int32_t count;
    };
    // Each row feeds the same number to both setters: 0 and -5 fall back to 50 ms and 3 buffers,
    // while 1 is the smallest value kept as given.
    const Case cases[] = {{0, 50, 3}, {-5, 50, 3}, {20, 20, 20}, {1, 1, 1}};
    for (const auto& c : cases) {
        Entity e;
        e.setBufferMs(c.given);
        e.setBufferCount(c.given);
        EXPECT_EQ(e.getBufferMs(), c.ms) << c.given;
        EXPECT_EQ(e.getBufferCount(), c.count) << c.given;
    }
}

TEST(AudioEntityTest, SettersAndUseCount)
{
    Entity e;
    e.setDeviceId(7);
    e.setInstanceId(3);
    e.setSampleRate(8000);
    e.setChannels(1);
    e.setDirection(2);
    // Negative boost is stored as it stands, unlike the block setters, which replace it.
    e.setBoostPercentage(-10);
    // Bit 40 lies beyond 32 bits, so a key extension narrowed anywhere on its way would read back
    // as 0.
    e.setKeyExtension(uint64_t{1} << 40);
    e.setHardwareId("hw:1,0");
    e.incrementUseCount();
    e.incrementUseCount();
    e.decrementUseCount();
    EXPECT_EQ(e.getDeviceId(), 7);
    EXPECT_EQ(e.getInstanceId(), 3);
    EXPECT_EQ(e.getSampleRate(), 8000);
    EXPECT_EQ(e.getChannels(), 1);
    EXPECT_EQ(e.getDirection(), 2);
    EXPECT_EQ(e.getBoostPercentage(), -10);
    EXPECT_EQ(e.getKeyExtension(), uint64_t{1} << 40);
    EXPECT_STREQ(e.getHardwareId(), "hw:1,0");
    EXPECT_EQ(e.getUseCount(), 1);
    // A null hardware id clears the old one, and the getter then gives an empty string rather than
    // null.
    e.setHardwareId(nullptr);
    EXPECT_STREQ(e.getHardwareId(), "");
}

TEST(AudioEntityTest, ResamplerBufferIsOneBlockAtTheOutputFormatTwice)
{
    Entity e;
    // The block length comes first because createResampler sizes the buffer from it.
    e.setBufferMs(50);
    e.createResampler(8000, 1, 16000, 2);
    ASSERT_NE(e.resampler(), nullptr);
    // 50 ms at the output rate of 16000 Hz is 800 samples per channel, times 2 channels gives
    // 1600. The input format plays no part.
    EXPECT_EQ(e.resampleBufferSize(), 1600u);
    EXPECT_EQ(e.resampler()->outChannels(), 2);
    EXPECT_EQ(e.destroyResamplerCalls, 1);  // create goes through the virtual destroy
    e.createResampler(16000, 1, 8000, 1);
    EXPECT_EQ(e.destroyResamplerCalls, 2);
    // 50 ms at 8000 Hz mono: 400 samples, although the input runs at 16000 Hz.
    EXPECT_EQ(e.resampleBufferSize(), 400u);
    // The buffer holds twice its size: the last sample is writable.
    e.resampleBuffer()[2 * e.resampleBufferSize() - 1] = 1;
    e.destroyResampler();
    EXPECT_EQ(e.resampler(), nullptr);
    EXPECT_EQ(e.resampleBuffer(), nullptr);
    EXPECT_EQ(e.resampleBufferSize(), 0u);
}

TEST(AudioEntityTest, PowerMeterIsTheMeanSquareOfItsWindow)
{
    Entity e;
    EXPECT_EQ(e.getPowerLevel(), 0.0);
    e.createPowerMeter(4);
    EXPECT_EQ(e.getPowerLevel(), 0.0);
    const int16_t samples[] = {1, 2, 3, 4, 5};
    // Five samples go through a window of four, so the oldest, 1, drops out of the sum.
    e.updatePowerMeter(samples, 5);
    EXPECT_EQ(e.powerMeter()->sumOfSquares, 54);  // 2² + 3² + 4² + 5²
    EXPECT_EQ(e.powerMeter()->filled, 4u);
    EXPECT_DOUBLE_EQ(e.getPowerLevel(), 13.5);
    // An empty block leaves the window untouched, so the level stays at 54 / 4.
    e.updatePowerMeter(samples, 0);
    EXPECT_DOUBLE_EQ(e.getPowerLevel(), 13.5);
    e.resetPowerMeter();
    EXPECT_EQ(e.getPowerLevel(), 0.0);
    const int16_t loud[] = {-32768, 32767};
    // Only two of the four places are filled after the reset, and the mean divides by those two,
    // not by the window length.
    e.updatePowerMeter(loud, 2);
    EXPECT_DOUBLE_EQ(e.getPowerLevel(), (32768.0 * 32768 + 32767.0 * 32767) / 2);
    e.createPowerMeter(0);  // no window, no meter (and no division by zero)
    e.updatePowerMeter(loud, 2);
    EXPECT_EQ(e.getPowerLevel(), 0.0);
}

TEST(AudioEntityTest, DenoiserSettingsAndMissingProcessors)
{
    Entity e;
    e.setDenoiserSettings("/models/a.rnn", 0.7f, 0.1f);
    EXPECT_EQ(e.denoiserModelPath(), "/models/a.rnn");
    // A null path is stored as an empty string, and the mix and gate given with it still apply.
    e.setDenoiserSettings(nullptr, 0.5f, 0.2f);
    EXPECT_EQ(e.denoiserModelPath(), "");
    EXPECT_FLOAT_EQ(e.denoiserMix(), 0.5f);
    EXPECT_FLOAT_EQ(e.denoiserVadGate(), 0.2f);

    // The noise suppressor takes the format it is created for and the
    // settings as they stand; a second one replaces the first.
    EXPECT_EQ(e.denoiser(), nullptr);
    e.createDenoiser(8000, 1);
    // Changed after the first denoiser was created, so the values checked below show that the
    // second creation read the current settings.
    e.setDenoiserSettings("", 0.7f, 0.1f);
    e.createDenoiser(16000, 2);
    ASSERT_NE(e.denoiser(), nullptr);
    EXPECT_EQ(e.denoiser()->rate(), 16000);
    EXPECT_EQ(e.denoiser()->channels(), 2);
    EXPECT_FLOAT_EQ(e.denoiser()->mix(), 0.7f);
    EXPECT_FLOAT_EQ(e.denoiser()->vadGate(), 0.1f);
    EXPECT_FALSE(e.denoiser()->hasModel());
    e.destroyDenoiser();
    EXPECT_EQ(e.denoiser(), nullptr);
}

TEST(AudioEntityTest, GainControlIsReplacedAndDroppedWhenRefused)
{
    Entity e;
    e.createAgc(16000, 2, 2, 0, 255, 25, false, 3);
    AudioUtils::Agc* first = e.agc();
    ASSERT_NE(first, nullptr);
    e.createAgc(16000, 2, 2, 0, 255, 25, false, 3);
    ASSERT_NE(e.agc(), nullptr);
    // 160 samples are 10 ms at 16000 Hz counted per channel, so stereo does not double the figure.
    EXPECT_EQ(e.agc()->frameSamples(), 160u);
    // A mode the library does not have: the second gain control is refused
    // and the entity is left with none, not with the first one.
    e.createAgc(16000, 2, 9, 0, 255, 25, false, 3);
    EXPECT_EQ(e.agc(), nullptr);
    // A refusal is not final: valid arguments bring the gain control back, now with 80 samples for
    // 10 ms at 8000 Hz.
    e.createAgc(8000, 1, 2, 0, 255, 25, true, 3);
    ASSERT_NE(e.agc(), nullptr);
    EXPECT_EQ(e.agc()->frameSamples(), 80u);
}

TEST(AudioEntityTest, PcmDumpFile)
{
    TestSupport::TempDir dir;
    Entity e;
    // Opening does not create the missing directory, so it fails and leaves no file handle behind.
    EXPECT_FALSE(e.openPcmFile((dir.path() + "/missing/x.pcm").c_str()));
    EXPECT_EQ(e.pcmFile(), nullptr);
    ASSERT_TRUE(e.openPcmFile(dir.file("out.pcm").c_str()));
    const int16_t samples[] = {1, -1};
    std::fwrite(samples, sizeof(int16_t), 2, e.pcmFile());
    // Closing flushes what stdio still buffers; reading the file before this could find it short.
    e.closePcmFile();
    EXPECT_EQ(e.pcmFile(), nullptr);
    // Raw 16-bit samples without a header, low byte first as on a little-endian host: 1 is 01 00
    // and -1 is FF FF.
    EXPECT_EQ(TestSupport::readBytes(dir.file("out.pcm")), (std::vector<uint8_t>{1, 0, 0xFF, 0xFF}));
    ASSERT_TRUE(e.openPcmFile(dir.file("out.pcm").c_str()));  // truncates
    e.closePcmFile();
    EXPECT_TRUE(TestSupport::readBytes(dir.file("out.pcm")).empty());
}

} // namespace
