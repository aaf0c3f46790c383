#pragma once

// A talk group learnt from a device on the network: a Kestrin core device's
// document, a TrellisWare radio's voice channel or a Cistech gateway's
// answer.  It has no JSON form of its own: the host sees only its group,
// written by the group definition writer.

#include "config/GroupDefinition.hpp"

#include <string>

namespace ConfigurationObjects
{

class TalkgroupAsset : public ConfigurationObjectBase
{
public:
    // Whose asset it is: the serving device's id for a Kestrin talk group,
    // the channel's or gateway's MD5 digest id (32 upper-case hex digits)
    // for the other two.
    std::string id;
    // The talk group's definition, the group defaults where the source says
    // nothing.
    Group group;

    bool operator==(const TalkgroupAsset&) const = default;
};

} // namespace ConfigurationObjects
