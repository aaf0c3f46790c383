// A group's housekeeping in simulated time (multicast failover, RTCP alias
// expiry) and the reports the host asks for (health, statistics, timeline).
#include "tests/engine/groups/PresenceTestSupport.hpp"
#include "engine/relay/Leaf.hpp"
#include "tests/engine/groups/WireBytes.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace GroupTest;
using Json = nlohmann::json;

namespace
{

using WireBytes::Bytes;

// Checks a group's housekeeping and reports against an engine whose clock is a plain variable. A
// test makes a group, joins it or hands it datagrams, moves time by assigning engine.clockMs, and
// then runs housekeeping or asks for a report in a task on the engine's queue. Results come back
// as recorded events, log lines and getters. Setting the clock does nothing by itself: the
// housekeeping call that follows is what acts on the new time.
class GroupReportsTest : public ::testing::Test
{
protected:
    // Hands one datagram to the group and drains the queue, so its effects can be checked as soon
    // as this returns. The RTCP test passes channel 1; channel 0 is the default.
    void deliver(Group& group, const Bytes& datagram, intptr_t channel = 0)
    {
        group.onPacketReceived(channel, engine.allocateInboundPacketBuffer(datagram.data(), datagram.size()));
        engine.drain();
    }

    PresenceEngine engine;
};

TEST_F(GroupReportsTest, DueFailoverOpensTheDirectTransports)
{
    auto config = PresenceEngine::presenceGroup(6100, "{failover}");
    config.type = ConfigurationObjects::Group::gtAudio;
    config.enableMulticastFailover = true;
    config.multicastFailoverSecs = 10;
    auto group = engine.makeGroup(config);
    // A relay link with no relay behind it: its stream never connects.
    Leaf relay(nullptr, nullptr, "device", "node");
    engine.onQueue([&] {
        group->addLeaf(&relay, "mission");
        group->join();
    });
    engine.drain();
    EXPECT_EQ(group->connectionMode(), Group::kConnectionRelay);
    // The deadline is an absolute time in milliseconds: the 10 seconds become 10000 and are added
    // to the clock at the join.
    EXPECT_EQ(group->multicastFailoverTs(), PresenceEngine::kStart + 10000);

    // One millisecond short of the deadline, so this housekeeping pass must leave the group
    // waiting on its relay.
    engine.clockMs = PresenceEngine::kStart + 9999;
    engine.onQueue([&] { group->performHousekeeping(); });
    engine.drain();
    EXPECT_EQ(engine.count("onGroupConnected"), 0u);

    // Created after the early pass, so the count below covers the pass that is due.
    CapturingLogger logger;
    engine.clockMs = PresenceEngine::kStart + 10000;
    engine.onQueue([&] { group->performHousekeeping(); });
    engine.drain();
    // An ASSERT, because the next line indexes the first payload and would read past an empty
    // list.
    ASSERT_EQ(engine.count("onGroupConnected"), 1u);
    const Json detail = Json::parse(engine.payloads("onGroupConnected")[0])["groupConnectionDetail"];
    EXPECT_EQ(detail["connectionType"], 1);
    EXPECT_TRUE(detail["asFailover"].get<bool>());
    // A deadline of 0 means that no failover is pending.
    EXPECT_EQ(group->multicastFailoverTs(), 0u);
    EXPECT_EQ(logger.countContaining("Group", "{failover} failing over to multicast operation"), 1u);

    // Once done it stays done; leaving cancels a pending one.
    engine.onQueue([&] { group->performHousekeeping(); });
    engine.drain();
    EXPECT_EQ(engine.count("onGroupConnected"), 1u);
    // The failover has already zeroed the deadline, so a leave alone would prove nothing. The join
    // between the two leaves gives the last one a pending failover to cancel.
    engine.onQueue([&] {
        group->leave(false);
        group->join();
        group->leave(false);
    });
    EXPECT_EQ(group->multicastFailoverTs(), 0u);
}

TEST_F(GroupReportsTest, RtcpAliasesExpireAfterTheirTimeout)
{
    CapturingLogger logger;
    auto config = TestEngine::audioGroup(6101, "{rtcp}");
    config.rtpProfile.rtcpPresenceTimeoutMs = 45000;
    auto group = joinBlackholeGroup(engine, config);
    // Channel 1 takes RTCP; a report count of 0 passes the RTP shape check.
    const Bytes sdes = WireBytes::rtcpSdes(0x4444, "carol@hq", 0x80);
    // The log prints the ssrc in decimal: 0x4444 is 17476.
    const std::string learnt = "rtcp caused cname to change to [carol@hq] for ssrc 17476";
    // Counts the matching lines logged since the start of the test, so the expected values run 1,
    // 1, 2 and a step shows up as an increase.
    auto learnedCount = [&] { return logger.countContaining("Group", learnt); };

    const uint64_t seen = PresenceEngine::kStart;
    deliver(*group.get(), sdes, 1);
    EXPECT_EQ(learnedCount(), 1u);
    // Heard again before the timeout: nothing new is learnt.
    engine.clockMs = seen + 44999;
    // Housekeeping comes before the delivery, so it judges the alias at an age of 44999 ms, one
    // short of the timeout. The delivery after it then restarts the age.
    engine.onQueue([&] { group->performHousekeeping(); });
    deliver(*group.get(), sdes, 1);
    EXPECT_EQ(learnedCount(), 1u);
    // Silent for the whole timeout from its last RTCP: forgotten, so the
    // next RTCP teaches the alias again.
    engine.clockMs = seen + 44999 + 45000;
    // The age is now exactly 45000 ms since the second RTCP, so reaching the timeout is enough to
    // expire. Delivering first would renew the alias and hide the expiry.
    engine.onQueue([&] { group->performHousekeeping(); });
    deliver(*group.get(), sdes, 1);
    EXPECT_EQ(learnedCount(), 2u);
}

// The order of the keys is part of the check. nlohmann::json sorts object keys by name, so parsing
// the report here would lose the order it was written in.
TEST_F(GroupReportsTest, HealthReportKeysInDocumentedOrderReadByPython)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    auto group = engine.joinedPresenceGroup(PresenceEngine::presenceGroup(6102, "{health}"));
    // Text that is no presence descriptor raises presenceDeserializationFailures, which is the 1
    // at the end of the expected output.
    engine.deliver(*group.get(), "not a descriptor");
    engine.onQueue([&] { group->produceHealthReport(); });
    const std::string text = engine.payloads("onGroupHealthReport").back();
    TestSupport::TempDir dir;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Python opens it.
    std::ofstream(dir.file("report.json")) << text;
    std::string keys;
    // The hook turns each JSON object into a list of pairs in file order. d[0] is therefore the
    // outer pair: d[0][0] is the report's name and d[0][1] holds its keys and values.
    ASSERT_EQ(TestSupport::runCommand("python3 -c 'import json,sys; d=json.load(open(sys.argv[1]), "
                                      "object_pairs_hook=lambda p: p); "
                                      "print(\",\".join(k for k, _ in d[0][1]), d[0][0], dict(d[0][1])[\"id\"], "
                                      "dict(d[0][1])[\"presenceDeserializationFailures\"])' " +
                                          dir.file("report.json"),
                                      &keys),
              0)
        << keys;
    EXPECT_EQ(keys,
              "id,lastErrorTs,decryptionErrors,encryptionErrors,unsupportDecoderErrors,decoderFailures,"
              "decoderStartFailures,inboundRtpPacketAllocationFailures,inboundRtpPacketLoadFailures,"
              "latePacketsDiscarded,jitterBufferInsertionFailures,presenceDeserializationFailures,notRtpErrors,"
              "generalErrors,inboundRtpProcessorAllocationFailures groupHealthReport {health} 1\n");
    EXPECT_EQ(text.find(' '), std::string::npos) << "compact";
}

