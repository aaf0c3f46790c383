#pragma once

// Log text of group definitions and relay entries with their secrets masked.
//
// A group definition carries its media password ("cryptoPassword") and each
// relay entry the private key of its client certificate ("certificateKey") in
// clear, as the format requires.  Code that logs a definition or an entry
// logs it at debug level only, and only through these functions: a log line
// is copied to the console, syslog and support bundles, where a key or
// password would outlive the group.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>

namespace ConfigurationObjects
{

class Group;
class Vantor;
class VantorCluster;

// What a masked secret's value becomes.  An empty string stays empty, so a
// log still shows that a group runs without encryption.
inline constexpr const char* kMaskedSecretText = "********";

// maskedJsonText refuses values with more nested arrays and objects than
// this: copying and writing a value recurse once per level, and a host can
// hand in a configuration nested deep enough to exhaust the stack.  Well
// above kMaxFreeValueDepth, so a record holding a free value at its own
// limit, and a migrated translation configuration (which may nest 32 levels
// beyond that), are still shown.
inline constexpr size_t kMaxMaskedDepth = 192;

// True for the keys whose values maskedJsonText replaces: "cryptoPassword"
// and "certificateKey".
bool isMaskedSecretKey(const std::string& key) noexcept;

// The compact text of value with the value of every member named by
// isMaskedSecretKey, at any depth (inside arrays, nested objects and
// "_attached" alike), replaced by kMaskedSecretText unless it is an empty
// string; so is every string, whatever its name, that holds a PEM private
// key ("...PRIVATE KEY-----": the engine policy's certificate sections).  Invalid UTF-8 in strings is replaced rather than failing, so a bad
// byte cannot hide the whole line.  "{}" when the text cannot be made (no
// memory, or nested deeper than kMaxMaskedDepth).  Never throws; any thread.
std::string maskedJsonText(const nlohmann::json& value) noexcept;

// The record written by its writer, then masked as above.
std::string maskedJsonText(const Group& group) noexcept;
std::string maskedJsonText(const Vantor& vantor) noexcept;
std::string maskedJsonText(const VantorCluster& cluster) noexcept;

} // namespace ConfigurationObjects
