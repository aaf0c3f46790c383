#pragma once

// Loading the translation configuration: which sessions the daemon runs,
// which groups each names, and the definitions of those groups.  The file is
// read once by the server's start, before the engine starts, on the thread
// that starts the server; afterwards the server only reads the result.
//
// Group ids: a session entry names the group definition whose "id" is
// spelled exactly alike.  An entry that matches a definition only when letter
// case is ignored is refused, because the engine's events and the server's
// group states use the id exactly as spelled; a configuration that loads
// therefore means the same whether ids are later compared exactly or without
// regard to case.
//
// Group definitions carry media passwords ("cryptoPassword") and relay keys:
// nothing here logs or prints them in clear.  Log tag "QuendServer".

#include "config/TranslationConfiguration.hpp"

#include <cstdio>
#include <string>
#include <vector>

// The legacy form's migration, a pure step of loadQuendConfigurationFile.
struct LegacySessionsMigration
{
    enum Outcome
    {
        // No object root holding "voiceToVoiceSessions", or the text is not
        // JSON: the text is used as it is.
        notLegacy,
        // The root holds "sessions" as well: the legacy list is ignored.
        ignoredForSessions,
        // Every legacy entry was disabled: the text is used as it is.
        nothingToMigrate,
        // text holds the root with the migrated "sessions" added.
        migrated,
        // The legacy list cannot be migrated; error says why.  The load must
        // fail: reading on would give no sessions and report success.
        malformed,
    };

    Outcome outcome = notLegacy;
    // Compact JSON, keys in ascending order (migrated only).
    std::string text;
    // The same root with every "cryptoPassword" and "certificateKey" value
    // masked, for printing (migrated only).
    std::string maskedText;
    // Ids of the migrated sessions, in order.
    std::vector<std::string> sessionIds;
    // What is wrong with "voiceToVoiceSessions" (malformed only).
    std::string error;
};

// Migrates the legacy "voiceToVoiceSessions" of text when the root is an
// object that holds it and no "sessions": every entry that is not disabled
// ("enabled" false) becomes an enabled session of type 0 with the entry's
// "id" and one entry per group id, every flag true.  The list may be an array
// or an object whose member values are the entries.  Malformed: the list is
// neither; an entry is not an object, has no string "id" or an "enabled" that
// is not a boolean; "groups" is present but not an array of strings.  Never
// throws; logs nothing; any thread.
LegacySessionsMigration migrateLegacySessions(const std::string& text) noexcept;

// Reads the file at path into configuration: migrates the legacy form, prints
// a migrated configuration to out (a header line saying that passwords and
// keys were left out, then the masked text and a line end), then returns the
// result of loadQuendConfigurationFromJson.  False, with a fatal line, when
// the file cannot be read or is empty ("could not read translation
// configuration from '%s' err=%d", with the read's errno: 0 for an empty
// file), followed by an error line with the reason (Utils::readTextFile's:
// missing, not a regular file, larger than Utils::kMaxTextFileBytes, its
// lock held past Utils::kLockWaitMs), or when its legacy list is malformed.
// Never throws.
bool loadQuendConfigurationFile(const std::string& path, ConfigurationObjects::XlatQuendConfiguration& configuration,
                                std::FILE* out = stdout);

// Reads and validates text into configuration (both lists emptied first).
// False, with a fatal line, when the text is empty or not JSON, when
// "sessions" is present but malformed (not an array; an element not an
// object; an element's "groups" not an array of objects or its "group" not an
// object: the line names the key and the element), when an enabled session
// names a group that is not defined, is defined only in another letter case
// or is not an audio group, and when enabled sessions name one group more
// than once.  On success the groups named by enabled sessions have timeline
// recording switched off.  A malformed "groups" list reads as no groups.
bool loadQuendConfigurationFromJson(const std::string& text, ConfigurationObjects::XlatQuendConfiguration& configuration);
