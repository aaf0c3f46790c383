// A file recording as a host makes it through the C interface: the default
// microphone is the host's application device, its PCM goes in through
// corvelAudioDeviceWriteBuffer, and the recording's start, failure and end
// reach the host's audio-device event slot as documents naming the event and
// the recording.  sox reads the file the end wrote.

#include "tests/engine/api/CHost.h"

#include "engine/api/CorvelEngine.h"

#include "tests/engine/core/EngineTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int kSlotAudioDeviceEvent = 69;
constexpr int16_t kInstance = 2;

// The device id the host was asked to make an instance for: the default
// microphone's instance is made, and written, under the id it was asked
// for (0).
std::atomic<int> gInstanceDevice{-1};

int32_t hostMicrophone(int16_t deviceId, int16_t, CorvelAudioDeviceCtlOp_t op, uint64_t)
{
    if (op != CorvelAudioDeviceCtlOpCreateInstance)
        return 0;
    gInstanceDevice = deviceId;
    return kInstance;
}

class EngineRecordingInterfaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("openssl");
        const EngineTest::Identity identity = EngineTest::makeIdentity(dir);
        chost_reset();
        ASSERT_EQ(0, chost_register());
        const nlohmann::json policy =
            EngineTest::basePolicy(dir, identity, {{"audio", {{"internalRate", 16000}, {"internalChannels", 1}, {"hardwareEnabled", false}}}});
        ASSERT_EQ(0, corvelInitialize(policy.dump().c_str(), "{}", nullptr));
    }
    void TearDown() override
    {
        corvelShutdown();
        chost_reset();
    }

    // The recording events the host has received, as "event|id|reason".
    static std::vector<std::string> recordingEvents()
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < chost_event_count(); ++i) {
            const ChostEvent event = chost_event(i);
            if (event.slot != kSlotAudioDeviceEvent || event.json == nullptr)
                continue;
            const auto document = nlohmann::json::parse(event.json, nullptr, false);
            if (!document.is_object() || !document.contains("event"))
                continue;
            out.push_back(document.value("event", "") + "|" + document.value("id", "") + "|" +
                          document.value("reason", ""));
        }
        return out;
    }
    static std::vector<std::string> waitForRecordingEvents(size_t n)
    {
        for (int waited = 0; waited < 30000 && recordingEvents().size() < n; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return recordingEvents();
    }

    TestSupport::TempDir dir;
};

