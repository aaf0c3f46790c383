#pragma once

// The tolerant readers and the writer helpers that every record family of
// `ConfigurationObjects` is built from.  Include this from .cpp files only: it
// brings in the whole JSON library (the config library's precompiled header
// has it already).
//
// Reading rules, shared by every record:
// - A key is used only when the document is a JSON object holding exactly
//   that key (byte for byte, case-sensitive).
// - bool targets take only JSON booleans; string targets only JSON strings.
// - Integer targets of 32 bits and less and float targets take a boolean
//   (1 or 0), an integer or a floating-point value.  64-bit integer, double
//   and enumerated targets take integers and floating-point values only.
// - An integer goes into a narrower target by keeping its low bits; a
//   floating-point value is truncated toward zero and then taken as an
//   integer would be, so -1.5 into a uint32 gives 4294967295.
// - A default reader always writes its target: the converted value, or the
//   default when the key is absent, mistyped or unreadable.  A keep reader
//   (no default argument) leaves its target untouched in those cases.
// - Nothing throws out of a reader and nothing is logged.
//
// Values the rules leave open are given a fixed result here so that no input
// reaches undefined behaviour: a floating-point value is first brought to a
// 64-bit integer, saturating at the ends of the int64 range (for uint64
// targets values from 2^63 up to 2^64 are converted exactly and larger ones
// saturate at 2^64 - 1), and then narrowed by its low bits; a float target
// given a value beyond the float range takes the largest float of that sign;
// non-finite values (which parsed JSON text cannot hold, but a value built in
// code can) are rejected like a mistyped value.

#include "config/ConfigurationObjectBase.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace ConfigurationObjects
{

// Member types that the optional-key readers convert: bool, the integer
// types, float, double, enumerations and strings.
template <typename T>
concept JsonScalar = std::is_arithmetic_v<T> || std::is_enum_v<T> || std::same_as<T, std::string>;

namespace JsonDetail
{

// The member of doc under key; null when doc is not an object or lacks it.
const nlohmann::json* findKey(const nlohmann::json& doc, const char* key) noexcept;

// A JSON number (or, when booleans are accepted, a boolean) as the 64-bit
// pattern an integer target keeps its low bits of.  False for other kinds and
// for non-finite floating-point values.  unsigned64 selects the float range
// of a uint64 target.
bool integerBits(const nlohmann::json& value, bool acceptBoolean, bool unsigned64, uint64_t& bits) noexcept;
bool toFloat(const nlohmann::json& value, float& out) noexcept;
bool toDouble(const nlohmann::json& value, double& out) noexcept;

// Converts value into out by the reading rules; out is written only on
// success.  May throw only on allocation failure (strings).
template <JsonScalar T>
bool convert(const nlohmann::json& value, T& out)
{
    if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) {
            return false;
        }
        out = value.get<bool>();
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) {
            return false;
        }
        out = value.get_ref<const std::string&>();
        return true;
    } else if constexpr (std::is_enum_v<T>) {
        // Enumerations are stored without a check against their names.
        uint64_t bits = 0;
        if (!integerBits(value, false, false, bits)) {
            return false;
        }
        out = static_cast<T>(static_cast<std::underlying_type_t<T>>(bits));
        return true;
    } else if constexpr (std::is_same_v<T, float>) {
        return toFloat(value, out);
    } else if constexpr (std::is_floating_point_v<T>) {
        double d = 0;
        if (!toDouble(value, d)) {
            return false;
        }
        out = static_cast<T>(d);
        return true;
    } else {
        static_assert(std::is_integral_v<T>);
        uint64_t bits = 0;
        constexpr bool wide = sizeof(T) == 8;
        if (!integerBits(value, !wide, wide && std::is_unsigned_v<T>, bits)) {
            return false;
        }
        // Modular narrowing: defined for signed targets since C++20.
        out = static_cast<T>(bits);
        return true;
    }
}

} // namespace JsonDetail

// Default reader: target = the value under key, or defaultValue.
template <JsonScalar T>
void readOptional(const char* key, T& target, const nlohmann::json& doc,
                  const std::type_identity_t<T>& defaultValue) noexcept
{
    try {
        const nlohmann::json* value = JsonDetail::findKey(doc, key);
        if (value != nullptr && JsonDetail::convert(*value, target)) {
            return;
        }
        target = defaultValue;
    } catch (...) {
        try {
            target = defaultValue;
        } catch (...) {
            // Only a string default can throw here (no memory); the target
            // keeps what it held.
        }
    }
}

