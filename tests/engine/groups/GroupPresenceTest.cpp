// A presence group in simulated time: what its own descriptors carry, when
// they go out, how the host's changes reach them, and the table of the nodes
// it hears, hostile datagrams included.  The group sends over the capture
// transport and the test hands it received datagrams as its reader would.
#include "tests/engine/groups/PresenceTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "runtime/utils/Time.hpp"

#include <gtest/gtest.h>


using namespace GroupTest;
using Json = nlohmann::json;

namespace
{

// The engine's own wall clock: time() reads the kernel's coarse clock, which
// can still show the last second for a few milliseconds after the engine's
// clock has moved on, so a descriptor stamped at a second's turn looked
// later than the time taken after it.
uint32_t wallSeconds()
{
    return static_cast<uint32_t>(Utils::systemNowMs() / 1000);
}

class GroupPresenceTest : public ::testing::Test
{
protected:
    HeldReference<Group> joined(ConfigurationObjects::Group config = PresenceEngine::presenceGroup(6000))
    {
        return engine.joinedPresenceGroup(config);
    }

    // The descriptor text of one datagram, checking its terminating NUL.
    static std::string textOf(const std::string& datagram)
    {
        EXPECT_FALSE(datagram.empty());
        EXPECT_EQ(datagram.back(), '\0');
        EXPECT_EQ(datagram.find('\0'), datagram.size() - 1);
        return datagram.substr(0, datagram.size() - 1);
    }

    PresenceEngine engine;
};

TEST_F(GroupPresenceTest, OwnDescriptorOnTheWireAndInTheReport)
{
    const uint32_t before = wallSeconds();
    auto group = joined();
    const uint32_t after = wallSeconds();
    const uint64_t now = PresenceEngine::kStart;

    // Connecting sends at once; the first descriptor asks the others to
    // announce themselves.
    auto sent = engine.sentDescriptors();
    ASSERT_EQ(sent.size(), 1u);
    const std::string text = textOf(sent[0]);
    const Json wire = Json::parse(text);
    EXPECT_EQ(wire.dump(), text) << "compact, keys in name order";
    EXPECT_FALSE(wire.value("self", false));
    EXPECT_TRUE(wire["announceOnReceive"].get<bool>());
    EXPECT_EQ(wire["identity"]["nodeId"], kOwnNodeId);
    EXPECT_EQ(wire["identity"]["displayName"], "under test");

    // ts is the wall clock; nextUpdate promises 1.575 times the distance to
    // the next send plus a second, in whole seconds.
    const uint32_t ts = wire["ts"].get<uint32_t>();
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    const uint64_t next = group->nextPresenceSendTs();
    EXPECT_EQ(group->lastPresenceSentTs(), now);
    EXPECT_GE(next, now + 30000);
    EXPECT_LE(next, now + 30999);
    const uint64_t d = next - now + 1000;
    const uint64_t y = d + d / 2;
    EXPECT_EQ(wire["nextUpdate"].get<uint32_t>(), ts + (y + y / 20) / 1000);

    // The host sees the same descriptor with self set, as the own node.
    ASSERT_EQ(engine.count("onGroupNodeDiscovered"), 1u);
    const Json reported = Json::parse(engine.payloads("onGroupNodeDiscovered")[0]);
    EXPECT_TRUE(reported["self"].get<bool>());
    Json withoutSelf = reported;
    withoutSelf.erase("self");
    EXPECT_EQ(withoutSelf, wire);

    // Housekeeping sends again only once the next send is due; the second
    // descriptor asks nobody to announce.
    engine.clockMs = next - 1;
    engine.housekeep(*group.get());
    EXPECT_TRUE(engine.sentDescriptors().empty());
    engine.clockMs = next;
    engine.housekeep(*group.get());
    sent = engine.sentDescriptors();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(Json::parse(textOf(sent[0]))["announceOnReceive"].get<bool>());
    EXPECT_EQ(engine.count("onGroupNodeRediscovered"), 1u);
    EXPECT_EQ(group->presenceNodes().size(), 1u);

    // Leaving sends a last descriptor that says so (nextUpdate 0), then
    // reports every node gone.
    engine.onQueue([&] { group->leave(true); });
    sent = engine.sentDescriptors();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Json::parse(textOf(sent[0]))["nextUpdate"].get<uint32_t>(), 0u);
    EXPECT_EQ(engine.count("onGroupNodeUndiscovered"), 1u);
    EXPECT_EQ(group->presenceNodes().size(), 0u);
}