TEST_F(GroupReportsTest, StatisticsCountTrafficAndRestartAtJoin)
{
    auto group = engine.joinedPresenceGroup(PresenceEngine::presenceGroup(6103, "{stats}"));
    const auto sent = engine.sentDescriptors();
    // The join has sent one descriptor, which is the single packet expected under txTraffic.
    ASSERT_EQ(sent.size(), 1u);
    const std::string peer = peerDescriptor("{peer}", 1000, 30);
    engine.deliver(*group.get(), peer);
    engine.onQueue([&] { group->produceStatsReport(); });
    const Json stats = Json::parse(engine.payloads("onGroupStatsReport").back());
    // Comparing parsed JSON ignores key order, and the byte counts are the sizes of the two
    // descriptors themselves.
    EXPECT_EQ(stats, Json::parse(R"({"groupStats":{"id":"{stats}",)"
                                 R"("rxTraffic":{"packets":1,"bytes":)" +
                                 std::to_string(peer.size()) +
                                 R"(,"errors":0},"txTraffic":{"packets":1,"bytes":)" +
                                 std::to_string(sent[0].size()) + R"(,"errors":0}}})"));

    // Read in the same task as a new join: all zero.
    engine.onQueue([&] {
        // A join sends a descriptor, as seen above, so a report read in a later task could already
        // count it.
        group->leave(false);
        group->join();
        group->produceStatsReport();
    });
    // This compares the raw text, so it also pins the compact form and the key order.
    EXPECT_EQ(engine.payloads("onGroupStatsReport").back(),
              R"({"groupStats":{"id":"{stats}","rxTraffic":{"bytes":0,"errors":0,"packets":0},)"
              R"("txTraffic":{"bytes":0,"errors":0,"packets":0}}})");
}

TEST_F(GroupReportsTest, TimelineRequestsWithoutATimeline)
{
    CapturingLogger logger;
    auto group = engine.makeGroup(TestEngine::audioGroup(6104, "{timeline}"));
    const Bytes bytes{1, 2, 3};
    engine.onQueue([&] {
        group->produceTimelineReport(R"({"maxCount":10})");
        group->updateTimelineEvent(R"({"id":"x"})", bytes.data(), bytes.size());
        group->deleteTimelineEvent("x");
    });
    // The whole event list is compared, so the update and delete requests must raise no event;
    // they show up as the error lines checked next.
    EXPECT_EQ(engine.events(), std::vector<std::string>{"onGroupTimelineReportFailed"});
    EXPECT_EQ(logger.count(ILogger::Level::error, "Group", "updateTimelineEvent is not supported at this time"), 1u);
    EXPECT_EQ(logger.count(ILogger::Level::error, "Group", "deleteimelineEvent is not supported at this time"), 1u);
}

} // namespace