// Keep reader: target takes the value under key when it can be read; returns
// whether it did.
template <JsonScalar T>
bool readOptional(const char* key, T& target, const nlohmann::json& doc) noexcept
{
    try {
        const nlohmann::json* value = JsonDetail::findKey(doc, key);
        return value != nullptr && JsonDetail::convert(*value, target);
    } catch (...) {
        return false;
    }
}

// The "priority" key of a transmit-options object: default class 3, booleans
// and text give the default.
void readTxPriority(TxPriority_t& target, const nlohmann::json& doc) noexcept;

// A list of strings is taken whole or not at all: value must be an array of
// strings only.  Returns false (and leaves out alone) otherwise.
bool readStringList(const nlohmann::json& value, std::vector<std::string>& out) noexcept;

// Keep reader for a list of strings under key.
bool readOptional(const char* key, std::vector<std::string>& target, const nlohmann::json& doc) noexcept;

// Reads an array into a list of records: each element starts from the
// record's defaults and is read by the record's reader, so an element that is
// not an object gives a record of defaults rather than being skipped.  The
// list is replaced only once every element was read.  Throws the JSON
// library's type error when value is not an array, as the library's own array
// reader does; callers that must not throw catch it.
template <ConfigurationRecord T>
void readList(const nlohmann::json& value, std::vector<T>& out)
{
    if (!value.is_array()) {
        throw nlohmann::json::type_error::create(
            302, std::string("type must be array, but is ") + value.type_name(), &value);
    }
    std::vector<T> fresh;
    fresh.reserve(value.size());
    for (const auto& element : value) {
        T record;
        from_json(element, record);
        fresh.push_back(std::move(record));
    }
    out = std::move(fresh);
}

// Keep reader for a list of records under key: a value that is not an array
// leaves the list as it was.
template <ConfigurationRecord T>
bool readOptional(const char* key, std::vector<T>& target, const nlohmann::json& doc) noexcept
{
    try {
        const nlohmann::json* value = JsonDetail::findKey(doc, key);
        if (value == nullptr) {
            return false;
        }
        readList(*value, target);
        return true;
    } catch (...) {
        return false;
    }
}

// Nested record under key: when doc holds the key, the record's reader resets
// it and reads its keys from the value (whatever its kind: a value that is
// not an object leaves the record at its defaults).  When the key is absent
// the record keeps its values.  An exception ends the reading and keeps what
// was read before it.
template <ConfigurationRecord T>
bool readOptional(const char* key, T& record, const nlohmann::json& doc) noexcept
{
    const nlohmann::json* value = JsonDetail::findKey(doc, key);
    if (value == nullptr) {
        return false;
    }
    try {
        from_json(*value, record);
    } catch (...) {
        // Readers do not throw; this guards against running out of memory.
    }
    return true;
}

// Free JSON values that a record copies whole (a codec module's
// configuration, a group's attached value) are refused beyond this many
// nested arrays and objects.  Copying, comparing and writing a JSON value
// recurse once per level, so a document nested a few hundred thousand levels
// deep, which the parser itself accepts, would otherwise exhaust the stack.
inline constexpr size_t kMaxFreeValueDepth = 128;

// True when value holds no more than maxDepth nested arrays and objects.
// Walks without recursion.
bool nestingWithin(const nlohmann::json& value, size_t maxDepth) noexcept;

// target takes a copy of value when it nests no deeper than
// kMaxFreeValueDepth; otherwise target becomes null (as if the value were
// absent from this document).  Returns whether it took the copy.  Never
// throws.
bool readFreeValue(const nlohmann::json& value, JsonValue& target) noexcept;

// Writer helper: an enumeration as the unsigned JSON integer of its value.
template <typename E>
    requires std::is_enum_v<E>
nlohmann::json enumToJson(E value)
{
    return static_cast<uint32_t>(value);
}

// The text of a JSON value: compact on one line for an indent below 0,
// otherwise one member per line indented by that many spaces per level.
// Non-ASCII is written as UTF-8 without escaping; a string that is not valid
// UTF-8 fails the dump.  Any failure gives "{}".
std::string serializeJson(const nlohmann::json& value, int32_t indent) noexcept;

// A record written by its writer and rendered by serializeJson; "{}" when
// anything on the way throws.
template <typename T>
std::string serialize(const T& record, int32_t indent) noexcept
{
    try {
        nlohmann::json value;
        to_json(value, record);
        return serializeJson(value, indent);
    } catch (...) {
        return "{}";
    }
}

} // namespace ConfigurationObjects
