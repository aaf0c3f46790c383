// The server's start and stop, session set-up (group states, devices,
// pipeline descriptions, group creation) and the group state events, against
// an engine of the tests' own.

#include "tests/service/QuendServerTestSupport.hpp"

#include <nlohmann/json.hpp>

using ServerTest::groupsJson;
using ServerTest::sessionJson;
using Json = nlohmann::json;

namespace
{

// Runs a QuendServer against a fake engine and judges it by what it leaves behind: the calls the
// engine recorded, the JSON given to each back-end client, the log lines and the session and group
// states it exposes. A test first sets the configuration and the fake's results, then calls
// startWith, which writes the translation text to a file and returns what start() returned.
// Session set-up can be checked only after engineStarted(), which plays the started event and
// waits for the main queue. The three fixtures add little to ServerTest::Server, whose engine, log
// and clients are built afresh for each test.
class ServerStart : public ServerTest::Server
{
};

TEST_F(ServerStart, ForcesTheAudioAndTimelineValuesOfThePolicy)
{
    // The inputs differ on purpose from the values expected below, so a policy passed through
    // unchanged would fail: 16000 goes in and 8000 must come out, 2 channels must become 1.
    configuration.enginePolicy.audio.hardwareEnabled = true;
    configuration.enginePolicy.audio.internalRate = 16000;
    configuration.enginePolicy.audio.internalChannels = 2;
    configuration.enginePolicy.timelines.enabled = true;
    ASSERT_TRUE(startWith("{}"));
    auto init = engine.callsNamed("corvelInitialize");
    ASSERT_EQ(1u, init.size());
    // Parses the text the engine was given, so the check covers what reached corvelInitialize and
    // not just the server's own configuration object.
    const Json policy = Json::parse(init[0].text);
    EXPECT_EQ(false, policy["audio"]["hardwareEnabled"]);
    EXPECT_EQ(8000, policy["audio"]["internalRate"]);
    EXPECT_EQ(1, policy["audio"]["internalChannels"]);
    EXPECT_EQ(false, policy["timelines"]["enabled"]);
    EXPECT_EQ(1u, engine.callsNamed("corvelStart").size());
    // No certificate store named: none opened.
    EXPECT_TRUE(engine.callsNamed("corvelOpenCertStore").empty());
}

// Every refusal ends the start with false and its reason; a refused engine
// start is one of them (the daemon would otherwise idle, looking healthy).
TEST_F(ServerStart, EachRefusalFailsTheStartWithItsReason)
{
    struct Case
    {
        const char* name;
        // Gets the engine, configuration and translation text by reference after they were put
        // back to working defaults, so a case changes only what makes the start fail. The cert
        // store case needs two changes, the result -4 and a file name, because without a name the
        // store is not opened.
        std::function<void(FakeEngine&, ConfigurationObjects::QuendServerConfiguration&, std::string&)> arrange;
        // How the fatal line must begin; more text may follow it.
        const char* fatal;
    };
    const std::vector<Case> cases = {
        {"cert store", [](FakeEngine& e, auto& c, std::string&) { e.openCertStoreResult = -4; c.certStoreFileName = "x.cs"; },
         "corvelOpenCertStore() failed with error code -4"},
        {"initialize", [](FakeEngine& e, auto&, std::string&) { e.initializeResult = -8; },
         "corvelInitialize() failed with error code -8"},
        {"start", [](FakeEngine& e, auto&, std::string&) { e.startResult = -6; },
         "corvelStart() failed with error code -6"},
        {"translation file", [](FakeEngine&, auto&, std::string& xlat) { xlat = ""; }, "could not read translation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this reset the -4 of the first case would still be set in the second, and the
        // start would not fail for the reason under test.
        engine.reset();
        configuration = {};
        std::string xlat = "{}";
        c.arrange(engine, configuration, xlat);
        EXPECT_FALSE(startWith(xlat));
        bool found = false;
        // The log is not cleared between cases, so it still holds earlier fatal lines. They cannot
        // satisfy a later case because each case expects a different text.
        for (const auto& line : log.texts(ILogger::Level::fatal, "QuendServer")) {
            found = found || line.find(c.fatal) == 0;
        }
        EXPECT_TRUE(found);
        // The old server must go before the next startWith, which closes the output file that
        // server was given before it builds the new one.
        server.reset();
    }
}

TEST_F(ServerStart, StopWithoutAStartedEngineDoesNotWaitForIt)
{
    engine.reportStopped = false;
    ASSERT_TRUE(startWith("{}"));
    server->stop();
    // corvelStart was called, but the started event never came. That event decides: without it
    // stop() skips corvelStop, yet still shuts down and unregisters the timer once.
    EXPECT_TRUE(engine.callsNamed("corvelStop").empty());
    EXPECT_EQ(1u, engine.callsNamed("corvelShutdown").size());
    EXPECT_EQ(1u, engine.callsNamed("corvelUnregisterFromHighResolutionTimerNative").size());
}

TEST_F(ServerStart, StopWaitsForTheEngineStoppedEvent)
{
    ASSERT_TRUE(startWith("{}"));
    engineStarted();
    server->stop();
    ASSERT_EQ(1u, engine.callsNamed("corvelStop").size());
    // The stopped event was handled before the shutdown call.
    std::vector<std::string> order;
    // callsNamed looks at one name at a time, so the order between two different calls has to come
    // from the full log.
    for (const auto& call : engine.log) {
        order.push_back(call.name);
    }
    auto stop = std::find(order.begin(), order.end(), "corvelStop");
    auto shutdown = std::find(order.begin(), order.end(), "corvelShutdown");
    EXPECT_LT(stop, shutdown);
    // The event's own log line is present once stop() has returned, which shows that its handler
    // ran.
    EXPECT_EQ(1u, log.count(ILogger::Level::debug, "QuendServer", "onEngineStopped"));
}

class SessionSetup : public ServerTest::Server
{
};

TEST_F(SessionSetup, ThreeGroupsGiveThreePipelinesEachTargetingTheOthers)
{
    // The fourth group is defined but belongs to no session, so it must be reported and get no
    // devices, client or group creation.
    ASSERT_TRUE(startWith("{\"groups\":" + groupsJson({"A", "B", "C", "unused"}) + ",\"sessions\":[" +
                          sessionJson("s1", {"A", "B", "C"}) + "]}"));
    engineStarted();
    EXPECT_EQ(1u, log.count(ILogger::Level::info, "QuendServer", "ignoring unused group unused"));

    // Speaker then microphone per group: indices 2..7.
    const auto registered = engine.callsNamed("corvelAudioDeviceRegister");
    ASSERT_EQ(6u, registered.size());
    for (size_t i = 0; i < registered.size(); ++i) {
        const Json d = Json::parse(registered[i].text);
        // Even positions are speakers with direction 2, odd ones microphones with direction 1.
        EXPECT_EQ(i % 2 == 0 ? 2 : 1, d["direction"]) << i;
        EXPECT_EQ(8000, d["samplingRate"]);
        EXPECT_EQ(1, d["channels"]);
    }
    ASSERT_EQ(3u, clients.size());
    const struct
    {
        const char* group;
        // The index of the group's microphone. Counting speaker, microphone from 2, A holds 2 and
        // 3, B 4 and 5, C 6 and 7, which gives 3, 5 and 7.
        int idx;
        // The microphone indices of the other groups, in session order; languages[i] belongs to
        // targets[i].
        std::vector<int> targets;
        std::vector<std::string> languages;
    } expected[] = {{"A", 3, {5, 7}, {"l-B", "l-C"}}, {"B", 5, {3, 7}, {"l-A", "l-C"}}, {"C", 7, {3, 5}, {"l-A", "l-B"}}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.group);
        RecordingProxyClient* client = clientOf(e.group);
        ASSERT_NE(nullptr, client);
        EXPECT_TRUE(client->started);
        const Json p = client->json();
        EXPECT_EQ(e.idx, p["idx"]);
        EXPECT_EQ(std::string("l-") + e.group, p["source"]);
        EXPECT_EQ(0, p["type"]);
        // Settings the session does not give are left out of the description, not sent as zero or
        // empty text.
        EXPECT_FALSE(p.contains("brevity"));
        EXPECT_FALSE(p.contains("cmd"));
        ASSERT_EQ(e.targets.size(), p["targets"].size());
        for (size_t i = 0; i < e.targets.size(); ++i) {
            EXPECT_EQ(e.targets[i], p["targets"][i]["idx"]);
            EXPECT_EQ(e.languages[i], p["targets"][i]["language"]);
        }
    }

    // The groups are created with their device ids, then the tick registered.
    const auto created = engine.callsNamed("corvelCreateGroup");
    ASSERT_EQ(3u, created.size());
    const Json a = Json::parse(created[0].text);
    EXPECT_EQ("A", a["id"]);
    // These are the ids returned by the registrations, 101 for A's speaker and 102 for its
    // microphone, and not the indices 2 and 3 that the pipelines use.
    EXPECT_EQ(101, a["audio"]["outputId"]);
    EXPECT_EQ(102, a["audio"]["inputId"]);
    const auto tick = engine.callsNamed("corvelRegisterForHighResolutionTimerNative");
    ASSERT_EQ(1u, tick.size());
    EXPECT_EQ(10, tick[0].number);
}

TEST_F(SessionSetup, TypeOneSessionTargetsItselfAndCarriesItsSettings)
{
    // A type 1 session names a single "group" object where type 0 has a "groups" array.
    ASSERT_TRUE(startWith("{\"groups\":" + groupsJson({"G"}) +
                          ",\"sessions\":[{\"id\":\"s\",\"type\":1,\"brevity\":2,\"creativity\":3,\"depth\":4,"
                          "\"cmd\":\"summarise\",\"group\":{\"id\":\"G\",\"wantText\":false}}]}"));
    engineStarted();
    ASSERT_EQ(1u, clients.size());
    const Json p = clients[0]->json();
    EXPECT_EQ(1, p["type"]);
    EXPECT_EQ(2, p["brevity"]);
    EXPECT_EQ(3, p["creativity"]);
    EXPECT_EQ(4, p["depth"]);
    EXPECT_EQ("summarise", p["cmd"]);
    // The group's wantText shows up twice, on the pipeline and again on its only target, since
    // source and target are the same group.
    EXPECT_EQ(false, p["wantText"]);
    ASSERT_EQ(1u, p["targets"].size());
    EXPECT_EQ(p["idx"], p["targets"][0]["idx"]);
    EXPECT_EQ("l-G", p["targets"][0]["language"]);
    EXPECT_EQ("v-G", p["targets"][0]["voice"]);
    EXPECT_EQ(false, p["targets"][0]["wantText"]);
}

TEST_F(SessionSetup, InputModeComesFromTheAttachedLinguisticsValue)
{
    // Numbers are cut to whole ones (2.9 gives 2) and true counts as 1. A string is not converted,
    // so "2" gives 0, as does a linguistics value that is not an object.
    const struct
    {
        const char* attached;
        int mode;
    } cases[] = {
        {"{\"linguistics\":{\"srcAudio\":{\"inputMode\":2}}}", 2},
        {"{\"linguistics\":{\"srcAudio\":{\"inputMode\":2.9}}}", 2},
        {"{\"linguistics\":{\"srcAudio\":{\"inputMode\":true}}}", 1},
        {"{\"linguistics\":{\"srcAudio\":{\"inputMode\":\"2\"}}}", 0},
        {"{\"linguistics\":[]}", 0},
    };
    std::string groups = "[";
    std::string entries;
    // Each case gets its own group and session, g0 with s0 and so on, so one start covers them all
    // and clientOf can find each result by group id.
    for (size_t i = 0; i < std::size(cases); ++i) {
        groups += (i ? "," : "") + std::string("{\"type\":1,\"id\":\"g") + std::to_string(i) + "\",\"_attached\":" +
                  cases[i].attached + "}";
        entries += (i ? "," : "") + std::string("{\"id\":\"s") + std::to_string(i) +
                   "\",\"type\":1,\"group\":{\"id\":\"g" + std::to_string(i) + "\"}}";
    }
    ASSERT_TRUE(startWith("{\"groups\":" + groups + "],\"sessions\":[" + entries + "]}"));
    engineStarted();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].attached);
        RecordingProxyClient* client = clientOf("g" + std::to_string(i));
        ASSERT_NE(nullptr, client);
        EXPECT_EQ(cases[i].mode, client->json()["mode"]);
    }
}

