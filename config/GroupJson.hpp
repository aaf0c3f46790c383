#pragma once

// Reading helpers shared by the group definition and relay entry readers, on
// top of the framework's readers (config/ConfigurationJson.hpp).  Include
// from .cpp files only.

#include "config/ConfigurationJson.hpp"

#include <cstdint>
#include <type_traits>
#include <vector>

namespace ConfigurationObjects::GroupJson
{

// An enumerated value kept in a plain integer member (a codec number, a
// presence format, a connection strategy): numbers only, as every
// enumeration is read, so a boolean never turns into a codec or a mode.
// The value is taken through 64 bits and keeps its low bits, with the
// framework's saturation for floating-point values beyond that range.
template <typename T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>) && (sizeof(T) <= 4)
void readNumber(const char* key, T& target, const nlohmann::json& doc, T fallback) noexcept
{
    int64_t wide = 0;
    target = readOptional(key, wide, doc) ? static_cast<T>(wide) : fallback;
}

// A list of numbers under key, all or nothing: the list is replaced only when
// the value is an array whose every element converts by the member's reading
// rules; otherwise it keeps its content.
template <typename T>
    requires std::is_integral_v<T>
bool readNumberList(const char* key, std::vector<T>& target, const nlohmann::json& doc) noexcept
{
    try {
        const nlohmann::json* value = JsonDetail::findKey(doc, key);
        if (value == nullptr || !value->is_array()) {
            return false;
        }
        std::vector<T> fresh;
        fresh.reserve(value->size());
        for (const auto& element : *value) {
            T number{};
            if (!JsonDetail::convert(element, number)) {
                return false;
            }
            fresh.push_back(number);
        }
        target = std::move(fresh);
        return true;
    } catch (...) {
        return false;
    }
}

// A list written as a JSON array in list order, each element by write
// (element to JSON value); an empty list gives an empty array, never null.
template <typename T, typename Write>
nlohmann::json arrayOf(const std::vector<T>& list, Write write)
{
    nlohmann::json array = nlohmann::json::array();
    for (const auto& element : list) {
        array.push_back(write(element));
    }
    return array;
}

} // namespace ConfigurationObjects::GroupJson
