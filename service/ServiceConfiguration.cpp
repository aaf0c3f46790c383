/*
 * Takes a configuration file to a finished record in a fixed order: read the text, parse it,
 * complete the record, then test the interface it names. A stage runs only when the one before it
 * succeeded, and loadServiceConfiguration passes the same record through all of them. The
 * overrides are applied after parsing, because the parse resets the record and would wipe them.
 * The reading stage returns its reason as text for the loader to log, while the later stages log
 * their own.
 */
#include "service/ServiceConfiguration.hpp"

#include "config/ConfigurationJson.hpp"
#include "runtime/Logger.hpp"
#include "secure/SecureUtils.hpp"
#include "runtime/utils/Env.hpp"
#include "runtime/utils/Files.hpp"
#include "runtime/utils/NetworkInterfaces.hpp"
#include "runtime/utils/Text.hpp"
#include "service/ConfigurationText.hpp"

#include <sys/socket.h>

#include <stdexcept>

namespace
{
constexpr const char* kTag = "main";

std::string joinAddresses(const std::vector<std::string>& addresses)
{
    std::string joined;
    for (const std::string& address : addresses) {
        if (!joined.empty()) {
            joined += ", ";
        }
        joined += address;
    }
    return joined;
}
} // namespace

bool readServiceConfigurationText(const std::string& text, ConfigurationObjects::QuendServerConfiguration& configuration,
                                  std::string* error)
{
    // A key missing from the text then takes its default rather than the value of an earlier load.
    configuration = ConfigurationObjects::QuendServerConfiguration();
    return readConfigurationText(text, error, [&](const nlohmann::json& document) {
        // An identity is used as a C string further on (sanitizeName, file
        // names, logs): a NUL inside would quietly cut it.
        const nlohmann::json* id = ConfigurationObjects::JsonDetail::findKey(document, "id");
        if (id != nullptr && id->is_string() && id->get_ref<const std::string&>().find('\0') != std::string::npos) {
            throw std::runtime_error("'id' must not contain a NUL character");
        }
        // The id and the ports are checked on the raw document before from_json runs, so a refusal
        // here leaves the record at its defaults.
        requirePortNumber(document, "externalHealthCheckResponder", "listenPort");
        requirePortNumber(document, "proxy", "port");
        from_json(document, configuration);
    });
}

bool completeServiceConfiguration(ConfigurationObjects::QuendServerConfiguration& configuration,
                                  const char* identityOverride, const char* certStoreOverride,
                                  const char* certStorePasswordOverride)
{
    // Tested against null and not for emptiness: an empty override clears the file's id, and the
    // next step then generates one.
    if (identityOverride != nullptr) {
        configuration.id = identityOverride;
    }
    if (configuration.id.empty()) {
        // The host name keeps generated identities readable in status
        // reports; the GUID keeps two daemons on one host apart.
        const std::string host = Utils::getHostName();
        std::string generated = host.empty() ? std::string() : host + ".";
        // The GUID is new on each call, so reloading a file without an id, with no override given,
        // changes the daemon's identity.
        generated += Utils::newGuidString();
        configuration.id = generated;
        LOGW(kTag, "configuration did not specify an id - generated '%s'", configuration.id.c_str());
    }
    // Cleaned before the substitution below, so the record and the file name carry the same
    // identity, whether it came from the file, the override or the generator.
    configuration.id = Utils::sanitizeName(configuration.id.c_str());

    // Bounded like the environment expansion that follows: a file name
    // holding "${id}" a million times would otherwise grow without limit.
    std::string& fileName = configuration.statusReport.fileName;
    if (!Utils::replaceAllWithin(fileName, "${id}", configuration.id, Utils::kMaxExpandedLength, fileName)) {
        LOGE(kTag, "'statusReport.fileName' would be longer than %zu characters once '${id}' is substituted",
             Utils::kMaxExpandedLength);
        return false;
    }
    fileName = Utils::expandEnvironmentReferences(fileName.c_str());

    if (certStoreOverride != nullptr) {
        configuration.certStoreFileName = certStoreOverride;
    }
    if (certStorePasswordOverride != nullptr) {
        configuration.certStorePasswordHex = certStorePasswordOverride;
    }
    return true;
}

bool checkDefaultNic(const ConfigurationObjects::QuendServerConfiguration& configuration)
{
    const std::string& name = configuration.enginePolicy.networking.defaultNic;
    if (name.empty()) {
        return true;
    }
    Utils::NetworkInterfaceInfo found;
    if (Utils::findNicByName(name, AF_INET, found)) {
        return true;
    }
    LOGF(kTag, "interface '%s' not found found - the following nics are present:", name.c_str());
    for (const Utils::NetworkInterfaceInfo& nic : Utils::getNetworkInterfaces()) {
        LOGF(kTag,
             "name='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, "
             "supportsMulticast=%d",
             nic.name.c_str(), nic.friendlyName.c_str(), nic.description.c_str(), nic.family,
             joinAddresses(nic.addresses).c_str(), nic.available ? 1 : 0, nic.isLoopback ? 1 : 0,
             nic.supportsMulticast ? 1 : 0);
    }
    return false;
}

bool loadServiceConfiguration(const char* path, ConfigurationObjects::QuendServerConfiguration& configuration,
                              const char* identityOverride, const char* certStoreOverride,
                              const char* certStorePasswordOverride)
{
    // Reset ahead of the path check too, so a call without a path leaves a default record and not
    // the last one loaded.
    configuration = ConfigurationObjects::QuendServerConfiguration();
    if (path == nullptr || path[0] == '\0') {
        LOGF(kTag, "no configuration file - aborting");
        return false;
    }
    try {
        std::string text;
        std::string error;
        // The || stops at the first failure, so the text is not parsed after a failed read and
        // error holds the reason of the step that failed.
        if (!Utils::readTextFile(path, text, &error)
            || !readServiceConfigurationText(text, configuration, &error)) {
            LOGE(kTag, "exception while loading configuration from '%s'", path);
            LOGE(kTag, "configuration '%s': %s", path, error.c_str());
            return false;
        }
        if (!completeServiceConfiguration(configuration, identityOverride, certStoreOverride,
                                          certStorePasswordOverride)) {
            return false;
        }
        return checkDefaultNic(configuration);
    } catch (...) {
        // Only memory can run out here; a reload must fail, not end the
        // daemon.
        LOGE(kTag, "exception while loading configuration from '%s'", path);
        LOGE(kTag, "configuration '%s': out of memory", path);
        return false;
    }
}
