// Feeds arbitrary text to the Kestrin talk-group document reader, as a
// device on the LAN can.  A refusal leaves the caller's list empty; what is
// read never carries more than a talk group's network description, so no
// document can set a capture, a local audio device, a relay entry or a media
// password.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/discovery/KestrinParser.hpp"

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
    const ConfigurationObjects::Group defaults;
    for (size_t i = 1; i < list.size(); ++i) {
        const ConfigurationObjects::Group& group = list[i].group;
        check(group.cryptoPassword.empty());
        check(group.vantors.empty() && group.vantorCluster == defaults.vantorCluster);
        check(group.rxCapture == defaults.rxCapture && group.txCapture == defaults.txCapture);
        check(group.audio == defaults.audio && group.interfaceName.empty());
        check(group._attached.isNull());
    }
    return 0;
}