TEST_F(GroupPresenceTest, SendTimingSpreadsWithKnownNodes)
{
    auto group = joined();
    const uint32_t now = wallSeconds();
    for (int i = 0; i < 120; ++i) {
        engine.deliver(*group.get(), peerDescriptor("{node-" + std::to_string(i) + "}", now, 30));
    }
    ASSERT_EQ(group->presenceNodes().size(), 121u);  // with the own entry
    uint64_t lowest = UINT64_MAX;
    uint64_t highest = 0;
    for (int round = 0; round < 200; ++round) {
        engine.clockMs = PresenceEngine::kStart + 1000000 * (round + 1);
        engine.onQueue([&] { group->sendPresenceDescriptor(); });
        const uint64_t gap = group->nextPresenceSendTs() - group->lastPresenceSentTs();
        lowest = std::min(lowest, gap);
        highest = std::max(highest, gap);
    }
    // 30 s, one more second per 50 known nodes, and up to 999 ms of jitter.
    EXPECT_GE(lowest, 32000u);
    EXPECT_LE(highest, 32999u);
    EXPECT_LT(lowest, highest);
}

TEST_F(GroupPresenceTest, AnnouncementRequestsHonourTheMinimumInterval)
{
    auto group = joined();
    engine.sentDescriptors();
    const uint64_t sentAt = PresenceEngine::kStart;
    const uint64_t due = group->nextPresenceSendTs();
    const std::string asking = peerDescriptor("{asker}", wallSeconds(), 30, true);

    // Within minIntervalSecs (5, in seconds) of the last send: nothing moves,
    // also well past 5 milliseconds.
    for (uint64_t after : {uint64_t{1}, uint64_t{1000}, uint64_t{5000}}) {
        engine.clockMs = sentAt + after;
        engine.deliver(*group.get(), asking);
        EXPECT_EQ(group->nextPresenceSendTs(), due) << after;
    }
    // Later, the request pulls the send forward by at most 5 s from now; the
    // engine's next housekeeping comes first, so it is left to housekeeping.
    engine.clockMs = sentAt + 6000;
    engine.deliver(*group.get(), asking);
    EXPECT_LT(group->nextPresenceSendTs(), due);
    EXPECT_GE(group->nextPresenceSendTs(), sentAt + 6000);
    EXPECT_LT(group->nextPresenceSendTs(), sentAt + 11000);
    EXPECT_TRUE(engine.sentDescriptors().empty());

    // When the candidate comes before the engine's next housekeeping pass,
    // it is sent at once.
    engine.clockMs = sentAt + 20000;
    engine.onQueue([&] { group->sendPresenceDescriptor(); });
    engine.sentDescriptors();
    engine.clockMs = sentAt + 26000;
    engine.nextHousekeepingMs = sentAt + 40000;
    engine.deliver(*group.get(), asking);
    EXPECT_EQ(engine.sentDescriptors().size(), 1u);
    EXPECT_EQ(group->lastPresenceSentTs(), sentAt + 26000);
}

