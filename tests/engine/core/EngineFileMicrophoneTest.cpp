// The file microphones the engine makes for audio-URI transmissions: their
// format, path, repetition and slice interval from the policy, their own
// keys, and that no request for a shared microphone is ever answered with
// one.

#include "tests/engine/core/GroupTestSupport.hpp"

#include "engine/devices/FileMicrophone.hpp"

namespace
{

using GroupTest::GroupEngineTest;
using GroupTest::onMainQueue;

class EngineFileMicrophoneTest : public GroupEngineTest
{
protected:
    nlohmann::json policyExtra() override
    {
        // No machine devices: the only default input would be one the host registers.
        return {{"audio", {{"internalRate", 8000}, {"internalChannels", 1}, {"denoiseInput", true}, {"hardwareEnabled", false}}},
                {"internals", {{"uriStreamingIntervalMs", 20}}}};
    }
};

TEST_F(EngineFileMicrophoneTest, EachUriGetsAPrivateMicrophoneOfTheEnginesFormat)
{
    struct Case
    {
        std::string uri;
        int32_t repeatCount;
        std::string path;
        bool infinite;
    } cases[] = {
        {"file:///tmp/a.wav", 2, "/tmp/a.wav", false},
        {"FILE:///tmp/b.wav", -1, "/tmp/b.wav", true},
        {"File://relative.raw", 0, "relative.raw", false},
        {"/tmp/plain.wav", 0, "/tmp/plain.wav", false},
        {"file:/", 0, "file:/", false},
    };
    const size_t before = _engine->sharedMicrophoneCount();
    std::vector<AudioInput*> made;
    uint64_t extension = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        AudioInput* input =
            onMainQueue(*_engine, [&] { return _engine->createAudioInputFromUri(c.uri, c.repeatCount); });
        auto* file = dynamic_cast<FileMicrophone*>(input);
        ASSERT_NE(file, nullptr);
        made.push_back(input);
        EXPECT_EQ(file->path(), c.path);
        EXPECT_EQ(file->isInfinite(), c.infinite);
        if (!c.infinite) {
            EXPECT_EQ(file->repeatsLeft(), c.repeatCount);
        }
        EXPECT_EQ(file->getKeyExtension(), ++extension);
        EXPECT_EQ(file->getDeviceId(), 0);
        EXPECT_EQ(file->getInstanceId(), 0);
        EXPECT_EQ(file->getUseCount(), 1);
        EXPECT_EQ(file->getInternalRate(), 8000);
        EXPECT_EQ(file->getInternalChannels(), 1);
        EXPECT_EQ(file->getSampleRate(), 8000);
        EXPECT_EQ(file->getChannels(), 1);
        EXPECT_EQ(file->getBufferCount(), 3);
        EXPECT_EQ(file->getBufferMs(), 50);
        EXPECT_TRUE(file->getDenoise());
        EXPECT_EQ(file->streamingIntervalMs(), 20);
        EXPECT_EQ(file->getVad(), nullptr);
        EXPECT_EQ(file->agc(), nullptr);
    }
    EXPECT_EQ(_engine->sharedMicrophoneCount(), before + std::size(cases));

    // The default input (device id 0, as every file microphone's) is not
    // one of them: with no device registered there is none.
    EXPECT_EQ(onMainQueue(*_engine, [&] { return _engine->createAudioInput(0); }), nullptr);

    for (AudioInput* input : made)
        _engine->mainExecutor().submitAndWait("release", [&] { _engine->releaseAudioInput(input); });
    EXPECT_EQ(_engine->sharedMicrophoneCount(), before);
}

} // namespace
