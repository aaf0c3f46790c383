// The Kestrin talk-group document reader: what it refuses (and which refusal
// logs), which elements it takes, in what order and under which id, and the
// members that a discovered group never takes while everything else of the
// element, what secures and restricts the group included, passes.
#include "engine/discovery/KestrinParser.hpp"

#include "engine/discovery/DiscoveredGroupMembers.hpp"

#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace
{

using Assets = std::vector<ConfigurationObjects::TalkgroupAsset>;
constexpr const char* kNoTalkGroups = "no talk group elements found";

std::vector<std::string> groupIds(const Assets& assets)
{
    std::vector<std::string> ids;
    for (const auto& asset : assets) {
        ids.push_back(asset.group.id);
    }
    return ids;
}

TEST(KestrinParser, DocumentsAreReadOrRefusedByTheTable)
{
    const std::string three = R"({"thingInfo":{"id":"dev-7","model":"x"},"talkGroups":[)"
                              R"({"type":1,"id":"g1","name":"one"},{"type":1,"id":"g2"},{"type":3,"id":"g3"}]})";
    struct Case
    {
        const char* name;
        const char* document;
        bool accepted;
        std::vector<std::string> ids;
        size_t noTalkGroupLines;
    } cases[] = {
        {"three in order", three.c_str(), true, {"g1", "g2", "g3"}, 0},
        {"null text", nullptr, false, {}, 0},
        {"empty text", "", false, {}, 0},
        {"syntax error", R"({"talkGroups":[)", false, {}, 0},
        {"trailing text", R"({"talkGroups":[{"type":1,"id":"a"}]} x)", false, {}, 0},
        {"array at the top", R"([{"talkGroups":[]}])", false, {}, 0},
        {"string at the top", R"("talkGroups")", false, {}, 0},
        {"number at the top", "7", false, {}, 0},
        {"JSON null", "null", false, {}, 1},
        {"no talkGroups", R"({"thingInfo":{"id":"d"}})", false, {}, 1},
        {"talkGroups null", R"({"thingInfo":{"id":"d"},"talkGroups":null})", false, {}, 1},
        {"talkGroups empty array", R"({"thingInfo":{"id":"d"},"talkGroups":[]})", false, {}, 1},
        {"talkGroups empty object", R"({"thingInfo":{"id":"d"},"talkGroups":{}})", false, {}, 1},
        {"talkGroups non-empty object", R"({"thingInfo":{"id":"d"},"talkGroups":{"a":{"type":1,"id":"a"}}})", true,
         {}, 0},
        {"talkGroups a string", R"({"thingInfo":{"id":"d"},"talkGroups":"g"})", true, {}, 0},
        {"talkGroups a number", R"({"thingInfo":{"id":"d"},"talkGroups":0})", true, {}, 0},
        {"talkGroups a boolean", R"({"thingInfo":{"id":"d"},"talkGroups":false})", true, {}, 0},
        {"no thingInfo", R"({"talkGroups":[{"type":1,"id":"a"}]})", true, {}, 0},
        {"thingInfo not an object", R"({"thingInfo":"d","talkGroups":[{"type":1,"id":"a"}]})", true, {}, 0},
        {"device id a number", R"({"thingInfo":{"id":5},"talkGroups":[{"type":1,"id":"a"}]})", true, {}, 0},
        {"element without type between two good ones",
         R"({"thingInfo":{"id":"d"},"talkGroups":[{"type":1,"id":"a"},{"id":"b"},{"type":1,"id":"c"}]})", true,
         {"a", "c"}, 0},
        {"type of the wrong JSON type", R"({"thingInfo":{"id":"d"},"talkGroups":[{"type":"1","id":"a"}]})", true, {},
         0},
        {"element not an object", R"({"thingInfo":{"id":"d"},"talkGroups":[3,{"type":1,"id":"c"}]})", true, {"c"}, 0},
        {"same group id twice", R"({"thingInfo":{"id":"d"},"talkGroups":[{"type":1,"id":"a"},{"type":2,"id":"a"}]})",
         true, {"a", "a"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLogger log;
        // Something already in the caller's list: kept on success, gone on refusal.
        Assets list(1);
        list[0].id = "earlier";
        EXPECT_EQ(KestrinParser::parse(list, c.document), c.accepted);
        if (c.accepted) {
            ASSERT_EQ(list.size(), c.ids.size() + 1);
            EXPECT_EQ(list[0].id, "earlier");
            list.erase(list.begin());
        }
        EXPECT_EQ(groupIds(list), c.ids);
        EXPECT_EQ(log.count(ILogger::Level::error, KestrinParser::kTag, kNoTalkGroups), c.noTalkGroupLines);
        EXPECT_EQ(log.size(), c.noTalkGroupLines);
    }
}

TEST(KestrinParser, EveryAssetCarriesTheDeviceIdAndItsElement)
{
    Assets list;
    ASSERT_TRUE(KestrinParser::parse(list, R"({"thingInfo":{"id":"dev-7"},"talkGroups":[)"
                                           R"({"type":1,"id":"g1","name":"Ops",)"
                                           R"("rx":{"address":"239.1.1.1","port":7000}},)"
                                           R"({"type":2,"id":"g2","spokenName":"second"}]})"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "dev-7");
    EXPECT_EQ(list[1].id, "dev-7");
    EXPECT_EQ(list[0].group.type, ConfigurationObjects::Group::gtAudio);
    EXPECT_EQ(list[0].group.name, "Ops");
    EXPECT_EQ(list[0].group.rx.address, "239.1.1.1");
    EXPECT_EQ(list[0].group.rx.port, 7000);
    EXPECT_EQ(list[1].group.type, ConfigurationObjects::Group::gtPresence);
    EXPECT_EQ(list[1].group.spokenName, "second");
}

// A talk group one of whose members has the wrong JSON type is not read at
// all: kept with that member at its default, it would be a group on port 0,
// on no address, with a codec nobody chose, in clear or advertised against
// the device's word, created and joined by the host as if the device had
// meant it.  The members the reader converts (a port with a fraction, a
// boolean where a 32-bit number goes) stay read; members that never pass
// into a discovered group decide nothing.
TEST(KestrinParser, AWronglyTypedMemberSkipsItsTalkGroup)
{
    struct Case
    {
        const char* name;
        nlohmann::json members;  // added to {"type":1,"id":"B"}
        bool read;
    } cases[] = {
        {"name a number", {{"name", 5}}, false},
        {"name null", {{"name", nullptr}}, false},
        {"spokenName a boolean", {{"spokenName", true}}, false},
        {"source an object", {{"source", nlohmann::json::object()}}, false},
        {"id a number", {{"id", 7}}, false},
        {"type a string", {{"type", "1"}}, false},
        {"type a boolean", {{"type", true}}, false},
        {"rx a string", {{"rx", "239.1.1.1:7000"}}, false},
        {"rx an array", {{"rx", nlohmann::json::array({"239.1.1.1", 7000})}}, false},
        {"rx address a number", {{"rx", {{"address", 239}, {"port", 7000}}}}, false},
        {"rx port a string", {{"rx", {{"address", "239.1.1.1"}, {"port", "7000"}}}}, false},
        {"tx port an array", {{"tx", {{"port", nlohmann::json::array()}}}}, false},
        {"rtcpPresenceRx null", {{"rtcpPresenceRx", nullptr}}, false},
        {"txAudio a number", {{"txAudio", 12}}, false},
        {"txAudio encoder a boolean", {{"txAudio", {{"encoder", true}}}}, false},
        {"txAudio encoderName a number", {{"txAudio", {{"encoderName", 12}}}}, false},
        {"txAudio framingMs a string", {{"txAudio", {{"framingMs", "60"}}}}, false},
        {"txAudio fdx a number", {{"txAudio", {{"fdx", 1}}}}, false},
        {"txAudio hdrExtType a boolean", {{"txAudio", {{"hdrExtType", false}}}}, false},
        {"txOptions a string", {{"txOptions", "fast"}}, false},
        {"txOptions priority a string", {{"txOptions", {{"priority", "high"}}}}, false},
        {"txOptions ttl a string", {{"txOptions", {{"ttl", "3"}}}}, false},
        {"cryptoPassword a number", {{"cryptoPassword", 5}}, false},
        {"blockAdvertising a string", {{"blockAdvertising", "true"}}, false},
        {"lbCrypto a number", {{"lbCrypto", 1}}, false},
        {"presence an array", {{"presence", nlohmann::json::array()}}, false},
        {"ignoreSources holding a string", {{"ignoreSources", {"node-1"}}}, false},
        {"specializerAffinities holding a string", {{"specializerAffinities", {1, "2"}}}, false},
        {"presenceGroupAffinities holding a number", {{"presenceGroupAffinities", {"p", 3}}}, false},
        // Read by the reader's own conversions.
        {"every member of its type", {{"name", "b"}, {"spokenName", "bee"}, {"source", "kestrin"},
                                      {"rx", {{"address", "239.1.1.1"}, {"port", 7000}}},
                                      {"tx", {{"address", "239.1.1.2"}, {"port", 7002}}},
                                      {"rtcpPresenceRx", {{"address", "239.1.1.3"}, {"port", 7004}}},
                                      {"txAudio", {{"enabled", true}, {"encoder", 12}, {"encoderName", "amr"},
                                                   {"framingMs", 20}, {"fdx", false}, {"hdrExtType", 1}}},
                                      {"txOptions", {{"priority", 2}, {"ttl", 3}}}}, true},
        {"a port with a fraction", {{"rx", {{"address", "239.1.1.1"}, {"port", 7000.9}}}}, true},
        {"a boolean for a 32-bit number", {{"txAudio", {{"framingMs", true}}}}, true},
        {"a member the record does not know", {{"rx", {{"address", "239.1.1.1"}, {"scope", 5}}}}, true},
        {"wrongly typed members that do not pass", {{"audio", "x"}, {"vantors", 5}, {"timeline", true}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json element = {{"type", 1}, {"id", "B"}};
        element.update(c.members);
        const nlohmann::json document = {
            {"thingInfo", {{"id", "dev-7"}}},
            {"talkGroups", {{{"type", 1}, {"id", "A"}}, element, {{"type", 1}, {"id", "C"}}}},
        };
        CapturingLogger log;
        Assets list;
        ASSERT_TRUE(KestrinParser::parse(list, document.dump().c_str()));
        EXPECT_EQ(groupIds(list), c.read ? (std::vector<std::string>{"A", "B", "C"})
                                         : (std::vector<std::string>{"A", "C"}));
        // Only the members taken out are worth a line.
        EXPECT_EQ(log.size(), c.members.contains("audio") ? 1u : 0u);
    }
}

// Every member the group writer writes is either checked for its JSON type
// or never passes: a member added to the record later cannot slip through
// unchecked.  A nested array is the wrong type for every member but the
// host's free value.
TEST(KestrinParser, EveryMemberOfTheGroupRecordIsCheckedOrTakenOut)
{
    ConfigurationObjects::Group example;
    example.vantors.resize(1);
    example.vantorCluster.vantors.resize(1);
    example.hasRtpProfile = true;
    nlohmann::json written;
    to_json(written, example);
    ASSERT_TRUE(written.contains("vantors") || written.contains("vantorCluster"));
    written["vantors"] = nlohmann::json::array();
    written["vantorCluster"] = nlohmann::json::object();
    ASSERT_TRUE(written.contains("rtpProfile"));
    size_t checked = 0;
    for (const auto& [member, value] : written.items()) {
        if (member == "type" || member == "id") {
            continue;
        }
        SCOPED_TRACE(member);
        nlohmann::json element = {{"type", 1}, {"id", "B"}};
        element[member] = nlohmann::json::array({nlohmann::json::array({1})});
        const nlohmann::json document = {{"thingInfo", {{"id", "dev-7"}}}, {"talkGroups", {element}}};
        CapturingLogger log;
        Assets list;
        ASSERT_TRUE(KestrinParser::parse(list, document.dump().c_str()));
        const bool local = DiscoveredGroupMembers::isLocal(member);
        EXPECT_EQ(list.size(), local ? 1u : 0u);
        EXPECT_EQ(log.size(), local ? 1u : 0u);
        checked += local ? 0 : 1;
    }
    EXPECT_EQ(checked + DiscoveredGroupMembers::kLocal.size() + 2, written.size());
}

// A device's document is bounded only by its 1 MiB fetch, room for tens of
// thousands of talk groups that would each cost a group record, a report
// and an engine task: past the first kMaxTalkGroups elements (read or
// skipped alike) nothing more is read, and the reader says so once.
TEST(KestrinParser, ElementsPastTheLimitAreNotRead)
{
    const size_t limit = KestrinParser::kMaxTalkGroups;
    nlohmann::json talkGroups = nlohmann::json::array();
    // The first element is skipped by the group reader and still counts.
    talkGroups.push_back({{"id", "no-type"}});
    for (size_t i = 1; i < limit + 500; ++i) {
        talkGroups.push_back({{"type", 1}, {"id", "g" + std::to_string(i)}});
    }
    const std::string document = nlohmann::json{{"thingInfo", {{"id", "dev-7"}}}, {"talkGroups", talkGroups}}.dump();
    CapturingLogger log;
    Assets list;
    ASSERT_TRUE(KestrinParser::parse(list, document.c_str()));
    ASSERT_EQ(list.size(), limit - 1);
    EXPECT_EQ(list.front().group.id, "g1");
    EXPECT_EQ(list.back().group.id, "g" + std::to_string(limit - 1));
    EXPECT_EQ(log.count(ILogger::Level::warning, KestrinParser::kTag,
                        "document lists " + std::to_string(limit + 500) + " talk groups; only the first " +
                            std::to_string(limit) + " are read"),
              1u);

    // Exactly at the limit everything is read, without a word.
    talkGroups.erase(talkGroups.begin() + static_cast<std::ptrdiff_t>(limit), talkGroups.end());
    log.clear();
    list.clear();
    ASSERT_TRUE(KestrinParser::parse(
        list, nlohmann::json{{"thingInfo", {{"id", "dev-7"}}}, {"talkGroups", talkGroups}}.dump().c_str()));
    EXPECT_EQ(list.size(), limit - 1);
    EXPECT_EQ(log.size(), 0u);
}

// A talk group passes whole, with what secures and restricts it, except the
// members that would point the engine at other hosts, files or devices of
// this machine, or inject faults: those come out at their defaults, and the
// document's reading says once which it dropped.
TEST(KestrinParser, ATalkGroupPassesWholeSaveItsLocalMembers)
{
    const nlohmann::json network = {
        {"type", 1},
        {"id", "g1"},
        {"name", "Ops"},
        {"rx", {{"address", "239.1.1.1"}, {"port", 7000}}},
        {"tx", {{"address", "239.1.1.2"}, {"port", 7002}}},
        {"txAudio", {{"encoder", 12}, {"framingMs", 40}}},
    };
    const nlohmann::json relay = {{{"id", "r1"}, {"host", "relay.example"}, {"port", 443},
                                   {"certificate", "@certstore://ours"}, {"certificateKey", "-----BEGIN"}}};
    struct Case
    {
        const char* name;
        nlohmann::json members;  // added to the network description
        std::string dropped;     // named in the warning; empty: no warning
    } cases[] = {
        {"secured, unadvertised, with a relay entry",
         {{"cryptoPassword", "0123456789ABCDEF"}, {"blockAdvertising", true}, {"vantors", relay}}, "vantors"},
        {"what secures and restricts it",
         {{"cryptoPassword", "pw"}, {"lbCrypto", true}, {"blockAdvertising", true}, {"securityLevel", 3},
          {"ignoreSources", {{{"nodeId", "n1"}, {"alias", "a"}}}}, {"allowLoopback", false}},
         ""},
        {"what describes its traffic",
         {{"alias", "me"}, {"anonymousAlias", "anon"}, {"presence", {{"intervalSecs", 15}}}, {"maxRxSecs", 30},
          {"rtpProfile", {{"jitterMinMs", 40}}}, {"gateIn", {{"enabled", true}}}, {"languageCode", "fr"},
          {"specializerAffinities", {3, 4}}, {"presenceGroupAffinities", {"p1"}}, {"_attached", {{"k", "v"}}}},
         ""},
        {"a relay cluster", {{"vantorCluster", {{"vantors", relay}}}}, "vantorCluster"},
        {"audio devices", {{"audio", {{"inputId", 3}, {"outputHardwareId", "hw:1"}, {"inputGain", 4}}}}, "audio"},
        {"capture files",
         {{"rxCapture", {{"enabled", true}, {"filePrefix", "/etc/cron.d/x"}}},
          {"txCapture", {{"enabled", true}, {"filePrefix", "/root/.ssh/authorized_keys"}}}},
         "rxCapture, txCapture"},
        {"impairments", {{"txImpairment", {{"lossPercentage", 50}}}, {"rxImpairment", {{"lossPercentage", 50}}}},
         "rxImpairment, txImpairment"},
        {"a timeline", {{"timeline", {{"enabled", true}, {"maxAudioTimeMs", 600000}}}}, "timeline"},
        {"a network interface and an application transport",
         {{"interfaceName", "eth9"}, {"appTransport", {{"enabled", true}, {"id", "t1"}}}},
         "interfaceName, appTransport"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json element = network;
        element.update(c.members);
        const nlohmann::json document = {{"thingInfo", {{"id", "dev-7"}}}, {"talkGroups", {element}}};
        CapturingLogger log;
        Assets list;
        ASSERT_TRUE(KestrinParser::parse(list, document.dump().c_str()));
        ASSERT_EQ(list.size(), 1u);

        // The expected group: the element read by the group reader itself,
        // with the local members at their defaults.
        nlohmann::json passed = element;
        for (std::string_view member : DiscoveredGroupMembers::kLocal) {
            passed.erase(std::string(member));
        }
        ConfigurationObjects::Group expected;
        from_json(passed, expected);
        EXPECT_EQ(list[0].group, expected);
        ConfigurationObjects::Group unfiltered;
        from_json(element, unfiltered);
        EXPECT_EQ(list[0].group == unfiltered, c.dropped.empty());

        const ConfigurationObjects::Group defaults;
        const ConfigurationObjects::Group& group = list[0].group;
        EXPECT_TRUE(group.vantors.empty());
        EXPECT_EQ(group.vantorCluster, defaults.vantorCluster);
        EXPECT_EQ(group.audio, defaults.audio);
        EXPECT_EQ(group.rxCapture, defaults.rxCapture);
        EXPECT_EQ(group.txCapture, defaults.txCapture);
        EXPECT_EQ(group.rxImpairment, defaults.rxImpairment);
        EXPECT_EQ(group.txImpairment, defaults.txImpairment);
        EXPECT_EQ(group.timeline, defaults.timeline);
        EXPECT_EQ(group.interfaceName, defaults.interfaceName);
        EXPECT_EQ(group.appTransport, defaults.appTransport);
        EXPECT_EQ(group.rx.port, 7000);
        EXPECT_EQ(group.txAudio.framingMs, 40);
        if (c.members.contains("cryptoPassword")) {
            EXPECT_EQ(group.cryptoPassword, c.members.at("cryptoPassword").get<std::string>());
            EXPECT_TRUE(group.blockAdvertising);
        }

        if (c.dropped.empty()) {
            EXPECT_EQ(log.size(), 0u);
        } else {
            EXPECT_EQ(log.size(), 1u);
            EXPECT_EQ(log.count(ILogger::Level::warning, KestrinParser::kTag,
                                "talk groups of device 'dev-7' carry " + c.dropped + " - not taken"),
                      1u);
        }
    }
}

// Dropped members are named once per document, however many of its talk
// groups carry them.
TEST(KestrinParser, DroppedMembersAreNamedOncePerDocument)
{
    nlohmann::json talkGroups = nlohmann::json::array();
    for (int i = 0; i < 5; ++i) {
        talkGroups.push_back({{"type", 1}, {"id", "g" + std::to_string(i)}, {"vantors", nlohmann::json::array()}});
    }
    talkGroups.push_back({{"type", 1}, {"id", "gt"}, {"timeline", {{"enabled", false}}}});
    CapturingLogger log;
    Assets list;
    ASSERT_TRUE(KestrinParser::parse(
        list, nlohmann::json{{"thingInfo", {{"id", "dev-7"}}}, {"talkGroups", talkGroups}}.dump().c_str()));
    EXPECT_EQ(list.size(), 6u);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(log.count(ILogger::Level::warning, KestrinParser::kTag,
                        "talk groups of device 'dev-7' carry vantors, timeline - not taken"),
              1u);
}

} // namespace
