/*
 * Loads the translation configuration in stages, each working on the result of the one before:
 * read the file, rewrite the legacy session list as JSON text, parse, check the shape of the
 * sessions, fill the typed record, then check the group references. The migration goes from text
 * to text, so a migrated file passes through the same parse and checks as a file in the current
 * form. The shape check has to come before the typed read, and the reference check after it, since
 * that one compares typed sessions with typed groups. No state is kept between calls; the caller's
 * configuration is filled in place and counts only when the result is true.
 */
#include "service/TranslationConfiguration.hpp"

#include "config/ConfigurationJson.hpp"
#include "config/MaskedJson.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Files.hpp"
#include "service/ConfigurationText.hpp"

#include <cerrno>
#include <exception>

using ConfigurationObjects::Group;
using ConfigurationObjects::XlatQuendConfiguration;
using ConfigurationObjects::XlatSession;
using ConfigurationObjects::XlatSessionGroup;

namespace
{
constexpr const char* kTag = "QuendServer";

// Writing the migrated root recurses once per level of nesting, so a file
// nested deeper than any real configuration (a group's free "_attached" value
// is itself limited to kMaxFreeValueDepth) is refused before it is written
// rather than allowed to exhaust the stack.
constexpr size_t kMaxMigratedDepth = ConfigurationObjects::kMaxFreeValueDepth + 32;
// The migrated file is shown to the operator masked: one it accepts must not
// come out as the empty document.
static_assert(kMaxMigratedDepth <= ConfigurationObjects::kMaxMaskedDepth, "a migrated file must stay printable");

// Changes the letters A to Z and nothing else, whatever the locale: 'G' (71) becomes 71 - 65 + 97
// = 103, 'g'. Bytes of multi-byte UTF-8 characters pass through unchanged, so accented letters
// that differ in case stay different.
char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// Words the shape errors alike; a "sessions" that holds an object gives "sessions must be an
// array, but is object".
std::string kindMismatch(const std::string& what, const char* wanted, const nlohmann::json& value)
{
    return what + " must be " + wanted + ", but is " + value.type_name();
}

// The session records' readers keep going past a list they cannot read and
// leave it empty; for the sessions that would start a daemon that translates
// nothing and says it started.  So the shape is checked on the raw document
// first, and the first fault found is described.
bool sessionsShapeIsSound(const nlohmann::json& root, std::string& error)
{
    const nlohmann::json* sessions = ConfigurationObjects::JsonDetail::findKey(root, "sessions");
    // A missing list is accepted: the configuration then loads with no sessions.
    if (sessions == nullptr) {
        return true;
    }
    if (!sessions->is_array()) {
        error = kindMismatch("sessions", "an array", *sessions);
        return false;
    }
    for (size_t i = 0; i < sessions->size(); ++i) {
        const nlohmann::json& session = (*sessions)[i];
        const std::string name = "sessions[" + std::to_string(i) + "]";
        if (!session.is_object()) {
            error = kindMismatch(name, "an object", session);
            return false;
        }
        // Both "groups" and "group" are checked when present, whatever the session's type and even
        // when it is disabled, so a malformed list fails the load although namedEntries would not
        // use it.
        if (const auto* groups = ConfigurationObjects::JsonDetail::findKey(session, "groups")) {
            if (!groups->is_array()) {
                error = kindMismatch(name + ".groups", "an array", *groups);
                return false;
            }
            for (size_t k = 0; k < groups->size(); ++k) {
                if (!(*groups)[k].is_object()) {
                    error = kindMismatch(name + ".groups[" + std::to_string(k) + "]", "an object", (*groups)[k]);
                    return false;
                }
            }
        }
        if (const auto* group = ConfigurationObjects::JsonDetail::findKey(session, "group")) {
            if (!group->is_object()) {
                error = kindMismatch(name + ".group", "an object", *group);
                return false;
            }
        }
    }
    return true;
}

// The entries a session takes its groups from: every entry of "groups" for
// type 0, the one "group" for type 1, none for any other type.
std::vector<const XlatSessionGroup*> namedEntries(const XlatSession& session)
{
    // The pointers lead into session itself, so they are valid only while the session lives and
    // its group list is not changed.
    std::vector<const XlatSessionGroup*> entries;
    if (session.type == 0) {
        for (const XlatSessionGroup& entry : session.groups) {
            entries.push_back(&entry);
        }
    } else if (session.type == 1) {
        entries.push_back(&session.group);
    }
    return entries;
}

// Works in two passes over the enabled sessions. The first resolves each named group and switches
// its timeline off, which is why configuration is not const; the second counts how often each
// group is named. A failure can therefore leave some timelines already switched off.
bool referencesAreSound(XlatQuendConfiguration& configuration)
{
    for (const XlatSession& session : configuration.sessions) {
        if (!session.enabled) {
            continue;
        }
        for (const XlatSessionGroup* entry : namedEntries(session)) {
            Group* found = nullptr;
            const Group* otherCase = nullptr;
            // Runs through all definitions without stopping at the first match, because a
            // definition in another letter case may stand before or after the exact one. For the
            // entry "Ops" with definitions "Ops" and "OPS", found is "Ops" and otherCase is "OPS",
            // and the load is refused although an exact match exists.
            for (Group& group : configuration.groups) {
                if (!equalsIgnoringCase(group.id, entry->id)) {
                    continue;
                }
                if (found == nullptr) {
                    found = &group;
                }
                if (otherCase == nullptr && group.id != entry->id) {
                    otherCase = &group;
                }
            }
            if (found == nullptr) {
                LOGF(kTag, "group '%s' referenced in session '%s' is not present or correctly defined",
                     entry->id.c_str(), session.id.c_str());
                return false;
            }
            // Set-up keys group states by the exact id and the engine reports
            // events by it, so an entry that matched only without regard to
            // case would point at no group once running.
            if (otherCase != nullptr) {
                LOGF(kTag,
                     "group '%s' referenced in session '%s' is defined as '%s' - group ids must be spelled "
                     "with the same letter case",
                     entry->id.c_str(), session.id.c_str(), otherCase->id.c_str());
                return false;
            }
            // The error line gives the specific cause; the fatal line after it is the same one a
            // missing group gets.
            if (found->type != Group::gtAudio) {
                LOGE(kTag,
                     "group '%s' is not an audio group but is present in a session - this configuration is not "
                     "presently supported",
                     found->id.c_str());
                LOGF(kTag, "group '%s' referenced in session '%s' is not present or correctly defined",
                     entry->id.c_str(), session.id.c_str());
                return false;
            }
            // Groups used for translation are not recorded.
            found->timeline.enabled = false;
        }
    }

    // Counts entries and not sessions, so a group listed twice in one session reaches uses == 2
    // and is refused as well. A group that no enabled session names stays at 0 and passes.
    for (const Group& group : configuration.groups) {
        size_t uses = 0;
        for (const XlatSession& session : configuration.sessions) {
            if (!session.enabled) {
                continue;
            }
            for (const XlatSessionGroup* entry : namedEntries(session)) {
                // Ignoring case here counts the same as an exact comparison would, since the first
                // pass has refused entries that match a definition only by case.
                uses += equalsIgnoringCase(entry->id, group.id) ? 1 : 0;
            }
        }
        if (uses > 1) {
            LOGF(kTag, "group '%s' cannot be used in more than one enabled session", group.id.c_str());
            return false;
        }
    }
    return true;
}

// One legacy entry as a session object; false with error when malformed.
// disabled is set (and nothing made) for an entry switched off.
bool migrateEntry(const nlohmann::json& entry, const std::string& name, nlohmann::json& session, bool& disabled,
                  std::string& error)
{
    disabled = false;
    if (!entry.is_object()) {
        error = kindMismatch(name, "an object", entry);
        return false;
    }
    if (const auto* enabled = ConfigurationObjects::JsonDetail::findKey(entry, "enabled")) {
        if (!enabled->is_boolean()) {
            error = kindMismatch(name + ".enabled", "a boolean", *enabled);
            return false;
        }
        if (!enabled->get<bool>()) {
            // Returns before the id and the groups are looked at, so an entry that is switched off
            // may lack or misstate them without failing the migration. An entry without "enabled"
            // counts as switched on.
            disabled = true;
            return true;
        }
    }
    const auto* id = ConfigurationObjects::JsonDetail::findKey(entry, "id");
    if (id == nullptr) {
        error = name + ".id is missing";
        return false;
    }
    if (!id->is_string()) {
        error = kindMismatch(name + ".id", "a string", *id);
        return false;
    }
    // Stays an empty array when the entry has no "groups"; the entry still becomes a session, one
    // that names no group.
    nlohmann::json groups = nlohmann::json::array();
    if (const auto* legacyGroups = ConfigurationObjects::JsonDetail::findKey(entry, "groups")) {
        if (!legacyGroups->is_array()) {
            error = kindMismatch(name + ".groups", "an array", *legacyGroups);
            return false;
        }
        for (size_t k = 0; k < legacyGroups->size(); ++k) {
            const nlohmann::json& groupId = (*legacyGroups)[k];
            if (!groupId.is_string()) {
                error = kindMismatch(name + ".groups[" + std::to_string(k) + "]", "a group id string", groupId);
                return false;
            }
            // A braced list of pairs that each start with a string becomes a JSON object, so the
            // group id "g1" turns into an object with "id" set to "g1" and the four flags set to
            // true.
            groups.push_back({{"id", groupId},
                              {"allowAudio", true},
                              {"wantAudio", true},
                              {"allowText", true},
                              {"wantText", true}});
        }
    }
    // Type 0 is the type for which namedEntries reads the "groups" list, so the two must stay in
    // step.
    session = {{"id", *id}, {"enabled", true}, {"type", 0}, {"groups", std::move(groups)}};
    return true;
}

} // namespace

