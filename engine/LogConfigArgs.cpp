/*
 * Logs the arguments of configuration calls for selected classes. One mutex-guarded filter string
 * holds the selection; it is stored upper-cased and read as a copy, so matching ignores case and
 * runs outside the lock. Logger, level and filter are checked before the configuration is parsed,
 * so a suppressed call costs no JSON work.
 */
#include "engine/LogConfigArgs.hpp"

#include "runtime/Logger.hpp"

#include "config/GroupDefinition.hpp"
#include "config/MaskedJson.hpp"
#include "config/Vantor.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace LogConfigArgs
{

namespace
{

// Built on first use: the interface sets the filter from its load-time
// initialiser, which may run before this file's statics are constructed.
struct Filter
{
    std::mutex lock;
    std::string text;
};

Filter& filterState()
{
    // Never deleted, so calls made during static destruction still find a live mutex and string.
    static Filter* state = new Filter();
    return *state;
}

std::string upper(std::string text)
{
    // Taking unsigned char matters: std::toupper is undefined for negative char values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

} // namespace

void setClassFilter(const std::string& filter)
{
    Filter& state = filterState();
    std::lock_guard<std::mutex> hold(state.lock);
    state.text = upper(filter);
}

std::string classFilter()
{
    Filter& state = filterState();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.text;
}

bool isLogArgsClassEnabled(const char* className)
{
    std::string filter = classFilter();
    if (filter.empty()) {
        return false;
    }
    if (filter == "[*]") {
        return true;
    }
    // The brackets force whole-name matches: "engine" becomes "[ENGINE]", found in
    // "[GROUP][ENGINE]" but not in "[ENGINEX]".
    return filter.find(upper(std::string("[") + (className != nullptr ? className : "") + "]")) != std::string::npos;
}

void logConfigArgs(const char* function, const char* className, const char* configuration)
{
    ILogger* logger = processLogger();
    if (logger == nullptr || !logger->isLoggable(ILogger::Level::debug) || !isLogArgsClassEnabled(className)) {
        return;
    }
    std::string shown = "null";
    if (configuration != nullptr) {
        // With exceptions off, malformed text yields a discarded value instead of throwing into
        // the caller.
        nlohmann::json parsed = nlohmann::json::parse(configuration, nullptr, false);
        if (parsed.is_discarded()) {
            shown = "(not JSON, " + std::to_string(std::char_traits<char>::length(configuration)) + " bytes)";
        } else {
            shown = ConfigurationObjects::maskedJsonText(parsed);
        }
    }
    logger->d(kTag, "func[%s], cls[%s], cfg[%s]", function != nullptr ? function : "null",
              className != nullptr ? className : "null", shown.c_str());
}

} // namespace LogConfigArgs
