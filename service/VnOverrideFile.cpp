/*
 * Builds one relay entry in two layers. The text reader resets the entry, then checks the root,
 * "host" and "port" before any key is copied; the file loader owns the new entry until both steps
 * succeed.
 */
#include "service/VnOverrideFile.hpp"

#include "config/ConfigurationJson.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Files.hpp"
#include "service/ConfigurationText.hpp"

#include <stdexcept>

bool readVnOverrideText(const std::string& text, ConfigurationObjects::Vantor& entry, std::string* error)
{
    ConfigurationObjects::resetToDefaults(entry);
    return readConfigurationText(text, error, [&](const nlohmann::json& document) {
        if (!document.is_object()) {
            throw std::runtime_error(std::string("the entry must be an object, but is ") + document.type_name());
        }
        if (!document.contains("host")) {
            throw std::runtime_error("required key 'host' not found");
        }
        // Runs before from_json, so a refused port leaves the entry at its defaults.
        requirePortNumber(document, "host", "port");
        from_json(document, entry);
    });
}

bool loadVnOverrideFile(const std::string& path, std::unique_ptr<ConfigurationObjects::Vantor>& entry)
{
    std::string error;
    try {
        entry = std::make_unique<ConfigurationObjects::Vantor>();
        std::string text;
        // The && keeps the file reader's reason in error: text that was not read is not parsed.
        if (Utils::readTextFile(path, text, &error) && readVnOverrideText(text, *entry, &error)) {
            return true;
        }
    } catch (...) {
        // Only memory can run out here.
        error = "out of memory";
    }
    // The entry may be allocated and half read here.
    entry.reset();
    LOGE("main", "cannot load VN override file '%s': %s", path.c_str(), error.c_str());
    return false;
}