LegacySessionsMigration migrateLegacySessions(const std::string& text) noexcept
{
    LegacySessionsMigration result;
    try {
        // Parses without exceptions and without accepting comments. Text that is not JSON comes
        // back discarded and is reported as notLegacy, which leaves it to
        // loadQuendConfigurationFromJson to parse it again and log the reason.
        nlohmann::json root = nlohmann::json::parse(text, nullptr, false, false);
        if (root.is_discarded() || !root.is_object() || !root.contains("voiceToVoiceSessions")) {
            return result;
        }
        if (root.contains("sessions")) {
            result.outcome = LegacySessionsMigration::ignoredForSessions;
            return result;
        }
        // Set ahead of the checks, so an early return below needs to fill in just the error. The
        // outcome changes again once the list proves empty or the migrated texts are complete.
        result.outcome = LegacySessionsMigration::malformed;
        const nlohmann::json& legacy = root["voiceToVoiceSessions"];
        if (!legacy.is_array() && !legacy.is_object()) {
            result.error = kindMismatch("voiceToVoiceSessions", "an array or an object", legacy);
            return result;
        }
        if (!ConfigurationObjects::nestingWithin(root, kMaxMigratedDepth)) {
            result.error = "the configuration nests more than " + std::to_string(kMaxMigratedDepth) + " levels deep";
            return result;
        }
        nlohmann::json sessions = nlohmann::json::array();
        size_t index = 0;
        // An object's member values are its entries, in the object's order.
        for (const nlohmann::json& entry : legacy) {
            // The index also counts disabled entries, so it matches the position in the list: with
            // entry 0 disabled, a fault in the next one is reported for voiceToVoiceSessions[1].
            // For the object form it is the position in key order, not the member's name.
            const std::string name = "voiceToVoiceSessions[" + std::to_string(index++) + "]";
            nlohmann::json session;
            bool disabled = false;
            if (!migrateEntry(entry, name, session, disabled, result.error)) {
                return result;
            }
            if (!disabled) {
                // The id has to be copied out before the next line moves the session away.
                result.sessionIds.push_back(session["id"].get<std::string>());
                sessions.push_back(std::move(session));
            }
        }
        // Reached for an empty list as well as for one whose entries are all disabled. The root
        // gets no "sessions" key, and the caller goes on with the original text.
        if (sessions.empty()) {
            result.outcome = LegacySessionsMigration::nothingToMigrate;
            result.sessionIds.clear();
            return result;
        }
        // The legacy key stays in the root beside the new one, so migrating result.text again
        // would give ignoredForSessions.
        root["sessions"] = std::move(sessions);
        // An indent of -1 writes one compact line, and non-ASCII characters are kept rather than
        // escaped. The strict handler throws on invalid UTF-8, which ends in the handler below as
        // malformed.
        result.text = root.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        result.maskedText = ConfigurationObjects::maskedJsonText(root);
        // Assigned last, so an exception while either text is being built cannot leave a result
        // that claims success.
        result.outcome = LegacySessionsMigration::migrated;
        return result;
    } catch (const std::exception& e) {
        result.outcome = LegacySessionsMigration::malformed;
        result.error = loadErrorText(e);
    } catch (...) {
        result.outcome = LegacySessionsMigration::malformed;
        result.error = "unknown error";
    }
    // Reached only after an exception: half-built output is dropped, so a failed result carries
    // nothing but its error.
    result.text.clear();
    result.maskedText.clear();
    result.sessionIds.clear();
    return result;
}

