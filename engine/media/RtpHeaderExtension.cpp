/*
 * Builds and reads the body of the engine's own RTP header extension: a fixed part with flags and
 * priority, then the optional alias, node id, sub-channel tag and transmission id. Nothing on the
 * wire separates the optional fields, so bodyLength, write and read must agree on the flag bits,
 * the sizes and that order. A sender works out the extension flags, prepares the alias field and
 * calls write, while a receiver goes from a parsed RtpHeader through readFromDatagram to read.
 * Numbers are big-endian. The same body can also be wrapped in a transmit-begin notification.
 */
#include "engine/media/RtpHeaderExtension.hpp"

#include "engine/media/RtpHeader.hpp"
#include "runtime/ByteReader.hpp"
#include "runtime/utils/Text.hpp"

#include <cstring>

namespace
{

// Bytes of the alias text that form whole UTF-8 characters: a multi-byte
// character cut by the 16-byte field is left out rather than sent broken.
size_t wholeUtf8Length(const uint8_t* text, size_t length)
{
    if (length == 0) {
        return 0;
    }
    // Steps back over continuation bytes to the lead byte of the last character and compares the
    // length it announces with the bytes present. If 16 bytes end in E2 82, start is 14 and need
    // is 3, but only 2 bytes are there, so 14 is returned. Only this last character is examined.
    size_t start = length - 1;
    while (start > 0 && (text[start] & 0xC0) == 0x80) {
        --start;
    }
    const uint8_t lead = text[start];
    size_t need = 1;
    if ((lead & 0xE0) == 0xC0) {
        need = 2;
    } else if ((lead & 0xF0) == 0xE0) {
        need = 3;
    } else if ((lead & 0xF8) == 0xF0) {
        need = 4;
    }
    return length - start >= need ? length : start;
}

} // namespace

const char* rtpHeaderExtensionResultText(RtpHeaderExtensionResult result)
{
    switch (result) {
    case RtpHeaderExtensionResult::ok:
        return "ok";
    case RtpHeaderExtensionResult::absent:
        return "no header extension";
    case RtpHeaderExtensionResult::otherProfile:
        return "header extension of another profile";
    case RtpHeaderExtensionResult::badLength:
        return "header extension length is not 1 to 11 words";
    case RtpHeaderExtensionResult::fieldPastEnd:
        return "header extension field runs past the extension";
    }
    return "unknown";
}

uint16_t RtpHeaderExtension::transmitFlags(uint16_t callerFlags, bool withSpecializer)
{
    // Caller bits outside the mask are dropped. The specializer bit matters beyond the flags word:
    // it is what makes write copy the two specializer bytes.
    return static_cast<uint16_t>((callerFlags & kCallerFlagsMask) | (withSpecializer ? kFlagRxMuteSpc : 0));
}

uint8_t RtpHeaderExtension::extensionFlagsFor(bool hasAliasText, bool includeNodeId, uint16_t subChannelTag,
                                              uint32_t txId)
{
    // A tag or transmission id of 0 means there is none, so with these flags a zero value is never
    // sent as a field.
    uint8_t flags = 0;
    flags |= hasAliasText ? kExtAlias : 0;
    flags |= includeNodeId ? kExtNodeId : 0;
    flags |= subChannelTag != 0 ? kExtSubTag : 0;
    flags |= txId != 0 ? kExtTxId : 0;
    return flags;
}

size_t RtpHeaderExtension::bodyLength(uint8_t extensionFlags)
{
    size_t length = kFixedSize;
    length += (extensionFlags & kExtAlias) != 0 ? kAliasSize : 0;
    length += (extensionFlags & kExtNodeId) != 0 ? kNodeIdSize : 0;
    length += (extensionFlags & kExtSubTag) != 0 ? kSubChannelTagSize : 0;
    length += (extensionFlags & kExtTxId) != 0 ? kTxIdSize : 0;
    return length;
}

uint16_t RtpHeaderExtension::lengthWords(uint8_t extensionFlags)
{
    // RTP counts extensions in 32-bit words, so the length is rounded up: the 4-byte fixed part
    // and a 2-byte tag make 6 bytes, (6 + 3) / 4 = 2 words. write fills only the 6 bytes, not the
    // 2 that complete the last word.
    return static_cast<uint16_t>((bodyLength(extensionFlags) + 3) / 4);
}