TEST_F(SessionSetup, ALongGroupIdGivesAPipelineIdCutTo255Characters)
{
    const std::string id(300, 'x');
    EXPECT_EQ(255u, QuendServer::pipelineId(id).size());
    // The prefix "p-" counts towards the limit, which leaves 253 of the 300 characters.
    EXPECT_EQ("p-" + std::string(253, 'x'), QuendServer::pipelineId(id));
}

// A refused device registration stops that session's set-up with a clear
// error: no negative code is stored as a device id, no client starts and its
// groups are not created; the other sessions run.
TEST_F(SessionSetup, ARefusedDeviceRegistrationStopsOnlyThatSession)
{
    // Results are used in registration order: A's speaker gets 101 and A's microphone -2.
    // Registrations after the list succeed, as C and D need.
    engine.registerResults = {101, -2};
    ASSERT_TRUE(startWith("{\"groups\":" + groupsJson({"A", "B", "C", "D"}) + ",\"sessions\":[" +
                          sessionJson("bad", {"A", "B"}) + "," + sessionJson("good", {"C", "D"}) + "]}"));
    engineStarted();
    EXPECT_EQ(1u, ServiceTest::linesContaining(log, ILogger::Level::error, "QuendServer",
                                               "cannot register the microphone side of group 'A' in session 'bad'")
                      .size());
    // B has no client either, although the refusal was for A: the session fails as a whole.
    ASSERT_EQ(2u, clients.size());
    EXPECT_NE(nullptr, clientOf("C"));
    EXPECT_NE(nullptr, clientOf("D"));
    const auto created = engine.callsNamed("corvelCreateGroup");
    ASSERT_EQ(2u, created.size());
    EXPECT_EQ("C", Json::parse(created[0].text)["id"]);
    EXPECT_EQ("D", Json::parse(created[1].text)["id"]);
    // The failed session is also dropped from the server's list.
    ASSERT_EQ(1u, server->sessions().size());
    EXPECT_EQ("good", server->sessions()[0]->_id);
}