TEST_F(GroupPresenceTest, HostUpdatesKeepNodeIdAndGroupItems)
{
    auto group = joined();
    ConfigurationObjects::PresenceDescriptorGroupItem item;
    item.groupId = "{audio-1}";
    item.alias = "alpha";
    item.status = 3;
    engine.onQueue([&] { group->updatePresenceGroupItem(item); });
    engine.sentDescriptors();

    ConfigurationObjects::PresenceDescriptor update;
    update.identity.nodeId = "{someone-else}";
    update.identity.displayName = "renamed";
    update.comment = "on patrol";
    update.disposition = 7;
    update.groupAliases.resize(2);
    update.ts = 5;
    update.nextUpdate = 6;
    bool result = false;
    engine.onQueue([&] { result = group->updatePresenceDescriptor(update, false); });
    EXPECT_TRUE(result);
    const auto& own = group->myPresenceDescriptor();
    EXPECT_EQ(own.identity.nodeId, kOwnNodeId);
    EXPECT_EQ(own.identity.displayName, "renamed");
    EXPECT_EQ(own.comment, "on patrol");
    EXPECT_EQ(own.disposition, 7u);
    ASSERT_EQ(own.groupAliases.size(), 1u);
    EXPECT_EQ(own.groupAliases[0], item);
    EXPECT_TRUE(engine.sentDescriptors().empty());

    // A forced beacon carries the change at once.
    engine.onQueue([&] { result = group->updatePresenceDescriptor(update, true); });
    auto sent = engine.sentDescriptors();
    ASSERT_EQ(sent.size(), 1u);
    const Json wire = Json::parse(sent[0].c_str());
    EXPECT_EQ(wire["comment"], "on patrol");
    EXPECT_EQ(wire["identity"]["nodeId"], kOwnNodeId);

    // Listen-only: accepted, nothing changes; another group type: refused.
    auto listenOnlyConfig = PresenceEngine::presenceGroup(6001, "{listener}");
    listenOnlyConfig.presence.listenOnly = true;
    auto listener = joined(listenOnlyConfig);
    auto audio = engine.makeGroup(TestEngine::audioGroup(6002, "{audio}"));
    CapturingLogger logger;
    bool listenOnlyResult = false;
    bool audioResult = true;
    engine.onQueue([&] {
        listenOnlyResult = listener->updatePresenceDescriptor(update, true);
        audioResult = audio->updatePresenceDescriptor(update, true);
    });
    EXPECT_TRUE(listenOnlyResult);
    EXPECT_EQ(listener->myPresenceDescriptor().comment, "");
    EXPECT_FALSE(audioResult);
    EXPECT_EQ(logger.count(ILogger::Level::error, "Group", "failed to update presence descriptor - not a presence group"),
              1u);
    EXPECT_TRUE(engine.sentDescriptors().empty());
}

TEST_F(GroupPresenceTest, GroupItemsAddReplaceAndRemove)
{
    auto group = joined();
    using Item = ConfigurationObjects::PresenceDescriptorGroupItem;
    auto item = [](const char* id, const char* alias) {
        Item i;
        i.groupId = id;
        i.alias = alias;
        return i;
    };
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& each : group->myPresenceDescriptor().groupAliases) {
            out.push_back(each.groupId + "=" + each.alias);
        }
        return out;
    };
    const size_t reportsBefore = engine.count("onGroupNodeRediscovered");
    engine.onQueue([&] {
        group->updatePresenceGroupItem(item("{a}", "one"));
        group->updatePresenceGroupItem(item("{b}", "two"));
        group->updatePresenceGroupItem(item("{a}", "uno"));  // replaces in place
        group->updatePresenceGroupItem(item("{A}", "caps"));  // ids match exactly
    });
    EXPECT_EQ(ids(), (std::vector<std::string>{"{a}=uno", "{b}=two", "{A}=caps"}));
    engine.onQueue([&] {
        group->removePresenceGroupItem("{B}");
        group->removePresenceGroupItem("{a}");
    });
    EXPECT_EQ(ids(), (std::vector<std::string>{"{b}=two", "{A}=caps"}));
    // Every change refreshes the own node for the host, also a removal that
    // found nothing.
    EXPECT_EQ(engine.count("onGroupNodeRediscovered") - reportsBefore, 6u);
    const Json own = Json::parse(engine.payloads("onGroupNodeRediscovered").back());
    EXPECT_EQ(own["groupAliases"].size(), 2u);
    EXPECT_TRUE(own["self"].get<bool>());
}

