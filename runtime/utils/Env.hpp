#pragma once

// Environment, numbers in text and process queries.  None keeps state, logs or
// throws: failure shows in the result.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Utils
{

// False when unset.  When set: true, and a non-empty buffer receives the
// value cut to bufferSize - 1 characters and terminated.
bool getEnv(const char* name, char* buffer, size_t bufferSize);
// Replaces an existing value; 0 or -1.  Only at start-up: it races readers.
int setEnv(const char* name, const char* value);
// The value when set (an empty value included), else the default (null: "").
std::string getEnvString(const char* name, const char* defaultValue);
// The value read as toInt does; the default when unset, empty or invalid.
int getEnvInt(const char* name, int defaultValue);
// True when the value starts with Y, y, T, t or 1; an empty value is false;
// unset gives the default.
bool getEnvBool(const char* name, bool defaultValue);

// Decimal as strtol reads it (leading space and sign allowed); false for
// null arguments, nothing read, trailing characters, ERANGE or a value
// outside int32.  out is written only on success.
bool parseInt32(const char* text, int32_t* out);
// As strtoul, but a '-' fails and the value must be below 2^32.
bool parseUInt32(const char* text, uint32_t* out);
int toInt(const char* text, int defaultValue);
uint32_t toUInt(const char* text, uint32_t defaultValue);

int getPid();
// SIGKILL to every process of the caller's process group, the caller
// included: the last resort of the hung-stop monitor.
int killProcessGroup();
bool isRoot();
// At most 255 characters; empty on failure.
std::string getHostName();
// Soft limit on open descriptors (unlimited shows as 4294967295); 1 when it
// cannot be read.
uint32_t maxOpenFiles();
// Hardware threads; -1 when unknown.
int cpuCount();
// 0.0.0 and 0 on Linux.
int getOsVersion(int* major, int* minor, int* patch);
// Always false on Linux (watchdogs stay on).
bool isBeingDebugged();
// Start hook of priority workers; nothing to do on Linux.
int prepareWorkerThread();
int lastErrno();

} // namespace Utils