void RtpHeaderExtension::prepareAliasField(const char* aliasText, bool withSpecializer, uint16_t specializer,
                                           uint8_t field[kAliasSize])
{
    // The zeros end a short text and, with a specializer, form the terminator between the text and
    // its two bytes.
    std::memset(field, 0, kAliasSize);
    if (!withSpecializer) {
        // A 16-byte alias fills the field with no terminator.
        char text[kAliasSize + 1];
        Utils::copyUtf8Truncated(text, aliasText, sizeof(text), true);
        std::memcpy(field, text, std::strlen(text));
        return;
    }
    char text[kMaxAliasTextWithSpecializer + 1];
    Utils::copyUtf8Truncated(text, aliasText, sizeof(text), true);
    const size_t length = std::strlen(text);
    // The text, its zero byte and the specializer share the field: "BOB" with 0x1234 becomes 42 4F
    // 42 00 12 34 and then zeros. The shorter text limit in this case is what keeps length + 2
    // inside the field.
    std::memcpy(field, text, length);
    field[length + 1] = static_cast<uint8_t>(specializer >> 8);
    field[length + 2] = static_cast<uint8_t>(specializer);
}

size_t RtpHeaderExtension::write(uint16_t flags, uint8_t priority, uint8_t extensionFlags, std::span<uint8_t> out,
                                 const uint8_t* aliasField, const uint8_t* nodeId, uint16_t subChannelTag,
                                 uint32_t txId)
{
    const size_t length = bodyLength(extensionFlags);
    // A pointer is needed only when its flag is set. All checks come before the first store, so a
    // return of 0 means that out was not touched.
    if (out.size() < length || ((extensionFlags & kExtAlias) != 0 && aliasField == nullptr) ||
        ((extensionFlags & kExtNodeId) != 0 && nodeId == nullptr)) {
        return 0;
    }
    uint8_t* body = out.data();
    std::memset(body, 0, length);
    body[0] = static_cast<uint8_t>(flags >> 8);
    body[1] = static_cast<uint8_t>(flags);
    body[2] = priority;
    body[3] = extensionFlags;
    size_t at = kFixedSize;

    if ((extensionFlags & kExtAlias) != 0) {
        uint8_t field[kAliasSize];
        std::memcpy(field, aliasField, kAliasSize);
        // Trailing spaces are padding, not part of the name; a zero byte ends
        // the text, and the bytes past it (a specializer) are not text.
        // Byte 0 is kept so that a one-space alias still names someone.
        for (size_t i = kAliasSize - 1; i > 0; --i) {
            if (field[i] == ' ') {
                field[i] = 0;
            } else if (field[i] != 0) {
                break;
            }
        }
        size_t textLength = 0;
        while (textLength < kAliasSize && field[textLength] != 0) {
            ++textLength;
        }
        // Only whole characters of the text are copied; the rest of the field keeps the zeros from
        // the memset.
        std::memcpy(body + at, field, wholeUtf8Length(field, textLength));
        if ((flags & kFlagRxMuteSpc) != 0) {
            // The specializer is read from the prepared field as given, so a
            // specializer byte that happens to be 0x20 is not trimmed away.
            const auto* terminator = static_cast<const uint8_t*>(std::memchr(aliasField, 0, kAliasSize));
            // An alias that fills all 16 bytes has no terminator; zero is then 16 and the loop
            // copies nothing.
            const size_t zero = terminator != nullptr ? static_cast<size_t>(terminator - aliasField) : kAliasSize;
            for (size_t i = zero + 1; i < zero + 3 && i < kAliasSize; ++i) {
                body[at + i] = aliasField[i];
            }
        }
        at += kAliasSize;
    }
    if ((extensionFlags & kExtNodeId) != 0) {
        std::memcpy(body + at, nodeId, kNodeIdSize);
        at += kNodeIdSize;
    }
    if ((extensionFlags & kExtSubTag) != 0) {
        body[at] = static_cast<uint8_t>(subChannelTag >> 8);
        body[at + 1] = static_cast<uint8_t>(subChannelTag);
        at += kSubChannelTagSize;
    }
    if ((extensionFlags & kExtTxId) != 0) {
        body[at] = static_cast<uint8_t>(txId >> 24);
        body[at + 1] = static_cast<uint8_t>(txId >> 16);
        body[at + 2] = static_cast<uint8_t>(txId >> 8);
        body[at + 3] = static_cast<uint8_t>(txId);
        at += kTxIdSize;
    }
    // Equal to bodyLength(extensionFlags), since the same flags moved the position by the same
    // sizes.
    return at;
}

