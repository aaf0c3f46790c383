// Feeds arbitrary text to the TrellisWare voice-document reader: the bytes
// up to the first NUL are the radio configuration, the rest the voice
// gateway list.  A refusal leaves the list empty; every asset read is an
// AMR-NB audio group on one enabled address and port, keyed by an MD5 id.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/discovery/TrelliswareParser.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using FuzzChecks::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const size_t split = std::find(text, text + size, '\0') - text;
    const std::string tww(text, split);
    const std::string gateways = split < size ? std::string(text + split + 1, size - split - 1) : std::string();
    std::vector<ConfigurationObjects::TalkgroupAsset> list;
    if (!TrelliswareParser::parse(list, tww.c_str(), gateways.c_str())) {
        check(list.empty());
        return 0;
    }
    for (const ConfigurationObjects::TalkgroupAsset& asset : list) {
        const ConfigurationObjects::Group& group = asset.group;
        check(asset.id.size() == 32 && asset.id.find_first_not_of("0123456789ABCDEF") == std::string::npos);
        check(group.id == asset.id && !group.name.empty());
        check(group.type == ConfigurationObjects::Group::gtAudio);
        check(group.rx == group.tx && !group.rx.address.empty() && group.rx.port > 0);
        check(group.txAudio.encoder == 12 && group.txAudio.framingMs == 20);
        check(group.source == TrelliswareParser::kSourceIdentifier);
    }
    return 0;
}
