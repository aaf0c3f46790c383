/*
 * Drives a recording with audio written to a host-fed microphone and judges it by the file it
 * leaves, its log lines and the device events it raises. The fixture's capture helpers write 20 ms
 * blocks on the engine's queue, and a started recording receives them as a notification target of
 * the microphone. Start, stop and destruction go through fixture wrappers that use the same queue.
 * The file's contents are read back with the project's own reader first, then with sox and
 * ffprobe.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "AudioDeviceTestSupport.hpp"
#include "engine/audio/RiffFile.hpp"
#include "engine/devices/ApplicationMicrophone.hpp"
#include "engine/devices/IRecordingEngine.hpp"
#include "engine/devices/Recording.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "runtime/HeldReference.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

using namespace AudioDeviceTest;
using TestSupport::runCommand;

namespace
{

// The test engine with the recording side: the codec registry, capture
// subscriptions as the engine makes them (the first target starts the input,
// the last one leaving stops it) and the host's audio-device events.
class RecordingTestEngine : public TestEngine, public IRecordingEngine
{
public:
    RecordingTestEngine(int rate, int channels) : TestEngine(rate, channels), payloads(nullptr)
    {
        payloads.setAudioFormat(rate, channels);
        payloads.loadMap(RtpPayloadManager::builtInRtpMap());
        // Encoders are looked up by codec key, so the registry gets its format and map before this
        // factory can be called. The lambda keeps a pointer to this engine.
        encoderFactory = [this](uint32_t key, bool option) {
            return payloads.createEncoder(static_cast<int32_t>(key), option);
        };
    }

    const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy() override { return policy; }
    RtpPayloadManager* getRtpPayloadManager() override { return &payloads; }
    bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) override
    {
        subscribeCalls += 1;
        // Refusing before the target is registered keeps the microphone's target count at 0. An
        // encoder type of 0 counts as having no codec.
        if (refuseSubscriptions || target->getEncoderType() == 0) {
            return false;
        }
        bool added = false;
        bool failed = false;
        const size_t targets = input->registerNotificationTarget(target, &added, &failed);
        // A first target gives added = true and targets = 1, so the result is that of start().
        // With a second one targets is 2 and the running input is left alone. A target that was
        // already registered also counts as success.
        return !failed && (!added || targets > 1 || input->start());
    }
    void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target) override
    {
        bool removed = false;
        // An unsubscribe that removed nothing does not stop the input, even when no targets are
        // left.
        if (input->unregisterNotificationTarget(target, &removed) == 0 && removed) {
            input->stop();
        }
    }
    // The text is copied, so the caller's pointer need only be valid during the call.
    void onEngineAudioDeviceEvent(const char* json) override { deviceEvents.emplace_back(json); }

    RtpPayloadManager payloads;
    bool refuseSubscriptions = false;
    int subscribeCalls = 0;
    std::vector<std::string> deviceEvents;
};

bool fileExists(const std::string& path)
{
    // Any failure of stat reads as a missing file, not just an absent path.
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

// Distinct samples, so the test can tell which ones a file kept.
std::vector<int16_t> ramp(size_t count, size_t first)
{
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) {
        // Values climb from -30000 to 30000 and repeat after 60001 samples: position 0 gives
        // -30000, 60000 gives 30000 and 60001 gives -30000 again. The 48000 samples of the longest
        // capture therefore hold no value twice.
        samples[i] = static_cast<int16_t>(static_cast<int>((first + i) % 60001) - 30000);
    }
    return samples;
}

class RecordingTest : public ::testing::Test
{
protected:
    RecordingTest()
    {
        // The host device's state is static and outlives a test, so it is reset before this
        // microphone is connected to it.
        HostDevice::reset();
        microphone = HeldReference<ApplicationMicrophone>::hold(new ApplicationMicrophone());
        microphone->setEngine(&engine);
        // The internal format equals the device format below, so tests can expect the written
        // samples back unchanged.
        microphone->setInternalFormat(kRate, kChannels);
        microphone->setSampleRate(kRate);
        microphone->setChannels(kChannels);
        microphone->setDeviceId(3);
        microphone->setInstanceId(1);
        microphone->setDeviceCtlFunc(&HostDevice::control);
    }
    // Runs before the members are destroyed, so work still queued finds the microphone and engine
    // alive.
    ~RecordingTest() override { engine.drain(); }

    std::unique_ptr<Recording> make(const std::string& fileName, uint64_t maxMs)
    {
        return std::make_unique<Recording>(engine, microphone.get(), fileName, maxMs);
    }
    bool start(Recording& recording)
    {
        bool started = false;
        // The result is written through a reference and returned on the next line, which relies on
        // onQueue finishing the lambda before it returns.
        engine.onQueue([&]() { started = recording.start(); });
        return started;
    }
    void stop(Recording& recording)
    {
        engine.onQueue([&]() { recording.stop(); });
    }
    void destroy(std::unique_ptr<Recording>& recording)
    {
        // The destructor runs on the queue like start and stop do, and the caller's pointer is
        // null afterwards.
        engine.onQueue([&]() { recording.reset(); });
    }
    // Writes `blocks` 20 ms blocks of ramp audio through the microphone, as
    // the host's device writes do, and waits until they were captured.
    void capture(size_t blocks)
    {
        for (size_t b = 0; b < blocks; ++b) {
            // Each block continues where the previous one ended, also across calls: the second
            // block starts at position 640, with the value -29360.
            const std::vector<int16_t> block = ramp(kBlockSamples, written);
            written += kBlockSamples;
            engine.onQueue([&]() { microphone->writeBuffer(block.data(), block.size()); });
        }
        engine.drain();
    }
    // Leaves `written` alone, so a later ramp continues from the last ramp block.
    void captureConstant(size_t blocks, int16_t value)
    {
        const std::vector<int16_t> block(kBlockSamples, value);
        for (size_t b = 0; b < blocks; ++b) {
            engine.onQueue([&]() { microphone->writeBuffer(block.data(), block.size()); });
        }
        engine.drain();
    }

    static constexpr int kRate = 16000;
    static constexpr int kChannels = 2;
    // 16000 samples a second * 2 channels * 0.02 s = 640, counted over both channels.
    static constexpr size_t kBlockSamples = 640;  // 20 ms of 16 kHz stereo

    CapturingLogger log;
    TestSupport::TempDir dir;
    // Declared before the microphone, which is given a pointer to it, so the fixture's microphone
    // reference is released first.
    RecordingTestEngine engine{kRate, kChannels};
    HeldReference<ApplicationMicrophone> microphone;
    size_t written = 0;
};

} // namespace

// What start accepts and refuses, and that only a recording that started
// and keeps audio leaves a file, even once stopped and destroyed.
TEST_F(RecordingTest, StartAcceptsOrRefusesAndOnlyAStartedRecordingWritesAFile)
{
    struct Row
    {
        const char* name;
        std::string fileName;
        uint64_t maxMs;
        bool refuseSubscription;
        bool noMicrophone;
        bool starts;
        const char* error;  // logged under "Recording", or null
        // Separate from `starts` because the null name starts a recording that keeps nothing.
        bool writesFile;
    };
    const std::string file = dir.file("recording.wav");
    const Row rows[] = {
        {"a whole minute", file, 60000, false, false, true, nullptr, true},
        {"a minute and a millisecond", file, 60001, false, false, false,
         "no more than 60 seconds of recording is allowed", false},
        {"no file name", "", 1000, false, false, false, "no file name specified for recording", false},
        {"the null name", "null", 1000, false, false, true, nullptr, false},
        {"the null name over a minute", "null", 60001, false, false, false,
         "no more than 60 seconds of recording is allowed", false},
        {"a refused subscription", file, 1000, true, false, false, "subscribeToAudioInput failed", false},
        {"no microphone", file, 1000, false, true, false, "subscribeToAudioInput failed", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ::unlink(file.c_str());
        log.clear();
        engine.refuseSubscriptions = row.refuseSubscription;
        // Built without make(), since one row needs a null microphone.
        auto recording = std::make_unique<Recording>(engine, row.noMicrophone ? nullptr : microphone.get(),
                                                     row.fileName, row.maxMs);
        EXPECT_EQ(start(*recording), row.starts);
        if (row.error != nullptr) {
            EXPECT_EQ(log.count(ILogger::Level::error, Recording::kTag, row.error), 1u);
        } else {
            EXPECT_EQ(log.texts(ILogger::Level::error, Recording::kTag).size(), 0u);
        }
        EXPECT_EQ(microphone->getTargetCount(), row.starts ? 1u : 0u);
        // Refused rows get audio and a stop as well, so a missing file is not just the result of
        // missing input.
        capture(5);
        stop(*recording);
        EXPECT_EQ(microphone->getTargetCount(), 0u);
        EXPECT_EQ(fileExists(file), row.writesFile);
        ::unlink(file.c_str());
        // The file from stop is already deleted, so one found after this point could only come
        // from the destructor.
        destroy(recording);
        EXPECT_FALSE(fileExists(file)) << "a second file at destruction";
        EXPECT_FALSE(fileExists("null"));
    }
}

// A one-second recording of 16 kHz stereo holds 32000 samples; after 1.5 s
// of audio the file holds the last second, sample for sample, and sox and
// ffprobe read it as such.
TEST_F(RecordingTest, FileHoldsTheLastMaxMsOfCapturedAudio)
{
    const std::string file = dir.file("last-second.wav");
    auto recording = make(file, 1000);
    ASSERT_TRUE(start(*recording));
    // The buffer has its full size right after start, before a block is captured.
    EXPECT_EQ(recording->buffer().allocatedCount(), 32000u);
    EXPECT_EQ(recording->buffer().sampleRate(), kRate);
    EXPECT_EQ(recording->buffer().channels(), kChannels);

    capture(75);  // 1500 ms
    ASSERT_EQ(written, 48000u);
    stop(*recording);
    EXPECT_FALSE(recording->buffer().isLive());
    EXPECT_EQ(log.count(ILogger::Level::debug, Recording::kTag, "started recording to '" + file + "'"), 1u);
    EXPECT_EQ(log.count(ILogger::Level::debug, Recording::kTag, "ended recording to '" + file + "'"), 1u);

    // Starts at position 48000 - 32000 = 16000, so the expected values run from -14000 to 17999.
    const std::vector<int16_t> expected = ramp(32000, written - 32000);
    int32_t channels = 0;
    int32_t rate = 0;
    std::vector<int16_t> samples;
    size_t count = 0;
    ASSERT_TRUE(RiffUtils::readRiff(file.c_str(), &channels, &rate, &samples, &count, nullptr, nullptr, false, nullptr,
                                    nullptr));
    EXPECT_EQ(channels, kChannels);
    EXPECT_EQ(rate, kRate);
    ASSERT_EQ(count, 32000u);
    EXPECT_EQ(samples, expected);

    // An error shared by the project's writer and reader would pass the checks above; outside
    // programs would show it.
    CORVEL_REQUIRE_PROGRAM("sox");
    CORVEL_REQUIRE_PROGRAM("ffprobe");
    // soxi -s counts samples per channel, so 32000 stored samples read as 16000.
    for (const auto& [option, value] : {std::pair{"-r", "16000"}, std::pair{"-c", "2"}, std::pair{"-s", "16000"}}) {
        std::string text;
        ASSERT_EQ(runCommand(std::string("soxi ") + option + " '" + file + "'", &text), 0);
        EXPECT_EQ(TestSupport::trim(text), value) << "soxi " << option;
    }
    const std::string raw = dir.file("sox.raw");
    ASSERT_EQ(runCommand("sox '" + file + "' -t raw -e signed-integer -b 16 -L '" + raw + "'"), 0);
    const std::vector<uint8_t> bytes = TestSupport::readBytes(raw);
    // Guards the memcpy below, whose target holds exactly this many bytes: 32000 samples * 2 =
    // 64000.
    ASSERT_EQ(bytes.size(), expected.size() * 2);
    std::vector<int16_t> soxSamples(expected.size());
    std::memcpy(soxSamples.data(), bytes.data(), bytes.size());
    EXPECT_EQ(soxSamples, expected);

    std::string text;
    ASSERT_EQ(runCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration_ts "
                         "-of default=noprint_wrappers=1 '" +
                             file + "'",
                         &text),
              0);
    EXPECT_NE(text.find("codec_name=pcm_s16le"), std::string::npos) << text;
    EXPECT_NE(text.find("sample_rate=16000"), std::string::npos) << text;
    EXPECT_NE(text.find("channels=2"), std::string::npos) << text;
    // The duration is in ticks of 1/16000 s, so 16000 ticks are one second.
    EXPECT_NE(text.find("duration_ts=16000"), std::string::npos) << text;
}

// With a power meter on the microphone every block reports its level to the
// host as compact JSON with the one key "power" (the null recording too);
// without one nothing is reported.
TEST_F(RecordingTest, PowerIsReportedOnlyWhenTheMicrophoneHasAMeter)
{
    // The metered pass comes first, so the second also shows that removing a meter ends the
    // reports.
    for (bool meter : {true, false}) {
        SCOPED_TRACE(meter ? "with a meter" : "without a meter");
        engine.deviceEvents.clear();
        log.clear();
        if (meter) {
            microphone->createPowerMeter(kBlockSamples);
        } else {
            microphone->destroyPowerMeter();
        }
        auto recording = make("null", 1000);
        ASSERT_TRUE(start(*recording));
        EXPECT_TRUE(recording->isDiscarding());
        // Every sample is 1000, so the mean square is 1000 * 1000 = 1000000 for each of the three
        // blocks.
        captureConstant(3, 1000);
        stop(*recording);
        destroy(recording);
        if (!meter) {
            EXPECT_TRUE(engine.deviceEvents.empty());
            continue;
        }
        ASSERT_EQ(engine.deviceEvents.size(), 3u);
        for (const std::string& event : engine.deviceEvents) {
            // The exact text pins the spacing and the trailing ".0", which the parsed checks below
            // would not notice.
            EXPECT_EQ(event, "{\"power\":1000000.0}");
            const nlohmann::json parsed = nlohmann::json::parse(event);
            ASSERT_TRUE(parsed.is_object());
            EXPECT_EQ(parsed.size(), 1u);
            EXPECT_DOUBLE_EQ(parsed.at("power").get<double>(), 1000000.0);
        }
        EXPECT_EQ(log.count(ILogger::Level::debug, Recording::kTag, "received 640 samples, last power=1000000.000000"),
                  3u);
    }
}

// The capture target asks for the registry's PCM codec in 20 ms frames and
// never for encoded audio; the microphone makes that encoder for it.
TEST_F(RecordingTest, AsksTheMicrophoneForPcmInTwentyMillisecondFrames)
{
    auto recording = make(dir.file("pcm.wav"), 1000);
    const int32_t pcmKey = engine.payloads.getKeyForCorvelType(RtpPayloadManager::ctPcm);
    // The key must not be 0, because the test engine refuses a target with that encoder type.
    ASSERT_GT(pcmKey, 0);
    EXPECT_EQ(recording->getEncoderType(), static_cast<uint32_t>(pcmKey));
    EXPECT_EQ(recording->getFramingMs(), 20);
    EXPECT_EQ(recording->getBlockCount(), 0);
    EXPECT_FALSE(recording->getEncoderOption());
    ASSERT_TRUE(start(*recording));
    // Comparing the whole list also catches a second encoder or one for another codec.
    EXPECT_EQ(engine.createdKeys, std::vector<uint32_t>{static_cast<uint32_t>(pcmKey)});
    const std::vector<int16_t> block(kBlockSamples, 7);
    // Called directly because the capture helpers do not expose this return value.
    EXPECT_FALSE(recording->onAudioCapturePreEncode(block.data(), block.size(), 0));
    stop(*recording);
}
