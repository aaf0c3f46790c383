#pragma once

// Two started engines in one private network namespace, each with an
// application device of the host and one audio group on a shared multicast
// address: the talking side's device is its microphone, the listening
// side's its speaker.  Both are driven as a host drives them.

#include "tests/engine/core/GroupTestSupport.hpp"
#include "tests/engine/groups/GroupTestSupport.hpp"
#include "tests/engine/net/NetTestSupport.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace GroupTest
{

inline constexpr int16_t kTwoEngineInstance = 3;

// The host's device control: instance 3 for every device, everything else
// accepted.
inline int32_t twoEngineHostControl(int16_t, int16_t, CorvelAudioDeviceCtlOp_t op, uintptr_t)
{
    return op == CorvelAudioDeviceCtlOpCreateInstance ? kTwoEngineInstance : 0;
}

class TwoEngineGroupTest : public NetTest::PrivateNetworkTest
{
protected:
    static constexpr int16_t kInstance = kTwoEngineInstance;

    struct Side
    {
        std::unique_ptr<Engine> engine;
        RecordingSubscriber subscriber;
        int16_t device = 0;

        bool saw(const std::string& prefix) { return count(prefix) > 0; }
        size_t count(const std::string& prefix)
        {
            size_t n = 0;
            for (const std::string& text : subscriber.texts())
                n += text.rfind(prefix, 0) == 0 ? 1 : 0;
            return n;
        }
    };

    void SetUp() override
    {
        NetTest::PrivateNetworkTest::SetUp();
        if (IsSkipped())
            return;
        CORVEL_REQUIRE_PROGRAM("openssl");
        identity = EngineTest::makeIdentity(dir);
        speech = readRaw(TestSupport::sourceDir() + "/tests/engine/media/data/speech-8000.raw");
        ASSERT_FALSE(speech.empty());
    }

    void TearDown() override
    {
        for (Side* side : {&talker, &listener}) {
            if (side->engine != nullptr) {
                side->engine->stop();
                side->engine->performCleanup();
                side->engine.reset();
            }
        }
    }

    // Before the side's engine starts (its policy is set).
    virtual void prepareEngine(Side& side) { (void)side; }
    // After the side's group was asked to join, before the test waits for it
    // to report connected.
    virtual void onJoinRequested(Side& side, const std::string& groupId)
    {
        (void)side;
        (void)groupId;
    }

    // Starts side's engine at 8 kHz mono (policyExtra merged over that),
    // registers its device (direction 1 microphone, 2 speaker), creates and
    // joins the group (groupExtra merged over its definition) and waits until
    // it is connected.
    void start(Side& side, int direction, const std::string& groupId, int port,
               const nlohmann::json& policyExtra = nlohmann::json::object(),
               const nlohmann::json& groupExtra = nlohmann::json::object())
    {
        side.engine = std::make_unique<Engine>();
        side.engine->performInitialization();
        // No machine devices: the default devices are the host's.
        nlohmann::json extra = {{"audio", {{"internalRate", 8000}, {"internalChannels", 1}, {"hardwareEnabled", false}}}};
        extra.merge_patch(policyExtra);
        ASSERT_TRUE(side.engine->setPolicy(EngineTest::basePolicy(dir, identity, extra).dump().c_str()));
        side.engine->setGroupNotificationSubscriber(&side.subscriber);
        prepareEngine(side);
        ASSERT_TRUE(side.engine->start());
        const std::string descriptor =
            nlohmann::json{{"samplingRate", 8000}, {"channels", 1}, {"direction", direction}}.dump();
        side.device = static_cast<int16_t>(side.engine->audioDeviceRegister(descriptor.c_str(), &twoEngineHostControl));
        ASSERT_GT(side.device, 0);
        const nlohmann::json address = {{"address", "239.1.2.3"}, {"port", port}};
        nlohmann::json group = {
            {"id", groupId},
            {"type", 1},
            {"interfaceName", "lo"},
            {"rx", address},
            {"tx", address},
            {"audio", {{"inputId", direction == 1 ? side.device : -1}, {"outputId", direction == 2 ? side.device : -1}}},
            {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
        };
        group.merge_patch(groupExtra);
        side.engine->createGroup(group.dump().c_str());
        side.engine->joinGroup(groupId.c_str());
        onJoinRequested(side, groupId);
        ASSERT_TRUE(NetTest::eventually([&] { return side.saw("onGroupConnected|" + groupId); }));
    }

    // The talker's host says the test speech (between 1 s and 0.5 s of
    // silence) into its microphone at the 20 ms pace of a host, inside
    // beginGroupTx and endGroupTx on the talker's group, while the
    // listener's host reads its speaker; returns what the listener played.
    std::vector<int16_t> talkAndListen(const std::string& talkerGroupId)
    {
        std::atomic<bool> done{false};
        std::thread host([&] {
            say(talkerGroupId);
            done = true;
        });
        auto got = listen(done);
        host.join();
        return got;
    }

    // The talker's host half of talkAndListen: the utterance at a host's
    // pace, then endGroupTx.
    void say(const std::string& talkerGroupId)
    {
        std::vector<int16_t> utterance(8000, 0);
        utterance.insert(utterance.end(), speech.begin(), speech.end());
        utterance.insert(utterance.end(), 4000, 0);
        auto next = std::chrono::steady_clock::now();
        for (size_t at = 0; at + 160 <= utterance.size(); at += 160) {
            EXPECT_EQ(talker.engine->audioDeviceWriteBuffer(talker.device, kInstance, utterance.data() + at, 160), 0);
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
        talker.engine->endGroupTx(talkerGroupId.c_str());
    }

    // What the listener's host reads at its 10 ms pace until done, and a
    // while after.
    std::vector<int16_t> listen(const std::atomic<bool>& done)
    {
        return readSpeakerUntil(
            [this](int16_t* block, size_t count) {
                return listener.engine->audioDeviceReadBuffer(listener.device, kInstance, block, count);
            },
            done);
    }

    TestSupport::TempDir dir;
    EngineTest::Identity identity;
    std::vector<int16_t> speech;
    Side talker;
    Side listener;
};

} // namespace GroupTest
