/*
 * Turns the host's JSON text into a filled query record. deserialize parses without exceptions and
 * hands the value to from_json, which looks up each field by key through a helper for its type.
 * The helpers report no error: a missing or unusable value becomes the field's absent value, so
 * only text that is not JSON makes deserialize return false.
 */
#include "engine/timeline/TimelineQueryParameters.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>

namespace ConfigurationObjects
{

namespace
{

// Integers as their 64-bit pattern; floats truncated (saturating, as a
// host's text is outside input).
std::optional<uint64_t> wideNumber(const nlohmann::json& value)
{
    // Unsigned comes first because is_number_integer is also true for unsigned values.
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>();
    }
    if (value.is_number_integer()) {
        return static_cast<uint64_t>(value.get<int64_t>());
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number)) {
            return 0;
        }
        // The limit rounds to 2^63 as a double; casting that or more to int64_t would be
        // undefined, so 1e19 gives the int64_t maximum.
        if (number >= 9223372036854775807.0) {
            return static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        }
        if (number <= -9223372036854775808.0) {
            return static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
        }
        return static_cast<uint64_t>(static_cast<int64_t>(number));
    }
    return std::nullopt;
}

int32_t narrowNumber(const nlohmann::json& j, const char* key)
{
    auto found = j.find(key);
    if (found == j.end()) {
        return 0;
    }
    // Only here does a boolean count as a number; wideNumberOr gives the absent value for true.
    if (found->is_boolean()) {
        return found->get<bool>() ? 1 : 0;
    }
    std::optional<uint64_t> value = wideNumber(*found);
    // Keeps the low 32 bits without saturating: 4294967297 becomes 1, and -1 stays -1.
    return value ? static_cast<int32_t>(static_cast<uint32_t>(*value)) : 0;
}

uint64_t wideNumberOr(const nlohmann::json& j, const char* key, uint64_t absent)
{
    auto found = j.find(key);
    if (found == j.end()) {
        return absent;
    }
    std::optional<uint64_t> value = wideNumber(*found);
    return value ? *value : absent;
}

bool flagOr(const nlohmann::json& j, const char* key, bool absent)
{
    auto found = j.find(key);
    return found != j.end() && found->is_boolean() ? found->get<bool>() : absent;
}

std::string textOr(const nlohmann::json& j, const char* key)
{
    auto found = j.find(key);
    return found != j.end() && found->is_string() ? found->get<std::string>() : std::string();
}

} // namespace

void from_json(const nlohmann::json& j, TimelineQueryParameters& p)
{
    static const nlohmann::json kEmpty = nlohmann::json::object();
    const nlohmann::json& source = j.is_object() ? j : kEmpty;
    // A negative count survives the trip through uint64_t: -1 comes back as -1.
    p.maxCount = static_cast<int64_t>(wideNumberOr(source, "maxCount", 50));
    p.mostRecentFirst = flagOr(source, "mostRecentFirst", false);
    p.startedOnOrAfter = wideNumberOr(source, "startedOnOrAfter", 0);
    p.endedOnOrBefore = wideNumberOr(source, "endedOnOrBefore", 0);
    p.onlyDirection = narrowNumber(source, "onlyDirection");
    p.onlyType = narrowNumber(source, "onlyType");
    p.onlyCommitted = flagOr(source, "onlyCommitted", true);
    p.onlyAlias = textOr(source, "onlyAlias");
    p.onlyNodeId = textOr(source, "onlyNodeId");
    p.onlyTxId = narrowNumber(source, "onlyTxId");
    p.sql = textOr(source, "sql");
}

bool TimelineQueryParameters::deserialize(const std::string& text)
{
    // The fields keep what they hold, so a fresh record stays mostRecentFirst, while "{}" sets it
    // to false.
    if (text.empty()) {
        return true;
    }
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        return false;
    }
    from_json(parsed, *this);
    return true;
}

} // namespace ConfigurationObjects
