// The node section of the service configuration: the legacy form that holds
// the state machine alone, the state machine's networking and resources
// rules, the sections' defaults, and that nothing formats its secrets.

#include "config/ConfigurationJson.hpp"
#include "config/NodeStateMachine.hpp"

#include <gtest/gtest.h>

#include <string>

using nlohmann::json;
using namespace ConfigurationObjects;

namespace
{

FennixNode readNode(const char* fennix)
{
    FennixNode node;
    // Leftovers of an earlier read must never survive the next one.
    node.id = "stale";
    node.stateMachine.tokenStart = 1;
    node.periodics.resize(2);
    from_json(json::parse(fennix), node);
    return node;
}

} // namespace

TEST(FennixNode, ConstructedNodeHoldsEveryDefault)
{
    const FennixNode n;
    EXPECT_EQ(n.configurationCheckSignalName, "hcx.7b392d1.${id}");
    EXPECT_EQ(n.ipFamily, FennixNode::ipfIpv4);
    EXPECT_EQ(n.fixedToken, -1);
    EXPECT_EQ(n.defaultPriority, 0);
    EXPECT_EQ(n.stateMachine.networking.port, 0);
    EXPECT_EQ(n.stateMachine.networking.ttl, 1);
    EXPECT_EQ(n.stateMachine.networking.priority, priVoice);
    EXPECT_EQ(n.stateMachine.networking.maxUdpPayloadBytes, 800);
    EXPECT_EQ(n.stateMachine.tokenStart, 1000000);
    EXPECT_EQ(n.stateMachine.tokenEnd, 2000000);
    EXPECT_EQ(n.stateMachine.transitionSecsFactor, 3);
    EXPECT_EQ(n.stateMachine.goingActiveRandomDelayMs, 500);
    EXPECT_EQ(n.logging.level, 3);
    EXPECT_EQ(n.cot.idleIntervalSecs, 30);
    EXPECT_EQ(n.cot.locationPoll.intervalSecs, 10);
    EXPECT_TRUE(n.cot.locationPoll.failClosed);
    EXPECT_EQ(n.electionGate.intervalSecs, 2);
    EXPECT_EQ(n.activeHealthCheck.intervalSecs, 5);
    EXPECT_EQ(n.activeHealthCheck.unhealthyGraceMs, 5000);
    EXPECT_EQ(n.activeHealthCheck.releaseCooldownSecs, 30);
    EXPECT_EQ(n.statusReport.intervalSecs, 60);
    EXPECT_EQ(n.statusReport.immediate.minIntervalSecs, 3);
    EXPECT_TRUE(n.statusReport.immediate.onStateChange);
    EXPECT_TRUE(n.statusReport.immediate.onOwnerChange);
    EXPECT_EQ(n.statusUpload.timeoutSecs, 3);
    EXPECT_TRUE(n.statusUpload.tls.verifyPeers);
    EXPECT_TRUE(n.watchdog.enabled);
    EXPECT_EQ(n.rxCapture.maxMb, 10u);

    FennixNode changed;
    changed.id = "n";
    changed.statusUpload.tls.caCertificates = {"ca"};
    changed.periodics.resize(1);
    changed._attached = json{{"kept", true}};
    changed.clear();
    EXPECT_EQ(changed._attached.get(), (json{{"kept", true}}));
    changed._attached.reset();
    EXPECT_EQ(changed, n);
}

TEST(FennixNode, LegacyFormIsTheStateMachineAlone)
{
    const FennixNode legacy = readNode(R"({"tokenStart":5,"id":"sm-1","networking":{"port":9000}})");
    EXPECT_EQ(legacy.stateMachine.tokenStart, 5);
    EXPECT_EQ(legacy.stateMachine.id, "sm-1");
    EXPECT_EQ(legacy.stateMachine.networking.port, 9000);
    EXPECT_EQ(legacy.stateMachine.tokenEnd, 2000000);
    // The node's own "id" is not read from a legacy section.
    EXPECT_EQ(legacy.id, "");
    EXPECT_TRUE(legacy.periodics.empty());

    // Any one of the node's own keys makes it a node section.
    for (const char* key : {"stateMachine", "cot", "scripts", "periodics", "electionGate", "activeHealthCheck",
                            "statusReport", "multicastInterfaceName"}) {
        SCOPED_TRACE(key);
        json doc{{"tokenStart", 5}, {"id", "node-a"}};
        doc[key] = json::object();
        FennixNode node;
        from_json(doc, node);
        EXPECT_EQ(node.id, "node-a");
        EXPECT_EQ(node.stateMachine.tokenStart, 1000000);
    }
}

