// File recordings of the default microphone through a started engine: the
// host's application microphone is the default input, the host writes its
// PCM, and the WAVE file the end writes is read back with sox.  Every
// outcome reaches the recording subscriber on engineMainQ, and the work
// itself runs there too (the host's device callbacks say on which thread
// they were called).

#include "tests/engine/core/GroupTestSupport.hpp"

#include "engine/devices/Recording.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using GroupTest::onMainQueue;

constexpr int16_t kInstance = 3;
constexpr size_t kBlock = 160;  // 20 ms of 8 kHz mono

// The host's device control: which operations came, on which thread, and
// the device id the instance was made for (the default microphone is asked
// for, and keyed, under id 0: the host writes to what it was asked for).
struct HostLog
{
    std::mutex lock;
    std::vector<std::pair<CorvelAudioDeviceCtlOp_t, std::string>> calls;
    std::atomic<int16_t> instanceDevice{-1};
};
HostLog gHost;

int32_t hostControl(int16_t deviceId, int16_t, CorvelAudioDeviceCtlOp_t op, uintptr_t)
{
    TaskExecutor* current = TaskExecutor::current();
    std::lock_guard<std::mutex> hold(gHost.lock);
    gHost.calls.emplace_back(op, current != nullptr ? current->getName() : "");
    if (op != CorvelAudioDeviceCtlOpCreateInstance)
        return 0;
    gHost.instanceDevice = deviceId;
    return kInstance;
}

class RecordingSubscriber : public IAudioRecordingNotifications
{
public:
    void onAudioRecordingStarted(const char* id, const char* json) override { add("started", id, json); }
    void onAudioRecordingFailed(const char* id, const char* json) override { add("failed", id, json); }
    void onAudioRecordingEnded(const char* id, const char* json) override { add("ended", id, json); }

    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> hold(_lock);
        return _texts;
    }
    size_t count() { return texts().size(); }
    bool allOnMainQueue() const { return !_offMainQueue; }

private:
    void add(const char* what, const char* id, const char* json)
    {
        TaskExecutor* current = TaskExecutor::current();
        if (current == nullptr || current->getName() != "engineMainQ") {
            _offMainQueue = true;
        }
        std::lock_guard<std::mutex> hold(_lock);
        _texts.push_back(std::string(what) + "|" + id + "|" + json);
    }

    std::mutex _lock;
    std::vector<std::string> _texts;
    std::atomic<bool> _offMainQueue{false};
};

class EngineRecordingTest : public GroupTest::GroupEngineTest
{
protected:
    // No machine devices: the default microphone is the host's.
    nlohmann::json policyExtra() override
    {
        return {{"audio", {{"internalRate", 8000}, {"internalChannels", 1}, {"hardwareEnabled", false}}}};
    }

    void SetUp() override
    {
        GroupTest::GroupEngineTest::SetUp();
        if (IsSkipped())
            return;
        {
            std::lock_guard<std::mutex> hold(gHost.lock);
            gHost.calls.clear();
            gHost.instanceDevice = -1;
        }
        _engine->setAudioRecordingNotificationSubscriber(&_recordings);
        ASSERT_TRUE(_engine->start());
    }

    void registerDefaultMicrophone()
    {
        const std::string descriptor =
            nlohmann::json{{"samplingRate", 8000}, {"channels", 1}, {"direction", 1}, {"isDefault", true}}.dump();
        _device = static_cast<int16_t>(_engine->audioDeviceRegister(descriptor.c_str(), &hostControl));
        ASSERT_GT(_device, 0);
    }

    // Blocks of a ramp that goes on from block to block, as the host writes
    // them; posted behind each other on engineMainQ like every host write.
    void write(size_t blocks)
    {
        for (size_t b = 0; b < blocks; ++b) {
            std::vector<int16_t> block(kBlock);
            for (int16_t& sample : block)
                sample = static_cast<int16_t>((_written++ % 20000) - 10000);
            ASSERT_EQ(_engine->audioDeviceWriteBuffer(gHost.instanceDevice, kInstance, block.data(), block.size()), 0);
        }
    }

