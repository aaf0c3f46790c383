#pragma once

// Loading the daemon's service configuration file: the JSON is read into a
// `ConfigurationObjects::QuendServerConfiguration`, the identity is derived
// (command-line override, the file's "id", or the host name and a new GUID),
// substituted into the status report's file name, the certificate store
// overrides are applied and the network interface the engine policy names is
// checked.
//
// Called by main on its own thread at start-up and by the file watcher's
// thread when the file changes; every function works on the record it is
// given and keeps no state of its own.  Log tag "main".  Nothing here logs the
// certificate store password.

#include "config/ServiceConfiguration.hpp"

#include <string>

// Loads the file at path into configuration.  The record is reset first, so
// the same record can be loaded again.  The three overrides ("-id:", "-cs:",
// "-csp:") are null when not given; a given one replaces the file's value,
// even when it is empty.
//
// Returns false, with a message, when path is null or empty (fatal "no
// configuration file - aborting"); when the file cannot be read (missing,
// unreadable with its errno, not a regular file, larger than
// Utils::kMaxTextFileBytes, its lock held past Utils::kLockWaitMs), is
// empty, not strict JSON, its root not an object, "enginePolicy" missing or
// not an object, "id" holding a NUL character, or
// "externalHealthCheckResponder"/"listenPort" or "proxy"/"port" a number
// that is not a port from 0 to 65535 (error "exception while loading
// configuration from '%s'" followed by an error line that says what was
// wrong; the record then holds the keys read before the failure); when the
// status report's file name would pass Utils::kMaxExpandedLength once
// "${id}" is substituted; and when checkDefaultNic fails.  Never throws.
bool loadServiceConfiguration(const char* path, ConfigurationObjects::QuendServerConfiguration& configuration,
                              const char* identityOverride, const char* certStoreOverride,
                              const char* certStorePasswordOverride);

// The reading part of loadServiceConfiguration on text already read: strict
// JSON (no comments), then the record's reader.  Resets configuration first.
// On failure returns false and, when error is not null, puts the reason
// there.  Logs nothing; any thread.
bool readServiceConfigurationText(const std::string& text, ConfigurationObjects::QuendServerConfiguration& configuration,
                                  std::string* error);

// Steps after reading: the identity override replaces "id"; an empty "id"
// becomes "<host name>." (without the host part when the host name is
// unknown) followed by a new braced GUID, with the warning "configuration did
// not specify an id - generated '%s'"; the identity is cleaned with
// Utils::sanitizeName; "${id}" in the status report's file name is replaced by
// it, then "$@{NAME}" references by the environment; the certificate store
// overrides are applied.  False, with an error line, when the file name
// would be longer than Utils::kMaxExpandedLength characters with the
// identity substituted; the record is then left part done.
bool completeServiceConfiguration(ConfigurationObjects::QuendServerConfiguration& configuration,
                                  const char* identityOverride, const char* certStoreOverride,
                                  const char* certStorePasswordOverride);

// True when the engine policy names no "defaultNic", or when an IPv4
// interface of that name or readable alias exists.  Otherwise logs the fatal
// "interface '%s' not found found - the following nics are present:" and one
// fatal line per interface entry of the host, and returns false.
bool checkDefaultNic(const ConfigurationObjects::QuendServerConfiguration& configuration);
