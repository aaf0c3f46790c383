#pragma once

// The relay override file ("-vn:"): one JSON object describing a single
// Vantor relay-server entry.  main loads it right after the service
// configuration and refuses to start when it cannot; the entry then stays
// with main until the process ends.
//
// The entry holds the private key of its client certificate in clear: log it
// only through maskedJsonText (config/MaskedJson.hpp).  Log tag "main".

#include "config/Vantor.hpp"

#include <memory>
#include <string>

// Reads the file at path into a new entry and hands it to entry.  Returns
// true when the entry was read.  On false entry is empty and an error line
// says why ("cannot load VN override file '%s': %s"): the file cannot be
// read (Utils::readTextFile's reasons: missing with its errno, not a regular
// file, too large, its lock held too long), or its text is refused below.
// The caller writes its own fatal line and stops.  Called on main's thread
// at start-up.  Never throws.
bool loadVnOverrideFile(const std::string& path, std::unique_ptr<ConfigurationObjects::Vantor>& entry);

// The reading part on text already read: strict JSON whose root is an object
// holding "host"; every other key falls back to the entry's default.  False
// for empty text, text that is not JSON, a root that is not an object, a
// missing "host" and a "host"/"port" number that is not a port from 0 to
// 65535, with the reason in error when it is not null.  The entry is
// reset first and, on false, holds what was read before the failure.  Logs
// nothing; any thread.
bool readVnOverrideText(const std::string& text, ConfigurationObjects::Vantor& entry, std::string* error);
