#pragma once

// The two codec lists of the engine policy: external codec modules the engine
// loads at start ("externalCodecs") and the codec map that ties the engine's
// codec type numbers to RTP payload types ("rtpMap").

#include "config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects
{

class ExternalModule : public ConfigurationObjectBase
{
public:
    std::string name;
    // Path of the shared object the engine loads.
    std::string file;
    // Handed to the module as JSON text when the engine initialises it;
    // copied whole, whatever its kind, unless it nests deeper than
    // kMaxFreeValueDepth (then it reads as null, as if absent).
    JsonValue configuration;

    bool operator==(const ExternalModule&) const = default;
};

class RtpMapEntry : public ConfigurationObjectBase
{
public:
    std::string name;
    // The engine's codec type number; -1: none.
    int32_t corvelType = -1;
    // The RTP payload type used on the wire for that codec; -1: none.
    int32_t rtpPayloadType = -1;

    bool operator==(const RtpMapEntry&) const = default;
};

// Element readers: an element that is not an object gives defaults.
void from_json(const nlohmann::json& j, ExternalModule& p);
void from_json(const nlohmann::json& j, RtpMapEntry& p);

// List readers: j must be an array (else the JSON library's type error is
// thrown and the list is untouched); every element yields one entry, in
// order, and the list is replaced whole.  The engine core reads its built-in
// codec table with the second.
void from_json(const nlohmann::json& j, std::vector<ExternalModule>& list);
void from_json(const nlohmann::json& j, std::vector<RtpMapEntry>& list);

// "configuration" is written only when it is not null, {} or [].
void to_json(nlohmann::json& j, const ExternalModule& p);
void to_json(nlohmann::json& j, const RtpMapEntry& p);
void to_json(nlohmann::json& j, const std::vector<ExternalModule>& list);

} // namespace ConfigurationObjects
