// Shared microphones and speakers made from host-registered devices, the
// host's PCM write and read paths (the read bounded while engineMainQ waits
// on the very thread that reads), and the services groups ask of the engine.

#include "tests/engine/devices/AudioDeviceTestSupport.hpp"
#include "tests/engine/core/GroupTestSupport.hpp"

#include "engine/devices/ApplicationSpeaker.hpp"
#include "engine/devices/NullSpeaker.hpp"
#include "engine/media/InboundRtpProcessor.hpp"
#include "engine/media/RtpPayloadManager.hpp"

#include <future>

namespace
{

using AudioDeviceTest::FixedSource;
using AudioDeviceTest::RecordingTarget;
using GroupTest::GroupEngineTest;
using GroupTest::onMainQueue;

// The host side: one C callback for every device, answering from these.
struct Host
{
    // Held by the callback, reset and snapshot, since device calls are recorded while the engine
    // works and the test thread reads them back.
    std::mutex lock;
    std::vector<std::string> calls;  // "device:instance:op"
    // Tests name instances by number and count on this start: the first one created after a reset
    // is 3, the next one 4, whichever device asks.
    int32_t nextInstance = 3;
    // A value of 0 or more is handed out unchanged on each create; 0 is how a test makes the host
    // refuse an instance.
    int32_t createResult = -1;  // below 0: hand out nextInstance

    // The host object outlives each test, so its counter and forced result must go back to their
    // start values, or instance numbers would depend on which tests ran before.
    void reset()
    {
        std::lock_guard<std::mutex> hold(lock);
        calls.clear();
        nextInstance = 3;
        createResult = -1;
    }
    // Returns a copy, so the caller can compare it without the lock while further calls are
    // recorded.
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> hold(lock);
        return calls;
    }
};

// Global because the callback is a plain function that ignores its last argument and has no other
// way to reach its state.
Host gHost;

int32_t hostControl(int16_t deviceId, int16_t instanceId, CorvelAudioDeviceCtlOp_t op, uintptr_t)
{
    std::lock_guard<std::mutex> hold(gHost.lock);
    // Every operation is recorded before it is answered, refused creations included. A create for
    // device 2 reads "2:0:1", a destroy of its instance 3 reads "2:3:2".
    gHost.calls.push_back(std::to_string(deviceId) + ":" + std::to_string(instanceId) + ":" +
                          std::to_string(static_cast<int>(op)));
    // Only a create has a meaningful answer, the new instance id. With the default result of -1
    // the first create returns 3 and leaves 4 for the next; every other operation answers 0.
    if (op == CorvelAudioDeviceCtlOpCreateInstance) {
        return gHost.createResult >= 0 ? gHost.createResult : gHost.nextInstance++;
    }
    return 0;
}

// The tests pass direction 1 for an input and 2 for an output. The 8000 Hz mono format equals the
// internal format of the policy below.
std::string descriptor(int direction, bool isDefault = false)
{
    return nlohmann::json{{"samplingRate", 8000}, {"channels", 1}, {"direction", direction}, {"isDefault", isDefault}}
        .dump();
}

class EngineAudioDevicesTest : public GroupEngineTest
{
protected:
    void SetUp() override
    {
        // Cleared before the base fixture sets up, so whatever the callback records from there on
        // belongs to this test.
        gHost.reset();
        GroupEngineTest::SetUp();
    }

    nlohmann::json policyExtra() override
    {
        // Input and output get opposite denoise switches, so a device that took the other
        // direction's setting would show. The mix and gate values are exact in binary and differ
        // from each other, so a swap would show as well.
        return {{"audio",
                 {{"internalRate", 8000},
                  {"internalChannels", 1},
                  // No machine devices: defaults are the host's; the
                  // virtual output alone holds id 1.
                  {"hardwareEnabled", false},
                  {"denoiseInput", true},
                  {"denoiseOutput", false},
                  {"denoiser", {{"mix", 0.25}, {"vadGate", 0.5}}}}}};
    }

    // Gives the id in the 16-bit form the other engine calls take. The check does not stop the
    // test, so a failed registration still returns its value to the caller.
    int16_t registerDevice(int direction, bool isDefault = false)
    {
        int id = _engine->audioDeviceRegister(descriptor(direction, isDefault).c_str(), &hostControl);
        EXPECT_GT(id, 0);
        return static_cast<int16_t>(id);
    }