TEST_F(GroupPresenceTest, PeersAreDiscoveredRediscoveredAndUndiscovered)
{
    CapturingLogger logger;
    auto group = joined();
    const uint32_t ts = wallSeconds();
    const uint64_t t0 = PresenceEngine::kStart + 500;
    engine.clockMs = t0;
    const std::string first = peerDescriptor("{peer-1}", ts, 10, false, "first");
    engine.deliver(*group.get(), first);
    engine.deliver(*group.get(), peerDescriptor("{peer-1}", ts, 10, false, "second"));
    ASSERT_EQ(engine.count("onGroupNodeDiscovered"), 2u);  // the own node, then the peer
    EXPECT_EQ(engine.payloads("onGroupNodeDiscovered")[1], first.substr(0, first.size() - 1));
    ASSERT_EQ(engine.count("onGroupNodeRediscovered"), 1u);
    EXPECT_EQ(Json::parse(engine.payloads("onGroupNodeRediscovered")[0])["comment"], "second");

    // 1.5 times its 10 s after the last descriptor, exactly once.
    const uint64_t stale = t0 + 15000;
    EXPECT_EQ(group->presenceNodes().find("{peer-1}")->staleMs, stale);
    engine.clockMs = stale - 1;
    engine.housekeep(*group.get());
    EXPECT_EQ(engine.count("onGroupNodeUndiscovered"), 0u);
    engine.clockMs = stale + 250;
    engine.housekeep(*group.get());
    engine.housekeep(*group.get());
    ASSERT_EQ(engine.count("onGroupNodeUndiscovered"), 1u);
    EXPECT_EQ(Json::parse(engine.payloads("onGroupNodeUndiscovered")[0])["comment"], "second");
    EXPECT_EQ(logger.count(ILogger::Level::warning, "Group", "node '{peer-1}' has disappeared (diff=-250)"), 1u);

    // A departure (nextUpdate equal to ts) removes a known node at once and
    // means nothing from an unknown one.
    engine.deliver(*group.get(), peerDescriptor("{peer-2}", ts, 30));
    engine.deliver(*group.get(), peerDescriptor("{peer-2}", ts, 0));
    engine.deliver(*group.get(), peerDescriptor("{stranger}", ts, 0));
    EXPECT_EQ(engine.count("onGroupNodeUndiscovered"), 2u);
    EXPECT_EQ(group->presenceNodes().size(), 1u);
    engine.clockMs = stale + 1000000;
    engine.housekeep(*group.get());
    EXPECT_EQ(engine.count("onGroupNodeUndiscovered"), 2u);
}

// Datagrams a presence group must survive: each changes a counter and
// nothing else.
TEST_F(GroupPresenceTest, MalformedDatagramsOnlyCount)
{
    auto group = joined();
    const uint32_t ts = wallSeconds();
    engine.deliver(*group.get(), peerDescriptor("{peer}", ts, 30));
    const auto eventsBefore = engine.events();
    struct Case
    {
        const char* name;
        std::string datagram;
        uint64_t ConfigurationObjects::GroupHealthReport::*counter;
    } cases[] = {
        {"not JSON", "hello there", &ConfigurationObjects::GroupHealthReport::presenceDeserializationFailures},
        {"truncated", peerDescriptor("{peer}", ts, 30).substr(0, 40),
         &ConfigurationObjects::GroupHealthReport::presenceDeserializationFailures},
        {"only a NUL", std::string(1, '\0'), &ConfigurationObjects::GroupHealthReport::presenceDeserializationFailures},
        {"binary", std::string("\xff\xfe\x00\x01\x02", 5),
         &ConfigurationObjects::GroupHealthReport::presenceDeserializationFailures},
        {"NUL before the text", std::string(1, '\0') + peerDescriptor("{other}", ts, 30),
         &ConfigurationObjects::GroupHealthReport::presenceDeserializationFailures},
        {"an array", "[1,2,3]", &ConfigurationObjects::GroupHealthReport::generalErrors},
        {"no node id", R"({"ts":5,"nextUpdate":50})", &ConfigurationObjects::GroupHealthReport::generalErrors},
    };
    for (const auto& c : cases) {
        const uint64_t before = group->healthReport().*c.counter;
        engine.deliver(*group.get(), c.datagram);
        EXPECT_EQ(group->healthReport().*c.counter, before + 1) << c.name;
    }
    EXPECT_EQ(group->presenceNodes().size(), 2u);
    EXPECT_EQ(group->presenceNodes().find("{peer}")->descriptorJson,
              Json::parse(peerDescriptor("{peer}", ts, 30).c_str()).dump());
    std::vector<std::string> reports;
    for (const auto& e : engine.events()) {
        if (e != "onGroupHealthReport") {
            reports.push_back(e);
        }
    }
    EXPECT_EQ(reports, eventsBefore);
}