namespace
{
// The file loader; throws only when memory runs out.
bool loadQuendConfigurationFileOrThrow(const std::string& path, XlatQuendConfiguration& configuration,
                                       std::FILE* out)
{
    std::string text;
    std::string reason;
    // Cleared first so that a failure which sets no errno is logged as 0 and not with a value left
    // by an earlier call. The value is saved right after the read, before logging can overwrite
    // it.
    errno = 0;
    const bool read = Utils::readTextFile(path, text, &reason);
    const int error = errno;
    if (!read || text.empty()) {
        LOGF(kTag, "could not read translation configuration from '%s' err=%d", path.c_str(), read ? 0 : error);
        LOGE(kTag, "translation configuration: %s", read ? "the file is empty" : reason.c_str());
        return false;
    }

    LegacySessionsMigration migration = migrateLegacySessions(text);
    switch (migration.outcome) {
    case LegacySessionsMigration::ignoredForSessions:
        // Loading goes on with the unchanged text, so its own "sessions" list is the one used.
        LOGW(kTag, "configuration contains voiceToVoiceSessions and sessions - voiceToVoiceSessions will be ignored!");
        break;
    case LegacySessionsMigration::malformed:
        LOGF(kTag, "translation configuration key 'voiceToVoiceSessions' is malformed: %s", migration.error.c_str());
        return false;
    case LegacySessionsMigration::migrated:
        for (const std::string& id : migration.sessionIds) {
            LOGI(kTag, "temporarily auto-migrated legacy voiceToVoiceSession '%s'", id.c_str());
        }
        // From here on the load works on the migrated text, which holds the real secrets; the
        // masked copy is for printing alone.
        text = std::move(migration.text);
        // The operator copies this into the new file; standard output is
        // often kept in journals, so the group passwords stay out of it.
        if (out != nullptr) {
            std::fprintf(out,
                         "migrated translation configuration (passwords and keys left out: every "
                         "\"cryptoPassword\" and \"certificateKey\" value is shown as %s):\n%s\n",
                         ConfigurationObjects::kMaskedSecretText, migration.maskedText.c_str());
            // Output to a pipe or a file is normally buffered in full, so without the flush the
            // text could stay unseen while the daemon runs.
            std::fflush(out);
        }
        break;
    case LegacySessionsMigration::notLegacy:
    case LegacySessionsMigration::nothingToMigrate:
        break;
    }
    // Migrated sessions get the same reference checks as others: a legacy entry naming an
    // undefined group passes the migration and is refused here.
    return loadQuendConfigurationFromJson(text, configuration);
}
} // namespace