    // Creation runs on the engine's main queue and the caller waits for the pointer. Each
    // successful call adds one use of the shared device and needs its own release.
    AudioInput* createInput(int16_t id)
    {
        return onMainQueue(*_engine, [&] { return _engine->createAudioInput(id); });
    }
    AudioOutput* createOutput(int16_t id)
    {
        return onMainQueue(*_engine, [&] { return _engine->createAudioOutput(id); });
    }
    // Waits until the release has run on the main queue, so a test can check the device counts as
    // soon as this returns.
    void releaseInput(AudioInput* input)
    {
        _engine->mainExecutor().submitAndWait("release", [&] { _engine->releaseAudioInput(input); });
    }
    void releaseOutput(AudioOutput* output)
    {
        _engine->mainExecutor().submitAndWait("release", [&] { _engine->releaseAudioOutput(output); });
    }
};

TEST_F(EngineAudioDevicesTest, GroupsShareOneDevicePerRequestedIdUntilTheLastRelease)
{
    const int16_t mic = registerDevice(1);
    const int16_t spk = registerDevice(2);

    AudioInput* first = createInput(mic);
    AudioInput* second = createInput(mic);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // Two requests for one id give one object with two uses, so the first release below must leave
    // it in place and only the second removes it.
    EXPECT_EQ(first->getUseCount(), 2);
    EXPECT_EQ(first->getDeviceId(), mic);
    EXPECT_EQ(first->getInstanceId(), 3);

    AudioOutput* speaker = createOutput(spk);
    ASSERT_NE(speaker, nullptr);
    EXPECT_NE(dynamic_cast<ApplicationSpeaker*>(speaker), nullptr);
    // The host numbers instances across all devices: the microphone took 3 with its single create,
    // so the speaker gets 4.
    EXPECT_EQ(speaker->getInstanceId(), 4);
    // One host instance per device, asked for with instance 0.
    EXPECT_EQ(gHost.snapshot(), (std::vector<std::string>{std::to_string(mic) + ":0:1", std::to_string(spk) + ":0:1"}));

    releaseInput(first);
    EXPECT_EQ(_engine->sharedMicrophoneCount(), 1u) << "one user is left";
    releaseInput(second);
    releaseOutput(speaker);
    EXPECT_EQ(_engine->sharedMicrophoneCount(), 0u);
    EXPECT_EQ(_engine->sharedSpeakerCount(), 0u);
    // Null releases are harmless.
    releaseInput(nullptr);
    releaseOutput(nullptr);
}

TEST_F(EngineAudioDevicesTest, DevicesTakeTheDenoiserFromThePolicy)
{
    AudioInput* microphone = createInput(registerDevice(1));
    AudioOutput* speaker = createOutput(registerDevice(2));
    ASSERT_NE(microphone, nullptr);
    ASSERT_NE(speaker, nullptr);
    EXPECT_TRUE(microphone->getDenoise());
    EXPECT_FALSE(speaker->getDenoise());
    // The mix and the gate reach both devices, although the policy switches the denoiser on for
    // the input alone.
    for (AudioEntity* device : {static_cast<AudioEntity*>(microphone), static_cast<AudioEntity*>(speaker)}) {
        EXPECT_FLOAT_EQ(device->denoiserMix(), 0.25f);
        EXPECT_FLOAT_EQ(device->denoiserVadGate(), 0.5f);
        EXPECT_EQ(device->getSampleRate(), 8000);
        EXPECT_EQ(device->getInternalRate(), 8000);
    }
    releaseInput(microphone);
    releaseOutput(speaker);
}

