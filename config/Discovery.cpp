/*
 * Reads and writes the discovery settings, one reader and one writer per method, with the
 * section's own pair handing each method's object to them. The readers reset their record first,
 * so a missing key ends at its default. The SSDP and SAP readers also fill in an address that is
 * empty or lacks a port, which makes reading more than a plain copy.
 */
#include "config/Discovery.hpp"

#include "config/ConfigurationJson.hpp"

namespace ConfigurationObjects
{

namespace
{
// A method whose settings were given needs somewhere to listen and announce:
// an empty address or a port below 1 becomes the protocol's well-known one.
void completeAddress(NetworkAddress& address, const char* defaultAddress, int32_t defaultPort)
{
    if (address.address.empty()) {
        address.address = defaultAddress;
    }
    if (address.port < 1) {
        address.port = defaultPort;
    }
}
} // namespace

void from_json(const nlohmann::json& j, Advertising& p)
{
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, false);
    // The default also stands as the member's initializer in the header. Change both together, or
    // an absent section and a section without this key would end with different intervals.
    readOptional("intervalMs", p.intervalMs, j, 20000);
    readOptional("alwaysAdvertise", p.alwaysAdvertise, j, false);
}

void from_json(const nlohmann::json& j, DiscoveryKestrin& p)
{
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, false);
    // This read names no key, unlike its neighbours; the writer stores the same record under
    // "tls".
    readOptional(p.tls, j);
    readOptional("security", p.security, j);
    readOptional("interfaceName", p.interfaceName, j, "");
}

void from_json(const nlohmann::json& j, DiscoverySsdp& p)
{
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, false);
    readOptional("interfaceName", p.interfaceName, j);
    readOptional("address", p.address, j);
    // Must come after the address is read, since it judges the value just read. It runs whether or
    // not the method is enabled, and also when the "address" key is absent, because the reset left
    // the address empty and the port 0.
    completeAddress(p.address, DiscoverySsdp::kDefaultAddress, DiscoverySsdp::kDefaultPort);
    readOptional("searchTerms", p.searchTerms, j);
    readOptional("ageTimeoutMs", p.ageTimeoutMs, j, 30000);
    readOptional("advertising", p.advertising, j);
}

void from_json(const nlohmann::json& j, DiscoverySap& p)
{
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, false);
    readOptional("interfaceName", p.interfaceName, j);
    readOptional("address", p.address, j);
    completeAddress(p.address, DiscoverySap::kDefaultAddress, DiscoverySap::kDefaultPort);
    readOptional("ageTimeoutMs", p.ageTimeoutMs, j, 30000);
    readOptional("advertising", p.advertising, j);
}

void from_json(const nlohmann::json& j, DiscoveryCistech& p)
{
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, false);
    readOptional("interfaceName", p.interfaceName, j);
    // No completion follows here, so users of this record must be ready for an empty address.
    readOptional("address", p.address, j);
    readOptional("ageTimeoutMs", p.ageTimeoutMs, j, 30000);
}

void from_json(const nlohmann::json& j, DiscoveryTrellisware& p)
{
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, false);
    readOptional("security", p.security, j);
}

void from_json(const nlohmann::json& j, DiscoveryConfiguration& p)
{
    resetToDefaults(p);
    // The completion of the SSDP and SAP addresses sits in their own readers, so it happens only
    // for a section whose key is present.
    readOptional("kestrin", p.kestrin, j);
    readOptional("ssdp", p.ssdp, j);
    readOptional("sap", p.sap, j);
    readOptional("cistech", p.cistech, j);
    readOptional("trellisware", p.trellisware, j);
}

void to_json(nlohmann::json& j, const Advertising& p)
{
    j = nlohmann::json{
        {"enabled", p.enabled},
        {"intervalMs", p.intervalMs},
        {"alwaysAdvertise", p.alwaysAdvertise},
    };
}

void to_json(nlohmann::json& j, const DiscoveryKestrin& p)
{
    j = nlohmann::json{
        {"enabled", p.enabled},
        {"interfaceName", p.interfaceName},
        {"security", p.security},
        {"tls", p.tls},
    };
}

void to_json(nlohmann::json& j, const DiscoverySsdp& p)
{
    j = nlohmann::json{
        {"enabled", p.enabled},
        {"interfaceName", p.interfaceName},
        {"address", p.address},
        {"searchTerms", p.searchTerms},
        {"ageTimeoutMs", p.ageTimeoutMs},
        {"advertising", p.advertising},
    };
}

void to_json(nlohmann::json& j, const DiscoverySap& p)
{
    j = nlohmann::json{
        {"enabled", p.enabled},
        {"interfaceName", p.interfaceName},
        {"address", p.address},
        {"ageTimeoutMs", p.ageTimeoutMs},
        {"advertising", p.advertising},
    };
}

void to_json(nlohmann::json& j, const DiscoveryCistech& p)
{
    j = nlohmann::json{
        {"enabled", p.enabled},
        {"interfaceName", p.interfaceName},
        {"address", p.address},
        {"ageTimeoutMs", p.ageTimeoutMs},
    };
}

void to_json(nlohmann::json& j, const DiscoveryTrellisware& p)
{
    j = nlohmann::json{
        {"enabled", p.enabled},
        {"security", p.security},
    };
}

void to_json(nlohmann::json& j, const DiscoveryConfiguration& p)
{
    j = nlohmann::json{
        {"kestrin", p.kestrin},
        {"ssdp", p.ssdp},
        {"sap", p.sap},
        {"cistech", p.cistech},
        {"trellisware", p.trellisware},
    };
}

} // namespace ConfigurationObjects
