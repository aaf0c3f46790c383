#pragma once

// The node settings of the service configuration's "fennix" section: a node
// whose state machine moves it, among its peers, between idle, going active
// and active, with its identity, timing, tokens and networking, the scripts
// run on state changes, logging, Cursor-on-Target announcements, periodic
// commands, an election gate, a health check, a status report and a status
// upload.  The daemon reads the section and keeps a copy; nothing in this
// system acts on the values, so only their storage, defaults and reading are
// fixed here.  None of these records has a writer.
//
// The section carries secrets and shell texts: "cryptoPassword", "apiKey",
// the scripts, the commands and the health-check and election-gate commands.
// None of these records has a text form or a writer, so nothing can put them
// into a log line; keep it so, or mask those members in any text form added.

#include "config/ConfigurationObjectBase.hpp"
#include "config/GroupSections.hpp"
#include "config/Internals.hpp"
#include "config/Networking.hpp"
#include "config/Security.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects
{

// The state machine's own networking.
class FennixNetworking : public ConfigurationObjectBase
{
public:
    std::string address;
    // 0 while the state machine has no "networking"; a "networking" without
    // a readable "port" gives 8513, the state machine's well-known port.
    int32_t port = 0;
    int32_t ttl = 1;
    TxPriority_t priority = kDefaultTxPriority;
    int32_t txOversend = 0;
    TransportImpairment rxImpairment;
    TransportImpairment txImpairment;
    // Secret: never logged.  Empty by default: no built-in password.
    std::string cryptoPassword;
    int32_t maxUdpPayloadBytes = 800;

    bool operator==(const FennixNetworking&) const = default;
};

// One resource the state machine arbitrates.
class FennixNodeResource : public ConfigurationObjectBase
{
public:
    // A resource without an id is dropped when read.
    std::string id;
    int32_t priority = -1;

    bool operator==(const FennixNodeResource&) const = default;
};

// The state machine ("stateMachine", or the whole section in its legacy
// form).
class FennixConfiguration : public ConfigurationObjectBase
{
public:
    std::string id;
    bool favorUptime = false;
    FennixNetworking networking;
    std::vector<FennixNodeResource> resources;
    int32_t tokenStart = 1000000;
    int32_t tokenEnd = 2000000;
    int32_t intervalSecs = 1;
    int32_t transitionSecsFactor = 3;
    int32_t internalMultiplier = 1;
    int32_t goingActiveRandomDelayMs = 500;
    bool logCommandOutput = false;

    bool operator==(const FennixConfiguration&) const = default;
};

// A command run periodically.
class FennixNodePeriodic : public ConfigurationObjectBase
{
public:
    std::string id;
    int32_t intervalSecs = 1;
    // Shell text: never logged.
    std::string command;

    bool operator==(const FennixNodePeriodic&) const = default;
};

// Shell texts run on state changes: never logged.
class FennixNodeScripts : public ConfigurationObjectBase
{
public:
    std::string onIdle;
    std::string beforeGoingActive;
    std::string onGoingActive;
    std::string beforeActive;
    std::string onActive;
    std::string inDashboard;
    std::string onStatusReport;

    bool operator==(const FennixNodeScripts&) const = default;
};

class FennixNodeLogging : public ConfigurationObjectBase
{
public:
    int32_t level = 3;
    bool dashboard = false;
    bool logCommandOutput = false;
    bool logResourceStates = false;

    bool operator==(const FennixNodeLogging&) const = default;
};

// Where the node's Cursor-on-Target location comes from.
class FennixNodeCotLocationPollSettings : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    // Shell text: never logged.
    std::string runCmd;
    int32_t intervalSecs = 10;
    bool failClosed = true;

    bool operator==(const FennixNodeCotLocationPollSettings&) const = default;
};

// Cursor-on-Target announcements.  Positions are held as the text given.
class FennixNodeCotSettings : public ConfigurationObjectBase
{
public:
    bool useCot = false;
    std::string uid;
    std::string type;
    std::string how;
    std::string lat;
    std::string lon;
    std::string ce;
    std::string hae;
    std::string le;
    std::string callsign;
    std::string detailJson;
    bool announceWhenIdle = false;
    int32_t idleIntervalSecs = 30;
    FennixNodeCotLocationPollSettings locationPoll;

    bool operator==(const FennixNodeCotSettings&) const = default;
};

// A command whose result gates the node's taking part in an election.
class FennixNodeElectionGateSettings : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    // Shell text: never logged.
    std::string runCmd;
    int32_t intervalSecs = 2;
    bool failClosed = true;

    bool operator==(const FennixNodeElectionGateSettings&) const = default;
};

