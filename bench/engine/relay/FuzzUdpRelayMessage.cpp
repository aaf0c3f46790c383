// Feeds arbitrary bytes to the checks the relay link makes of the relay
// message one UDP data datagram carries, and to its reading of the relay's
// UDP streaming offer: whatever arrives, a message that passes is one whole
// header whose length lies inside the datagram, and the offer's fields stay
// within what the link accepts.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/relay/RelayProtocol.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace
{
using FuzzChecks::check;
using namespace ProtocolUtils;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    const DatagramCheck verdict = checkDatagramMessage(bytes);
    if (verdict == DatagramCheck::tooShort) {
        check(size < kHeaderBytes);
        return 0;
    }
    check(size >= kHeaderBytes);
    if (verdict != DatagramCheck::accept) {
        check(datagramCheckText(verdict)[0] != '\0');
        return 0;
    }
    // As the link hands it over: the header turned to host order in place,
    // the version and reserved bytes kept as they arrived.
    std::vector<uint8_t> message(bytes.begin(), bytes.end());
    wireHeaderToHost(message.data());
    message[0] = data[0];
    message[1] = data[1];
    const Header header = readHostHeader(message.data());
    check(header.version == kVersion);
    check(header.payloadLength <= kMaxPayloadBytes);
    check(kHeaderBytes + header.payloadLength <= size);
    hostHeaderToWire(message.data());
    check(std::equal(message.begin(), message.begin() + kHeaderBytes, bytes.begin()));

    InboundMessage inbound(message);
    UdpStreamingOffer offer;
    if (readUdpStreamingOffer(inbound, offer)) {
        check(offer.keepaliveIntervalSecs >= 5 && offer.keepaliveIntervalSecs <= 60);
        check(!offer.usable() || (offer.sessionId != 0 && offer.port != 0 && !offer.streamingPwd.empty()));
    }
    return 0;
}