TEST_F(EngineRecordingInterfaceTest, TheHostRecordsItsMicrophoneAndHearsEveryOutcome)
{
    CORVEL_REQUIRE_PROGRAM("sox");
    const std::string file = dir.file("host.wav");
    const std::string request = nlohmann::json{{"id", "{host-rec}"}, {"fileName", file}, {"maxMs", 2000}}.dump();
    EXPECT_EQ(corvelBeginFileRecording(request.c_str()), -5) << "not started";
    ASSERT_EQ(0, corvelStart());

    // No default microphone yet.
    ASSERT_EQ(corvelBeginFileRecording(request.c_str()), 0);
    EXPECT_EQ(waitForRecordingEvents(1),
              std::vector<std::string>{"onAudioRecordingFailed|{host-rec}|cannot create audio device for recording"});

    const int device = corvelAudioDeviceRegister(
        R"({"direction":1,"samplingRate":16000,"channels":1,"isDefault":true})", &hostMicrophone);
    ASSERT_GE(device, 1);
    ASSERT_EQ(corvelBeginFileRecording(request.c_str()), 0);
    ASSERT_EQ(waitForRecordingEvents(2).back(), "onAudioRecordingStarted|{host-rec}|");
    EXPECT_EQ(gInstanceDevice.load(), 0);
    // 1.5 s of 16 kHz mono in 20 ms blocks, of which the file keeps its 2 s
    // limit's worth: all of it.
    std::vector<int16_t> block(320);
    for (int b = 0; b < 75; ++b) {
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<int16_t>((b * 320 + static_cast<int>(i)) % 16000 - 8000);
        ASSERT_EQ(corvelAudioDeviceWriteBuffer(static_cast<int16_t>(gInstanceDevice.load()), kInstance, block.data(),
                                               block.size()),
                  0);
    }
    ASSERT_EQ(corvelEndFileRecording("{host-rec}"), 0);
    EXPECT_EQ(waitForRecordingEvents(3).back(), "onAudioRecordingEnded|{host-rec}|");
    for (const auto& [option, value] : {std::pair{"-r", "16000"}, std::pair{"-c", "1"}, std::pair{"-s", "24000"}}) {
        std::string text;
        ASSERT_EQ(TestSupport::runCommand(std::string("soxi ") + option + " '" + file + "'", &text), 0);
        EXPECT_EQ(TestSupport::trim(text), value) << "soxi " << option;
    }

    // Over a minute and a bad name fail with their reasons; the host ends
    // them as any other and hears the end.
    const struct
    {
        nlohmann::json request;
        std::string failure;
    } failures[] = {
        {{{"id", "long"}, {"fileName", file}, {"maxMs", 60001}},
         "onAudioRecordingFailed|long|no more than 60 seconds of recording is allowed"},
        {{{"id", "bad-name"}, {"fileName", dir.file("no/such/folder.wav")}},
         "onAudioRecordingFailed|bad-name|cannot create recording file"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.failure);
        const size_t before = recordingEvents().size();
        const std::string id = f.request["id"];
        ASSERT_EQ(corvelBeginFileRecording(f.request.dump().c_str()), 0);
        ASSERT_EQ(corvelEndFileRecording(id.c_str()), 0);
        const auto events = waitForRecordingEvents(before + 2);
        ASSERT_EQ(events.size(), before + 2);
        EXPECT_EQ(events[before], f.failure);
        EXPECT_EQ(events[before + 1], "onAudioRecordingEnded|" + id + "|");
    }
    ASSERT_EQ(corvelStop(), 0);
    EXPECT_EQ(corvelEndFileRecording("{host-rec}"), -5);
}

// A write that names samples it does not give (a null pointer with a count)
// has nothing to hand over: it is refused, and the recording holds exactly
// the samples the host did give, with nothing made up in between.
TEST_F(EngineRecordingInterfaceTest, AWriteWithoutSamplesAddsNothingToTheRecording)
{
    CORVEL_REQUIRE_PROGRAM("sox");
    const std::string file = dir.file("gaps.wav");
    const int device = corvelAudioDeviceRegister(
        R"({"direction":1,"samplingRate":16000,"channels":1,"isDefault":true})", &hostMicrophone);
    ASSERT_GE(device, 1);
    ASSERT_EQ(0, corvelStart());
    ASSERT_EQ(corvelBeginFileRecording(nlohmann::json{{"id", "gaps"}, {"fileName", file}}.dump().c_str()), 0);
    ASSERT_EQ(waitForRecordingEvents(1).back(), "onAudioRecordingStarted|gaps|");
    std::vector<int16_t> block(320, 1000);
    for (int b = 0; b < 10; ++b) {
        ASSERT_EQ(corvelAudioDeviceWriteBuffer(static_cast<int16_t>(gInstanceDevice.load()), kInstance, block.data(),
                                               block.size()),
                  0);
        EXPECT_EQ(corvelAudioDeviceWriteBuffer(static_cast<int16_t>(gInstanceDevice.load()), kInstance, nullptr,
                                               block.size()),
                  CORVEL_RESULT_INVALID_PARAMETERS);
    }
    ASSERT_EQ(corvelEndFileRecording("gaps"), 0);
    ASSERT_EQ(waitForRecordingEvents(2).back(), "onAudioRecordingEnded|gaps|");
    std::string samples;
    ASSERT_EQ(TestSupport::runCommand("soxi -s '" + file + "'", &samples), 0);
    EXPECT_EQ(TestSupport::trim(samples), "3200");
}

} // namespace