// A command that checks the node's health while it is active.
class FennixNodeActiveHealthCheckSettings : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    // Shell text: never logged.
    std::string runCmd;
    int32_t intervalSecs = 5;
    int32_t unhealthyGraceMs = 5000;
    int32_t releaseCooldownSecs = 30;
    bool failClosed = true;

    bool operator==(const FennixNodeActiveHealthCheckSettings&) const = default;
};

class FennixNodeStatusReportImmediateConfiguration : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    int32_t minIntervalSecs = 3;
    bool onStateChange = true;
    bool onOwnerChange = true;

    bool operator==(const FennixNodeStatusReportImmediateConfiguration&) const = default;
};

class FennixNodeStatusReportConfiguration : public ConfigurationObjectBase
{
public:
    std::string fileName;
    int32_t intervalSecs = 60;
    bool enabled = false;
    // Shell text: never logged.
    std::string runCmd;
    bool includeResourceDetail = false;
    FennixNodeStatusReportImmediateConfiguration immediate;

    bool operator==(const FennixNodeStatusReportConfiguration&) const = default;
};

class StatusUploadConfiguration : public ConfigurationObjectBase
{
public:
    std::string baseUrl;
    int32_t timeoutSecs = 3;
    // Secret: never logged.  Empty by default: no built-in key.
    std::string apiKey;
    Tls tls;

    bool operator==(const StatusUploadConfiguration&) const = default;
};

// The node section.
class FennixNode : public ConfigurationObjectBase
{
public:
    // The node's IP family.  Stored as read, without a check.
    enum IpFamily_t : uint32_t
    {
        ipfIpv4 = 4,
        ipfIpv6 = 6,
    };

    FipsCryptoSettings fipsCrypto;
    WatchdogSettings watchdog;
    std::string id;
    std::string name;
    // Also read from the older key "domainName" when "domainId" gives none.
    std::string domainId;
    IpFamily_t ipFamily = ipfIpv4;
    std::string multicastInterfaceName;
    FennixConfiguration stateMachine;
    int32_t defaultPriority = 0;
    int32_t fixedToken = -1;
    bool dashboardToken = false;
    FennixNodeScripts scripts;
    FennixNodeLogging logging;
    FennixNodeCotSettings cot;
    std::vector<FennixNodePeriodic> periodics;
    FennixNodeElectionGateSettings electionGate;
    FennixNodeActiveHealthCheckSettings activeHealthCheck;
    FennixNodeStatusReportConfiguration statusReport;
    StatusUploadConfiguration statusUpload;
    // Stored as written: nothing here replaces "${id}".
    std::string configurationCheckSignalName = "hcx.7b392d1.${id}";
    PacketCapturer rxCapture;
    PacketCapturer txCapture;
    TuningSettings tuning;

    // Every member back to the defaults above, every section and list
    // included; the base part stays.
    void clear();

    bool operator==(const FennixNode&) const = default;
};

// The section reader, given the value of "fennix": clears the node; a value
// that is not an object leaves it so.  An object holding none of the node's
// own section keys ("stateMachine", "cot", "scripts", "periodics",
// "electionGate", "activeHealthCheck", "statusReport",
// "multicastInterfaceName") is the legacy form and is read whole as the state
// machine; any other object is read as a node.  Never throws.
void from_json(const nlohmann::json& j, FennixNode& p);

// The state-machine reader: resets the record, reads "networking" only when
// present (then with "port" defaulting to 8513) and keeps only the
// "resources" that are objects with a non-empty "id".  Never throws.
void from_json(const nlohmann::json& j, FennixConfiguration& p);

// Readers of the sections: each resets its record, then reads its keys.
void from_json(const nlohmann::json& j, FennixNetworking& p);
void from_json(const nlohmann::json& j, FennixNodePeriodic& p);
void from_json(const nlohmann::json& j, FennixNodeScripts& p);
void from_json(const nlohmann::json& j, FennixNodeLogging& p);
void from_json(const nlohmann::json& j, FennixNodeCotLocationPollSettings& p);
void from_json(const nlohmann::json& j, FennixNodeCotSettings& p);
void from_json(const nlohmann::json& j, FennixNodeElectionGateSettings& p);
void from_json(const nlohmann::json& j, FennixNodeActiveHealthCheckSettings& p);
void from_json(const nlohmann::json& j, FennixNodeStatusReportImmediateConfiguration& p);
void from_json(const nlohmann::json& j, FennixNodeStatusReportConfiguration& p);
void from_json(const nlohmann::json& j, StatusUploadConfiguration& p);

} // namespace ConfigurationObjects
