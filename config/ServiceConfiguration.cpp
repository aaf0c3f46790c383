/*
 * Fills the daemon's configuration records from JSON. The root reader works through the file's
 * sections, handing nested ones to the readers of their own types. The smaller sections tolerate
 * bad input and fall back to defaults, while the root reader throws when the document or its
 * engine policy has the wrong shape. It checks the policy midway, so the keys around that check
 * end up differently after a failure.
 */
#include "config/ServiceConfiguration.hpp"

#include "config/ConfigurationJson.hpp"

namespace ConfigurationObjects
{

void from_json(const nlohmann::json& j, QuendServerStatusReportConfiguration& p)
{
    resetToDefaults(p);
    readOptional("fileName", p.fileName, j, "");
    readOptional("intervalSecs", p.intervalSecs, j, 60);
    readOptional("enabled", p.enabled, j, false);
    readOptional("runCmd", p.runCmd, j, "");
    readOptional("includeGroupDetail", p.includeGroupDetail, j, false);
    readOptional("includeSessionDetail", p.includeSessionDetail, j, false);
    readOptional("includeSessionGroupDetail", p.includeSessionGroupDetail, j, false);
}

void from_json(const nlohmann::json& j, ExternalHealthCheckResponder& p)
{
    resetToDefaults(p);
    readOptional("listenPort", p.listenPort, j, 0);
    readOptional("immediateClose", p.immediateClose, j, true);
}

void from_json(const nlohmann::json& j, QuendServerInternals& p)
{
    resetToDefaults(p);
    // No key name is passed for the watchdog and the tuning: the overload for the record type
    // decides which member of j it reads, as the one for Tls does with "tls".
    readOptional(p.watchdog, j);
    readOptional("housekeeperIntervalMs", p.housekeeperIntervalMs, j, 1000);
    readOptional(p.tuning, j);
}

void from_json(const nlohmann::json& j, QuendServerConfiguration& p)
{
    // The reset comes before the shape check, so a document such as [] throws "but is array" and
    // leaves p at its defaults, not at its previous contents.
    p = QuendServerConfiguration();
    if (!j.is_object()) {
        throw nlohmann::json::type_error::create(
            302, std::string("the configuration must be an object, but is ") + j.type_name(), &j);
    }
    readOptional("id", p.id, j, "");
    readOptional("serviceConfigurationFileCheckSecs", p.serviceConfigurationFileCheckSecs, j, 60);
    readOptional("quendConfigurationFileName", p.quendConfigurationFileName, j, "");
    readOptional("quendConfigurationFileCommand", p.quendConfigurationFileCommand, j, "");
    readOptional("quendConfigurationFileCheckSecs", p.quendConfigurationFileCheckSecs, j, 60);
    readOptional("statusReport", p.statusReport, j);
    readOptional("externalHealthCheckResponder", p.externalHealthCheckResponder, j);
    readOptional("internals", p.internals, j);
    readOptional("certStoreFileName", p.certStoreFileName, j, "");
    readOptional("certStorePasswordHex", p.certStorePasswordHex, j, "");

    // The one required key.  A value that is not an object is refused as
    // well: the tolerant policy reader would turn it into a default policy
    // and the daemon would start an engine its operator never configured.
    const nlohmann::json* policy = JsonDetail::findKey(j, "enginePolicy");
    if (policy == nullptr) {
        throw nlohmann::json::out_of_range::create(403, "required key 'enginePolicy' not found", &j);
    }
    // Only the shape is tested: 5 is refused with "but is number", while an empty object passes.
    if (!policy->is_object()) {
        throw nlohmann::json::type_error::create(
            302, std::string("'enginePolicy' must be an object, but is ") + policy->type_name(), policy);
    }
    from_json(*policy, p.enginePolicy);

    // Reached only once the policy was accepted. After a throw above, these last four members hold
    // defaults even if the file sets them, so a caller must not use p as a complete configuration.
    readOptional("configurationCheckSignalName", p.configurationCheckSignalName, j,
                 kDefaultConfigurationCheckSignalName);
    readOptional("fipsCrypo", p.fipsCrypo, j);
    readOptional("proxy", p.proxy, j);
    readOptional("fennix", p.fennix, j);
}

} // namespace ConfigurationObjects
