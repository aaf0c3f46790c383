/*
 * Reads and writes the presence descriptor and its nested records, and fills them with sample
 * values for examples. Text goes through the strict parser to the descriptor reader, which resets
 * the record before reading the sections. Writing is not a plain mirror of reading: location,
 * connectivity and power go through helpers that return JSON null when the record lacks what makes
 * it meaningful, so those keys stay in the document without a value.
 */
#include "config/Presence.hpp"

#include "config/DocumentText.hpp"

namespace ConfigurationObjects
{

namespace
{
bool isSet(double value)
{
    // An exact comparison is enough because the marker is assigned as a constant, not computed.
    return value != kPresenceValueNotSet;
}

nlohmann::json locationToJson(const Location& p)
{
    // One missing coordinate voids the whole location, its time stamp and altitude included. Past
    // this point, optional values that are not set are left out and not written as null.
    if (!isSet(p.latitude) || !isSet(p.longitude)) {
        return nullptr;
    }
    nlohmann::json j{{"latitude", p.latitude}, {"longitude", p.longitude}};
    if (p.ts != 0) {
        j["ts"] = p.ts;
    }
    if (isSet(p.altitude)) {
        j["altitude"] = p.altitude;
    }
    if (isSet(p.speed)) {
        j["speed"] = p.speed;
    }
    if (isSet(p.direction)) {
        j["direction"] = p.direction;
    }
    return j;
}

nlohmann::json connectivityToJson(const Connectivity& p)
{
    // Type 0 means no connectivity: type 0 with strength 5 gives null, while type 1 with strength
    // 0 is written in full.
    if (p.type == 0) {
        return nullptr;
    }
    return nlohmann::json{{"type", p.type}, {"strength", p.strength}, {"rating", p.rating}};
}

nlohmann::json powerToJson(const Power& p)
{
    // All three values must be non-zero; source 1, state 2, level 0 is written as null.
    if (p.source == 0 || p.state == 0 || p.level == 0) {
        return nullptr;
    }
    return nlohmann::json{{"source", p.source}, {"state", p.state}, {"level", p.level}};
}

nlohmann::json groupItemToJson(const PresenceDescriptorGroupItem& p)
{
    return nlohmann::json{{"groupId", p.groupId}, {"alias", p.alias}, {"status", p.status}};
}
} // namespace

void Identity::initForExample()
{
}

void Location::initForExample()
{
    ts = 123456;
    latitude = 123.456;
    longitude = 456.789;
    altitude = 123.0;
    direction = 1.0;
    speed = 1234.0;
}

void Connectivity::initForExample()
{
    type = 1;
    strength = 2;
    rating = 3;
}

void Power::initForExample()
{
}

void PresenceDescriptorGroupItem::initForExample()
{
    groupId = "{123-456}";
    alias = "MYALIAS";
    status = 0;
}

void PresenceDescriptor::initForExample()
{
    // Without the reset, a second call would append another sample item to groupAliases.
    resetToDefaults(*this);
    self = true;
    ts = 123;
    nextUpdate = 0;
    comment = "This is a comment";
    disposition = 123;
    PresenceDescriptorGroupItem item;
    item.initForExample();
    groupAliases.push_back(std::move(item));
    location.initForExample();
    custom = "{}";
    announceOnReceive = true;
    connectivity.initForExample();
}

bool PresenceDescriptor::deserialize(const char* text)
{
    if (text == nullptr) {
        return false;
    }
    // The explicit string_view selects the other overload; passing the pointer itself would call
    // this function again without end.
    return deserialize(std::string_view(text));
}

bool PresenceDescriptor::deserialize(std::string_view text)
{
    nlohmann::json doc;
    if (!parseStrictJson(text, doc)) {
        // The record is untouched on failure, since only the local document has been used so far;
        // the caller keeps its previous descriptor.
        return false;
    }
    // The reader never throws; no half-read record can be left behind.
    from_json(doc, *this);
    return true;
}

void to_json(nlohmann::json& j, const PresenceDescriptor& p)
{
    j = nlohmann::json{
        {"ts", p.ts},
        {"nextUpdate", p.nextUpdate},
        {"identity",
         {
             {"nodeId", p.identity.nodeId},
             {"userId", p.identity.userId},
             {"displayName", p.identity.displayName},
             {"avatar", p.identity.avatar},
         }},
        {"comment", p.comment},
        {"disposition", p.disposition},
        {"groupAliases", nlohmann::json::array()},
        {"location", locationToJson(p.location)},
        {"custom", p.custom},
        {"announceOnReceive", p.announceOnReceive},
        {"connectivity", connectivityToJson(p.connectivity)},
        {"power", powerToJson(p.power)},
    };
    // The list was created as an empty array above, so a descriptor without aliases writes [] and
    // not null.
    auto& aliases = j["groupAliases"];
    for (const auto& item : p.groupAliases) {
        aliases.push_back(groupItemToJson(item));
    }
    // Written only when true; a reader that finds no "self" keeps the reset value.
    if (p.self) {
        j["self"] = true;
    }
}

void from_json(const nlohmann::json& j, Identity& p)
{
    resetToDefaults(p);
    readOptional("nodeId", p.nodeId, j);
    readOptional("userId", p.userId, j);
    readOptional("displayName", p.displayName, j);
    readOptional("avatar", p.avatar, j);
}

void from_json(const nlohmann::json& j, Location& p)
{
    resetToDefaults(p);
    // Read before the coordinate check, so the time stamp is kept in the record even when no
    // position follows.
    readOptional("ts", p.ts, j, 0u);
    // A position needs both coordinates; without them the rest means nothing.
    if (!readOptional("latitude", p.latitude, j) || !readOptional("longitude", p.longitude, j)) {
        return;
    }
    // These three are independent of each other. With only the coordinates given, each holds the
    // not-set marker, and locationToJson then omits its key.
    readOptional("altitude", p.altitude, j, kPresenceValueNotSet);
    readOptional("direction", p.direction, j, kPresenceValueNotSet);
    readOptional("speed", p.speed, j, kPresenceValueNotSet);
}

void from_json(const nlohmann::json& j, Connectivity& p)
{
    resetToDefaults(p);
    readOptional("type", p.type, j, 0);
    readOptional("strength", p.strength, j, 0);
    readOptional("rating", p.rating, j, 0);
}

void from_json(const nlohmann::json& j, Power& p)
{
    resetToDefaults(p);
    readOptional("source", p.source, j, 0);
    readOptional("state", p.state, j, 0);
    readOptional("level", p.level, j, 0);
}

void from_json(const nlohmann::json& j, PresenceDescriptorGroupItem& p)
{
    resetToDefaults(p);
    readOptional("groupId", p.groupId, j);
    readOptional("alias", p.alias, j);
    readOptional("status", p.status, j, uint16_t(0));
}

void from_json(const nlohmann::json& j, PresenceDescriptor& p)
{
    // A new document replaces the record and is not merged into it: a "comment" from an earlier
    // descriptor does not linger when the new one has none.
    resetToDefaults(p);
    readOptional("self", p.self, j);
    readOptional("ts", p.ts, j);
    readOptional("nextUpdate", p.nextUpdate, j);
    readOptional("identity", p.identity, j);
    readOptional("comment", p.comment, j);
    readOptional("disposition", p.disposition, j);
    readOptional("groupAliases", p.groupAliases, j);
    readOptional("location", p.location, j);
    readOptional("custom", p.custom, j);
    readOptional("announceOnReceive", p.announceOnReceive, j);
    readOptional("connectivity", p.connectivity, j);
    readOptional("power", p.power, j);
}

} // namespace ConfigurationObjects
