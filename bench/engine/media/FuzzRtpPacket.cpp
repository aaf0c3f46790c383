// Feeds arbitrary bytes to the RTP parser as a datagram from the network.
// Whatever the bytes, parsing must stay inside them, and an accepted
// datagram must describe itself consistently: header, payload and padding
// exactly cover it, and decoding reads only the payload.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/media/RtpPacket.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace
{
using FuzzChecks::check;

// Reads every payload byte, so AddressSanitizer sees a payload that reaches
// past the datagram, and writes one sample per byte.
struct TouchingDecoder
{
    int64_t decode(const uint8_t* payload, uint64_t length, int16_t* out, uint64_t capacity)
    {
        uint64_t n = length < capacity ? length : capacity;
        for (uint64_t i = 0; i < n; ++i) {
            out[i] = static_cast<int16_t>(payload[i]);
        }
        return static_cast<int64_t>(n);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RtpHeader header;
    const RtpParseResult result = RtpHeader::parse(std::span<const uint8_t>(data, size), header);

    RtpPacket packet;
    const bool accepted = packet.setBytes(data, size);
    check(accepted == (result == RtpParseResult::ok));
    if (!accepted) {
        check(packet.size() == 0);
        return 0;
    }
    check(header.headerLength >= RtpHeader::kFixedSize + 4u * header.csrcCount);
    check(header.payloadOffset == header.headerLength);
    check(header.headerLength + header.payloadLength + header.paddingLength == size);
    check(!header.extension || header.extensionOffset + header.extensionLength <= header.headerLength);

    // The builder writes neither CSRCs nor padding; any other version-2
    // datagram must come out of it byte for byte.
    if (header.version == 2 && header.csrcCount == 0 && !header.padding) {
        RtpPacket rebuilt;
        const uint8_t* ext = header.extension ? data + header.extensionOffset : nullptr;
        check(rebuilt.setPayload(header.extension ? header.extensionLength : 0, data + header.payloadOffset,
                                 header.payloadLength));
        const bool built = rebuilt.buildHeader(header.payloadType, header.marker, header.ssrc, header.sequence,
                                               header.timestamp, ext, header.extension ? header.extensionLength : 0,
                                               header.extensionProfile);
        check(built);
        // An extension of 0 words is written as no extension at all.
        if (!header.extension || header.extensionWords > 0) {
            check(rebuilt.size() == size && std::memcmp(rebuilt.data(), data, size) == 0);
        }
    }

    static std::vector<int16_t> scratch(RtpPacket::kDecodeScratchSamples);
    packet.setDecodeScratch(scratch.data());
    TouchingDecoder decoder;
    const int64_t decoded = packet.decode(&decoder);
    check(decoded == static_cast<int64_t>(header.payloadLength < RtpPacket::kDecodeScratchSamples
                                              ? header.payloadLength
                                              : RtpPacket::kDecodeScratchSamples));
    while (packet.consumeSamples(7) > 0) {
    }
    check(packet.samplesRemaining() == 0);
    return 0;
}
