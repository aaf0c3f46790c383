/*
 * Holds the strict JSON parser and the bounded line formatter that the records share.
 */
#include "config/DocumentText.hpp"

#include <cstdarg>
#include <cstdio>

namespace ConfigurationObjects
{

bool parseStrictJson(std::string_view text, nlohmann::json& doc) noexcept
{
    try {
        if (text.empty()) {
            return false;
        }
        // The two false arguments turn off exceptions and comments, so bad text comes back as a
        // discarded value, tested next.
        doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false, false);
        return !doc.is_discarded();
    } catch (...) {
        // Only running out of memory gets here.
        return false;
    }
}

std::string formatRecordLine(const char* format, ...)
{
    char line[2048];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // Only a negative result is an error; 2048 or more just means the line was cut.
    if (n < 0) {
        return std::string();
    }
    return std::string(line);
}

} // namespace ConfigurationObjects
