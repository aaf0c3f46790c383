#include "config/ConfigurationJson.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>

namespace ConfigurationObjects
{

namespace JsonDetail
{

namespace
{
// Both powers of two are exact as doubles, whereas the largest int64 and uint64 values are not, so
// range checks compare against these with >=.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// Truncates toward zero into a 64-bit pattern without ever converting a value
// the integer type cannot hold (that conversion is undefined behaviour).
uint64_t truncatedBits(double d, bool unsigned64) noexcept
{
    // Truncation comes before the range checks, so they judge the whole number that will be
    // converted.
    const double t = std::trunc(d);
    if (t >= kTwoTo63) {
        if (!unsigned64) {
            return static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        }
        // For an unsigned target 2^63 converts exactly and 2^64 saturates; for a signed one 2^63
        // has already become 2^63 - 1 above.
        return t >= kTwoTo64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(t);
    }
    // The comparison is strict because -2^63 itself fits an int64.
    if (t < -kTwoTo63) {
        return static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
    }
    // Going through int64 matters for negatives: converting a negative double straight to an
    // unsigned type is undefined, while -2.7 here becomes -2 and then the pattern 2^64 - 2.
    return static_cast<uint64_t>(static_cast<int64_t>(t));
}
} // namespace

const nlohmann::json* findKey(const nlohmann::json& doc, const char* key) noexcept
{
    try {
        if (key == nullptr || !doc.is_object()) {
            return nullptr;
        }
        auto it = doc.find(key);
        return it == doc.end() ? nullptr : &*it;
    } catch (...) {
        // Building the lookup key can fail only for lack of memory.
        return nullptr;
    }
}

// Writes bits only when it returns true. A negative integer is sign-extended to 64 bits, so its
// low 32, 16 or 8 bits are still the same number in a narrower signed type.
bool integerBits(const nlohmann::json& value, bool acceptBoolean, bool unsigned64, uint64_t& bits) noexcept
{
    switch (value.type()) {
    case nlohmann::json::value_t::boolean:
        if (!acceptBoolean) {
            return false;
        }
        bits = value.get<bool>() ? 1 : 0;
        return true;
    case nlohmann::json::value_t::number_integer:
        bits = static_cast<uint64_t>(value.get<int64_t>());
        return true;
    case nlohmann::json::value_t::number_unsigned:
        bits = value.get<uint64_t>();
        return true;
    case nlohmann::json::value_t::number_float: {
        const double d = value.get<double>();
        if (!std::isfinite(d)) {
            return false;
        }
        bits = truncatedBits(d, unsigned64);
        return true;
    }
    default:
        return false;
    }
}

bool toFloat(const nlohmann::json& value, float& out) noexcept
{
    switch (value.type()) {
    case nlohmann::json::value_t::boolean:
        out = value.get<bool>() ? 1.0f : 0.0f;
        return true;
    case nlohmann::json::value_t::number_integer:
        out = static_cast<float>(value.get<int64_t>());
        return true;
    case nlohmann::json::value_t::number_unsigned:
        out = static_cast<float>(value.get<uint64_t>());
        return true;
    case nlohmann::json::value_t::number_float: {
        const double d = value.get<double>();
        if (!std::isfinite(d)) {
            return false;
        }
        // A double beyond the float range has no float to round to.
        if (d > FLT_MAX) {
            out = FLT_MAX;
        } else if (d < -FLT_MAX) {
            out = -FLT_MAX;
        } else {
            out = static_cast<float>(d);
        }
        return true;
    }
    default:
        return false;
    }
}

// Booleans fall to the default branch here, unlike in toFloat, so true under a double key counts
// as mistyped.
bool toDouble(const nlohmann::json& value, double& out) noexcept
{
    switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
        out = static_cast<double>(value.get<int64_t>());
        return true;
    case nlohmann::json::value_t::number_unsigned:
        out = static_cast<double>(value.get<uint64_t>());
        return true;
    case nlohmann::json::value_t::number_float: {
        const double d = value.get<double>();
        if (!std::isfinite(d)) {
            return false;
        }
        out = d;
        return true;
    }
    default:
        return false;
    }
}

} // namespace JsonDetail

void readTxPriority(TxPriority_t& target, const nlohmann::json& doc) noexcept
{
    // The enumeration path applies no range check: 7 stays 7 and 2.9 becomes 2, but true gives the
    // default.
    readOptional("priority", target, doc, kDefaultTxPriority);
}

bool readStringList(const nlohmann::json& value, std::vector<std::string>& out) noexcept
{
    try {
        if (!value.is_array()) {
            return false;
        }
        // Elements gather in a separate list so that a late mismatch, as in ["a", 1], returns
        // false with out unchanged. An empty array succeeds and empties out.
        std::vector<std::string> fresh;
        fresh.reserve(value.size());
        for (const auto& element : value) {
            if (!element.is_string()) {
                return false;
            }
            fresh.push_back(element.get_ref<const std::string&>());
        }
        out = std::move(fresh);
        return true;
    } catch (...) {
        return false;
    }
}

bool readOptional(const char* key, std::vector<std::string>& target, const nlohmann::json& doc) noexcept
{
    const nlohmann::json* value = JsonDetail::findKey(doc, key);
    return value != nullptr && readStringList(*value, target);
}

bool nestingWithin(const nlohmann::json& value, size_t maxDepth) noexcept
{
    try {
        // Containers still to look into, with the depth at which they stand.
        std::vector<std::pair<const nlohmann::json*, size_t>> pending;
        // The outermost container counts as level 1, so [[5]] passes a limit of 2 and fails a
        // limit of 1. A scalar passes any limit.
        pending.emplace_back(&value, 1);
        while (!pending.empty()) {
            // The pair is copied out, not referenced, because pop_back destroys the element.
            const auto [node, depth] = pending.back();
            pending.pop_back();
            if (!node->is_structured()) {
                continue;
            }
            if (depth > maxDepth) {
                return false;
            }
            for (const auto& child : *node) {
                if (child.is_structured()) {
                    pending.emplace_back(&child, depth + 1);
                }
            }
        }
        return true;
    } catch (...) {
        // Running out of memory for the pending list counts as too deep, so an unmeasured value is
        // never reported as within the limit.
        return false;
    }
}

bool readFreeValue(const nlohmann::json& value, JsonValue& target) noexcept
{
    try {
        // Depth is checked before the assignment below, because the copy itself recurses once per
        // level.
        if (!nestingWithin(value, kMaxFreeValueDepth)) {
            // Refused, not skipped: keeping the old value would let a record
            // read twice carry the previous document's value into this one.
            target.reset();
            return false;
        }
        target = value;
        return true;
    } catch (...) {
        return false;
    }
}

std::string serializeJson(const nlohmann::json& value, int32_t indent) noexcept
{
    try {
        // All negative indents collapse to -1, the library's compact form; 0 still breaks lines.
        // The strict handler throws on invalid UTF-8, which ends in the "{}" below.
        return value.dump(indent < 0 ? -1 : indent, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (...) {
        return "{}";
    }
}

} // namespace ConfigurationObjects
