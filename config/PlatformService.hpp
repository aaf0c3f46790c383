#pragma once

// A platform service: a device or server on the network that publishes
// talk-group configuration (a Kestrin core device or a TrellisWare radio).
// The host reports one as a notification text whose keys map onto this
// record; the SSDP handler writes the same form.

#include "config/ConfigurationObjectBase.hpp"
#include "config/Networking.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace ConfigurationObjects
{

class PlatformDiscoveredService : public ConfigurationObjectBase
{
public:
    std::string id;
    // The DNS-SD service type, for example "_hcxkestrincore._tcp".
    std::string type;
    std::string name;
    // Host and TCP port of the service.
    NetworkAddress address;
    // Where its configuration document lives: a request path or a whole URL.
    std::string uri;
    int32_t configurationVersion = 0;

    bool operator==(const PlatformDiscoveredService&) const = default;

    // The record from a notification text: false (record at its defaults)
    // for text that is not JSON.  Valid JSON that is not an object, and keys
    // of the wrong type, leave the fields concerned at their defaults.
    bool deserialize(std::string_view text);
};

void from_json(const nlohmann::json& j, PlatformDiscoveredService& p);
void to_json(nlohmann::json& j, const PlatformDiscoveredService& p);

} // namespace ConfigurationObjects