TEST_F(SessionSetup, DisabledAndOtherTypeSessionsUseNoDevices)
{
    ASSERT_TRUE(startWith("{\"groups\":" + groupsJson({"A", "B"}) + ",\"sessions\":[" +
                          sessionJson("off", {"A", "B"}, false) +
                          ",{\"id\":\"odd\",\"type\":5,\"groups\":[{\"id\":\"A\"}]}]}"));
    engineStarted();
    EXPECT_TRUE(engine.callsNamed("corvelAudioDeviceRegister").empty());
    EXPECT_TRUE(clients.empty());
    // The disabled session is dropped from the list, while the one of type 5 stays in it without
    // entries.
    ASSERT_EQ(1u, server->sessions().size());
    EXPECT_EQ("odd", server->sessions()[0]->_id);
    EXPECT_TRUE(server->sessions()[0]->_entries.empty());
}

class GroupEvents : public ServerTest::Server
{
protected:
    // A failed assertion here keeps the test body from running, so the tests can rely on a started
    // server with both groups in state 0.
    void SetUp() override
    {
        ASSERT_TRUE(startWith("{\"groups\":" + groupsJson({"A", "B"}) + ",\"sessions\":[" +
                              sessionJson("s", {"A", "B"}) + "]}"));
        engineStarted();
    }
    // Call it after groupEvent, which waits for the main queue; before that the number may still
    // be the old one.
    int stateOf(const std::string& id) { return server->groupStates().at(id)->_state; }
};

