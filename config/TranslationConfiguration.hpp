#pragma once

// The root of the translation configuration: its sessions and the
// definitions of the groups they name.  Read only; the daemon loads the file,
// migrates its legacy form and checks the references.

#include "config/ConfigurationObjectBase.hpp"
#include "config/GroupDefinition.hpp"
#include "config/TranslationSession.hpp"

#include <vector>

namespace ConfigurationObjects
{

class XlatQuendConfiguration : public ConfigurationObjectBase
{
public:
    std::vector<XlatSession> sessions;
    // The talk groups that sessions name by id.
    std::vector<Group> groups;

    bool operator==(const XlatQuendConfiguration&) const = default;
};

// Empties both lists, then reads "sessions" and "groups", each only when the
// document is an object holding it and each on its own: a list that cannot be
// read stays empty and does not stop the other (a group definition without a
// readable "type" or "id" empties "groups").  Never throws.
void from_json(const nlohmann::json& j, XlatQuendConfiguration& p);

} // namespace ConfigurationObjects
