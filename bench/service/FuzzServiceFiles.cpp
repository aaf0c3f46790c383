// Feeds arbitrary bytes to the three file readers of the daemon the way it
// reads its files: the service configuration (then the identity and status
// file name steps), the relay override entry, and the translation
// configuration after its legacy migration.  A migration that succeeds must
// give text that parses, whose masked copy parses too and holds no password,
// and that loads with one session per migrated entry.

#include "config/ConfigurationJson.hpp"
#include "config/MaskedJson.hpp"
#include "service/ServiceConfiguration.hpp"
#include "service/TranslationConfiguration.hpp"
#include "service/VnOverrideFile.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

void fail(const char* what, const std::string& text)
{
    std::fprintf(stderr, "%s\n%s\n", what, text.c_str());
    std::abort();
}

// Every "cryptoPassword" value anywhere in the masked document is the mask
// or empty text.
bool passwordsMasked(const nlohmann::json& value)
{
    std::vector<const nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        const nlohmann::json* node = pending.back();
        pending.pop_back();
        if (node->is_object()) {
            for (auto it = node->begin(); it != node->end(); ++it) {
                if (it.key() == "cryptoPassword" && *it != ConfigurationObjects::kMaskedSecretText && *it != "") {
                    return false;
                }
                pending.push_back(&*it);
            }
        } else if (node->is_array()) {
            for (const auto& element : *node) {
                pending.push_back(&element);
            }
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    ConfigurationObjects::QuendServerConfiguration service;
    std::string error;
    if (readServiceConfigurationText(text, service, &error)) {
        // An identity override keeps the run free of host names and GUIDs.
        completeServiceConfiguration(service, "fuzz", nullptr, nullptr);
    }

    ConfigurationObjects::Vantor entry;
    readVnOverrideText(text, entry, &error);

    const LegacySessionsMigration migration = migrateLegacySessions(text);
    ConfigurationObjects::XlatQuendConfiguration translation;
    if (migration.outcome != LegacySessionsMigration::migrated) {
        loadQuendConfigurationFromJson(text, translation);
        return 0;
    }
    const nlohmann::json migrated = nlohmann::json::parse(migration.text, nullptr, false);
    const nlohmann::json masked = nlohmann::json::parse(migration.maskedText, nullptr, false);
    if (migrated.is_discarded() || masked.is_discarded()) {
        fail("a migrated configuration does not parse", migration.text);
    }
    if (!passwordsMasked(masked)) {
        fail("the printed configuration shows a password", migration.maskedText);
    }
    loadQuendConfigurationFromJson(migration.text, translation);
    if (translation.sessions.size() != migration.sessionIds.size()) {
        fail("the migrated sessions did not load", migration.text);
    }
    return 0;
}
