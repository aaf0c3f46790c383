// The engine as discovery's listener: assets becoming groups of their own
// (and only those going when their asset goes), the groups other engines
// announce (logged, never created), node events, the document forwards and
// the adverts of joined groups, all driven through the listener and group
// service operations that discovery and groups call.

#include "tests/engine/core/GroupTestSupport.hpp"

#include "engine/discovery/DiscoveryManager.hpp"

#include "config/EngineResults.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace
{

using GroupTest::GroupEngineTest;

class EngineDiscoveryTest : public GroupEngineTest
{
protected:
    // Discovery sees the engine through this interface only.
    IDiscoveryListener& listener() { return *_engine; }

    std::string self() const
    {
        char text[32];
        std::snprintf(text, sizeof(text), "%p", static_cast<void*>(_engine.get()));
        return text;
    }

    bool registered(const std::string& id)
    {
        return GroupTest::onMainQueue(*_engine, [&] { return _engine->getGroup(id) != nullptr; });
    }

    size_t engineLines(ILogger::Level level, const std::string& text) { return _log.count(level, "Engine", text); }
};

std::string created(const std::string& id)
{
    return "onGroupCreated|" + id + "|" +
           GroupTest::detailJson<ConfigurationObjects::GroupCreationDetail>(id, 1);
}

// A new asset reaches the host first, then becomes a group as if the host
// had created it; the host can join it; later reports of it go on as
// rediscovered, and a second discovery makes no second group.
TEST_F(EngineDiscoveryTest, ANewAssetIsReportedThenCreatedOnce)
{
    const std::string asset = groupJson("tg-1", {{"name", "Talk group 1"}});
    listener().onGroupAssetDiscovered("tg-1", asset.c_str());
    GroupTest::settle(*_engine);
    listener().onGroupAssetDiscovered("tg-1", asset.c_str());
    listener().onGroupAssetRediscovered("tg-1", asset.c_str());
    _engine->joinGroup("tg-1");
    GroupTest::settle(*_engine);

    EXPECT_EQ((std::vector<std::string>{"onGroupAssetDiscovered|tg-1|" + asset + "|", created("tg-1"),
                                        "onGroupAssetRediscovered|tg-1|" + asset + "|", "onGroupJoined|tg-1|"}),
              _subscriber.texts());
    EXPECT_EQ((std::vector<std::string>{"tg-1:configure", "tg-1:join"}), _journal.snapshot());
    EXPECT_EQ("Talk group 1", _journal.configured["tg-1"].name);
    EXPECT_TRUE(GroupTest::onMainQueue(*_engine, [&] { return _engine->isAssetGroup("tg-1"); }));
    EXPECT_EQ(2u, engineLines(ILogger::Level::debug, "onGroupAssetDiscovered: tg-1"));
    EXPECT_EQ(1u, engineLines(ILogger::Level::warning, "onGroupAssetRediscovered: tg-1 for a known group!"));
}

// Reports that overtake the creation they caused: a second discovery before
// the group exists makes no second group, and an asset lost before its group
// was made leaves none behind.
TEST_F(EngineDiscoveryTest, ReportsAheadOfTheCreationTheyCaused)
{
    const std::string twice = groupJson("tg-2");
    const std::string lost = groupJson("tg-3");
    // Raised from engineMainQ, as discovery reads its documents there, so
    // all four are queued before the first of them runs.
    _engine->mainExecutor().submitAndWait("discover", [&] {
        listener().onGroupAssetDiscovered("tg-2", twice.c_str());
        listener().onGroupAssetDiscovered("tg-2", twice.c_str());
        listener().onGroupAssetDiscovered("tg-3", lost.c_str());
        listener().onGroupAssetUndiscovered("tg-3", lost.c_str());
    });
    GroupTest::settle(*_engine);
    EXPECT_EQ((std::vector<std::string>{"onGroupAssetDiscovered|tg-2|" + twice + "|",
                                        "onGroupAssetDiscovered|tg-3|" + lost + "|", created("tg-2")}),
              _subscriber.texts());
    EXPECT_EQ(std::vector<std::string>{"tg-2:configure"}, _journal.snapshot());
    EXPECT_FALSE(registered("tg-3"));
    EXPECT_EQ(1u, engineLines(ILogger::Level::warning, "onGroupAssetRediscovered: tg-2 for a known group!"));
}

// Asset texts that make no group: each gives its own line and nothing else.
TEST_F(EngineDiscoveryTest, AssetsThatMakeNoGroup)
{
    create("host-g");
    GroupTest::settle(*_engine);
    _subscriber.clear();
    _journal.clear();
    struct Row
    {
        const char* id;
        std::string json;
        ILogger::Level level;
        std::string line;
    };
    const Row rows[] = {
        {"empty", "", ILogger::Level::debug, "onGroupAssetDiscovered: empty"},
        {"torn", "{\"id\":\"torn\",\"type\":", ILogger::Level::error,
         "onGroupAssetRediscovered: cannot deserialize json for 'torn'"},
        {"no-type", "{\"id\":\"no-type\"}", ILogger::Level::error,
         "onGroupAssetRediscovered: cannot deserialize json for 'no-type'"},
        {"list", "[1,2]", ILogger::Level::error, "onGroupAssetRediscovered: cannot deserialize json for 'list'"},
        // The host's own group, by the asset's id or by the definition's.
        {"host-g", groupJson("host-g"), ILogger::Level::warning, "onGroupAssetRediscovered: host-g for a known group!"},
        {"alias", groupJson("host-g"), ILogger::Level::warning, "onGroupAssetRediscovered: alias for a known group!"},
    };
    for (const Row& row : rows) {
        listener().onGroupAssetDiscovered(row.id, row.json.c_str());
    }
    GroupTest::settle(*_engine);
    EXPECT_TRUE(_subscriber.texts().empty());
    EXPECT_TRUE(_journal.snapshot().empty());
    for (const Row& row : rows) {
        EXPECT_EQ(1u, engineLines(row.level, row.line)) << row.id;
        EXPECT_EQ(1u, engineLines(ILogger::Level::debug, std::string("onGroupAssetDiscovered: ") + row.id)) << row.id;
    }
    // The empty text stops before any reading: its debug line is its only one.
    size_t emptyLines = 0;
    for (const auto& line : _log.lines()) {
        emptyLines += line.tag == "Engine" && line.text.find("empty") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(1u, emptyLines);
    EXPECT_FALSE(GroupTest::onMainQueue(*_engine, [&] { return _engine->isAssetGroup("host-g"); }));
}

// A group the host configured is never reported on or taken away by an
// asset under its id, while the groups made from assets go with them.
TEST_F(EngineDiscoveryTest, UndiscoveredAssetsDeleteOnlyTheirOwnGroups)
{
    create("host-g");
    listener().onGroupAssetDiscovered("tg-1", groupJson("tg-1").c_str());
    listener().onGroupAssetDiscovered("host-g", groupJson("host-g").c_str());
    GroupTest::settle(*_engine);
    _subscriber.clear();

    listener().onGroupAssetRediscovered("host-g", "{}");
    listener().onGroupAssetUndiscovered("host-g", "{}");
    listener().onGroupAssetUndiscovered("tg-1", "{\"a\":1}");
    GroupTest::settle(*_engine);

    EXPECT_EQ((std::vector<std::string>{"onGroupAssetUndiscovered|tg-1|{\"a\":1}|", "onGroupDisconnected|tg-1|(null)",
                                        "onGroupDeleted|tg-1|(null)"}),
              _subscriber.texts());
    EXPECT_TRUE(registered("host-g"));
    EXPECT_FALSE(registered("tg-1"));
    EXPECT_EQ(1u, engineLines(ILogger::Level::warning,
                              "onGroupAssetUndiscovered: host-g is a group the host created - left alone"));
    EXPECT_EQ(1u, engineLines(ILogger::Level::debug,
                              "onGroupAssetRediscovered: host-g is a group the host created - not reported"));
}

// The host deletes a group that came from an asset and creates its own
// under the same id: the asset's later loss leaves the host's group alone.
TEST_F(EngineDiscoveryTest, AHostGroupReusingAnAssetIdIsNotTheAssets)
{
    listener().onGroupAssetDiscovered("tg-1", groupJson("tg-1").c_str());
    GroupTest::settle(*_engine);
    _engine->deleteGroup("tg-1");
    create("tg-1");
    GroupTest::settle(*_engine);
    _subscriber.clear();

    listener().onGroupAssetUndiscovered("tg-1", "{}");
    GroupTest::settle(*_engine);
    EXPECT_TRUE(_subscriber.texts().empty());
    EXPECT_TRUE(registered("tg-1"));
    EXPECT_EQ(1u, engineLines(ILogger::Level::warning,
                              "onGroupAssetUndiscovered: tg-1 is a group the host created - left alone"));
}

// A group made from an asset that the host deleted comes back with the
// asset's next discovery.
TEST_F(EngineDiscoveryTest, AnAssetGroupTheHostDeletedComesBackWithItsAsset)
{
    listener().onGroupAssetDiscovered("tg-1", groupJson("tg-1").c_str());
    GroupTest::settle(*_engine);
    _engine->deleteGroup("tg-1");
    GroupTest::settle(*_engine);
    listener().onGroupAssetDiscovered("tg-1", groupJson("tg-1").c_str());
    GroupTest::settle(*_engine);
    EXPECT_TRUE(GroupTest::onMainQueue(*_engine, [&] { return _engine->isAssetGroup("tg-1"); }));
    EXPECT_EQ((std::vector<std::string>{"tg-1:configure", "tg-1:leave(quiet)", "tg-1:configure"}),
              _journal.snapshot());
}

// An asset reported just before a stop is reported to the host, yet its
// group would be made behind the stop, in an engine that has deleted every
// group: none is made then, and the asset's next report after a new start
// makes it.
TEST_F(EngineDiscoveryTest, AnAssetReportedAsTheEngineStopsMakesNoGroupUntilItsNextReport)
{
    ASSERT_TRUE(_engine->start());
    // The stop's tasks queue behind the asset's report, the group's creation
    // behind them.
    GroupTest::stopBehind(*_engine, [this] {
        listener().onGroupAssetDiscovered("tg-1", groupJson("tg-1").c_str());
    });
    EXPECT_EQ(nullptr, _engine->getGroup("tg-1"));
    EXPECT_EQ((std::vector<std::string>{"onGroupAssetDiscovered|tg-1|" + groupJson("tg-1") + "|"}),
              _subscriber.texts());

    ASSERT_TRUE(_engine->start());
    listener().onGroupAssetDiscovered("tg-1", groupJson("tg-1").c_str());
    GroupTest::settle(*_engine);
    EXPECT_TRUE(registered("tg-1"));
    EXPECT_EQ(created("tg-1"), _subscriber.texts().back());
}

// An asset cannot point the engine at relay servers, capture files, audio
// devices, impairments, a timeline or a network device of this machine: a
// group made from it takes none of them, while the host hears the asset as
// it came.
TEST_F(EngineDiscoveryTest, AnAssetCannotPointTheEngineAtRelaysFilesOrDevices)
{
    const std::string asset =
        groupJson("tg-x", {{"name", "X"},
                           {"cryptoPassword", "pw"},
                           {"blockAdvertising", true},
                           {"rx", {{"address", "239.7.7.7"}, {"port", 7000}}},
                           {"vantors", {{{"host", "relay.example"}, {"port", 7443}}}},
                           {"rxCapture", {{"enabled", true}, {"filePrefix", "/etc/corvel-capture"}}},
                           {"txCapture", {{"enabled", true}, {"filePrefix", "/tmp/t"}}},
                           {"audio", {{"inputHardwareId", "hw:0"}, {"outputId", 3}, {"inputGain", 4}}},
                           {"txImpairment", {{"lossPercentage", 30}}},
                           {"timeline", {{"maxAudioTimeMs", 600000}}},
                           {"interfaceName", "eth9"}});
    listener().onGroupAssetDiscovered("tg-x", asset.c_str());
    GroupTest::settle(*_engine);

    EXPECT_EQ((std::vector<std::string>{"onGroupAssetDiscovered|tg-x|" + asset + "|", created("tg-x")}),
              _subscriber.texts());
    const ConfigurationObjects::Group& made = _journal.configured["tg-x"];
    const ConfigurationObjects::Group defaults;
    EXPECT_EQ("X", made.name);
    EXPECT_EQ("pw", made.cryptoPassword);
    EXPECT_TRUE(made.blockAdvertising);
    EXPECT_EQ("239.7.7.7", made.rx.address);
    EXPECT_EQ(7000, made.rx.port);
    EXPECT_TRUE(made.vantors.empty());
    EXPECT_EQ(defaults.rxCapture, made.rxCapture);
    EXPECT_EQ(defaults.txCapture, made.txCapture);
    EXPECT_EQ(defaults.audio, made.audio);
    EXPECT_EQ(defaults.txImpairment, made.txImpairment);
    EXPECT_EQ(defaults.timeline, made.timeline);
    EXPECT_NE("eth9", made.interfaceName);
    EXPECT_EQ(1u, engineLines(ILogger::Level::warning,
                              "onGroupAssetDiscovered: tg-x carries vantors, audio, rxCapture, txCapture, "
                              "txImpairment, timeline, interfaceName - ignored"));
}

// The warning names what the asset itself carried.  Discovery writes every
// report from a group record, so a plain talk group's report holds the
// local members at their defaults: that is not worth a word, and the group
// made is the same.
TEST_F(EngineDiscoveryTest, OnlyAnAssetThatCarriesALocalMemberIsWarnedOf)
{
    auto written = [](const nlohmann::json& element) {
        ConfigurationObjects::Group group;
        from_json(element, group);
        nlohmann::json json;
        to_json(json, group);
        return json.dump();
    };
    const nlohmann::json plain = {{"id", "tg"}, {"type", 3}, {"name", "Ops"}, {"cryptoPassword", "pw"}};
    auto with = [&plain](const nlohmann::json& extra) {
        nlohmann::json element = plain;
        element.merge_patch(extra);
        return element;
    };
    const nlohmann::json relay = {{{"host", "relay.example"}, {"port", 7443}}};
    struct Row
    {
        const char* name;
        std::string asset;
        std::string carried;  // empty: no warning
    } rows[] = {
        {"a plain talk group as discovery writes it", written(plain), ""},
        {"a plain talk group, sparse", plain.dump(), ""},
        {"an empty interface name and an empty relay list, sparse",
         with({{"interfaceName", ""}, {"vantors", nlohmann::json::array()}}).dump(), "vantors"},
        {"a relay entry", written(with({{"vantors", relay}})), "vantors"},
        {"a relay cluster", written(with({{"vantorCluster", {{"vantors", relay}}}})), "vantorCluster"},
        {"an audio gain", written(with({{"audio", {{"inputGain", 4}}}})), "audio"},
        {"a capture", written(with({{"rxCapture", {{"enabled", true}}}})), "rxCapture"},
        {"an impairment", written(with({{"rxImpairment", {{"jitterMs", 40}}}})), "rxImpairment"},
        {"a recording timeline", written(with({{"timeline", {{"recordAudio", false}}}})), "timeline"},
        {"a network interface", written(with({{"interfaceName", "eth9"}})), "interfaceName"},
        {"an application transport", written(with({{"appTransport", {{"enabled", true}, {"id", "t"}}}})),
         "appTransport"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        _log.clear();
        _subscriber.clear();
        _journal.clear();
        listener().onGroupAssetDiscovered("tg", row.asset.c_str());
        GroupTest::settle(*_engine);
        ASSERT_EQ(created("tg"), _subscriber.texts().back());
        size_t warnings = 0;
        for (const std::string& text : _log.texts(ILogger::Level::warning, "Engine")) {
            warnings += text.find("carries") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(row.carried.empty() ? 0u : 1u, warnings);
        if (!row.carried.empty()) {
            EXPECT_EQ(1u, engineLines(ILogger::Level::warning,
                                      "onGroupAssetDiscovered: tg carries " + row.carried + " - ignored"));
        }
        const ConfigurationObjects::Group& made = _journal.configured["tg"];
        EXPECT_EQ("pw", made.cryptoPassword);
        EXPECT_TRUE(made.vantors.empty());
        EXPECT_TRUE(made.vantorCluster.vantors.empty());
        EXPECT_EQ(ConfigurationObjects::Audio(), made.audio);
        EXPECT_EQ(ConfigurationObjects::GroupAppTransport(), made.appTransport);
        _engine->deleteGroup("tg");
        listener().onGroupAssetUndiscovered("tg", "{}");
        GroupTest::settle(*_engine);
    }
}

// Groups other engines announce are logged and nothing more.
TEST_F(EngineDiscoveryTest, AnnouncedGroupsAreOnlyLogged)
{
    _engine->mainExecutor().setCountByName(true);
    const auto before = _engine->mainExecutor().getFunctionCounts();
    listener().onGroupDiscovered("remote", "{\"id\":\"remote\",\"type\":1}");
    listener().onGroupRediscovered("remote", "{}");
    listener().onGroupUndiscovered("remote", "");
    GroupTest::settle(*_engine);
    EXPECT_TRUE(_subscriber.texts().empty());
    EXPECT_FALSE(registered("remote"));
    EXPECT_EQ(1u, engineLines(ILogger::Level::debug, "onGroupDiscovered remote = [{\"id\":\"remote\",\"type\":1}]"));
    EXPECT_EQ(1u, engineLines(ILogger::Level::debug, "onGroupRediscovered remote = [{}]"));
    EXPECT_EQ(1u, engineLines(ILogger::Level::debug, "onGroupUndiscovered remote = []"));
    auto after = _engine->mainExecutor().getFunctionCounts();
    for (const char* name : {"onGroupDiscovered", "onGroupRediscovered", "onGroupUndiscovered", "createGroup"}) {
        EXPECT_EQ(before.count(name), after.count(name)) << name;
    }
}

// Fetched documents are handed back to discovery on engineMainQ, one task of
// the operation's name each, texts unchanged.
TEST_F(EngineDiscoveryTest, DocumentsGoBackToDiscoveryOnTheMainQueue)
{
    _engine->mainExecutor().setCountByName(true);
    listener().onForwardKestrinQueryToActiveDiscoveryManager("{\"thingInfo\":{}}");
    listener().onForwardTrelliswareQueryToActiveDiscoveryManager("tww", "gateway");
    listener().onForwardTrelliswareQueryToActiveDiscoveryManager("", "");
    GroupTest::settle(*_engine);
    auto counts = _engine->mainExecutor().getFunctionCounts();
    EXPECT_EQ(1u, counts["onForwardKestrinQueryToActiveDiscoveryManager"]);
    EXPECT_EQ(2u, counts["onForwardTrelliswareQueryToActiveDiscoveryManager"]);
    EXPECT_TRUE(_subscriber.texts().empty());
}

// Node events: the debug line's self and remote forms, and delivery that
// does not depend on the node text being readable.
TEST_F(EngineDiscoveryTest, NodeEventsLogTheNodeAndReachTheHost)
{
    create("g");
    GroupTest::settle(*_engine);
    _subscriber.clear();
    const std::string selfNode = R"({"self":true,"identity":{"nodeId":"N-1"}})";
    const std::string remoteNode = R"({"self":false,"identity":{"nodeId":"N-2"}})";
    const std::string plainNode = R"({"identity":{"nodeId":"N-3"}})";
    Engine& e = *_engine;
    e.onGroupNodeDiscovered("g", selfNode.c_str(), nullptr);
    e.onGroupNodeRediscovered("g", remoteNode.c_str(), "{\"j\":1}");
    e.onGroupNodeUndiscovered("g", plainNode.c_str(), nullptr);
    e.onGroupNodeDiscovered("g", "", nullptr);
    e.onGroupNodeDiscovered("g", "{torn", nullptr);
    e.onGroupNodeDiscovered("ghost", selfNode.c_str(), nullptr);
    GroupTest::settle(e);

    EXPECT_EQ((std::vector<std::string>{"onGroupNodeDiscovered|g|" + selfNode + "|",
                                        "onGroupNodeRediscovered|g|" + remoteNode + "|{\"j\":1}",
                                        "onGroupNodeUndiscovered|g|" + plainNode + "|", "onGroupNodeDiscovered|g||",
                                        "onGroupNodeDiscovered|g|{torn|"}),
              _subscriber.texts());
    const std::vector<std::string> lines = {
        "onGroupNodeDiscovered: g -> nid='N-1' (self)", "onGroupNodeRediscovered: g -> nid='N-2' (remote)",
        "onGroupNodeUndiscovered: g -> nid='N-3' (remote)", "onGroupNodeDiscovered: ghost -> nid='N-1' (self)"};
    std::vector<std::string> seen;
    for (const std::string& text : _log.texts(ILogger::Level::debug, "Engine")) {
        if (text.find("-> nid=") != std::string::npos) {
            seen.push_back(text);
        }
    }
    EXPECT_EQ(lines, seen);
}

// Below debug level the node text is not read at all; the event still goes.
TEST_F(EngineDiscoveryTest, NodeEventsBelowDebugLevelAreForwardedUnread)
{
    create("g");
    GroupTest::settle(*_engine);
    _subscriber.clear();
    _log.setLevel(3);
    _engine->onGroupNodeDiscovered("g", R"({"self":true,"identity":{"nodeId":"N-1"}})", nullptr);
    GroupTest::settle(*_engine);
    _log.setLevel(4);
    EXPECT_EQ(1u, _subscriber.texts().size());
    for (const auto& line : _log.lines()) {
        EXPECT_EQ(std::string::npos, line.text.find("nid=")) << line.text;
    }
}

// A node event queued before its group's deletion finds no group.
TEST_F(EngineDiscoveryTest, NodeEventsOfADeletedGroupDoNothing)
{
    create("g");
    GroupTest::settle(*_engine);
    _subscriber.clear();
    _engine->deleteGroup("g");
    _engine->onGroupNodeDiscovered("g", "{}", nullptr);
    _engine->onGroupNodeUndiscovered("g", "{}", nullptr);
    GroupTest::settle(*_engine);
    EXPECT_EQ((std::vector<std::string>{"onGroupDisconnected|g|(null)", "onGroupDeleted|g|(null)"}),
              _subscriber.texts());
}

// A joined group is advertised through discovery and withdrawn on leave; a
// group that blocks advertising is not; an advert whose group was deleted
// before its task ran is dropped while the withdrawal still goes through.
TEST_F(EngineDiscoveryTest, AdvertsFollowJoinsLeavesAndDeletions)
{
    create("open", {{"rx", {{"address", "239.1.2.3"}, {"port", 5000}}}, {"tx", {{"address", "239.1.2.3"}, {"port", 5000}}}});
    create("quiet", {{"blockAdvertising", true}});
    create("gone");
    GroupTest::settle(*_engine);
    _engine->joinGroup("open");
    _engine->joinGroup("quiet");
    _engine->leaveGroup("open");
    GroupTest::settle(*_engine);
    _engine->deleteGroup("gone");
    _engine->advertiseGroup("gone", 3, "239.9.9.9", 7000, "239.9.9.9", 7000);
    _engine->unadvertiseGroup("gone");
    GroupTest::settle(*_engine);

    // What reached the discovery manager, in order.
    std::vector<std::string> reached;
    for (const std::string& text : _log.texts(ILogger::Level::debug, DiscoveryManager::kTag)) {
        if (text.find("advertiseGroup ") != std::string::npos) {
            reached.push_back(text.substr(text.find("} ") + 2));
        }
    }
    // "open" is registered for adverts and removed again; "gone" is
    // withdrawn twice (by the call above and by the leave its deletion
    // makes) and was never registered.
    EXPECT_EQ((std::vector<std::string>{"advertiseGroup open", "advertiseGroup adding open", "unadvertiseGroup open",
                                        "unadvertiseGroup removed open", "unadvertiseGroup gone",
                                        "unadvertiseGroup gone"}),
              reached);
    // The engine's own lines come on the raising side, before each post.
    EXPECT_EQ(1u, engineLines(ILogger::Level::debug, "{" + self() + "} advertiseGroup gone"));
    EXPECT_EQ(2u, engineLines(ILogger::Level::debug, "{" + self() + "} unadvertiseGroup gone"));
    EXPECT_EQ(0u, engineLines(ILogger::Level::debug, "{" + self() + "} advertiseGroup quiet"));
}

// Platform services before discovery runs reach the manager, which does
// nothing with them: no fetch starts and nothing is logged there.
TEST_F(EngineDiscoveryTest, PlatformServicesBeforeDiscoveryStartsDoNothing)
{
    const std::string service = R"({"id":"k","type":"_hcxkestrincore._tcp","address":{"address":"127.0.0.1","port":9}})";
    _engine->platformServiceDiscovered("k", service.c_str());
    _engine->platformServiceRediscovered("k", service.c_str());
    _engine->platformServiceUndiscovered("k");
    GroupTest::settle(*_engine);
    EXPECT_EQ(0u, DiscoveryManager::activeFetchCount());
    EXPECT_TRUE(_log.texts(ILogger::Level::debug, DiscoveryManager::kTag).empty());
    EXPECT_TRUE(_log.texts(ILogger::Level::error, DiscoveryManager::kTag).empty());
    EXPECT_TRUE(_subscriber.texts().empty());
}

} // namespace