TEST(FennixNode, StateMachineNetworkingPortDependsOnThePresenceOfNetworking)
{
    const FennixNode bare = readNode(R"({"id":"node-a","stateMachine":{}})");
    EXPECT_EQ(bare.id, "node-a");
    EXPECT_EQ(bare.stateMachine.networking.port, 0);
    EXPECT_EQ(bare.stateMachine.networking.ttl, 1);

    const FennixNode withNetworking = readNode(R"({"cot":{},"stateMachine":{"networking":{}}})");
    EXPECT_EQ(withNetworking.stateMachine.networking.port, 8513);
    EXPECT_EQ(withNetworking.stateMachine.networking.maxUdpPayloadBytes, 800);

    const FennixNode full = readNode(R"({"stateMachine":{"networking":{"address":"239.9.9.9","port":true,
        "ttl":16,"priority":false,"txOversend":2,"rxImpairment":{"lossPercentage":5},"cryptoPassword":"pw",
        "maxUdpPayloadBytes":1400}}})");
    const FennixNetworking& net = full.stateMachine.networking;
    EXPECT_EQ(net.address, "239.9.9.9");
    EXPECT_EQ(net.port, 1);
    EXPECT_EQ(net.ttl, 16);
    EXPECT_EQ(net.priority, priVoice);
    EXPECT_EQ(net.txOversend, 2);
    EXPECT_EQ(net.rxImpairment.lossPercentage, 5);
    EXPECT_EQ(net.txImpairment, TransportImpairment());
    EXPECT_EQ(net.cryptoPassword, "pw");
    EXPECT_EQ(net.maxUdpPayloadBytes, 1400);
}

TEST(FennixNode, DomainNameIsTheFallbackOfDomainId)
{
    EXPECT_EQ(readNode(R"({"scripts":{},"domainName":"d"})").domainId, "d");
    EXPECT_EQ(readNode(R"({"scripts":{},"domainName":"d","domainId":"x"})").domainId, "x");
    EXPECT_EQ(readNode(R"({"scripts":{},"domainName":"d","domainId":""})").domainId, "d");
    EXPECT_EQ(readNode(R"({"scripts":{},"domainName":7})").domainId, "");
}

TEST(FennixNode, ResourcesAreFilteredAndPeriodicsKeptWhole)
{
    const FennixNode n = readNode(R"({"stateMachine":{"resources":[{"id":"","priority":4},5,{"id":"r"},
        {"id":"s","priority":2.5},{"priority":9}]},"periodics":[5,{"id":"p","intervalSecs":60,"command":"true"}]})");
    ASSERT_EQ(n.stateMachine.resources.size(), 2u);
    EXPECT_EQ(n.stateMachine.resources[0].id, "r");
    EXPECT_EQ(n.stateMachine.resources[0].priority, -1);
    EXPECT_EQ(n.stateMachine.resources[1].id, "s");
    EXPECT_EQ(n.stateMachine.resources[1].priority, 2);
    ASSERT_EQ(n.periodics.size(), 2u);
    EXPECT_EQ(n.periodics[0].id, "");
    EXPECT_EQ(n.periodics[0].intervalSecs, 1);
    EXPECT_EQ(n.periodics[1].command, "true");

    EXPECT_TRUE(readNode(R"({"periodics":{}})").periodics.empty());
    EXPECT_TRUE(readNode(R"({"stateMachine":{"resources":{"id":"r"}}})").stateMachine.resources.empty());
}

TEST(FennixNode, IpFamilyTakesNumbersOnly)
{
    EXPECT_EQ(readNode(R"({"scripts":{},"ipFamily":true})").ipFamily, 4u);
    EXPECT_EQ(readNode(R"({"scripts":{},"ipFamily":6.9})").ipFamily, 6u);
    EXPECT_EQ(readNode(R"({"scripts":{},"ipFamily":"6"})").ipFamily, 4u);
}

TEST(FennixNode, SectionThatIsNotAnObjectGivesDefaults)
{
    for (const char* doc : {"[]", "\"x\"", "null", "7"}) {
        SCOPED_TRACE(doc);
        EXPECT_EQ(readNode(doc), FennixNode());
    }
}

