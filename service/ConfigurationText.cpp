#include "service/ConfigurationText.hpp"

#include <nlohmann/json.hpp>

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
            throw std::runtime_error("the file is missing, unreadable or empty");
        }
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