// The virtual output's name gives a null speaker: a registered device of
// that name is not asked for an instance, and the speaker drains its talkers
// on the engine's 100 ms tick without the host reading anything.
TEST_F(EngineAudioDevicesTest, TheVirtualOutputsNameGivesANullSpeaker)
{
    ASSERT_TRUE(_engine->start());
    nlohmann::json virtualOutput = nlohmann::json::parse(descriptor(2));
    // Only the name sets this device apart from an ordinary registered output; it still gets its
    // own id and is opened through that id.
    virtualOutput["name"] = Engine::kNullSpeakerName;
    const int id = _engine->audioDeviceRegister(virtualOutput.dump().c_str(), &hostControl);
    ASSERT_GT(id, 0);

    AudioOutput* speaker = createOutput(static_cast<int16_t>(id));
    ASSERT_NE(nullptr, speaker);
    auto* null = dynamic_cast<NullSpeaker*>(speaker);
    ASSERT_NE(nullptr, null);
    EXPECT_TRUE(gHost.snapshot().empty());

    // Atomic because the talker is polled on an engine thread while the test thread watches the
    // count.
    std::atomic<int> polls{0};
    struct Talker : IAudioSource
    {
        std::atomic<int>* polls;
        bool getSettings(bool*, int32_t*, int32_t*, int32_t*) override { return false; }
        // Claims a full block each time, so the speaker sees a talker that does not run dry, and
        // the count tells how often it was asked.
        size_t pollSourceAudio(int16_t*, size_t count, bool) override
        {
            ++*polls;
            return count;
        }
    } talker;
    talker.polls = &polls;
    onMainQueue(*_engine, [&] {
        speaker->addSource(&talker);
        return 0;
    });
    // Nothing called start on the speaker: adding its first source was enough to set it running
    // and to register one target with the engine's timer for that period.
    EXPECT_TRUE(null->isRunning());
    EXPECT_EQ(1u, _engine->timerTargetCount(NullSpeaker::kTickPeriodNs));
    // Waits at most 400 times 5 ms, about 2 seconds, where two ticks of 100 ms need about 200 ms.
    // Asking for two polls shows that the tick repeats.
    for (int i = 0; i < 400 && polls.load() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(polls.load(), 2);
    // The talker lives on this stack frame, so it is taken off the speaker, on the queue and with
    // a wait, before the frame ends.
    onMainQueue(*_engine, [&] {
        speaker->removeSource(&talker);
        return 0;
    });
    releaseOutput(speaker);
    EXPECT_EQ(0u, _engine->sharedSpeakerCount());
}

TEST_F(EngineAudioDevicesTest, RefusalsAndFallbacksGiveNullOrTheDefault)
{
    const int16_t output = registerDevice(2);
    // A refused instance leaves nothing behind.
    gHost.createResult = 0;
    // The host answers this create with 0, which the engine takes as a refusal and not as an
    // instance id. The result goes back to -1 afterwards, because the fallback further down needs
    // a real instance.
    EXPECT_EQ(createOutput(output), nullptr);
    EXPECT_EQ(_engine->sharedSpeakerCount(), 0u);
    gHost.createResult = -1;

    // An output id asked for as input, with no default input: nothing.
    EXPECT_EQ(createInput(output), nullptr);
    // Id 0 and the unregistered 999 end like the wrong direction does: without a default input
    // there is nothing to fall back to.
    EXPECT_EQ(createInput(0), nullptr);
    EXPECT_EQ(createInput(999), nullptr);

    // With a default input the same request falls back to it, under the
    // requested id.
    registerDevice(1, true);
    // The microphone is made from the default input, yet it reports the output's id, because
    // devices are known by the id that was asked for.
    AudioInput* fallback = createInput(output);
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->getDeviceId(), output);
    releaseInput(fallback);
}

