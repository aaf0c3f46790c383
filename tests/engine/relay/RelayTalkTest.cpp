// Two engines talking through a group that reaches its traffic over relay
// streams: the talker's encoded audio leaves through its link's stream
// sends, a relay of the test carries each message to the listener's link,
// and the listener's group receives it as stream data and plays it.  The
// groups open no datagram socket of their own.

#include "tests/engine/relay/RelayTalkSupport.hpp"
#include "tests/engine/relay/TestLeaf.hpp"

#include <map>

namespace
{

class RelayTalkTest : public RelayTest::RelayTalkTestBase
{
protected:
    void SetUp() override
    {
        RelayTest::RelayTalkTestBase::SetUp();
        RelayTest::connectRelayHub(_relay);
    }

    void prepareEngine(Side& side) override
    {
        side.engine->setLeafFactory([this, &side](ILeafNotifications* listener, const char* deviceId,
                                                  const char* nodeId) {
            auto made = std::make_unique<RelayTest::TestLeaf>(_relay, listener, deviceId, nodeId);
            std::lock_guard<std::mutex> hold(_relay.lock);
            _linkOf[&side] = made.get();
            return made;
        });
    }

    // The relay accepts the group's stream as soon as it is registered.
    void onJoinRequested(Side& side, const std::string& groupId) override
    {
        ASSERT_TRUE(NetTest::eventually([&] { return link(side) != nullptr && link(side)->tokenOf(groupId) != 0; }));
        ASSERT_TRUE(link(side)->reportStreamConnected(link(side)->tokenOf(groupId)));
    }

    RelayTest::TestLeaf* link(Side& side)
    {
        std::lock_guard<std::mutex> hold(_relay.lock);
        auto found = _linkOf.find(&side);
        return found != _linkOf.end() ? found->second : nullptr;
    }

    static nlohmann::json relayed()
    {
        return {{"vantors", {{{"host", {{"address", "relay.test"}, {"port", 7443}}}}}}};
    }

    RelayTest::LinkJournal _relay;
    std::map<Side*, RelayTest::TestLeaf*> _linkOf;  // guarded by _relay.lock
};

TEST_F(RelayTalkTest, SpeechCrossesTheRelayStreams)
{
    const std::string group = "{relayed}";
    start(listener, 2, group, 7400, nlohmann::json::object(), relayed());
    start(talker, 1, group, 7400, nlohmann::json::object(), relayed());
    const auto connected = talker.subscriber.texts();
    ASSERT_TRUE(std::any_of(connected.begin(), connected.end(), [&](const std::string& text) {
        return text.find("onGroupConnected|" + group) == 0 && text.find("\"connectionType\":2") != std::string::npos;
    })) << "connected over the relay stream";
    talker.engine->beginGroupTx(group.c_str(), 2, 0);
    ASSERT_TRUE(NetTest::eventually([&] { return talker.saw("onGroupTxStarted|" + group); }));

    const auto got = talkAndListen(group);

    // Every packet left through the talker's stream, the audio as media.
    const uint16_t talkerToken = link(talker)->tokenOf(group);
    size_t media = 0;
    for (const auto& message : _relay.sentMessages()) {
        EXPECT_EQ(link(talker)->index(), message.link) << "the listener sends nothing";
        EXPECT_EQ(talkerToken, message.token);
        media += message.udpAllowed ? 1 : 0;
    }
    EXPECT_GT(media, speech.size() / 160) << "one media message per 20 ms frame at least";
    ASSERT_GT(got.size(), speech.size());
    const double snr = GroupTest::segmentalSnrDb(speech, got);
    EXPECT_GT(snr, 25.0);
    std::printf("engine to engine over relay streams: segmental SNR %.1f dB over %zu samples\n", snr, got.size());
    EXPECT_TRUE(NetTest::eventually([&] { return listener.saw("onGroupRxEnded|" + group); }));
}

} // namespace