RtpHeaderExtensionResult RtpHeaderExtension::read(std::span<const uint8_t> body, RtpHeaderExtension& out)
{
    // Fields are gathered in a local and assigned to out only at the end, so after any refusal out
    // holds defaults and never half a body.
    out = RtpHeaderExtension{};
    if (body.size() < kFixedSize || body.size() > kMaxWords * 4) {
        return RtpHeaderExtensionResult::badLength;
    }
    ByteReader reader(body);
    RtpHeaderExtension parsed;
    std::span<const uint8_t> field;
    // The fixed part fits: the size was checked above.
    reader.readU16(parsed.flags);
    reader.readU8(parsed.priority);
    reader.readU8(parsed.extensionFlags);

    // No flags at all but at least 20 bytes, the fixed part plus a 16-byte alias, is read as an
    // alias without its flag. extensionFlags stays 0 in that case, so hasAlias is the field to
    // test.
    const bool legacyAlias = parsed.extensionFlags == 0 && body.size() > 19;
    if ((parsed.extensionFlags & kExtAlias) != 0 || legacyAlias) {
        if (!reader.readBytes(kAliasSize, field)) {
            return RtpHeaderExtensionResult::fieldPastEnd;
        }
        parsed.hasAlias = true;
        std::memcpy(parsed.alias.data(), field.data(), kAliasSize);
        while (parsed.aliasTextLength < kAliasSize && parsed.alias[parsed.aliasTextLength] != 0) {
            ++parsed.aliasTextLength;
        }
        const size_t zero = parsed.aliasTextLength;
        // Decided by room alone: both bytes after the terminator must lie in the field, so the
        // text can be at most 13 bytes. For "BOB" the zero is at 3, and bytes 4 and 5 holding 12
        // 34 give 0x1234. A short alias padded with zeros therefore reports a specializer of 0.
        if (zero + 2 < kAliasSize) {
            parsed.hasAliasSpecializer = true;
            parsed.aliasSpecializer = static_cast<uint16_t>((parsed.alias[zero + 1] << 8) | parsed.alias[zero + 2]);
        }
    }
    if ((parsed.extensionFlags & kExtNodeId) != 0) {
        if (!reader.readBytes(kNodeIdSize, field)) {
            return RtpHeaderExtensionResult::fieldPastEnd;
        }
        parsed.hasNodeId = true;
        std::memcpy(parsed.nodeId.data(), field.data(), kNodeIdSize);
    }
    if ((parsed.extensionFlags & kExtSubTag) != 0) {
        if (!reader.readU16(parsed.subChannelTag)) {
            return RtpHeaderExtensionResult::fieldPastEnd;
        }
        parsed.hasSubChannelTag = true;
    }
    if ((parsed.extensionFlags & kExtTxId) != 0) {
        if (!reader.readU32(parsed.txId)) {
            return RtpHeaderExtensionResult::fieldPastEnd;
        }
        parsed.hasTxId = true;
    }
    // Bytes left after the last flagged field are not an error; rounding up to whole words leaves
    // up to three.
    out = parsed;
    return RtpHeaderExtensionResult::ok;
}

RtpHeaderExtensionResult RtpHeaderExtension::readFromDatagram(const RtpHeader& header,
                                                              std::span<const uint8_t> datagram,
                                                              RtpHeaderExtension& out)
{
    // Cleared before the checks, so every early return also leaves defaults behind.
    out = RtpHeaderExtension{};
    if (!header.extension) {
        return RtpHeaderExtensionResult::absent;
    }
    if (header.extensionProfile != kProfile) {
        return RtpHeaderExtensionResult::otherProfile;
    }
    if (header.extensionWords == 0 || header.extensionWords > kMaxWords) {
        return RtpHeaderExtensionResult::badLength;
    }
    // A header parsed from other bytes must not steer the read past these.
    ByteReader reader(datagram);
    std::span<const uint8_t> body;
    // Requires the byte length to match the word count, then lets the reader check the offset and
    // the length against this datagram. The body span points into the datagram, and read copies
    // what it keeps.
    if (header.extensionLength != size_t{header.extensionWords} * 4 || !reader.skip(header.extensionOffset) ||
        !reader.readBytes(header.extensionLength, body)) {
        return RtpHeaderExtensionResult::fieldPastEnd;
    }
    return read(body, out);
}

size_t RtpHeaderExtension::writeTxBeginNotification(uint32_t ssrc, uint16_t payloadType,
                                                    std::span<const uint8_t> body, std::span<uint8_t> out)
{
    const size_t total = kTxBeginFixedSize + body.size();
    if (body.size() > kMaxBodySize || out.size() < total) {
        return 0;
    }
    // Counts what comes after the length field: 4 bytes of SSRC, 2 of payload type and the body. A
    // 20-byte body gives 26, sent as 00 1A.
    const size_t following = 6 + body.size();
    uint8_t* at = out.data();
    at[0] = 0x00;
    at[1] = 0x01;
    at[2] = static_cast<uint8_t>(following >> 8);
    at[3] = static_cast<uint8_t>(following);
    at[4] = static_cast<uint8_t>(ssrc >> 24);
    at[5] = static_cast<uint8_t>(ssrc >> 16);
    at[6] = static_cast<uint8_t>(ssrc >> 8);
    at[7] = static_cast<uint8_t>(ssrc);
    at[8] = static_cast<uint8_t>(payloadType >> 8);
    at[9] = static_cast<uint8_t>(payloadType);
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!body.empty()) {
        std::memcpy(at + kTxBeginFixedSize, body.data(), body.size());
    }
    return total;
}
