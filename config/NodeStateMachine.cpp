/*
 * Fills the node records from the parsed "fennix" value. The node reader clears its record, then
 * either hands the whole object to the state-machine reader or reads it key by key, with the
 * nested sections going to the readers above it. Each reader resets its record first, so nothing
 * of an earlier load survives a reload. Defaults have two sources that must be kept in step: the
 * member initialisers in the header hold when a section is absent, the fallbacks passed here when
 * the section is present but lacks the key.
 */
#include "config/NodeStateMachine.hpp"

#include "config/ConfigurationJson.hpp"

namespace ConfigurationObjects
{

namespace
{
// Keys only the node form of the section has: a "fennix" object without any
// of them is the older form that held the state machine alone.
constexpr const char* kNodeSectionKeys[] = {"stateMachine", "cot",       "scripts",          "periodics", "electionGate",
                                            "activeHealthCheck", "statusReport", "multicastInterfaceName"};

// Expects an object; the node reader turns other values away before it calls this. One listed key
// is enough for the node form, and the remaining node keys do not count: {"name": "a", "logging":
// {}} is still legacy, so its "name" is not read. Adding a key to the list changes how existing
// documents that hold it are read.
bool isLegacyForm(const nlohmann::json& j)
{
    for (const char* key : kNodeSectionKeys) {
        if (JsonDetail::findKey(j, key) != nullptr) {
            return false;
        }
    }
    return true;
}

// The keys the location poll, the election gate and the health check share;
// each has its own interval default.
template <typename T>
void readCommandGate(const nlohmann::json& j, T& p, int32_t intervalSecs)
{
    // Sets three members and resets nothing, so callers reset the record first. The interval
    // passed in equals the initialiser of that record's intervalSecs (10, 2 and 5); if they
    // differed, an absent section and an empty one would give different intervals.
    readOptional("enabled", p.enabled, j, false);
    readOptional("runCmd", p.runCmd, j);
    readOptional("intervalSecs", p.intervalSecs, j, intervalSecs);
}
} // namespace

void FennixNode::clear()
{
    resetToDefaults(*this);
}

void from_json(const nlohmann::json& j, FennixNetworking& p)
{
    resetToDefaults(p);
    readOptional("address", p.address, j);
    // The one fallback here that differs from its member initialiser: no "networking" leaves port
    // 0, while "networking": {} gives 8513. Making the two equal would lose that distinction.
    readOptional("port", p.port, j, 8513);
    readOptional("ttl", p.ttl, j, 1);
    readTxPriority(p.priority, j);
    readOptional("txOversend", p.txOversend, j, 0);
    readOptional("rxImpairment", p.rxImpairment, j);
    readOptional("txImpairment", p.txImpairment, j);
    readOptional("cryptoPassword", p.cryptoPassword, j, "");
    readOptional("maxUdpPayloadBytes", p.maxUdpPayloadBytes, j, 800);
}

void from_json(const nlohmann::json& j, FennixConfiguration& p)
{
    resetToDefaults(p);
    readOptional("id", p.id, j);
    readOptional("favorUptime", p.favorUptime, j, false);
    readOptional("networking", p.networking, j);

    // Resources are filtered rather than read by the list rule: an entry
    // that is not an object or names no resource is dropped, not kept as a
    // nameless resource.
    try {
        const nlohmann::json* resources = JsonDetail::findKey(j, "resources");
        if (resources != nullptr && resources->is_array()) {
            // Document order is kept and repeated ids are not merged. For example [7, {"priority":
            // 2}, {"id": "a"}] leaves one resource, "a" with priority -1: the number is skipped,
            // and the second entry is read but has no id to be kept under.
            for (const auto& element : *resources) {
                if (!element.is_object()) {
                    continue;
                }
                FennixNodeResource resource;
                readOptional("id", resource.id, element, "");
                readOptional("priority", resource.priority, element, -1);
                if (!resource.id.empty()) {
                    p.resources.push_back(std::move(resource));
                }
            }
        }
    } catch (...) {
        // Only running out of memory gets here; keep what was read.
    }

    // Read outside the try block, so a failure while collecting resources does not cost the timing
    // and token settings. The two token bounds are not compared with each other.
    readOptional("tokenStart", p.tokenStart, j, 1000000);
    readOptional("tokenEnd", p.tokenEnd, j, 2000000);
    readOptional("intervalSecs", p.intervalSecs, j, 1);
    readOptional("transitionSecsFactor", p.transitionSecsFactor, j, 3);
    readOptional("internalMultiplier", p.internalMultiplier, j, 1);
    readOptional("goingActiveRandomDelayMs", p.goingActiveRandomDelayMs, j, 500);
    readOptional("logCommandOutput", p.logCommandOutput, j, false);
}

void from_json(const nlohmann::json& j, FennixNodePeriodic& p)
{
    resetToDefaults(p);
    readOptional("id", p.id, j);
    readOptional("intervalSecs", p.intervalSecs, j, 1);
    readOptional("command", p.command, j);
}

void from_json(const nlohmann::json& j, FennixNodeScripts& p)
{
    resetToDefaults(p);
    readOptional("onIdle", p.onIdle, j);
    readOptional("beforeGoingActive", p.beforeGoingActive, j);
    readOptional("onGoingActive", p.onGoingActive, j);
    readOptional("beforeActive", p.beforeActive, j);
    readOptional("onActive", p.onActive, j);
    readOptional("inDashboard", p.inDashboard, j);
    readOptional("onStatusReport", p.onStatusReport, j);
}

void from_json(const nlohmann::json& j, FennixNodeLogging& p)
{
    resetToDefaults(p);
    readOptional("level", p.level, j, 3);
    readOptional("dashboard", p.dashboard, j, false);
    // Separate from the state machine's key of the same name: each is stored in its own record and
    // neither overrides the other here.
    readOptional("logCommandOutput", p.logCommandOutput, j, false);
    readOptional("logResourceStates", p.logResourceStates, j, false);
}

void from_json(const nlohmann::json& j, FennixNodeCotLocationPollSettings& p)
{
    resetToDefaults(p);
    readCommandGate(j, p, 10);
    readOptional("failClosed", p.failClosed, j, true);
}

void from_json(const nlohmann::json& j, FennixNodeCotSettings& p)
{
    resetToDefaults(p);
    readOptional("useCot", p.useCot, j, false);
    readOptional("uid", p.uid, j);
    readOptional("type", p.type, j);
    readOptional("how", p.how, j);
    readOptional("lat", p.lat, j);
    readOptional("lon", p.lon, j);
    readOptional("ce", p.ce, j);
    readOptional("hae", p.hae, j);
    readOptional("le", p.le, j);
    readOptional("callsign", p.callsign, j);
    readOptional("detailJson", p.detailJson, j);
    readOptional("announceWhenIdle", p.announceWhenIdle, j, false);
    readOptional("idleIntervalSecs", p.idleIntervalSecs, j, 30);
    readOptional("locationPoll", p.locationPoll, j);
}

void from_json(const nlohmann::json& j, FennixNodeElectionGateSettings& p)
{
    resetToDefaults(p);
    readCommandGate(j, p, 2);
    readOptional("failClosed", p.failClosed, j, true);
}

void from_json(const nlohmann::json& j, FennixNodeActiveHealthCheckSettings& p)
{
    resetToDefaults(p);
    readCommandGate(j, p, 5);
    // Units differ within this record: the grace time is in milliseconds, the interval and the
    // cooldown in seconds. With the defaults the grace time of 5000 ms is as long as one 5 second
    // interval.
    readOptional("unhealthyGraceMs", p.unhealthyGraceMs, j, 5000);
    readOptional("releaseCooldownSecs", p.releaseCooldownSecs, j, 30);
    readOptional("failClosed", p.failClosed, j, true);
}

void from_json(const nlohmann::json& j, FennixNodeStatusReportImmediateConfiguration& p)
{
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, false);
    readOptional("minIntervalSecs", p.minIntervalSecs, j, 3);
    // Both triggers fall back to true while "enabled" falls back to false, so {"enabled": true}
    // alone selects both kinds of change, with a minimum interval of 3 seconds.
    readOptional("onStateChange", p.onStateChange, j, true);
    readOptional("onOwnerChange", p.onOwnerChange, j, true);
}