// The three ways one made-up datagram could hurt the table.
TEST_F(GroupPresenceTest, SpoofedDescriptorsCannotPinLockOutOrReplaceNodes)
{
    CapturingLogger logger;
    auto group = joined();
    const uint32_t ts = wallSeconds();
    const uint64_t now = PresenceEngine::kStart;

    // An advertised interval near 2^32 s counts as one day.
    engine.deliver(*group.get(), peerDescriptor("{far-future}", ts, 0xFFFFFFFFll - ts));
    EXPECT_EQ(group->presenceNodes().find("{far-future}")->staleMs, now + 86400000ull * 3 / 2);
    engine.clockMs = now + 86400000ull * 3 / 2;
    engine.housekeep(*group.get());
    EXPECT_EQ(group->presenceNodes().find("{far-future}"), nullptr);
    engine.clockMs = now;
    const size_t goneBefore = engine.count("onGroupNodeUndiscovered");

    // Our own id, in any case: ignored and counted; our entry stays ours.
    const std::string ownBefore = group->presenceNodes().find(kOwnNodeId)->descriptorJson;
    const size_t reportsBefore = engine.events().size();
    engine.deliver(*group.get(), peerDescriptor(kOwnNodeId, ts, 0));
    engine.deliver(*group.get(), peerDescriptor(Utils::toLowerAscii(kOwnNodeId), ts, 30, true));
    std::string upper = kOwnNodeId;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    engine.deliver(*group.get(), peerDescriptor(upper, ts, 30));
    EXPECT_EQ(group->presenceOwnIdDescriptorsIgnored(), 3u);
    EXPECT_EQ(group->presenceNodes().find(kOwnNodeId)->descriptorJson, ownBefore);
    EXPECT_EQ(group->presenceNodes().size(), 1u);
    EXPECT_EQ(engine.events().size(), reportsBefore);
    engine.clockMs = now + 100000000;
    engine.housekeep(*group.get());
    EXPECT_EQ(engine.count("onGroupNodeUndiscovered"), goneBefore);
    engine.clockMs = now;

    // A flood of node ids: the limit holds, refusals are counted and logged
    // once, known nodes still refresh.
    engine.onQueue([&] { group->setMaxPresenceNodes(3); });
    for (int i = 0; i < 10; ++i) {
        engine.deliver(*group.get(), peerDescriptor("{flood-" + std::to_string(i) + "}", ts, 30));
    }
    EXPECT_EQ(group->presenceNodes().size(), 4u);  // three and the own entry
    EXPECT_EQ(group->presenceNodeLimitHits(), 7u);
    EXPECT_EQ(logger.countContaining("Group", "presence node limit of 3 reached - node '{flood-3}' refused"), 1u);
    EXPECT_EQ(logger.countContaining("Group", "presence node limit"), 1u);
    const size_t rediscovered = engine.count("onGroupNodeRediscovered");
    engine.deliver(*group.get(), peerDescriptor("{flood-0}", ts, 30));
    EXPECT_EQ(engine.count("onGroupNodeRediscovered"), rediscovered + 1);
}

