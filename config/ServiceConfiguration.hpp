#pragma once

// The daemon's service configuration file: its identity, where the
// translation configuration lives, the status report, the external health
// check, the main queue's watchdog, the certificate store, FIPS mode, the
// translation back end's address, the node section and the engine policy
// that the server hands to the engine.
//
// These records only hold what was read.  Loading the file, deriving the
// identity, substituting it into the status report's file name and checking
// the named network interface belong to the daemon (service/).
//
// "certStorePasswordHex" is the certificate store's password: none of these
// records has a writer or a text form, so nothing can put it into a log line;
// keep it so.

#include "config/ConfigurationObjectBase.hpp"
#include "config/EnginePolicy.hpp"
#include "config/Internals.hpp"
#include "config/Networking.hpp"
#include "config/NodeStateMachine.hpp"
#include "config/Security.hpp"

#include <cstdint>
#include <string>

namespace ConfigurationObjects
{

// The daemon's periodic status report ("statusReport").
class QuendServerStatusReportConfiguration : public ConfigurationObjectBase
{
public:
    // Report file.  The daemon replaces "${id}" with its identity and
    // "$@{NAME}" with environment values when it loads the file.
    std::string fileName;
    // Seconds between reports; the server raises values below 1 to 1.
    int32_t intervalSecs = 60;
    bool enabled = false;
    // Shell text run after each report: never logged.
    std::string runCmd;
    bool includeGroupDetail = false;
    bool includeSessionDetail = false;
    bool includeSessionGroupDetail = false;

    bool operator==(const QuendServerStatusReportConfiguration&) const = default;
};

// The TCP health check listener ("externalHealthCheckResponder").
class ExternalHealthCheckResponder : public ConfigurationObjectBase
{
public:
    // TCP port; 0 starts no listener, so a daemon answers probes only where
    // its operator asked for it.
    int32_t listenPort = 0;
    // Close each probe's connection as soon as it is accepted; false keeps it
    // open until the prober closes it.
    bool immediateClose = true;

    bool operator==(const ExternalHealthCheckResponder&) const = default;
};

// The main queue's watchdog and the daemon's tuning ("internals").
class QuendServerInternals : public ConfigurationObjectBase
{
public:
    WatchdogSettings watchdog;
    // Milliseconds.  Kept with the configuration only: the daemon's
    // housekeeping runs every 1000 ms whatever this says.
    int32_t housekeeperIntervalMs = 1000;
    // Kept with the configuration; the daemon does not use it.
    TuningSettings tuning;

    bool operator==(const QuendServerInternals&) const = default;
};

// What "configurationCheckSignalName" holds when the file gives none.  Kept
// as written: "${id}" is not replaced in it.
inline constexpr const char* kDefaultConfigurationCheckSignalName = "hcx.7b392d1.${id}";

// The whole file.
class QuendServerConfiguration : public ConfigurationObjectBase
{
public:
    // The daemon's identity; the loader fills an empty one from the host
    // name and a new GUID.
    std::string id;
    // Seconds between checks of this file for changes.
    int32_t serviceConfigurationFileCheckSecs = 60;
    // Path of the translation configuration.
    std::string quendConfigurationFileName;
    // Kept with the configuration; the daemon does not use these two.
    std::string quendConfigurationFileCommand;
    int32_t quendConfigurationFileCheckSecs = 60;
    QuendServerStatusReportConfiguration statusReport;
    ExternalHealthCheckResponder externalHealthCheckResponder;
    QuendServerInternals internals;
    // Certificate store opened at start; empty opens none.
    std::string certStoreFileName;
    // Secret: the store's password as hex text.  Never logged.
    std::string certStorePasswordHex;
    // Required in the file.
    EnginePolicy enginePolicy;
    // Kept with the configuration; the daemon does not use it.
    std::string configurationCheckSignalName = kDefaultConfigurationCheckSignalName;
    // The file's key is spelled "fipsCrypo"; the node section's is
    // "fipsCrypto".  Both are the formats' own.
    FipsCryptoSettings fipsCrypo;
    // TCP address of the translation back end.
    NetworkAddress proxy;
    // Node settings; read and kept, not used by the daemon.
    FennixNode fennix;

    bool operator==(const QuendServerConfiguration&) const = default;
};

// Readers: each resets its record, then reads its keys; a j that is not an
// object leaves the defaults.  None throws.
void from_json(const nlohmann::json& j, QuendServerStatusReportConfiguration& p);
void from_json(const nlohmann::json& j, ExternalHealthCheckResponder& p);
void from_json(const nlohmann::json& j, QuendServerInternals& p);

// Resets p, then reads the keys in the file's order.  "enginePolicy" is
// required: when j is not an object, or has no "enginePolicy", or its value
// is not an object, it throws the JSON library's error (whose text names the
// key) and p keeps the keys read before it.  A key of the wrong kind keeps its
// default.
void from_json(const nlohmann::json& j, QuendServerConfiguration& p);

} // namespace ConfigurationObjects
