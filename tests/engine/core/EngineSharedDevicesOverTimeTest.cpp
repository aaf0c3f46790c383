// Shared microphones and speakers over time: the delayed closure that keeps
// a microphone running across a quick leave and rejoin, the housekeeping
// pass that stops idle speakers and microphones whose delay ran out, and the
// audio shutdown of the engine's stop; and the speaker a caller names.
// Time is the test's own: housekeeping
// runs when the test posts a pass, and the closure deadlines read a clock
// the test moves.

#include "tests/engine/audio/AudioTestSignals.hpp"
#include "tests/engine/devices/AudioDeviceTestSupport.hpp"
#include "tests/engine/core/GroupTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"

namespace
{

using AudioDeviceTest::RecordingTarget;
using GroupTest::GroupEngineTest;
using GroupTest::onMainQueue;
using GroupTest::settle;

constexpr int kCreate = CorvelAudioDeviceCtlOpCreateInstance;
constexpr int kStart = CorvelAudioDeviceCtlOpStart;
constexpr int kStop = CorvelAudioDeviceCtlOpStop;
constexpr int kDestroy = CorvelAudioDeviceCtlOpDestroyInstance;

// The host: the operations of every device in order, and the answer to a
// start.
struct Host
{
    std::mutex lock;
    std::vector<int> ops;
    int32_t startAnswer = 0;

    std::vector<int> snapshot()
    {
        std::lock_guard<std::mutex> hold(lock);
        return ops;
    }
};

Host* gHost = nullptr;

int32_t hostControl(int16_t, int16_t, CorvelAudioDeviceCtlOp_t op, uintptr_t)
{
    std::lock_guard<std::mutex> hold(gHost->lock);
    gHost->ops.push_back(static_cast<int>(op));
    if (op == CorvelAudioDeviceCtlOpCreateInstance) {
        return 7;
    }
    return op == CorvelAudioDeviceCtlOpStart ? gHost->startAnswer : 0;
}

// A talker that always has something to say.
struct Talker : IAudioSource
{
    bool getSettings(bool*, int32_t*, int32_t*, int32_t*) override { return false; }
    size_t pollSourceAudio(int16_t*, size_t count, bool) override { return count; }
};

class EngineSharedDevicesOverTimeTest : public GroupEngineTest
{
protected:
    void SetUp() override
    {
        gHost = &_host;
        GroupEngineTest::SetUp();
    }
    void TearDown() override
    {
        GroupEngineTest::TearDown();
        gHost = nullptr;
    }

    nlohmann::json policyExtra() override { return policyWith(15, true); }

    static nlohmann::json policyWith(int delaySecs, bool audio)
    {
        // Passes only when the test posts them: an hour between the timer's.
        return {{"audio", {{"enabled", audio}, {"internalRate", 8000}, {"internalChannels", 1}, {"hardwareEnabled", false}}},
                {"internals", {{"delayedMicrophoneClosureSecs", delaySecs}, {"housekeeperIntervalMs", 3600000}}}};
    }

    // A started engine on the test's clock with the given closure delay.
    void startWith(int delaySecs, bool audio = true)
    {
        if (_engine != nullptr) {
            _engine->stop();
            _engine->performCleanup();
        }
        makeEngine(policyWith(delaySecs, audio));
        _engine->setAudioDeviceClock([this] { return _nowMs.load(); });
        ASSERT_TRUE(_engine->start());
        settle(*_engine);
    }

    int16_t registerDevice(int direction, const std::string& name = "")
    {
        const std::string json =
            nlohmann::json{{"samplingRate", 8000}, {"channels", 1}, {"direction", direction}, {"name", name}}.dump();
        const int id = _engine->audioDeviceRegister(json.c_str(), &hostControl);
        EXPECT_GT(id, 0);
        return static_cast<int16_t>(id);
    }