// Only this node's own entry may tell the host "this is you": a peer whose
// descriptor claims "self" must still reach the host as a remote node, and
// with everything else it sent.
TEST_F(GroupPresenceTest, APeerCannotClaimToBeThisNode)
{
    auto group = joined();
    const uint32_t ts = wallSeconds();
    const auto claiming = [&](const std::string& nodeId, int64_t intervalSecs, const std::string& self) {
        std::string text = peerDescriptor(nodeId, ts, intervalSecs, false, "from " + nodeId);
        text.pop_back();
        text.pop_back();  // the closing brace: the claim goes last, so a duplicate wins
        return text + R"(,"extension":{"kept":[1,2]},"self":)" + self + "}" + std::string(1, '\0');
    };
    // true as this node writes it; any other value a host might read as true;
    // a duplicate whose last value is the claim.
    const std::string claims[] = {"true", "1", R"("yes")", R"(false,"self":true)"};
    for (const std::string& self : claims) {
        SCOPED_TRACE(self);
        const std::string nodeId = "{claims-" + std::to_string(&self - claims) + "}";
        const size_t discovered = engine.count("onGroupNodeDiscovered");
        const size_t rediscovered = engine.count("onGroupNodeRediscovered");
        const size_t undiscovered = engine.count("onGroupNodeUndiscovered");
        engine.deliver(*group.get(), claiming(nodeId, 30, self));
        engine.deliver(*group.get(), claiming(nodeId, 30, self));
        engine.deliver(*group.get(), claiming(nodeId, 0, self));
        ASSERT_EQ(engine.count("onGroupNodeDiscovered"), discovered + 1);
        ASSERT_EQ(engine.count("onGroupNodeRediscovered"), rediscovered + 1);
        ASSERT_EQ(engine.count("onGroupNodeUndiscovered"), undiscovered + 1);
        for (const std::string& report : {engine.payloads("onGroupNodeDiscovered").back(),
                                          engine.payloads("onGroupNodeRediscovered").back(),
                                          engine.payloads("onGroupNodeUndiscovered").back()}) {
            const Json reported = Json::parse(report);
            EXPECT_FALSE(reported.contains("self")) << report;
            EXPECT_EQ(reported["identity"]["nodeId"], nodeId);
            EXPECT_EQ(reported["comment"], "from " + nodeId);
            EXPECT_EQ(reported["extension"], Json::parse(R"({"kept":[1,2]})"));
        }
    }

    // A claim in a descriptor nested deeper than any real one: taking the
    // claim out means writing the text anew, which recurses once per level,
    // so it is refused and counted like any other bad descriptor.
    std::string deep = peerDescriptor("{deep}", ts, 30);
    deep.resize(deep.size() - 2);
    deep += R"(,"self":true,"deep":)" + std::string(20000, '[') + std::string(20000, ']') + "}" + std::string(1, '\0');
    const uint64_t failures = group->healthReport().presenceDeserializationFailures;
    const size_t discovered = engine.count("onGroupNodeDiscovered");
    engine.deliver(*group.get(), deep);
    EXPECT_EQ(group->healthReport().presenceDeserializationFailures, failures + 1);
    EXPECT_EQ(engine.count("onGroupNodeDiscovered"), discovered);

    // The own entry still says so, and the table holds no one else.
    EXPECT_TRUE(Json::parse(group->presenceNodes().find(kOwnNodeId)->descriptorJson)["self"].get<bool>());
    EXPECT_EQ(group->presenceNodes().size(), 1u);
}

TEST_F(GroupPresenceTest, ListenOnlyNeverSends)
{
    auto config = PresenceEngine::presenceGroup(6003);
    config.presence.listenOnly = true;
    auto group = joined(config);
    const uint32_t ts = wallSeconds();
    engine.deliver(*group.get(), peerDescriptor("{peer}", ts, 30, true));
    for (int i = 1; i <= 5; ++i) {
        engine.clockMs = PresenceEngine::kStart + 60000 * i;
        engine.housekeep(*group.get());
        engine.onQueue([&] {
            group->sendPresenceDescriptor();
            group->announcePresenceSoon();
        });
    }
    engine.onQueue([&] { group->leave(true); });
    EXPECT_TRUE(engine.sentDescriptors().empty());
    EXPECT_EQ(engine.count("onGroupNodeDiscovered"), 1u);  // the peer; no own node
    EXPECT_EQ(group->txTraffic().packets, 0u);
}

} // namespace