TEST_F(EngineAudioDevicesTest, WritesReachOnlyTheAddressedInstance)
{
    const int16_t mic = registerDevice(1);
    AudioInput* microphone = createInput(mic);
    ASSERT_NE(microphone, nullptr);
    RecordingTarget target(1, 20);
    _engine->mainExecutor().submitAndWait("subscribe", [&] { microphone->registerNotificationTarget(&target, nullptr, nullptr); });

    // 80 samples are 10 ms at 8000 Hz.
    const std::vector<int16_t> samples(80, 1234);
    // Another instance of the same device, and an unknown device: dropped.
    EXPECT_EQ(_engine->audioDeviceWriteBuffer(mic, 9, samples.data(), samples.size()), 0);
    EXPECT_EQ(_engine->audioDeviceWriteBuffer(0, 9, samples.data(), samples.size()), 0);
    // Here the instance number is right and the device is wrong. All three dropped writes answer
    // 0, just like a delivered one, so only the recorded blocks can tell them apart.
    EXPECT_EQ(_engine->audioDeviceWriteBuffer(static_cast<int16_t>(mic + 1), 3, samples.data(), samples.size()), 0);
    GroupTest::settle(*_engine);
    EXPECT_TRUE(onMainQueue(*_engine, [&] { return target.blocks.empty(); }));

    EXPECT_EQ(_engine->audioDeviceWriteBuffer(mic, 3, samples.data(), samples.size()), 0);
    GroupTest::settle(*_engine);
    // Exactly one block, equal to what was written, also shows that none of the dropped writes
    // arrived late.
    auto blocks = onMainQueue(*_engine, [&] { return target.blocks; });
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], samples);

    // A count without samples is refused: nothing, least of all the audio
    // the pooled buffer carried before, reaches the microphone.
    EXPECT_EQ(_engine->audioDeviceWriteBuffer(mic, 3, nullptr, samples.size()), -1);
    GroupTest::settle(*_engine);
    EXPECT_EQ(onMainQueue(*_engine, [&] { return target.blocks.size(); }), 1u);

    // The target is a local object, so it must leave the microphone before it goes out of scope.
    _engine->mainExecutor().submitAndWait("unsubscribe", [&] { microphone->unregisterNotificationTarget(&target, nullptr); });
    releaseInput(microphone);
}

TEST_F(EngineAudioDevicesTest, ReadsOfUnknownOrIdleInstancesAnswerAtOnce)
{
    const int16_t spk = registerDevice(2);
    std::vector<int16_t> buffer(80, -1);
    // No instance exists until a speaker is created, so the number the host would hand out first
    // is still unknown and the read answers -5.
    EXPECT_EQ(_engine->audioDeviceReadBuffer(spk, 3, buffer.data(), buffer.size()), -5);
    AudioOutput* speaker = createOutput(spk);
    ASSERT_NE(speaker, nullptr);
    EXPECT_EQ(_engine->audioDeviceReadBuffer(spk, 9, buffer.data(), buffer.size()), -5);
    // An instance that exists but was not started answers 0 samples, which keeps it distinct from
    // the -5 of an unknown one.
    EXPECT_EQ(_engine->audioDeviceReadBuffer(spk, 3, buffer.data(), buffer.size()), 0) << "not started";
    releaseOutput(speaker);
    EXPECT_EQ(_engine->audioDeviceReadBuffer(spk, 3, buffer.data(), buffer.size()), -5) << "released";
}

// The daemon's shape of the cross wait: engineMainQ is held by a task that
// waits for the host thread (as a device creation does when the host answers
// it from its reading thread) while that thread reads.  The read gives up
// with 0 samples, the task finishes, and the next read is served.
TEST_F(EngineAudioDevicesTest, ReadWhileEngineMainQueueWaitsOnTheReaderReturnsZeroAndRecovers)
{
    const int16_t spk = registerDevice(2);
    AudioOutput* speaker = createOutput(spk);
    ASSERT_NE(speaker, nullptr);
    FixedSource source(std::vector<int16_t>(80, 700));
    ASSERT_TRUE(onMainQueue(*_engine, [&] {
        speaker->addSource(&source);
        return speaker->start();
    }));
    std::vector<int16_t> buffer(80, 0);
    // A first read served in full shows that speaker and source work, so the 0 further down can
    // only come from the blocked queue.
    ASSERT_EQ(_engine->audioDeviceReadBuffer(spk, 3, buffer.data(), buffer.size()), 80);
    EXPECT_EQ(buffer[10], 700);

    std::promise<void> readDone;
    // A shared future, because the task keeps its own copy and a plain future cannot be copied.
    std::shared_future<void> readDoneFuture = readDone.get_future().share();
    std::promise<void> blocking;
    // Submitted without waiting: the task ends only when this thread sets the promise, so waiting
    // for it here would never return.
    _engine->mainExecutor().submit("waitsOnHost", [readDoneFuture, &blocking] {
        blocking.set_value();
        readDoneFuture.wait();
    });
    // The read must not begin until the task really holds the queue; otherwise it could be served
    // before the block and return 80.
    blocking.get_future().wait();

    std::vector<int16_t> stalled(80, -1);
    EXPECT_EQ(_engine->audioDeviceReadBuffer(spk, 3, stalled.data(), stalled.size()), 0);
    // Released only after the read has returned, so the read cannot have been helped by the queue
    // coming free. Settling then lets the queue get past the task before the next read.
    readDone.set_value();
    GroupTest::settle(*_engine);

    // Cleared so that the 700 left by the first read cannot pass for fresh audio.
    std::fill(buffer.begin(), buffer.end(), 0);
    EXPECT_EQ(_engine->audioDeviceReadBuffer(spk, 3, buffer.data(), buffer.size()), 80);
    EXPECT_EQ(buffer[10], 700);
    // The read that gave up must not stay counted as unserved once the queue has caught up.
    EXPECT_EQ(dynamic_cast<ApplicationSpeaker*>(speaker)->unservedReads(), 0u);

    _engine->mainExecutor().submitAndWait("detach", [&] { speaker->removeSource(&source); });
    releaseOutput(speaker);
}