bool loadQuendConfigurationFile(const std::string& path, XlatQuendConfiguration& configuration, std::FILE* out)
{
    try {
        return loadQuendConfigurationFileOrThrow(path, configuration, out);
    } catch (...) {
        // Only memory can run out here; the start must fail, not end the
        // daemon.
        LOGF(kTag, "could not read translation configuration from '%s' err=%d", path.c_str(), ENOMEM);
        return false;
    }
}

bool loadQuendConfigurationFromJson(const std::string& text, XlatQuendConfiguration& configuration)
{
    // Emptied before parsing, so text that fails the parse or the shape check leaves no sessions
    // or groups from an earlier load. A failure in the reference check leaves both lists filled,
    // so callers must go by the return value.
    configuration.sessions.clear();
    configuration.groups.clear();

    nlohmann::json document;
    try {
        // Exceptions are switched on here, unlike in migrateLegacySessions, because the exception
        // supplies the reason for the error line.
        document = nlohmann::json::parse(text, nullptr, true, false);
    } catch (const std::exception& e) {
        LOGF(kTag, "loadQuendConfigurationFromJson cannot deserialize json");
        LOGE(kTag, "translation configuration: %s", loadErrorText(e).c_str());
        return false;
    }

    std::string shapeError;
    if (!sessionsShapeIsSound(document, shapeError)) {
        LOGF(kTag, "translation configuration key 'sessions' is malformed: %s", shapeError.c_str());
        return false;
    }
    from_json(document, configuration);
    return referencesAreSound(configuration);
}
