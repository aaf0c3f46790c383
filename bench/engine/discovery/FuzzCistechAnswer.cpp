// Feeds arbitrary bytes to the Cistech answer reader as a datagram (copied
// to exactly its length, so a read past it is a sanitizer error), and what
// it read to the asset builder.  Fields stay within their limit, and ports
// are in range or 0.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/discovery/CistechAnswer.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

using FuzzChecks::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> datagram(data, data + size);
    Cistech::Answer answer;
    if (!Cistech::readAnswer(datagram, answer)) {
        return 0;
    }
    check(size >= Cistech::kMinimumLength);
    for (const std::string* field : {&answer.name, &answer.address, &answer.port}) {
        check(field->size() <= Cistech::kMaxFieldLength);
        check(field->find_first_of(std::string("\0\"-", 3)) == std::string::npos);
    }
    const ConfigurationObjects::TalkgroupAsset asset =
        Cistech::buildAsset(answer, Cistech::keyText(answer, "192.0.2.1"));
    const ConfigurationObjects::Group& group = asset.group;
    check(group.rx.port >= 0 && group.rx.port <= 65535 && group.rx == group.tx);
    // RTCP presence one port up, none for the last port (a parsed port 0
    // keeps its own rule and is left alone).
    check(group.rx.port == 0 || group.rtcpPresenceRx.port == (group.rx.port < 65535 ? group.rx.port + 1 : 0));
    return 0;
}