TEST_F(EngineAudioDevicesTest, CleanupReleasesDevicesGroupsLeftBehind)
{
    const int16_t spk = registerDevice(2);
    // The pointer is dropped without a release on purpose: the speaker still has a user when the
    // engine shuts down.
    ASSERT_NE(createOutput(spk), nullptr);
    _engine->stop();
    _engine->performCleanup();
    _engine.reset();
    // The host was told to destroy the instance it created.
    auto calls = gHost.snapshot();
    // Searched for instead of compared in full, since the record also holds the create. The entry
    // sought is operation 2 on instance 3.
    EXPECT_NE(std::find(calls.begin(), calls.end(), std::to_string(spk) + ":3:2"), calls.end()) << ::testing::PrintToString(calls);
}

class EngineRtpAdmissionTest : public GroupEngineTest
{
protected:
    nlohmann::json policyExtra() override { return {{"internals", {{"tuning", {{"maxActiveRtpProcessors", 1}}}}}}; }
};

TEST_F(EngineRtpAdmissionTest, GroupServicesFollowTheEngine)
{
    // The limit takes effect with the start.
    ASSERT_TRUE(_engine->start());
    IGroupServices& services = *_engine;
    // These totals are static and carry over from other tests, so the checks below compare against
    // the values found here.
    const uint64_t allowed = Engine::rtpAllocationsAllowed();
    const uint64_t denied = Engine::rtpAllocationsDenied();
    EXPECT_TRUE(services.admitInboundRtpProcessor());
    // Raised by hand in place of a live processor: with a limit of one, a count of one refuses the
    // next request. It is lowered again because the count is shared by the whole process.
    Engine::activeRtpProcessors().fetch_add(1);
    EXPECT_FALSE(services.admitInboundRtpProcessor());
    Engine::activeRtpProcessors().fetch_sub(1);
    EXPECT_EQ(Engine::rtpAllocationsAllowed(), allowed + 1);
    EXPECT_EQ(Engine::rtpAllocationsDenied(), denied + 1);

    EXPECT_EQ(services.groupTalkerLimit(), 0u) << "the group's own default";

    // The switch is static but is read through the engine's service interface. It is turned off
    // again so that it does not carry over into later tests.
    Engine::setLogAllTraffic(true);
    EXPECT_TRUE(services.logAllTraffic());
    Engine::setLogAllTraffic(false);
    EXPECT_FALSE(services.logAllTraffic());
}

// A talker the engine admitted must count against the limit while it lives.
class SilentOwner : public IInboundRtpProcessorOwner
{
public:
    // Neutral answers throughout: no source is ignored, payload types pass unchanged and no
    // timeline event is made. The test builds a processor but feeds it no packets.
    bool isSourceIgnored(const TalkerIdentity&) override { return false; }
    uint16_t translateRxPayloadType(uint16_t payloadType) override { return payloadType; }
    void onRtpHeaderExtensionReceived(InboundRtpProcessor&, const uint8_t*, size_t) override {}
    void onAudioPolled(InboundRtpProcessor&, const int16_t*, size_t) override {}
    bool getTalkerAudioSettings(InboundRtpProcessor&, bool*, int32_t*, int32_t*, int32_t*) override { return false; }
    IRxTimelineEvent* createRxTimelineEvent() override { return nullptr; }
    void onInboundRtpProcessorDrained(uint32_t) override {}
};

