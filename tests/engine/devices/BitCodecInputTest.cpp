// The bit-level codecs behind a real capture chain: the input creates them
// through the codec registry, and an encoder that refuses to start (Codec 2
// outside an 8000 Hz mono engine, CVSD without a whole 10 ms framing) reaches
// the target as a failed registration instead of a transmitter that never
// sends.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "AudioDeviceTestSupport.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "runtime/HeldReference.hpp"
#include "tests/support/CapturingLogger.hpp"

using namespace AudioDeviceTest;

namespace
{

class TestInput : public AudioInput
{
};

struct Rig
{
    Rig(int rate, int channels) : engine(rate, channels)
    {
        registry.loadMap(RtpPayloadManager::builtInRtpMap());
        registry.setAudioFormat(rate, channels);
        // Keys are codec types here.
        engine.encoderFactory = [this](uint32_t key, bool option) {
            return registry.createEncoderForCorvelType(static_cast<int32_t>(key), option);
        };
        input = HeldReference<TestInput>::hold(new TestInput());
        input->setEngine(&engine);
        input->setInternalFormat(rate, channels);
        input->setSampleRate(rate);
        input->setChannels(channels);
    }
    ~Rig()
    {
        engine.onQueue([&]() { input->unregisterAllNotificationTargets(); });
    }

    size_t registerTarget(RecordingTarget& target, bool& failed)
    {
        size_t count = 0;
        bool added = false;
        engine.onQueue([&]() { count = input->registerNotificationTarget(&target, &added, &failed); });
        return count;
    }

    // 10 ms blocks of a tone, as a device delivers them.
    void capture(size_t blocks)
    {
        const auto frames = static_cast<size_t>(engine.policy.internalRate / 100);
        const auto channels = static_cast<size_t>(engine.policy.internalChannels);
        std::vector<int16_t> block(frames * channels);
        for (size_t b = 0; b < blocks; ++b) {
            for (size_t i = 0; i < frames; ++i) {
                const double t = static_cast<double>(b * frames + i) / engine.policy.internalRate;
                for (size_t c = 0; c < channels; ++c) {
                    block[i * channels + c] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 300 * t));
                }
            }
            input->notifyTargets(block.data(), block.size());
            engine.drain();
        }
    }

    TestEngine engine;
    RtpPayloadManager registry{nullptr};
    HeldReference<TestInput> input;
};

TEST(BitCodecInputTest, Codec2OutsideAn8000HzMonoEngineIsARefusedTarget)
{
    for (const auto& [rate, channels] : {std::pair{16000, 2}, std::pair{16000, 1}, std::pair{8000, 2}}) {
        SCOPED_TRACE(std::to_string(rate) + "x" + std::to_string(channels));
        CapturingLogger logger;
        Rig rig(rate, channels);
        RecordingTarget target(RtpPayloadManager::ctC23200, 0, 4);
        bool failed = false;
        EXPECT_EQ(rig.registerTarget(target, failed), 0u);
        EXPECT_TRUE(failed);
        EXPECT_EQ(target.infoCalls, 0);
        EXPECT_EQ(rig.input->getEncoderCount(), 0u);
        EXPECT_EQ(logger.texts(ILogger::Level::error, "AudioInput"),
                  (std::vector<std::string>{"cannot create encoder 47 / 0"}));
        EXPECT_EQ(logger.countContaining("Codec2Encoder", "codec2 codes only 8000 Hz mono audio"), 1u);
        EXPECT_TRUE(logger.texts(ILogger::Level::fatal, "Codec2Encoder").empty());
        rig.capture(10);
        EXPECT_TRUE(target.frames.empty());
    }
}

TEST(BitCodecInputTest, Codec2And8000HzMonoCarryPayloadsOfTheBlockCount)
{
    CapturingLogger logger;
    Rig rig(8000, 1);
    RecordingTarget target(RtpPayloadManager::ctC2700, 0, 4);
    bool failed = true;
    EXPECT_EQ(rig.registerTarget(target, failed), 1u);
    EXPECT_FALSE(failed);
    // Payload type, timestamp multiplier, framing (4 x 40 ms), block count.
    EXPECT_EQ(target.info, (std::vector<uint16_t>{87, 8, 160, 4}));
    EXPECT_DOUBLE_EQ(target.txIntervalMs, 160.0);
    rig.capture(33);
    ASSERT_EQ(target.frames.size(), 2u);
    for (const auto& frame : target.frames) {
        EXPECT_EQ(frame.bytes.size(), 14u);
        EXPECT_EQ(frame.samplesCovered, 1280u);
    }
}

TEST(BitCodecInputTest, CvsdWithoutAWholeFramingIsARefusedTarget)
{
    CapturingLogger logger;
    Rig rig(16000, 2);
    // A block count instead of a framing: CVSD has no frame to code.
    RecordingTarget counted(RtpPayloadManager::ctCvsd, 0, 4);
    bool failed = false;
    EXPECT_EQ(rig.registerTarget(counted, failed), 0u);
    EXPECT_TRUE(failed);
    RecordingTarget framed(RtpPayloadManager::ctCvsd, 20);
    EXPECT_EQ(rig.registerTarget(framed, failed), 1u);
    EXPECT_FALSE(failed);
    EXPECT_EQ(framed.info, (std::vector<uint16_t>{98, 8, 20, 0}));
    rig.capture(10);
    // Five 20 ms frames, short of what the converter holds back.
    ASSERT_GE(framed.frames.size(), 4u);
    ASSERT_LE(framed.frames.size(), 5u);
    for (const auto& frame : framed.frames) {
        EXPECT_EQ(frame.bytes.size(), 20u);
        EXPECT_EQ(frame.samplesCovered, 160u);
    }
    EXPECT_TRUE(counted.frames.empty());
}

} // namespace
