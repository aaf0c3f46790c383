#include "service/VnOverrideFile.hpp"

#include "config/ConfigurationJson.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Files.hpp"
#include "service/LoadErrorText.hpp"

#include <exception>
#include <stdexcept>

bool readVnOverrideText(const std::string& text, ConfigurationObjects::Vantor& entry, std::string* error)
{
    ConfigurationObjects::resetToDefaults(entry);
    try {
        if (text.empty()) {
            throw std::runtime_error("the file is missing, unreadable or empty");
        }
        const nlohmann::json document = nlohmann::json::parse(text, nullptr, true, false);
        if (!document.is_object()) {
            throw std::runtime_error(std::string("the entry must be an object, but is ") + document.type_name());
        }
        if (!document.contains("host")) {
            throw std::runtime_error("required key 'host' not found");
        }
        from_json(document, entry);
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

bool loadVnOverrideFile(const std::string& path, std::unique_ptr<ConfigurationObjects::Vantor>& entry)
{
    entry = std::make_unique<ConfigurationObjects::Vantor>();
    std::string error;
    if (!readVnOverrideText(Utils::readTextFile(path), *entry, &error)) {
        entry.reset();
        LOGE("main", "cannot load VN override file '%s': %s", path.c_str(), error.c_str());
        return false;
    }
    return true;
}
