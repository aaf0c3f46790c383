// Feeds arbitrary text to the Kestrin talk-group document reader, as a
// device on the LAN can.  A refusal leaves the caller's list empty; a talk
// group read passes whole save the members that would point this engine at
// other hosts, files or devices or inject faults, so no document can set a
// relay entry, a capture, a local audio device, an interface, an impairment
// or a timeline.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/discovery/DiscoveredGroupMembers.hpp"
#include "engine/discovery/KestrinParser.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

using FuzzChecks::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The fetch hands the body on as NUL-terminated text.
    const std::string document(reinterpret_cast<const char*>(data), size);
    std::vector<ConfigurationObjects::TalkgroupAsset> list(1);
    const bool accepted = KestrinParser::parse(list, document.c_str());
    if (!accepted) {
        check(list.empty());
        return 0;
    }
    check(!list.empty() && list.size() <= 1 + KestrinParser::kMaxTalkGroups);
    nlohmann::json defaults;
    to_json(defaults, ConfigurationObjects::Group());
    for (size_t i = 1; i < list.size(); ++i) {
        nlohmann::json written;
        to_json(written, list[i].group);
        for (std::string_view member : DiscoveredGroupMembers::kLocal) {
            const std::string key(member);
            check(written.value(key, nlohmann::json()) == defaults.value(key, nlohmann::json()));
        }
    }
    return 0;
}
