#include "engine/media/RtpHeader.hpp"

#include "runtime/ByteReader.hpp"

const char* rtpParseResultText(RtpParseResult result)
{
    switch (result) {
    case RtpParseResult::ok:
        return "ok";
    case RtpParseResult::tooShort:
        return "shorter than an RTP header";
    case RtpParseResult::csrcPastEnd:
        return "CSRC list runs past the end of the datagram";
    case RtpParseResult::extensionPastEnd:
        return "header extension runs past the end of the datagram";
    case RtpParseResult::paddingPastEnd:
        return "padding is longer than the payload";
    }
    return "unknown";
}

RtpParseResult RtpHeader::parse(std::span<const uint8_t> datagram, RtpHeader& out)
{
    ByteReader reader(datagram);
    uint8_t first = 0;
    uint8_t second = 0;
    if (!reader.readU8(first) || !reader.readU8(second) || !reader.readU16(out.sequence) ||
        !reader.readU32(out.timestamp) || !reader.readU32(out.ssrc)) {
        return RtpParseResult::tooShort;
    }
    out.version = first >> 6;
    out.padding = (first & 0x20) != 0;
    out.extension = (first & 0x10) != 0;
    out.csrcCount = first & 0x0F;
    out.marker = (second & 0x80) != 0;
    out.payloadType = second & 0x7F;

    for (size_t i = 0; i < out.csrcCount; ++i) {
        if (!reader.readU32(out.csrcs[i])) {
            return RtpParseResult::csrcPastEnd;
        }
    }
    for (size_t i = out.csrcCount; i < kMaxCsrcs; ++i) {
        out.csrcs[i] = 0;
    }

    out.extensionProfile = 0;
    out.extensionWords = 0;
    out.extensionOffset = 0;
    out.extensionLength = 0;
    if (out.extension) {
        if (!reader.readU16(out.extensionProfile) || !reader.readU16(out.extensionWords)) {
            return RtpParseResult::extensionPastEnd;
        }
        out.extensionOffset = reader.offset();
        out.extensionLength = size_t{out.extensionWords} * 4;
        if (!reader.skip(out.extensionLength)) {
            return RtpParseResult::extensionPastEnd;
        }
    }
    out.headerLength = reader.offset();

    // The padding count is the datagram's last byte and counts itself, so it
    // must lie after the header and cannot claim more than what follows it.
    const size_t afterHeader = reader.remaining();
    out.paddingLength = 0;
    if (out.padding) {
        if (afterHeader == 0) {
            return RtpParseResult::paddingPastEnd;
        }
        const size_t count = datagram[datagram.size() - 1];
        if (count > afterHeader) {
            return RtpParseResult::paddingPastEnd;
        }
        out.paddingLength = count;
    }
    out.payloadOffset = out.headerLength;
    out.payloadLength = afterHeader - out.paddingLength;
    return RtpParseResult::ok;
}