    void pass()
    {
        _engine->performHousekeeping();
        settle(*_engine);
    }
    bool subscribe(AudioInput* microphone, RecordingTarget& target)
    {
        return onMainQueue(*_engine, [&] { return _engine->subscribeToAudioInput(microphone, &target); });
    }
    void unsubscribe(AudioInput* microphone, RecordingTarget& target)
    {
        _engine->mainExecutor().submitAndWait("leave", [&] { _engine->unsubscribeFromAudioInput(microphone, &target); });
    }
    size_t delayed()
    {
        return onMainQueue(*_engine, [&] { return _engine->delayedMicrophoneCount(); });
    }
    size_t debugLines(const std::string& prefix)
    {
        size_t n = 0;
        for (const std::string& line : _log.texts(ILogger::Level::debug, "Engine")) {
            n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    CapturingLogger _log;
    Host _host;
    std::atomic<int64_t> _nowMs{1000000};
    RecordingTarget _target{1, 20};
};

TEST_F(EngineSharedDevicesOverTimeTest, ALeaveAndRejoinWithinTheDelayKeepsOneRunningMicrophone)
{
    startWith(15);
    const int16_t id = registerDevice(1);
    AudioInput* microphone = onMainQueue(*_engine, [&] { return _engine->createAudioInput(id); });
    ASSERT_NE(nullptr, microphone);
    ASSERT_TRUE(subscribe(microphone, _target));
    unsubscribe(microphone, _target);
    EXPECT_EQ(1u, delayed());
    _nowMs += 10000;
    pass();
    EXPECT_EQ((std::vector<int>{kCreate, kStart}), _host.snapshot()) << "still running";

    // Back within the delay: the running capture serves it, with no second start.
    ASSERT_TRUE(subscribe(microphone, _target));
    EXPECT_EQ(0u, delayed());
    EXPECT_EQ((std::vector<int>{kCreate, kStart}), _host.snapshot());

    // The delay counts from the last leave, and runs out at its deadline,
    // not one pass before.
    unsubscribe(microphone, _target);
    _nowMs += 14999;
    pass();
    EXPECT_EQ((std::vector<int>{kCreate, kStart}), _host.snapshot());
    _nowMs += 1;
    pass();
    EXPECT_EQ((std::vector<int>{kCreate, kStart, kStop}), _host.snapshot());
    EXPECT_EQ(0u, delayed());
    EXPECT_EQ(1u, debugLines("checkOnDelayedAudioInputs stopping"));
    pass();
    EXPECT_EQ(3u, _host.snapshot().size()) << "stopped once";

    // A later first target starts it again.
    ASSERT_TRUE(subscribe(microphone, _target));
    EXPECT_EQ((std::vector<int>{kCreate, kStart, kStop, kStart}), _host.snapshot());
    unsubscribe(microphone, _target);
    _engine->mainExecutor().submitAndWait("release", [&] { _engine->releaseAudioInput(microphone); });
}

TEST_F(EngineSharedDevicesOverTimeTest, TheEnginesStopClosesTheDelayedMicrophones)
{
    startWith(15);
    const int16_t id = registerDevice(1);
    AudioInput* microphone = onMainQueue(*_engine, [&] { return _engine->createAudioInput(id); });
    ASSERT_NE(nullptr, microphone);
    ASSERT_TRUE(subscribe(microphone, _target));
    unsubscribe(microphone, _target);
    _engine->mainExecutor().submitAndWait("release", [&] { _engine->releaseAudioInput(microphone); });
    // The last use went, yet the list keeps its own reference until the stop.
    EXPECT_EQ(1u, delayed());
    EXPECT_EQ((std::vector<int>{kCreate, kStart, kStop}), _host.snapshot()) << "the release stops it";
    _engine->stop();
    EXPECT_EQ(1u, debugLines("stopAllDelayedAudioInputs stopping"));
    EXPECT_EQ(0u, _engine->delayedMicrophoneCount());
    // Stopped again by the stop's closure of the list, and destroyed only
    // then: the list's reference kept it alive.
    const auto ops = _host.snapshot();
    ASSERT_GE(ops.size(), 5u);
    EXPECT_EQ(kStop, ops[3]);
    EXPECT_EQ(kDestroy, ops.back());
    EXPECT_EQ(1, std::count(ops.begin(), ops.end(), kDestroy));
}

TEST_F(EngineSharedDevicesOverTimeTest, WithoutADelayTheLastLeaveClosesAtOnce)
{
    for (int delaySecs : {0, -5}) {
        SCOPED_TRACE(delaySecs);
        startWith(delaySecs);
        {
            // What the previous engine's clean-up told the host is not this round's.
            std::lock_guard<std::mutex> hold(_host.lock);
            _host.ops.clear();
        }
        const int16_t id = registerDevice(1);
        AudioInput* microphone = onMainQueue(*_engine, [&] { return _engine->createAudioInput(id); });
        ASSERT_NE(nullptr, microphone);
        RecordingTarget second{1, 20};
        ASSERT_TRUE(subscribe(microphone, _target));
        ASSERT_TRUE(subscribe(microphone, second));
        unsubscribe(microphone, _target);
        EXPECT_EQ((std::vector<int>{kCreate, kStart}), _host.snapshot()) << "one target is left";
        unsubscribe(microphone, second);
        EXPECT_EQ((std::vector<int>{kCreate, kStart, kStop}), _host.snapshot());
        EXPECT_EQ(0u, delayed());
        _engine->mainExecutor().submitAndWait("release", [&] { _engine->releaseAudioInput(microphone); });
    }
}

// A start the host refuses leaves the target registered and the microphone
// on the list; the target's leave moves the deadline instead of listing it
// twice, and the next first target tries the start again.
TEST_F(EngineSharedDevicesOverTimeTest, ARefusedStartIsClosedLikeALeaveAndTriedAgain)
{
    startWith(15);
    const int16_t id = registerDevice(1);
    AudioInput* microphone = onMainQueue(*_engine, [&] { return _engine->createAudioInput(id); });
    ASSERT_NE(nullptr, microphone);
    _host.startAnswer = -1;
    EXPECT_FALSE(subscribe(microphone, _target));
    EXPECT_EQ(1u, delayed());
    _nowMs += 10000;
    unsubscribe(microphone, _target);
    EXPECT_EQ(1u, delayed());
    EXPECT_EQ(1u, debugLines("unsubscribeFromAudioInput delaying microphone closure of"));
    _host.startAnswer = 0;
    ASSERT_TRUE(subscribe(microphone, _target));
    EXPECT_EQ((std::vector<int>{kCreate, kStart, kStart}), _host.snapshot());
    EXPECT_EQ(0u, delayed());
    unsubscribe(microphone, _target);
    _engine->mainExecutor().submitAndWait("release", [&] { _engine->releaseAudioInput(microphone); });
}

// A target whose start was refused stays registered (a recording that could
// not start keeps its target until the host ends it).  Another target that
// subscribes later is not a first target, yet nothing runs the microphone
// for it: it is started for the newcomer, whether the refusal's closure
// delay is still running, has run out, or there is none, and no later pass
// stops it under the newcomer's capture.
TEST_F(EngineSharedDevicesOverTimeTest, ATargetJoiningAfterARefusedStartStartsTheMicrophoneAndKeepsIt)
{
    struct Case
    {
        const char* name;
        int delaySecs;
        int64_t waitMs;  // between the refusal and the newcomer, with a pass
        std::vector<int> beforeNewcomer;
    };
    const Case cases[] = {
        {"within the delay", 15, 10000, {kCreate, kStart}},
        {"after the delay ran out", 15, 15000, {kCreate, kStart, kStop}},
        {"without a delay", 0, 15000, {kCreate, kStart}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startWith(c.delaySecs);
        {
            std::lock_guard<std::mutex> hold(_host.lock);
            _host.ops.clear();
        }
        const int16_t id = registerDevice(1);
        AudioInput* microphone = onMainQueue(*_engine, [&] { return _engine->createAudioInput(id); });
        ASSERT_NE(nullptr, microphone);
        RecordingTarget refused{1, 20};
        RecordingTarget newcomer{1, 20};
        _host.startAnswer = -1;
        EXPECT_FALSE(subscribe(microphone, refused));
        _nowMs += c.waitMs;
        pass();
        EXPECT_EQ(c.beforeNewcomer, _host.snapshot());

        _host.startAnswer = 0;
        ASSERT_TRUE(subscribe(microphone, newcomer));
        std::vector<int> started = c.beforeNewcomer;
        started.push_back(kStart);
        EXPECT_EQ(started, _host.snapshot()) << "started for the newcomer";
        EXPECT_EQ(0u, delayed());
        _nowMs += 15000;
        pass();
        EXPECT_EQ(started, _host.snapshot()) << "not stopped under the newcomer";

        unsubscribe(microphone, refused);
        unsubscribe(microphone, newcomer);
        _engine->mainExecutor().submitAndWait("release", [&] { _engine->releaseAudioInput(microphone); });
    }
}

TEST_F(EngineSharedDevicesOverTimeTest, AnIdleSharedSpeakerStopsAtTheNextPassAndANewTalkerRestartsIt)
{
    startWith(15);
    AudioTestSignals::ManualClock clock;
    const int16_t id = registerDevice(2);
    AudioOutput* speaker = onMainQueue(*_engine, [&] { return _engine->createAudioOutput(id); });
    ASSERT_NE(nullptr, speaker);
    speaker->setClock(&clock);
    Talker talker;
    auto onQueue = [&](auto fn) { _engine->mainExecutor().submitAndWait("talker", fn); };
    onQueue([&] { speaker->addSource(&talker); });
    EXPECT_EQ((std::vector<int>{kCreate, kStart}), _host.snapshot());
    onQueue([&] { speaker->removeSource(&talker); });
    clock.advanceMs(AudioOutput::kInactivityStopMs);
    pass();
    EXPECT_EQ((std::vector<int>{kCreate, kStart}), _host.snapshot()) << "not idle long enough";
    clock.advanceMs(1);
    pass();
    EXPECT_EQ((std::vector<int>{kCreate, kStart, kStop}), _host.snapshot());
    pass();
    EXPECT_EQ(3u, _host.snapshot().size()) << "stopped once";
    onQueue([&] { speaker->addSource(&talker); });
    EXPECT_EQ((std::vector<int>{kCreate, kStart, kStop, kStart}), _host.snapshot());
    onQueue([&] { speaker->removeSource(&talker); });
    _engine->mainExecutor().submitAndWait("release", [&] { _engine->releaseAudioOutput(speaker); });
}

TEST_F(EngineSharedDevicesOverTimeTest, StopShutsDownSpeakersBeforeMicrophonesAndKeepsThemForTheCleanUp)
{
    startWith(15);
    const int16_t firstSpeaker = registerDevice(2);
    const int16_t secondSpeaker = registerDevice(2);
    const int16_t microphoneId = registerDevice(1);
    onMainQueue(*_engine, [&] {
        _engine->createAudioOutput(firstSpeaker);
        _engine->createAudioOutput(secondSpeaker);
        return _engine->createAudioInput(microphoneId);
    });
    _engine->stop();
    std::vector<std::string> shutdown;
    for (const std::string& line : _log.texts(ILogger::Level::debug, "Engine")) {
        if (line.find("audioSystemShutdown") != std::string::npos || line.find("shutting down") != std::string::npos) {
            shutdown.push_back(line.substr(line.find("} ") == std::string::npos ? 0 : line.find("} ") + 2));
        }
    }
    EXPECT_EQ((std::vector<std::string>{"audioSystemShutdown starting", "shutting down speakers ..........",
                                        "shutting down speaker device " + std::to_string(firstSpeaker),
                                        "shutting down speaker device " + std::to_string(secondSpeaker),
                                        "shutting down microphones ..........",
                                        "shutting down microphone device " + std::to_string(microphoneId),
                                        "audioSystemShutdown done"}),
              shutdown);
    // Stopped, not released: the devices stay until the clean-up, which
    // warns about each kind.
    EXPECT_EQ(2u, _engine->sharedSpeakerCount());
    EXPECT_EQ(1u, _engine->sharedMicrophoneCount());
    _engine->performCleanup();
    _engine.reset();
    const auto warnings = _log.texts(ILogger::Level::warning, "Engine");
    for (const char* text :
         {"speakers are still active during deinitialize", "microphones are still active during deinitialize"}) {
        EXPECT_EQ(1, std::count(warnings.begin(), warnings.end(), text)) << text;
    }
    const auto ops = _host.snapshot();
    EXPECT_EQ(3, std::count(ops.begin(), ops.end(), kDestroy)) << "the clean-up gives every instance back";
}

TEST_F(EngineSharedDevicesOverTimeTest, WithAudioDisabledTheStopShutsNothingDown)
{
    startWith(15, false);
    const int16_t id = registerDevice(2);
    EXPECT_EQ(nullptr, onMainQueue(*_engine, [&] { return _engine->createAudioOutput(id); }));
    _engine->stop();
    EXPECT_EQ(0u, debugLines("audioSystemShutdown"));
    EXPECT_TRUE(_host.snapshot().empty());
}

TEST_F(EngineSharedDevicesOverTimeTest, ASpeakerChosenByNameIsTheFirstOutputOfExactlyThatName)
{
    registerDevice(1, "desk");
    const int16_t desk = registerDevice(2, "desk");
    registerDevice(2, "desk");
    registerDevice(2, "Radio");
    struct Row
    {
        const char* name;
        int16_t deviceId;  // 0: none
    } rows[] = {{"desk", desk}, {"Radio", static_cast<int16_t>(desk + 2)}, {"radio", 0}, {"", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AudioOutput* speaker = onMainQueue(*_engine, [&] { return _engine->createAudioOutputByName(row.name); });
        if (row.deviceId == 0) {
            EXPECT_EQ(nullptr, speaker);
            EXPECT_EQ(1u, _log.count(ILogger::Level::error, "Engine",
                                     std::string("createAudioOutputByName could not find device id for ") + row.name));
            continue;
        }
        ASSERT_NE(nullptr, speaker);
        EXPECT_EQ(row.deviceId, speaker->getDeviceId());
        _engine->mainExecutor().submitAndWait("release", [&] { _engine->releaseAudioOutput(speaker); });
    }
}

} // namespace
