#pragma once

// A group learnt from another engine's SAP/SDP advert: its id and type and
// the addresses it receives and transmits on.  Only the network description
// travels in an advert; passwords, relays and devices never do.

#include "config/ConfigurationObjectBase.hpp"
#include "config/Networking.hpp"

#include <cstdint>
#include <string>

namespace ConfigurationObjects
{

class CorvelDiscoveredGroup : public ConfigurationObjectBase
{
public:
    // Upper-cased as discovery keys it.
    std::string id;
    // 1 audio, 2 presence, 3 raw; 0 when the advert gave no readable type.
    int32_t type = 0;
    NetworkAddress rx;
    NetworkAddress tx;

    bool operator==(const CorvelDiscoveredGroup&) const = default;
};

// The report form: {"id","rx":{"address","port"},"tx":{...},"type"}.  The
// reader keeps missing keys at their defaults.
void from_json(const nlohmann::json& j, CorvelDiscoveredGroup& g);
void to_json(nlohmann::json& j, const CorvelDiscoveredGroup& g);

// The report JSON handed to the host: compact, keys sorted; "{}" when it
// cannot be written (an address that is not valid UTF-8).
std::string discoveredGroupReportJson(const CorvelDiscoveredGroup& group);

} // namespace ConfigurationObjects
