#pragma once

// The engine policy's "discovery" section: one settings record per discovery
// method.  Whether an enabled method has what it needs (an interface, a
// certificate) is checked by the discovery manager, not here.

#include "config/ConfigurationObjectBase.hpp"
#include "config/Networking.hpp"
#include "config/Security.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects
{

// The engine's own periodic announcements over SSDP or SAP.
class Advertising : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    // Announcement interval, milliseconds.
    int32_t intervalMs = 20000;
    bool alwaysAdvertise = false;

    bool operator==(const Advertising&) const = default;
};

// The system's own discovery protocol, queried over TLS.
class DiscoveryKestrin : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    std::string interfaceName;
    SecurityCertificate security;
    Tls tls;

    bool operator==(const DiscoveryKestrin&) const = default;
};

// A present "ssdp" object ends with a usable address: an empty address reads
// as kDefaultAddress and a port below 1 as kDefaultPort.  A policy that never
// read an "ssdp" object keeps the empty address and port 0.
class DiscoverySsdp : public ConfigurationObjectBase
{
public:
    static constexpr const char* kDefaultAddress = "255.255.255.255";
    static constexpr int32_t kDefaultPort = 1900;

    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address;
    std::vector<std::string> searchTerms;
    // Ageing timeout of discovered entries, milliseconds.
    int32_t ageTimeoutMs = 30000;
    Advertising advertising;

    bool operator==(const DiscoverySsdp&) const = default;
};

// As DiscoverySsdp, with the SAP announcement group and port as the address
// a present "sap" object falls back to.
class DiscoverySap : public ConfigurationObjectBase
{
public:
    static constexpr const char* kDefaultAddress = "224.2.127.254";
    static constexpr int32_t kDefaultPort = 9875;

    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address;
    int32_t ageTimeoutMs = 30000;
    Advertising advertising;

    bool operator==(const DiscoverySap&) const = default;
};

// Cistech gateways; the address is kept as read, empty or not.
class DiscoveryCistech : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address;
    int32_t ageTimeoutMs = 30000;

    bool operator==(const DiscoveryCistech&) const = default;
};

class DiscoveryTrellisware : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    SecurityCertificate security;

    bool operator==(const DiscoveryTrellisware&) const = default;
};

class DiscoveryConfiguration : public ConfigurationObjectBase
{
public:
    DiscoveryKestrin kestrin;
    DiscoverySsdp ssdp;
    DiscoverySap sap;
    DiscoveryCistech cistech;
    DiscoveryTrellisware trellisware;

    bool operator==(const DiscoveryConfiguration&) const = default;
};

// Readers: reset, then read every key; none throws.
void from_json(const nlohmann::json& j, Advertising& p);
void from_json(const nlohmann::json& j, DiscoveryKestrin& p);
void from_json(const nlohmann::json& j, DiscoverySsdp& p);
void from_json(const nlohmann::json& j, DiscoverySap& p);
void from_json(const nlohmann::json& j, DiscoveryCistech& p);
void from_json(const nlohmann::json& j, DiscoveryTrellisware& p);
void from_json(const nlohmann::json& j, DiscoveryConfiguration& p);

void to_json(nlohmann::json& j, const Advertising& p);
void to_json(nlohmann::json& j, const DiscoveryKestrin& p);
void to_json(nlohmann::json& j, const DiscoverySsdp& p);
void to_json(nlohmann::json& j, const DiscoverySap& p);
void to_json(nlohmann::json& j, const DiscoveryCistech& p);
void to_json(nlohmann::json& j, const DiscoveryTrellisware& p);
void to_json(nlohmann::json& j, const DiscoveryConfiguration& p);

} // namespace ConfigurationObjects