    // Waits for the subscriber to have n events and returns them.
    std::vector<std::string> eventsAfter(size_t n)
    {
        for (int waited = 0; waited < 30000 && _recordings.count() < n; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        GroupTest::settle(*_engine);
        return _recordings.texts();
    }

    static std::string soxi(const std::string& option, const std::string& file)
    {
        std::string text;
        EXPECT_EQ(TestSupport::runCommand("soxi " + option + " '" + file + "'", &text), 0) << option;
        return TestSupport::trim(text);
    }

    RecordingSubscriber _recordings;
    int16_t _device = 0;
    size_t _written = 0;
};

TEST_F(EngineRecordingTest, RecordingWritesAWaveFileSoxReadsAndReportsStartAndEnd)
{
    CORVEL_REQUIRE_PROGRAM("sox");
    registerDefaultMicrophone();
    const std::string file = sDir->file("one-second.wav");
    ::unlink(file.c_str());
    _engine->beginFileRecording(nlohmann::json{{"id", "{rec-1}"}, {"fileName", file}, {"maxMs", 5000}}.dump().c_str());
    ASSERT_EQ(eventsAfter(1), std::vector<std::string>{"started|{rec-1}|{}"});
    write(50);  // one second
    _engine->endFileRecording("{rec-1}");
    const auto events = eventsAfter(2);
    ASSERT_EQ(events, (std::vector<std::string>{"started|{rec-1}|{}", "ended|{rec-1}|{}"}));
    EXPECT_TRUE(_recordings.allOnMainQueue());

    EXPECT_EQ(soxi("-r", file), "8000");
    EXPECT_EQ(soxi("-c", file), "1");
    EXPECT_EQ(soxi("-s", file), "8000");

    // The microphone was made, started and stopped by the recording's work
    // on engineMainQ, and given back at the end.
    std::lock_guard<std::mutex> hold(gHost.lock);
    ASSERT_GE(gHost.calls.size(), 3u);
    EXPECT_EQ(gHost.calls.front().first, CorvelAudioDeviceCtlOpCreateInstance);
    for (const auto& [op, thread] : gHost.calls)
        EXPECT_EQ(thread, "engineMainQ") << "operation " << op;
    EXPECT_EQ(onMainQueue(*_engine, [&] { return _engine->liveRecordingCount(); }), 0u);
    EXPECT_EQ(_engine->sharedMicrophoneCount(), 0u);
}

TEST_F(EngineRecordingTest, EveryFailureReachesTheSubscriberWithItsReason)
{
    struct Case
    {
        const char* name;
        std::string request;
        bool withMicrophone;
        std::string failure;  // the event the begin raises
        bool endRaisesEnded;  // the entry stays until the host ends it
    };
    const std::string good = sDir->file("good.wav");
    const Case cases[] = {
        {"no default microphone", nlohmann::json{{"id", "a"}, {"fileName", good}}.dump(), false,
         R"(failed|a|{"reason":"cannot create audio device for recording"})", false},
        {"no file name", R"({"id":"b"})", true, R"(failed|b|{"reason":"no file name specified for recording"})",
         true},
        {"a file in a missing folder", nlohmann::json{{"id", "c"}, {"fileName", sDir->file("none/c.wav")}}.dump(),
         true, R"(failed|c|{"reason":"cannot create recording file"})", true},
        {"a folder as the file", nlohmann::json{{"id", "d"}, {"fileName", sDir->path()}}.dump(), true,
         R"(failed|d|{"reason":"cannot create recording file"})", true},
        {"over 60 s", nlohmann::json{{"id", "e"}, {"fileName", good}, {"maxMs", 90000}}.dump(), true,
         R"(failed|e|{"reason":"no more than 60 seconds of recording is allowed"})", true},
        {"a request that is not JSON", "not json", true,
         R"(failed||{"reason":"no file name specified for recording"})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.withMicrophone && _device == 0)
            registerDefaultMicrophone();
        const size_t before = _recordings.count();
        _engine->beginFileRecording(c.request.c_str());
        auto events = eventsAfter(before + 1);
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back(), c.failure);

        const std::string id = c.failure.substr(7, c.failure.find('|', 7) - 7);
        _engine->endFileRecording(id.c_str());
        events = eventsAfter(before + (c.endRaisesEnded ? 2 : 1));
        ASSERT_EQ(events.size(), before + (c.endRaisesEnded ? 2 : 1));
        if (c.endRaisesEnded) {
            EXPECT_EQ(events.back(), "ended|" + id + "|{}");
        }
        EXPECT_EQ(_engine->sharedMicrophoneCount(), 0u) << "the microphone use is given back";
    }
    EXPECT_FALSE(::access(good.c_str(), F_OK) == 0) << "no failed recording leaves a file";

    // An end for an id that never recorded raises nothing.
    const size_t before = _recordings.count();
    _engine->endFileRecording("never-begun");
    GroupTest::settle(*_engine);
    EXPECT_EQ(_recordings.count(), before);
    EXPECT_TRUE(_recordings.allOnMainQueue());
}

// A begin under an id that is still recording ends the earlier recording
// first: its file is written with what it heard, its end is reported, and it
// keeps neither its microphone use nor its subscription.
TEST_F(EngineRecordingTest, ASecondBeginOnALiveIdEndsTheFirstRecording)
{
    CORVEL_REQUIRE_PROGRAM("sox");
    registerDefaultMicrophone();
    const std::string first = sDir->file("first.wav");
    const std::string second = sDir->file("second.wav");
    ::unlink(first.c_str());
    ::unlink(second.c_str());
    _engine->beginFileRecording(nlohmann::json{{"id", "live"}, {"fileName", first}}.dump().c_str());
    ASSERT_EQ(eventsAfter(1).size(), 1u);
    write(25);
    _engine->beginFileRecording(nlohmann::json{{"id", "live"}, {"fileName", second}}.dump().c_str());
    EXPECT_EQ(eventsAfter(3),
              (std::vector<std::string>{"started|live|{}", "ended|live|{}", "started|live|{}"}));
    EXPECT_EQ(soxi("-s", first), "4000");
    EXPECT_EQ(onMainQueue(*_engine, [&] { return _engine->liveRecordingCount(); }), 1u);
    EXPECT_EQ(_engine->sharedMicrophoneCount(), 1u);

    write(10);
    _engine->endFileRecording("live");
    EXPECT_EQ(eventsAfter(4).back(), "ended|live|{}");
    EXPECT_EQ(soxi("-s", second), "1600");
    EXPECT_EQ(_engine->sharedMicrophoneCount(), 0u);
}

// A recording still live when the engine stops saves its file and reports
// its end; nothing of it outlives the engine.
TEST_F(EngineRecordingTest, StopEndsALiveRecording)
{
    CORVEL_REQUIRE_PROGRAM("sox");
    registerDefaultMicrophone();
    const std::string file = sDir->file("at-stop.wav");
    ::unlink(file.c_str());
    _engine->beginFileRecording(nlohmann::json{{"id", "s"}, {"fileName", file}}.dump().c_str());
    ASSERT_EQ(eventsAfter(1).size(), 1u);
    write(5);
    GroupTest::settle(*_engine);
    _engine->stop();
    EXPECT_EQ(_recordings.texts(), (std::vector<std::string>{"started|s|{}", "ended|s|{}"}));
    EXPECT_EQ(soxi("-s", file), "800");
    EXPECT_EQ(_engine->sharedMicrophoneCount(), 0u);
}

// A begin asked for just before a stop reaches the recording's work behind
// the stop task, which has ended every recording and closed the engine: it
// records nothing then, and opens no microphone in the stopped engine.
TEST_F(EngineRecordingTest, ABeginQueuedBehindTheStopRecordsNothing)
{
    registerDefaultMicrophone();
    const std::string file = sDir->file("behind-stop.wav");
    ::unlink(file.c_str());
    GroupTest::stopBehind(*_engine, [this, &file] {
        _engine->beginFileRecording(nlohmann::json{{"id", "late"}, {"fileName", file}}.dump().c_str());
    });
    EXPECT_EQ(_engine->liveRecordingCount(), 0u);
    EXPECT_EQ(_engine->sharedMicrophoneCount(), 0u);
    std::lock_guard<std::mutex> hold(gHost.lock);
    EXPECT_TRUE(gHost.calls.empty()) << "no microphone instance was made";
}

} // namespace