TEST(FennixNode, ReadsEverySectionAndResetsItFirst)
{
    const FennixNode n = readNode(R"({
        "fipsCrypto":{"enabled":true,"path":"/opt/fips"},
        "watchdog":{"intervalMs":1000},
        "id":"node-7","name":"Node seven","multicastInterfaceName":"eth1",
        "defaultPriority":4,"fixedToken":1500000,"dashboardToken":true,
        "scripts":{"onIdle":"idle.sh","onActive":"active.sh","onStatusReport":"report.sh"},
        "logging":{"level":4,"logResourceStates":true},
        "cot":{"useCot":true,"lat":"51.5","callsign":"N7","idleIntervalSecs":0,
               "locationPoll":{"enabled":true,"runCmd":"gps.sh","failClosed":false}},
        "electionGate":{"enabled":true,"runCmd":"gate.sh"},
        "activeHealthCheck":{"intervalSecs":9,"unhealthyGraceMs":100},
        "statusReport":{"fileName":"/run/n.json","enabled":true,"immediate":{"onOwnerChange":false}},
        "statusUpload":{"baseUrl":"https://status.example","apiKey":"k-123","tls":{"verifyPeers":false}},
        "configurationCheckSignalName":"sig.${id}",
        "rxCapture":{"enabled":true,"maxMb":2},
        "tuning":{"maxPooledRtpObjects":64},
        "ipFamily":6})");
    EXPECT_TRUE(n.fipsCrypto.enabled);
    EXPECT_EQ(n.fipsCrypto.path, "/opt/fips");
    EXPECT_EQ(n.watchdog.intervalMs, 1000);
    EXPECT_EQ(n.watchdog.hangDetectionMs, 2000);
    EXPECT_EQ(n.id, "node-7");
    EXPECT_EQ(n.name, "Node seven");
    EXPECT_EQ(n.multicastInterfaceName, "eth1");
    EXPECT_EQ(n.stateMachine, FennixConfiguration());
    EXPECT_EQ(n.defaultPriority, 4);
    EXPECT_EQ(n.fixedToken, 1500000);
    EXPECT_TRUE(n.dashboardToken);
    EXPECT_EQ(n.scripts.onIdle, "idle.sh");
    EXPECT_EQ(n.scripts.beforeActive, "");
    EXPECT_EQ(n.scripts.onStatusReport, "report.sh");
    EXPECT_EQ(n.logging.level, 4);
    EXPECT_TRUE(n.logging.logResourceStates);
    EXPECT_TRUE(n.cot.useCot);
    EXPECT_EQ(n.cot.lat, "51.5");
    EXPECT_EQ(n.cot.idleIntervalSecs, 0);
    EXPECT_EQ(n.cot.locationPoll.runCmd, "gps.sh");
    EXPECT_EQ(n.cot.locationPoll.intervalSecs, 10);
    EXPECT_FALSE(n.cot.locationPoll.failClosed);
    EXPECT_EQ(n.electionGate.runCmd, "gate.sh");
    EXPECT_EQ(n.electionGate.intervalSecs, 2);
    EXPECT_TRUE(n.electionGate.failClosed);
    EXPECT_EQ(n.activeHealthCheck.intervalSecs, 9);
    EXPECT_EQ(n.activeHealthCheck.unhealthyGraceMs, 100);
    EXPECT_EQ(n.activeHealthCheck.releaseCooldownSecs, 30);
    EXPECT_EQ(n.statusReport.fileName, "/run/n.json");
    EXPECT_TRUE(n.statusReport.enabled);
    EXPECT_EQ(n.statusReport.intervalSecs, 60);
    EXPECT_FALSE(n.statusReport.immediate.onOwnerChange);
    EXPECT_TRUE(n.statusReport.immediate.onStateChange);
    EXPECT_EQ(n.statusUpload.baseUrl, "https://status.example");
    EXPECT_EQ(n.statusUpload.apiKey, "k-123");
    EXPECT_FALSE(n.statusUpload.tls.verifyPeers);
    EXPECT_EQ(n.configurationCheckSignalName, "sig.${id}");
    EXPECT_TRUE(n.rxCapture.enabled);
    EXPECT_EQ(n.rxCapture.maxMb, 2u);
    EXPECT_FALSE(n.txCapture.enabled);
    EXPECT_EQ(n.tuning.maxPooledRtpObjects, 64u);
    EXPECT_EQ(n.ipFamily, FennixNode::ipfIpv6);

    // A present section is reset before its keys are read, whatever it held.
    FennixNode again = n;
    from_json(json::parse(R"({"scripts":{"onIdle":7},"cot":[],"statusUpload":{"tls":5},
        "configurationCheckSignalName":false})"),
              again);
    EXPECT_EQ(again.scripts, FennixNodeScripts());
    EXPECT_EQ(again.cot, FennixNodeCotSettings());
    EXPECT_EQ(again.statusUpload, StatusUploadConfiguration());
    EXPECT_EQ(again.configurationCheckSignalName, "hcx.7b392d1.${id}");
    EXPECT_EQ(again.fipsCrypto, FipsCryptoSettings());
}

TEST(FennixNode, NothingFormatsItsSecrets)
{
    // No text form exists, so a log line built from these records can never
    // carry a password, a key or a shell text.
    FennixNode n = readNode(R"({"stateMachine":{"networking":{"cryptoPassword":"pw-secret"}},
        "statusUpload":{"apiKey":"key-secret"},"scripts":{"onActive":"rm -rf /secret"},
        "periodics":[{"command":"cmd-secret"}],"activeHealthCheck":{"runCmd":"check-secret"}})");
    EXPECT_EQ(n.stateMachine.networking.cryptoPassword, "pw-secret");
    EXPECT_EQ(n.toString(), "");
    EXPECT_EQ(n.stateMachine.toString(), "");
    EXPECT_EQ(n.stateMachine.networking.toString(), "");
    EXPECT_EQ(n.statusUpload.toString(), "");
    EXPECT_EQ(n.scripts.toString(), "");
    EXPECT_EQ(n.periodics[0].toString(), "");
    EXPECT_EQ(n.activeHealthCheck.toString(), "");
}