void from_json(const nlohmann::json& j, FennixNodeStatusReportConfiguration& p)
{
    resetToDefaults(p);
    readOptional("fileName", p.fileName, j);
    readOptional("intervalSecs", p.intervalSecs, j, 60);
    readOptional("enabled", p.enabled, j, false);
    readOptional("runCmd", p.runCmd, j);
    readOptional("includeResourceDetail", p.includeResourceDetail, j, false);
    readOptional("immediate", p.immediate, j);
}

void from_json(const nlohmann::json& j, StatusUploadConfiguration& p)
{
    resetToDefaults(p);
    readOptional("baseUrl", p.baseUrl, j);
    readOptional("timeoutSecs", p.timeoutSecs, j, 3);
    readOptional("apiKey", p.apiKey, j);
    readOptional("tls", p.tls, j);
}

void from_json(const nlohmann::json& j, FennixNode& p)
{
    // Comes before the type check so that a value that is not an object yields a default node and
    // not the previous one.
    p.clear();
    if (!j.is_object()) {
        return;
    }
    if (isLegacyForm(j)) {
        // Passes the whole object, not a member of it. A legacy "id" therefore lands in
        // stateMachine.id, while the node's own id and its other sections stay at their defaults.
        from_json(j, p.stateMachine);
        return;
    }
    readOptional("fipsCrypto", p.fipsCrypto, j);
    readOptional("watchdog", p.watchdog, j);
    readOptional("id", p.id, j);
    readOptional("name", p.name, j);
    readOptional("domainId", p.domainId, j);
    // The older key is consulted only while domainId is still empty, so "domainId" wins when both
    // are given, and an empty "domainId" text still lets "domainName" supply the value.
    if (p.domainId.empty()) {
        readOptional("domainName", p.domainId, j);
    }
    readOptional("multicastInterfaceName", p.multicastInterfaceName, j);
    readOptional("stateMachine", p.stateMachine, j);
    readOptional("defaultPriority", p.defaultPriority, j, 0);
    readOptional("fixedToken", p.fixedToken, j, -1);
    readOptional("dashboardToken", p.dashboardToken, j, false);
    readOptional("scripts", p.scripts, j);
    readOptional("logging", p.logging, j);
    readOptional("cot", p.cot, j);
    readOptional("periodics", p.periodics, j);
    readOptional("electionGate", p.electionGate, j);
    readOptional("activeHealthCheck", p.activeHealthCheck, j);
    readOptional("statusReport", p.statusReport, j);
    readOptional("statusUpload", p.statusUpload, j);
    readOptional("configurationCheckSignalName", p.configurationCheckSignalName, j, "hcx.7b392d1.${id}");
    readOptional("rxCapture", p.rxCapture, j);
    readOptional("txCapture", p.txCapture, j);
    readOptional("tuning", p.tuning, j);
    readOptional("ipFamily", p.ipFamily, j, FennixNode::ipfIpv4);
}

} // namespace ConfigurationObjects
