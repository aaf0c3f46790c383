/*
 * Parses configuration text and passes the document to a caller's reader, turning an exception
 * from either into false plus a loggable reason, so a port check that throws inside the reader is
 * reported just like a syntax error.
 */
#include "service/ConfigurationText.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

std::string loadErrorText(const std::exception& error) noexcept
{
    try {
        std::string text = error.what();
        // Everything from the excerpt on goes: the excerpt may itself hold
        // any text, so no end of it can be trusted.
        const size_t excerpt = text.find("; last read: '");
        if (excerpt != std::string::npos) {
            text.resize(excerpt);
        }
        return text;
    } catch (...) {
        return "unknown error";
    }
}

bool readConfigurationText(const std::string& text, std::string* error,
                           const std::function<void(const nlohmann::json&)>& read) noexcept
{
    try {
        if (text.empty()) {
            throw std::runtime_error("the file is empty");
        }
        // The third argument makes a syntax error throw instead of yielding a discarded value that
        // read would receive.
        read(nlohmann::json::parse(text, nullptr, true, false));
        return true;
    } catch (const std::exception& e) {
        if (error != nullptr) {
            *error = loadErrorText(e);
        }
    } catch (...) {
        if (error != nullptr) {
            *error = "unknown error";
        }
    }
    return false;
}

void requirePortNumber(const nlohmann::json& document, const char* section, const char* key)
{
    const nlohmann::json* holder = &document;
    if (section != nullptr) {
        if (!document.is_object() || !document.contains(section)) {
            return;
        }
        holder = &document.at(section);
    }
    if (!holder->is_object() || !holder->contains(key)) {
        return;
    }
    const nlohmann::json& value = holder->at(key);
    bool inRange = true;
    // Tested first because is_number_integer also holds for unsigned values; a parsed negative
    // such as -1 falls to the next branch and fails there.
    if (value.is_number_unsigned()) {
        inRange = value.get<uint64_t>() <= 65535;
    } else if (value.is_number_integer()) {
        inRange = value.get<int64_t>() >= 0 && value.get<int64_t>() <= 65535;
    } else if (value.is_number_float()) {
        // Truncation lets 65535.9 pass as 65535 and -0.5 as zero, while 65536.0 fails.
        const double truncated = std::trunc(value.get<double>());
        inRange = truncated >= 0 && truncated <= 65535;
    }
    if (!inRange) {
        const std::string name = section != nullptr ? std::string(section) + "." + key : std::string(key);
        // Only the number branches clear inRange, so dump prints a number here, never text from
        // the file.
        throw std::runtime_error("'" + name + "' must be a port number from 0 to 65535, not " + value.dump());
    }
}