TEST_F(GroupEvents, EachEventSetsItsStateNumber)
{
    const struct
    {
        // A pointer to member, so that the table can name a callback and the loop can pick it from
        // the engine's callbacks.
        CorvelEventI_t CorvelEventCallbacks::*slot;
        const char* name;
        int state;
    } table[] = {
        {&CorvelEventCallbacks::onGroupCreated, "onGroupCreated", 3},
        {&CorvelEventCallbacks::onGroupConnected, "onGroupConnected", 1},
        {&CorvelEventCallbacks::onGroupJoined, "onGroupJoined", 5},
        {&CorvelEventCallbacks::onGroupDisconnected, "onGroupDisconnected", 5},
        {&CorvelEventCallbacks::onGroupLeft, "onGroupLeft", 4},
        {&CorvelEventCallbacks::onGroupDeleted, "onGroupDeleted", 6},
        {&CorvelEventCallbacks::onGroupCreateFailed, "onGroupCreateFailed", -1},
        {&CorvelEventCallbacks::onGroupConnectFailed, "onGroupConnectFailed", -1},
        {&CorvelEventCallbacks::onGroupJoinFailed, "onGroupJoinFailed", -1},
    };
    // Set-up has already asked the engine to create the group, but the state moves only when an
    // event arrives.
    EXPECT_EQ(0, stateOf("A"));
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        groupEvent(engine.callbacks.*(row.slot), "A");
        EXPECT_EQ(row.state, stateOf("A"));
        // Some rows repeat the number of the row before, such as 5 after 5 and -1 after -1. There
        // the log line is what shows that the event was handled.
        EXPECT_EQ(1u, log.count(ILogger::Level::debug, "QuendServer", std::string(row.name) + ": 'A'"));
    }
    // Only the created event asks to join, once.
    const auto joins = engine.callsNamed("corvelJoinGroup");
    ASSERT_EQ(1u, joins.size());
    EXPECT_EQ("A", joins[0].text);
    // B is in the same session and got no event, so it shows that events act on the named group
    // alone.
    EXPECT_EQ(0, stateOf("B"));
}

TEST_F(GroupEvents, EventsForGroupsOfOthersChangeNothingAndLogNothing)
{
    // Taken after set-up, so that the lines logged by the start do not count.
    const size_t before = log.lines().size();
    groupEvent(engine.callbacks.onGroupCreated, "a");  // exact ids only
    groupEvent(engine.callbacks.onGroupJoined, "other");
    // The id is a known one here: a failed statistics report is ignored even for the server's own
    // group. It is called directly, so the wait for the queue follows separately.
    engine.callbacks.onGroupStatsReportFailed("A", "{}");
    ASSERT_TRUE(server->waitForMainQueue());
    EXPECT_EQ(before, log.lines().size());
    EXPECT_TRUE(engine.callsNamed("corvelJoinGroup").empty());
    EXPECT_EQ(0, stateOf("A"));
}

} // namespace
