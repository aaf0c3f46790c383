#include "config/TranslationSession.hpp"

#include "config/ConfigurationJson.hpp"

namespace ConfigurationObjects
{

void from_json(const nlohmann::json& j, XlatSessionGroup& p)
{
    resetToDefaults(p);
    readOptional("id", p.id, j, "");
    readOptional("allowAudio", p.allowAudio, j, true);
    readOptional("wantAudio", p.wantAudio, j, true);
    readOptional("allowText", p.allowText, j, true);
    readOptional("wantText", p.wantText, j, true);
}

void from_json(const nlohmann::json& j, XlatSession& p)
{
    resetToDefaults(p);
    readOptional("id", p.id, j, "");
    readOptional("name", p.name, j, "");
    // One malformed session's groups must not cost the other sessions
    // theirs: a value that is not an array leaves this session's list empty.
    readOptional("groups", p.groups, j);
    readOptional("enabled", p.enabled, j, true);
    readOptional("type", p.type, j, 0);
    readOptional("brevity", p.brevity, j, 0);
    readOptional("creativity", p.creativity, j, 0);
    readOptional("depth", p.depth, j, 0);
    readOptional("cmd", p.cmd, j, "");
    readOptional("group", p.group, j);
}

} // namespace ConfigurationObjects
