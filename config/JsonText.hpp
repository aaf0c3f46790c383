#pragma once

// Parsing JSON text that comes from outside the process (the host's
// arguments, discovered documents, files) into a value the record readers
// take.  Include from .cpp files only.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

namespace ConfigurationObjects
{

// Deepest nesting of arrays and objects a parsed text may have.  Copying,
// comparing and writing a JSON value recurse once per level, so a hostile
// text of a few kilobytes of brackets could otherwise exhaust a thread's
// stack long after it parsed.  Real documents nest fewer than ten levels.
inline constexpr int32_t kMaxJsonTextDepth = 128;

// Parses text as strict JSON (no comments, nothing after the value) into out.
// False, with out unchanged, for text that does not parse or nests deeper
// than kMaxJsonTextDepth.  Never throws.
bool parseJsonText(std::string_view text, nlohmann::json& out) noexcept;

} // namespace ConfigurationObjects
