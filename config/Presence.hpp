#pragma once

// The presence descriptor: the document in which a node describes itself to
// the other members of a presence group (who it is, where, how connected and
// powered, which groups it is in) and says when it will announce itself next.
// A presence group sends its own descriptor as the payload of its presence
// packets and reads every other node's from theirs, so the readers here take
// hostile input from the network: they never throw, never crash and never
// read past their text, whatever it holds.

#include "config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ConfigurationObjects
{

// The value of a location coordinate that was not given.  Compared exactly.
inline constexpr double kPresenceValueNotSet = -999.999;

// Who the node is.  All empty by default.
class Identity : public ConfigurationObjectBase
{
public:
    // The node's id as GUID text.
    std::string nodeId;
    std::string userId;
    std::string displayName;
    std::string avatar;

    // Does nothing: the sample descriptor carries no identity.
    void initForExample() override;

    bool operator==(const Identity&) const = default;
};

// Where the node is.  A location counts only with both latitude and
// longitude set.
class Location : public ConfigurationObjectBase
{
public:
    // When the position was taken, seconds since 1970-01-01 UTC; 0 = none.
    uint32_t ts = 0;
    double latitude = kPresenceValueNotSet;
    double longitude = kPresenceValueNotSet;
    double altitude = kPresenceValueNotSet;
    double direction = kPresenceValueNotSet;
    double speed = kPresenceValueNotSet;

    // Sample values; does not mark the record as an example.
    void initForExample() override;

    bool operator==(const Location&) const = default;
};

// Link quality.  "type" 0: no connectivity information.
class Connectivity : public ConfigurationObjectBase
{
public:
    int32_t type = 0;
    int32_t strength = 0;
    int32_t rating = 0;

    // Sample values; does not mark the record as an example.
    void initForExample() override;

    bool operator==(const Connectivity&) const = default;
};

// Power supply.  Reported only when all three are non-zero.
class Power : public ConfigurationObjectBase
{
public:
    int32_t source = 0;
    int32_t state = 0;
    int32_t level = 0;

    // Does nothing: the sample descriptor reports no power.
    void initForExample() override;

    bool operator==(const Power&) const = default;
};

// One group the node is in.
class PresenceDescriptorGroupItem : public ConfigurationObjectBase
{
public:
    // Bits of "status".
    enum Status_t : uint16_t
    {
        stJoined = 1,
        // The group's link is connected.
        stConnected = 2,
        // Receive or transmit of the group is muted (audio groups only).
        stMuted = 4,
    };

    std::string groupId;
    // The node's alias on the group; filled for audio groups only.
    std::string alias;
    uint16_t status = 0;

    // Sample values; does not mark the record as an example.
    void initForExample() override;

    bool operator==(const PresenceDescriptorGroupItem&) const = default;
};

// A node's presence descriptor.
class PresenceDescriptor : public ConfigurationObjectBase
{
public:
    // Set only in the copy that describes the reporting node itself.
    bool self = false;
    // When the descriptor was sent, seconds since 1970-01-01 UTC.
    uint32_t ts = 0;
    // When the sender's next descriptor is due, seconds since 1970-01-01 UTC;
    // a value not later than "ts" announces that the node is leaving.
    uint32_t nextUpdate = 0;
    Identity identity;
    std::string comment;
    // Host-defined.
    uint32_t disposition = 0;
    std::vector<PresenceDescriptorGroupItem> groupAliases;
    Location location;
    // Host-defined text.
    std::string custom;
    // Asks every receiver to announce its own descriptor in return.
    bool announceOnReceive = false;
    Connectivity connectivity;
    Power power;

    // Resets the descriptor, then fills sample values; does not mark the
    // record as an example.
    void initForExample() override;

    // Reads a received descriptor's text.  False, with the record untouched,
    // for a null or empty text or text that is not strict JSON; otherwise the
    // record is read as from_json does and the result is true, also for JSON
    // that is not an object (the record is then at its defaults).  Reads at
    // most the given bytes, so a text need not end in NUL; a NUL ends the text
    // as it ends a descriptor on the wire.  Never throws.
    bool deserialize(const char* text);
    bool deserialize(std::string_view text);

    bool operator==(const PresenceDescriptor&) const = default;
};

// Writer: eleven keys always, "self" only when true; "location" null unless
// both latitude and longitude are set, "connectivity" null for type 0,
// "power" null unless all three are non-zero.
void to_json(nlohmann::json& j, const PresenceDescriptor& p);

// Readers: reset the record, then read its keys; a section that fails keeps
// what was read of it.  Never throw.
void from_json(const nlohmann::json& j, Identity& p);
// "latitude" and "longitude" must both be numbers: reading stops at the
// first that is not.
void from_json(const nlohmann::json& j, Location& p);
void from_json(const nlohmann::json& j, Connectivity& p);
void from_json(const nlohmann::json& j, Power& p);
void from_json(const nlohmann::json& j, PresenceDescriptorGroupItem& p);
void from_json(const nlohmann::json& j, PresenceDescriptor& p);

} // namespace ConfigurationObjects
