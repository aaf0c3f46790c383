// Two engines in one private network namespace talking through a group, the
// way a host drives them: the talker's host writes PCM to its application
// microphone (the write behind corvelAudioDeviceWriteBuffer) after
// beginGroupTx, and the listener's host reads its application speaker.  The
// whole path runs: subscription of the group to the shared microphone, the
// capture chain and encoder, packetisation, the engine's smoothing tick, UDP
// multicast, the receive path and the mix.
#include "tests/engine/core/GroupTestSupport.hpp"
#include "tests/engine/groups/GroupTestSupport.hpp"
#include "tests/engine/net/NetTestSupport.hpp"

#include <chrono>
#include <thread>

namespace
{

int32_t talkHostControl(int16_t, int16_t, CorvelAudioDeviceCtlOp_t op, uintptr_t)
{
    return op == CorvelAudioDeviceCtlOpCreateInstance ? 3 : 0;
}

class EngineGroupTalkTest : public NetTest::PrivateNetworkTest
{
protected:
    struct Side
    {
        std::unique_ptr<Engine> engine;
        GroupTest::RecordingSubscriber subscriber;
        int16_t device = 0;

        bool saw(const std::string& prefix)
        {
            for (const std::string& text : subscriber.texts()) {
                if (text.rfind(prefix, 0) == 0)
                    return true;
            }
            return false;
        }
    };

    void SetUp() override
    {
        NetTest::PrivateNetworkTest::SetUp();
        if (IsSkipped())
            return;
        CORVEL_REQUIRE_PROGRAM("openssl");
        identity = EngineTest::makeIdentity(dir);
        speech = GroupTest::readRaw(TestSupport::sourceDir() + "/tests/engine/media/data/speech-8000.raw");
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

    void start(Side& side, int direction, const std::string& groupId, int port)
    {
        side.engine = std::make_unique<Engine>();
        side.engine->performInitialization();
        const nlohmann::json audio = {{"audio", {{"internalRate", 8000}, {"internalChannels", 1}}}};
        ASSERT_TRUE(side.engine->setPolicy(EngineTest::basePolicy(dir, identity, audio).dump().c_str()));
        side.engine->setGroupNotificationSubscriber(&side.subscriber);
        ASSERT_TRUE(side.engine->start());
        const std::string descriptor =
            nlohmann::json{{"samplingRate", 8000}, {"channels", 1}, {"direction", direction}}.dump();
        side.device = static_cast<int16_t>(side.engine->audioDeviceRegister(descriptor.c_str(), &talkHostControl));
        ASSERT_GT(side.device, 0);
        const nlohmann::json address = {{"address", "239.1.2.3"}, {"port", port}};
        const nlohmann::json group = {
            {"id", groupId},
            {"type", 1},
            {"interfaceName", "lo"},
            {"rx", address},
            {"tx", address},
            {"audio", {{"inputId", direction == 1 ? side.device : -1}, {"outputId", direction == 2 ? side.device : -1}}},
            {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
        };
        side.engine->createGroup(group.dump().c_str());
        side.engine->joinGroup(groupId.c_str());
        ASSERT_TRUE(NetTest::eventually([&] { return side.saw("onGroupConnected|" + groupId); }));
    }

    TestSupport::TempDir dir;
    EngineTest::Identity identity;
    std::vector<int16_t> speech;
    Side talker;
    Side listener;
};

TEST_F(EngineGroupTalkTest, OneEngineTalksAndTheOtherHearsIt)
{
    start(listener, 2, "{listener}", 7400);
    start(talker, 1, "{talker}", 7400);
    talker.engine->beginGroupTx("{talker}", 2, 0);
    ASSERT_TRUE(NetTest::eventually([&] { return talker.saw("onGroupTxStarted|{talker}"); }));

    std::vector<int16_t> utterance(8000, 0);
    utterance.insert(utterance.end(), speech.begin(), speech.end());
    utterance.insert(utterance.end(), 4000, 0);
    std::atomic<bool> done{false};
    std::thread host([&] {
        auto next = std::chrono::steady_clock::now();
        for (size_t at = 0; at + 160 <= utterance.size(); at += 160) {
            EXPECT_EQ(talker.engine->audioDeviceWriteBuffer(talker.device, 3, utterance.data() + at, 160), 0);
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
        talker.engine->endGroupTx("{talker}");
        done = true;
    });
    const auto got = GroupTest::readSpeakerUntil(
        [&](int16_t* block, size_t count) {
            return listener.engine->audioDeviceReadBuffer(listener.device, 3, block, count);
        },
        done);
    host.join();
    ASSERT_GT(got.size(), speech.size());
    const double snr = GroupTest::segmentalSnrDb(speech, got);
    EXPECT_GT(snr, 25.0);
    std::printf("engine to engine through the host's devices: segmental SNR %.1f dB over %zu samples\n", snr,
                got.size());
    EXPECT_TRUE(NetTest::eventually([&] { return talker.saw("onGroupTxEnded|{talker}"); }));
    EXPECT_TRUE(NetTest::eventually([&] { return listener.saw("onGroupRxEnded|{listener}"); }));
}

} // namespace
