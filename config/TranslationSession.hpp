#pragma once

// The translation sessions of the translation configuration: which talk
// groups form a session, whether each gives audio or text to it and takes
// translated audio or text from it, and the parameters the daemon passes to
// the translation back end.  Loading the file, migrating its legacy form and
// checking it (every named group defined, a group in at most one enabled
// session) belong to the daemon.  These records are read only; none has a
// writer.

#include "config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects
{

// One group of a session.  Every flag defaults to true: a group named in a
// session takes full part in it unless the file says otherwise.
class XlatSessionGroup : public ConfigurationObjectBase
{
public:
    // Id of a group definition of the configuration's "groups".
    std::string id;
    // The group may give its received audio to the session.
    bool allowAudio = true;
    // The group wants the session's translated audio.
    bool wantAudio = true;
    // The group may give its received text to the session.
    bool allowText = true;
    // The group wants the session's translated text.
    bool wantText = true;

    bool operator==(const XlatSessionGroup&) const = default;
};

// One translation session.
class XlatSession : public ConfigurationObjectBase
{
public:
    std::string id;
    std::string name;
    // The session's groups, translated among one another (type 0).
    std::vector<XlatSessionGroup> groups;
    // A disabled session is ignored entirely.
    bool enabled = true;
    // Kind of session, passed to the back end: 0 translates the groups of
    // "groups" among one another, 1 translates the single "group" back into
    // itself with the four parameters below.
    int32_t type = 0;
    // Back-end parameters of type 1, passed on unchanged.
    int32_t brevity = 0;
    int32_t creativity = 0;
    int32_t depth = 0;
    std::string cmd;
    // The session's single group (type 1), apart from "groups".
    XlatSessionGroup group;

    bool operator==(const XlatSession&) const = default;
};

// Readers: reset the record, then read its keys in order.  A session whose
// "groups" is not an array keeps no groups; an element that is not an object
// gives an entry with an empty id and every flag true.  Never throw.
void from_json(const nlohmann::json& j, XlatSessionGroup& p);
void from_json(const nlohmann::json& j, XlatSession& p);

} // namespace ConfigurationObjects
