// Feeds arbitrary datagrams to every reader a group applies on receive: the
// RTP shape, blobs as an audio and as a presence group reads them, the TX
// begin notification, telephone events, RTCP compounds and the packet dump.
// Whatever the bytes, every view handed out must lie inside them, the bytes
// must come out unchanged (they are forwarded to bridges afterwards), and the
// readers must agree with each other.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/groups/GroupWire.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace
{
using FuzzChecks::check;
using FuzzChecks::inside;

constexpr size_t kEventsWritten = 8;

std::string_view view(std::span<const uint8_t> s)
{
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> original(data, data + size);
    const std::span<const uint8_t> datagram(data, size);
    const std::string_view all = view(datagram);

    RtpHeader rtp;
    const bool isRtp = GroupWire::readGroupRtp(datagram, rtp);
    if (isRtp) {
        check(rtp.version == 2 && rtp.csrcCount == 0 && rtp.headerLength <= size);
    }

    GroupWire::BlobView blob;
    const GroupWire::BlobParse presence = GroupWire::readBlob(GroupWire::kGroupPresence, datagram, nullptr, blob);
    if (presence != GroupWire::BlobParse::notBlob) {
        check(size >= GroupWire::kBlobHeaderBytes && data[0] == GroupWire::kBlobVersion);
        check(inside(view(blob.body), all));
        check((presence == GroupWire::BlobParse::empty) == (size == GroupWire::kBlobHeaderBytes));
    }
    check(GroupWire::readBlob(GroupWire::kGroupRaw, datagram, isRtp ? &rtp : nullptr, blob) ==
          GroupWire::BlobParse::notBlob);
    if (isRtp) {
        const GroupWire::BlobParse audio = GroupWire::readBlob(GroupWire::kGroupAudio, datagram, &rtp, blob);
        if (audio != GroupWire::BlobParse::notBlob) {
            check(rtp.extension && rtp.extensionProfile == GroupWire::kBlobProfile);
            check(inside(view(blob.body), all));
        }
        GroupWire::TxBegin begin;
        const GroupWire::TxBeginParse txBegin = GroupWire::readTxBegin(datagram, rtp, 66, begin);
        if (txBegin == GroupWire::TxBeginParse::convert) {
            check(audio == GroupWire::BlobParse::blob);
            check(!begin.extensionBody.empty() &&
                  begin.extensionBody.size() <= GroupWire::kMaxTxBeginExtensionBytes);
            check(inside(view(begin.extensionBody), all));
        }
        if (rtp.payloadLength >= 4) {
            const auto events = GroupWire::readRfc4733Events(datagram.subspan(rtp.headerLength, rtp.payloadLength));
            check(events.size() == rtp.payloadLength / 4);
            // A few events reach every branch of the writer; a whole
            // datagram's worth (hundreds) only repeats them and made the
            // JSON allocations most of each input's time.
            const std::vector<GroupWire::Rfc4733Event> written(
                events.begin(), events.begin() + static_cast<std::ptrdiff_t>(std::min(events.size(), kEventsWritten)));
            check(!GroupWire::rfc4733EventsJson(written).empty());
        }
    }

    uint32_t ssrc = 0;
    std::string cname;
    if (GroupWire::readRtcpCompound(datagram, ssrc, cname)) {
        check(cname.size() <= 255);
    }
    check(!GroupWire::describePacket(datagram).empty());

    check(size == 0 || std::memcmp(original.data(), data, size) == 0);
    return 0;
}
