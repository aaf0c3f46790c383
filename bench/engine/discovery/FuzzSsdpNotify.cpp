// Feeds arbitrary bytes to the NOTIFY reader as a datagram, and what it found
// to the sender check.  Every view must lie inside the datagram (which is
// copied to exactly its length, so a read past it is a sanitizer error), and
// an accepted notice must carry what acceptance promises.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/discovery/SsdpAnnouncement.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

using FuzzChecks::check;
using FuzzChecks::inside;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> datagram(data, data + size);
    const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    Ssdp::Announcement notice;
    const Ssdp::Verdict verdict = Ssdp::parseNotify(datagram, notice);
    if (verdict != Ssdp::Verdict::accepted) {
        return 0;
    }
    check(inside(notice.deviceId, text) && inside(notice.location, text));
    check(!notice.deviceId.empty() && !notice.location.empty());
    check(notice.configurationVersion >= 1);
    check(notice.lifetimeSecs >= 1 && notice.lifetimeSecs <= Ssdp::kDecimalCeiling);

    // A location is at the sender only when it names the sender's address.
    sockaddr_storage sender{};
    auto* in = reinterpret_cast<sockaddr_in*>(&sender);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(0x7F000001);
    const bool atSender = Ssdp::locationIsAtSender(notice.location, &sender);
    check(!atSender || notice.location.find("127.0.0.1") != std::string_view::npos);
    check(!Ssdp::locationIsAtSender(notice.location, nullptr));
    return 0;
}