TEST_F(EngineRtpAdmissionTest, ALiveInboundProcessorHoldsItsPlaceUnderTheLimit)
{
    ASSERT_TRUE(_engine->start());
    IGroupServices& services = *_engine;
    // The context takes plain pointers to the owner and the codecs. Both are declared before the
    // talker, so they outlive it even when a failed assertion ends the test early.
    SilentOwner owner;
    RtpPayloadManager codecs{nullptr};
    InboundRtpProcessor::Context context;
    context.owner = &owner;
    context.allocator = _engine.get();
    context.codecs = &codecs;
    ConfigurationObjects::RtpProfile profile;
    ASSERT_TRUE(services.admitInboundRtpProcessor());
    // Building the processor is what takes the place under the limit, and destroying it gives the
    // place back; nothing here touches the count by hand.
    auto talker = std::make_unique<InboundRtpProcessor>(context, 0x5151, profile);
    EXPECT_FALSE(services.admitInboundRtpProcessor()) << "the limit is one and one talker lives";
    talker.reset();
    EXPECT_TRUE(services.admitInboundRtpProcessor()) << "its place is free again";
}

} // namespace

namespace
{

// The host is given the id the registry keys by: ids stay positive 16-bit
// values, wrap to 1 and skip those still held.
TEST_F(EngineAudioDevicesTest, DeviceIdsStaySixteenBitAndSkipHeldOnes)
{
    const std::string input = descriptor(1);
    const int kept = _engine->audioDeviceRegister(input.c_str(), &hostControl);
    ASSERT_EQ(kept, 2) << "after the virtual output";
    int last = kept;
    // Each id is given back at once, yet the next registration moves on to the following number:
    // ids run upward to 32767 before any freed one is used again. The assertions stop the loop at
    // the first mismatch.
    for (int i = 3; i <= INT16_MAX; ++i) {
        last = _engine->audioDeviceRegister(input.c_str(), &hostControl);
        ASSERT_EQ(last, i);
        ASSERT_EQ(_engine->audioDeviceUnregister(static_cast<int16_t>(last)), 0);
    }
    const int wrapped = _engine->audioDeviceRegister(input.c_str(), &hostControl);
    EXPECT_EQ(wrapped, 3) << "1 and 2 are still held";
    // The wrapped id opens a device under the very id the host was given.
    AudioInput* microphone = createInput(static_cast<int16_t>(wrapped));
    ASSERT_NE(microphone, nullptr);
    EXPECT_EQ(microphone->getDeviceId(), wrapped);
    // The first call on record is this create, so the thousands of registrations before it never
    // called the host.
    EXPECT_EQ(gHost.snapshot().front(), std::to_string(wrapped) + ":0:1");
    releaseInput(microphone);
}

} // namespace

namespace
{
int32_t unusedNetworkControl(int16_t, int32_t, const char*, uint8_t*, size_t, int64_t, uintptr_t, uintptr_t)
{
    return 0;
}
} // namespace

TEST_F(EngineAudioDevicesTest, NetworkDevicesGiveGroupsTheirTransport)
{
    EXPECT_FALSE(_engine->hasNetworkDevice("radio-net"));
    EXPECT_EQ(_engine->createDatagramSocketConnection("radio-net", "g1", 0, nullptr, 0), nullptr);

    // Network devices are numbered apart from audio devices: this one gets 1, although the virtual
    // output already holds 1 among the audio ids.
    const int32_t id = _engine->networkDeviceRegister(R"({"name":"radio-net"})", &unusedNetworkControl);
    ASSERT_EQ(id, 1);
    // The name is found whatever its letter case.
    EXPECT_TRUE(_engine->hasNetworkDevice("Radio-Net"));
    IDatagramSocketConnection* made = _engine->createDatagramSocketConnection("radio-net", "g1", 0, nullptr, 0);
    ASSERT_NE(made, nullptr);
    EXPECT_NE(dynamic_cast<AppTransport*>(made), nullptr);
    // The connection is destroyed while its device is still registered.
    _engine->destroyDatagramSocketConnection(made);

    // Once unregistered, the name answers as it did at the start: no device, and a null
    // connection.
    EXPECT_EQ(_engine->networkDeviceUnregister(static_cast<int16_t>(id)), 0);
    EXPECT_FALSE(_engine->hasNetworkDevice("radio-net"));
    EXPECT_EQ(_engine->createDatagramSocketConnection("radio-net", "g1", 0, nullptr, 0), nullptr);
}
