#pragma once

// Text forms shared by the records: the one parser of JSON text received from
// a host, a peer or a file, the outcome and report documents wrapped in one
// member named after their record, and the one-line text form of the device
// records.  Include from .cpp files only: it brings in the whole JSON library.

#include "config/ConfigurationJson.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ConfigurationObjects
{

// The record written by its writer and rendered with the given indent (below
// 0: compact), wrapped as {"<name>":<record text>}.  The two texts are joined
// as they stand, so an indent shapes the record's own text and adds no blank
// around the wrapper.  name must be a plain lower-camel-case key.  "{}" when
// writing or rendering fails (a string that is not valid UTF-8, no memory):
// a host must never be handed half a document.
template <typename T>
std::string serializeWrapped(const char* name, const T& record, int32_t indent) noexcept
{
    try {
        nlohmann::json value;
        to_json(value, record);
        // Rendered here rather than through serializeJson: its "{}" on failure
        // would otherwise end up inside the wrapper as a plausible document.
        std::string inner = value.dump(indent < 0 ? -1 : indent, ' ', false, nlohmann::json::error_handler_t::strict);
        std::string text;
        text.reserve(inner.size() + 8 + std::char_traits<char>::length(name));
        text.append("{\"").append(name).append("\":").append(inner).append("}");
        return text;
    } catch (...) {
        return "{}";
    }
}

// A list of records as a JSON array of their objects, in list order.
template <typename T>
nlohmann::json listToJson(const std::vector<T>& records)
{
    nlohmann::json array = nlohmann::json::array();
    for (const auto& record : records) {
        nlohmann::json element;
        to_json(element, record);
        array.push_back(std::move(element));
    }
    return array;
}

// Parses a document received from a host or a peer: strict JSON (no
// comments, nothing after the value, valid UTF-8 only) of exactly the given
// bytes.  False for an empty text and for text that is not a JSON document;
// bad text is routine on these paths, so it costs no exception.  Never throws.
bool parseStrictJson(std::string_view text, nlohmann::json& doc) noexcept;

// One line of a record's text form, printf-formatted into a buffer of 2048
// bytes: a longer line is cut to its first 2047 characters.  Records put
// these lines into log messages, so the bound keeps one long name from
// flooding a log.  Never throws except for lack of memory.
std::string formatRecordLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace ConfigurationObjects
