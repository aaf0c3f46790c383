// The documents groups hand their host: the transmit event's conditional
// keys, the connection and statistics documents, the fifteen-key health
// report, the talker list with its duplicate folding, and telephone events.

#include "config/ConfigurationJson.hpp"
#include "config/GroupReports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nlohmann::json;
using namespace ConfigurationObjects;

namespace
{

// Returns the keys in iteration order. A default nlohmann::json object is a sorted map, so the
// lists compared with this result must be written in byte order, not in the order the fields were
// set.
std::vector<std::string> keysOf(const json& j)
{
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

using Keys = std::vector<std::string>;

} // namespace

// Each row gives a status and the complete key list expected for it, so a conditional key that
// turns up under the wrong status fails just as a missing one does.
TEST(GroupTxDetail, ConditionalKeysFollowTheStatus)
{
    struct Case
    {
        int32_t status;
        Keys keys;
    };
    const Keys always{"id", "localPriority", "status", "txId"};
    const Case cases[] = {
        {GroupTxDetail::txsStarted, always},
        {GroupTxDetail::txsEnded, always},
        {GroupTxDetail::txsAlreadyTransmitting, always},
        {GroupTxDetail::txsPriorityConflict, {"id", "localPriority", "remotePriority", "status", "txId"}},
        {GroupTxDetail::txsRxActiveOnNonFdx, {"id", "localPriority", "nonFdxMsHangRemaining", "status", "txId"}},
        {GroupTxDetail::txsSourceAttachFailed, always},
        {0, always},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        GroupTxDetail d;
        d.id = "g1";
        d.status = c.status;
        // Set even where not written: the status alone decides.
        d.remotePriority = 9;
        // Zero is chosen on purpose: under txsRxActiveOnNonFdx the key must still appear, so a
        // writer that drops zero values fails here.
        d.nonFdxMsHangRemaining = 0;
        const json j = json::parse(d.serialize(-1));
        // This has to be fatal: j is const, and operator[] on a const json needs the key to exist,
        // so the next line may run only once the wrapper key is known to be there.
        ASSERT_EQ(keysOf(j), Keys{"groupTxDetail"});
        EXPECT_EQ(keysOf(j["groupTxDetail"]), c.keys);
    }
}

// Compares whole texts, which also pins number formatting and key order. The indent of -1 asks for
// the compact form on a single line.
TEST(GroupTxDetail, WritesHandMadeFixtures)
{
    GroupTxDetail started;
    started.id = "g1";
    started.status = GroupTxDetail::txsStarted;
    started.localPriority = 3;
    // Above the signed 32-bit maximum of 2147483647. Passed through an int32_t it would come out
    // as -294967296.
    started.txId = 4000000000u;
    EXPECT_EQ(started.serialize(-1), R"({"groupTxDetail":{"id":"g1","localPriority":3,"status":1,"txId":4000000000}})");

    GroupTxDetail busy;
    busy.id = "g1";
    busy.status = GroupTxDetail::txsRxActiveOnNonFdx;
    busy.nonFdxMsHangRemaining = 0;
    EXPECT_EQ(busy.serialize(-1),
              R"({"groupTxDetail":{"id":"g1","localPriority":0,"nonFdxMsHangRemaining":0,"status":-7,"txId":0}})");

    GroupTxDetail usurped;
    usurped.id = "g1";
    usurped.status = GroupTxDetail::txsPriorityConflict;
    usurped.localPriority = 1;
    usurped.remotePriority = 200;
    usurped.txId = 5;
    EXPECT_EQ(usurped.serialize(-1),
              R"({"groupTxDetail":{"id":"g1","localPriority":1,"remotePriority":200,"status":-6,"txId":5}})");

    // A hang time is signed and 64 bits wide.
    busy.nonFdxMsHangRemaining = -5000000000LL;
    // Reuses busy with only the hang time changed. Cut to 32 bits, -5000000000 would become
    // -705032704.
    EXPECT_EQ(json::parse(busy.serialize(-1))["groupTxDetail"]["nonFdxMsHangRemaining"], -5000000000LL);
}

// No key depends on a value here: the empty reason in the first document is written as "", and the
// relay document still carries asFailover although nothing sets it.
TEST(GroupConnectionDetail, AlwaysWritesFiveKeys)
{
    GroupConnectionDetail d;
    d.id = "g1";
    d.connectionType = GroupConnectionDetail::ctMulticast;
    d.peer = "239.1.1.1:5000/239.1.1.1:5000";
    d.asFailover = true;
    EXPECT_EQ(d.serialize(-1), R"({"groupConnectionDetail":{"asFailover":true,"connectionType":1,"id":"g1",)"
                               R"("peer":"239.1.1.1:5000/239.1.1.1:5000","reason":""}})");

    GroupConnectionDetail relay;
    relay.id = "g1";
    relay.connectionType = GroupConnectionDetail::ctRelay;
    relay.peer = "relay.example:7443";
    // The reason is picked by its index in the table. Checking entries 4 and 0 by text below means
    // that an entry inserted between them, or ahead of them, shows up as a failure.
    relay.reason = kRelayDisconnectReasons[4];
    const json j = json::parse(relay.serialize(-1))["groupConnectionDetail"];
    EXPECT_EQ(keysOf(j), (Keys{"asFailover", "connectionType", "id", "peer", "reason"}));
    // The parser stores a non-negative integer literal as unsigned, so this rejects a connection
    // type written as a string, a float, a boolean or a negative number.
    EXPECT_TRUE(j["connectionType"].is_number_unsigned());
    EXPECT_EQ(j["reason"], "GeneralDenial");
    EXPECT_STREQ(kRelayDisconnectReasons[0], "NoReason");
}

TEST(GroupStats, WritesBothCountersAndTheDaemonReadsThemBack)
{
    GroupStats s;
    s.id = "g1";
    s.rxTraffic.packets = 10;
    // The largest 64-bit value, 2^64 - 1. A signed counter would print -1, and a double could not
    // hold it exactly.
    s.rxTraffic.bytes = 18446744073709551615ull;
    s.rxTraffic.errors = 1;
    s.txTraffic.packets = 4;
    s.txTraffic.bytes = 640;
    EXPECT_EQ(s.serialize(-1), R"({"groupStats":{"id":"g1","rxTraffic":{"bytes":18446744073709551615,"errors":1,)"
                               R"("packets":10},"txTraffic":{"bytes":640,"errors":0,"packets":4}}})");

    // The daemon takes the counters back out of the statistics text.
    const json doc = json::parse(s.serialize(-1))["groupStats"];
    TrafficCounter rx;
    TrafficCounter tx;
    from_json(doc["rxTraffic"], rx);
    from_json(doc["txTraffic"], tx);
    EXPECT_EQ(rx, s.rxTraffic);
    EXPECT_EQ(tx, s.txTraffic);

    // Missing or mistyped counters read as 0; booleans are not numbers here.
    from_json(json::parse(R"({"packets":true,"bytes":"5","errors":2.5})"), rx);
    // rx still holds 10 packets and the maximum byte count from the read before, so these zeros
    // show that a mistyped value resets the counter and does not leave the old one. The float 2.5
    // is accepted and cut to 2.
    EXPECT_EQ(rx.packets, 0u);
    EXPECT_EQ(rx.bytes, 0u);
    EXPECT_EQ(rx.errors, 2u);
}

// Checks the report twice: first as text with nothing but the id set, then with a different number
// in each counter, so that two swapped keys cannot go unnoticed.
TEST(GroupHealthReport, HasFifteenKeysAllZeroAfterAJoin)
{
    GroupHealthReport r;
    r.id = "g1";
    // Written by hand from the report's key table, in byte order.
    EXPECT_EQ(r.serialize(-1),
              R"({"groupHealthReport":{"decoderFailures":0,"decoderStartFailures":0,"decryptionErrors":0,)"
              R"("encryptionErrors":0,"generalErrors":0,"id":"g1","inboundRtpPacketAllocationFailures":0,)"
              R"("inboundRtpPacketLoadFailures":0,"inboundRtpProcessorAllocationFailures":0,)"
              R"("jitterBufferInsertionFailures":0,"lastErrorTs":0,"latePacketsDiscarded":0,"notRtpErrors":0,)"
              R"("presenceDeserializationFailures":0,"unsupportDecoderErrors":0}})");

    // Every counter lands under its own key.
    uint64_t n = 1;
    // Hands out 1 to 14 in list order, and the checks below rely on the positions:
    // unsupportDecoderErrors is fourth and presenceDeserializationFailures eleventh. A counter
    // inserted in the middle shifts the expected numbers after it.
    for (uint64_t* counter : {&r.lastErrorTs, &r.decryptionErrors, &r.encryptionErrors, &r.unsupportDecoderErrors,
                              &r.decoderFailures, &r.decoderStartFailures, &r.inboundRtpPacketAllocationFailures,
                              &r.inboundRtpPacketLoadFailures, &r.latePacketsDiscarded,
                              &r.jitterBufferInsertionFailures, &r.presenceDeserializationFailures, &r.notRtpErrors,
                              &r.generalErrors, &r.inboundRtpProcessorAllocationFailures}) {
        *counter = n++;
    }
    const json j = json::parse(r.serialize(-1))["groupHealthReport"];
    // Fourteen counters and the id.
    ASSERT_EQ(j.size(), 15u);
    EXPECT_EQ(j["lastErrorTs"], 1u);
    EXPECT_EQ(j["unsupportDecoderErrors"], 4u);
    EXPECT_EQ(j["presenceDeserializationFailures"], 11u);
    EXPECT_EQ(j["inboundRtpProcessorAllocationFailures"], 14u);
    EXPECT_TRUE(j["generalErrors"].is_number_unsigned());
}

TEST(GroupTalkers, FoldsIdenticalTalkersAndCountsThem)
{
    TalkerInformation a;
    a.alias = "ALPHA";
    a.nodeId = "{00000000-0000-0000-0000-000000000001}";
    a.rxFlags = 2;
    a.txPriority = 200;
    a.txId = 77;
    a.aliasSpecializer = 5;
    a.ssrc = 0xDEADBEEF;

    TalkerInformation sameButKind = a;
    // Neither of these two takes part in the comparison.
    sameButKind.manufacturedAliasType = TalkerInformation::matFromSsrc;
    // An arbitrary count on the incoming talker. It must not be added to the count of the entry it
    // folds into.
    sameButKind.duplicateCount = 40;

    TalkerInformation muted = a;
    muted.rxMuted = true;

    GroupTalkers talkers;
    // Of the four calls, the first and third add entries. The second folds into entry 0 and raises
    // its count to 1. The last raises it to 2 although muted was added in between, so the search
    // covers more than the latest entry.
    talkers.addTalker(a);
    talkers.addTalker(sameButKind);
    talkers.addTalker(muted);
    talkers.addTalker(a);
    ASSERT_EQ(talkers.list.size(), 2u);
    // The count is of repeats, not of appearances: three equal talkers give 2.
    EXPECT_EQ(talkers.list[0].duplicateCount, 2);
    // The entry added first keeps its own fields; the alias type of the folded talker is dropped.
    EXPECT_EQ(talkers.list[0].manufacturedAliasType, TalkerInformation::matNone);
    EXPECT_EQ(talkers.list[1].duplicateCount, 0);
    EXPECT_TRUE(talkers.list[1].rxMuted);

    // Each field that identifies a talker separates it.
    auto differing = [&](auto change) {
        // Starts from a fresh copy of a, so exactly one field differs in each check. The remaining
        // identifying field, rxMuted, is covered by the muted entry above.
        TalkerInformation t = a;
        change(t);
        return !a.sameTalkerAs(t);
    };
    EXPECT_TRUE(differing([](TalkerInformation& t) { t.alias = "BETA"; }));
    EXPECT_TRUE(differing([](TalkerInformation& t) { t.nodeId.clear(); }));
    EXPECT_TRUE(differing([](TalkerInformation& t) { t.rxFlags = 3; }));
    EXPECT_TRUE(differing([](TalkerInformation& t) { t.txPriority = 1; }));
    EXPECT_TRUE(differing([](TalkerInformation& t) { t.txId = 78; }));
    EXPECT_TRUE(differing([](TalkerInformation& t) { t.aliasSpecializer = 6; }));
    EXPECT_TRUE(differing([](TalkerInformation& t) { t.ssrc = 1; }));
}

TEST(GroupTalkers, WritesAPlainListOrEmptyObject)
{
    GroupTalkers talkers;
    // An empty list still writes its key, which keeps it distinct from the bare {} that stands for
    // a failed write at the end of this test.
    EXPECT_EQ(talkers.serialize(-1), R"({"list":[]})");

    TalkerInformation t;
    t.alias = "SSRC0000DEADBEEF";
    t.manufacturedAliasType = TalkerInformation::matFromSsrc;
    t.ssrc = 0xDEADBEEF;
    // The top of the 16-bit range. In the text below, ssrc 0xDEADBEEF appears as the decimal
    // 3735928559.
    t.rxFlags = 65535;
    talkers.addTalker(t);
    EXPECT_EQ(talkers.serialize(-1),
              R"({"list":[{"alias":"SSRC0000DEADBEEF","aliasSpecializer":0,"duplicateCount":0,)"
              R"("manufacturedAliasType":2,"nodeId":"","rxFlags":65535,"rxMuted":false,"ssrc":3735928559,)"
              R"("txId":0,"txPriority":0}]})");

    // An alias off the network that is not UTF-8 spoils the whole list.
    TalkerInformation bad;
    // The bytes 0xFE and 0xFF cannot occur in UTF-8, and the library's dump throws on invalid
    // UTF-8 by default.
    bad.alias = "\xfe\xff";
    talkers.addTalker(bad);
    // The valid talker added earlier is lost as well: the result is {} and not a shortened list.
    EXPECT_EQ(talkers.serialize(-1), "{}");
}

TEST(Rfc4733Event, WritesAnArrayOfEventsInPayloadOrder)
{
    // The events form a bare array with no wrapper key, so no events gives [] and not {}.
    EXPECT_EQ(serializeRfc4733Events({}, -1), "[]");

    Rfc4733Event five;
    five.id = 5;
    five.volume = 10;
    five.duration = 400;
    // Copies id and volume, so the second event differs from the first only in the three fields
    // set next.
    Rfc4733Event end = five;
    end.end = true;
    end.reserved = 1;
    end.duration = 65535;
    EXPECT_EQ(serializeRfc4733Events({five, end}, -1),
              R"([{"duration":400,"end":false,"id":5,"reserved":0,"volume":10},)"
              R"({"duration":65535,"end":true,"id":5,"reserved":1,"volume":10}])");

    // The record holds non-default values at this point, so equality with a new event proves that
    // the hook resets them. Unlike the hook of GroupTxDetail, tested below, it leaves the record
    // unmarked.
    end.initForExample();
    EXPECT_EQ(end, Rfc4733Event());
    EXPECT_FALSE(end.isExample());
}

TEST(GroupReports, ExampleHookOnlyMarksTheRecord)
{
    GroupTxDetail d;
    d.initForExample();
    EXPECT_TRUE(d.isExample());
    // The mark is visible through isExample() alone: the text carries no trace of it, and the
    // fields keep their initial values.
    EXPECT_EQ(d.serialize(-1), R"({"groupTxDetail":{"id":"","localPriority":0,"status":0,"txId":0}})");
    EXPECT_EQ(d.toString(), "");
}
