/*
 * Splits an RTP datagram into header fields and the offsets of its extension, payload and padding,
 * without copying the payload. Parsing moves one offset forward over the fixed header, the CSRC
 * list and the extension, comparing each part with the bytes left, and then takes the padding off
 * the end. The result enum names the first check that failed, and rtpParseResultText gives it
 * words for messages.
 */
#include "engine/media/RtpHeader.hpp"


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
    // Reached only by a value outside the enum; without a default case, compilers can warn when a
    // new result is not handled above.
    return "unknown";
}

namespace
{
uint16_t loadU16(const uint8_t* at)
{
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

uint32_t loadU32(const uint8_t* at)
{
    // Each byte is widened to unsigned first: a byte of 0x80 or more shifted by 24 as an int would
    // reach the sign bit.
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}
} // namespace

RtpParseResult RtpHeader::parse(std::span<const uint8_t> datagram, RtpHeader& out)
{
    // Every datagram passes here: each length is checked once against what
    // is left, and the fields are read straight from the bytes.
    const uint8_t* bytes = datagram.data();
    const size_t size = datagram.size();
    if (size < kFixedSize) {
        return RtpParseResult::tooShort;
    }
    const uint8_t first = bytes[0];
    const uint8_t second = bytes[1];
    out.sequence = loadU16(bytes + 2);
    out.timestamp = loadU32(bytes + 4);
    out.ssrc = loadU32(bytes + 8);
    // For example, a first byte of 0x91 gives version 2, no padding, an extension and one CSRC.
    out.version = first >> 6;
    out.padding = (first & 0x20) != 0;
    out.extension = (first & 0x10) != 0;
    out.csrcCount = first & 0x0F;
    out.marker = (second & 0x80) != 0;
    out.payloadType = second & 0x7F;

    size_t offset = kFixedSize;
    // offset never exceeds size, so the subtraction cannot wrap. The four-bit count is at most 15,
    // which is also the capacity of csrcs.
    if (size - offset < size_t{out.csrcCount} * 4) {
        return RtpParseResult::csrcPastEnd;
    }
    for (size_t i = 0; i < out.csrcCount; ++i, offset += 4) {
        out.csrcs[i] = loadU32(bytes + offset);
    }

    // Reset here because out may still hold the values of an earlier datagram.
    out.extensionProfile = 0;
    out.extensionWords = 0;
    out.extensionOffset = 0;
    out.extensionLength = 0;
    if (out.extension) {
        if (size - offset < kExtensionHeaderSize) {
            return RtpParseResult::extensionPastEnd;
        }
        out.extensionProfile = loadU16(bytes + offset);
        out.extensionWords = loadU16(bytes + offset + 2);
        offset += kExtensionHeaderSize;
        out.extensionOffset = offset;
        out.extensionLength = size_t{out.extensionWords} * 4;
        if (size - offset < out.extensionLength) {
            return RtpParseResult::extensionPastEnd;
        }
        offset += out.extensionLength;
    }
    out.headerLength = offset;

    // The padding count is the datagram's last byte and counts itself, so it
    // must lie after the header and cannot claim more than what follows it.
    const size_t afterHeader = size - offset;
    out.paddingLength = 0;
    if (out.padding) {
        if (afterHeader == 0) {
            return RtpParseResult::paddingPastEnd;
        }
        const size_t count = bytes[size - 1];
        if (count > afterHeader) {
            return RtpParseResult::paddingPastEnd;
        }
        out.paddingLength = count;
    }
    // For example, 200 bytes with one CSRC, a 3-word extension and 8 bytes of padding have a
    // header of 12 + 4 + 4 + 12 = 32 and a payload of 200 - 32 - 8 = 160.
    out.payloadOffset = out.headerLength;
    out.payloadLength = afterHeader - out.paddingLength;
    return RtpParseResult::ok;
}
