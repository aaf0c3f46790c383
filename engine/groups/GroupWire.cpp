/*
 * Decodes received datagrams in stages: readGroupRtp() parses and filters the RTP header, which
 * then goes to readBlob() and readTxBegin(); these share one extension test and one rule for where
 * the body starts. Bodies are returned as spans into the caller's datagram, so they are valid only
 * as long as those bytes. The telephone event and RTCP readers walk their input with a ByteReader
 * and end at its limit. describePacket() runs the RTP parse itself and produces text for the dump.
 * No state is kept between calls.
 */
#include "engine/groups/GroupWire.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "engine/media/RtpHeaderExtension.hpp"
#include "runtime/ByteReader.hpp"

namespace GroupWire
{

namespace
{

constexpr uint8_t kRtcpSenderReport = 200;
constexpr uint8_t kRtcpSourceDescription = 202;
constexpr uint8_t kSdesCname = 1;

// The blob header at the start of bytes (at least 35 of them).
void takeBlobHeader(std::span<const uint8_t> header, BlobView& out)
{
    // Callers have already checked the version byte and the 35-byte length. The source is bytes 3
    // to 18 and the target bytes 19 to 34, as GroupTxWire::writeBlobHeader() lays them out.
    out.payloadType = header[2];
    std::memcpy(out.source.data(), header.data() + 3, 16);
    std::memcpy(out.target.data(), header.data() + 19, 16);
}

// True when the datagram's extension is a blob header: profile 0x0779, 9
// words, version 1.
bool hasBlobExtension(std::span<const uint8_t> datagram, const RtpHeader& rtp)
{
    return rtp.extension && rtp.extensionProfile == kBlobProfile && rtp.extensionWords == kBlobExtensionWords &&
           rtp.extensionOffset + kBlobHeaderBytes <= datagram.size() &&
           datagram[rtp.extensionOffset] == kBlobVersion;
}

// The payload after header and extension (padding included: the sender's
// blob body is everything that follows its header).
std::span<const uint8_t> afterHeader(std::span<const uint8_t> datagram, const RtpHeader& rtp)
{
    return rtp.headerLength <= datagram.size() ? datagram.subspan(rtp.headerLength) : std::span<const uint8_t>();
}

} // namespace

bool readGroupRtp(std::span<const uint8_t> datagram, RtpHeader& out)
{
    if (RtpHeader::parse(datagram, out) != RtpParseResult::ok) {
        return false;
    }
    // The header is already parsed into out when this test fails, so out means something to the
    // caller only when the result is true.
    return out.version == 2 && out.csrcCount == 0;
}

bool isRangerPacket(const uint8_t* data, size_t length)
{
    return data != nullptr && length == kRangerPacketBytes && std::memcmp(data, kRangerPacket, length) == 0;
}

bool isNullNodeId(std::span<const uint8_t, 16> id)
{
    for (uint8_t b : id) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

BlobParse readBlob(int groupType, std::span<const uint8_t> datagram, const RtpHeader* rtp, BlobView& out)
{
    if (groupType == kGroupAudio) {
        if (rtp == nullptr || !hasBlobExtension(datagram, *rtp)) {
            return BlobParse::notBlob;
        }
        takeBlobHeader(datagram.subspan(rtp->extensionOffset, kBlobHeaderBytes), out);
        out.body = afterHeader(datagram, *rtp);
    } else if (groupType == kGroupPresence) {
        if (datagram.size() < kBlobHeaderBytes || datagram[0] != kBlobVersion) {
            return BlobParse::notBlob;
        }
        takeBlobHeader(datagram.first(kBlobHeaderBytes), out);
        out.body = datagram.subspan(kBlobHeaderBytes);
    } else {
        return BlobParse::notBlob;
    }
    // On empty, the payload type and node ids in out are already filled in; on notBlob, out is
    // left untouched.
    return out.body.empty() ? BlobParse::empty : BlobParse::blob;
}

TxBeginParse readTxBegin(std::span<const uint8_t> datagram, const RtpHeader& rtp, uint16_t blobPayloadType,
                         TxBegin& out)
{
    // hasBlobExtension() has to run before the payload type byte is indexed, since it proves that
    // the 35 header bytes lie inside the datagram.
    if (rtp.payloadType != blobPayloadType || datagram.size() <= 15 || !hasBlobExtension(datagram, rtp) ||
        datagram[rtp.extensionOffset + 2] != RtpHeaderExtension::kTxBeginPayloadType) {
        return TxBeginParse::notNotification;
    }
    ByteReader payload(afterHeader(datagram, rtp));
    uint16_t marker = 0;
    // Until the marker matches, the datagram counts as ordinary traffic; after this point it is a
    // notification, and a defect in it means drop.
    if (payload.size() < 4 || !payload.readU16(marker) || marker != 0x0001) {
        return TxBeginParse::notNotification;
    }
    // An empty extension body is refused as well as one over 46 bytes, and the first test keeps
    // the subtraction from wrapping below zero.
    if (payload.size() <= RtpHeaderExtension::kTxBeginFixedSize ||
        payload.size() - RtpHeaderExtension::kTxBeginFixedSize > kMaxTxBeginExtensionBytes) {
        return TxBeginParse::drop;
    }
    uint16_t payloadType = 0;
    std::span<const uint8_t> body;
    // The 2 marker bytes are already consumed. Another 2 are skipped, 4 give the SSRC, 2 the
    // payload type, and the rest is the body. out.ssrc may have been set even when the result is
    // drop.
    if (!payload.skip(2) || !payload.readU32(out.ssrc) || !payload.readU16(payloadType) ||
        !payload.readBytes(payload.remaining(), body)) {
        return TxBeginParse::drop;
    }
    out.payloadType = payloadType;
    out.extensionBody = body;
    return TxBeginParse::convert;
}

std::vector<Rfc4733Event> readRfc4733Events(std::span<const uint8_t> payload)
{
    std::vector<Rfc4733Event> events;
    ByteReader reader(payload);
    uint8_t id = 0;
    uint8_t flags = 0;
    uint16_t duration = 0;
    // A trailing piece shorter than 4 bytes ends the loop without an event. Bytes 05 8A 03 20 give
    // id 5, end set, reserved clear, volume 10 and duration 800.
    while (reader.readU8(id) && reader.readU8(flags) && reader.readU16(duration)) {
        events.push_back({id, (flags & 0x80) != 0, (flags & 0x40) != 0, static_cast<uint8_t>(flags & 0x3F),
                          duration});
    }
    return events;
}

char rfc4733EventChar(uint8_t id)
{
    static constexpr char kKeys[] = "0123456789*#ABCD";
    return id < 16 ? kKeys[id] : '?';
}

std::string rfc4733EventsJson(const std::vector<Rfc4733Event>& events)
{
    // Starting from an explicit array makes an empty event list come out as [] and not null.
    nlohmann::json array = nlohmann::json::array();
    for (const Rfc4733Event& e : events) {
        // end is written as a JSON boolean but reserved as the number 0 or 1; consumers see
        // different types for the two flags.
        array.push_back({{"duration", e.duration},
                         {"end", e.end},
                         {"id", e.id},
                         {"reserved", e.reserved ? 1 : 0},
                         {"volume", e.volume}});
    }
    return array.dump();
}

bool readRtcpCompound(std::span<const uint8_t> compound, uint32_t& ssrc, std::string& cname)
{
    ByteReader reader(compound);
    // Up to 3 leftover bytes end the walk with success, so an empty compound is accepted too. With
    // 4 bytes present, the three header reads below cannot run short.
    while (reader.remaining() > 3) {
        uint8_t first = 0;
        uint8_t type = 0;
        uint16_t words = 0;
        reader.readU8(first);
        reader.readU8(type);
        reader.readU16(words);
        std::span<const uint8_t> body;
        // The length excludes the packet's own 4-byte header: a value of 6 means 24 body bytes.
        if ((first >> 6) != 2 || !reader.readBytes(static_cast<size_t>(words) * 4, body)) {
            return false;
        }
        if (type == kRtcpSourceDescription) {
            // SSRC (4), item type (1), item length (1), item text.
            ByteReader chunk(body);
            uint32_t chunkSsrc = 0;
            uint8_t itemType = 0;
            uint8_t itemLength = 0;
            std::span<const uint8_t> text;
            if (!chunk.readU32(chunkSsrc) || !chunk.readU8(itemType) || !chunk.readU8(itemLength) ||
                !chunk.readBytes(itemLength, text)) {
                return false;
            }
            // A later source description replaces an earlier SSRC, while an item other than CNAME
            // leaves cname as it was. Values already stored stay in place if a later packet makes
            // the walk fail.
            ssrc = chunkSsrc;
            if (itemType == kSdesCname) {
                cname.assign(reinterpret_cast<const char*>(text.data()), text.size());
            }
        } else if (type == kRtcpSenderReport) {
            // Nothing in a sender report concerns the group.
        }
    }
    return true;
}

std::vector<std::string> describePacket(std::span<const uint8_t> datagram)
{
    std::vector<std::string> lines;
    char line[512];
    RtpHeader rtp;
    if (!readGroupRtp(datagram, rtp)) {
        std::snprintf(line, sizeof(line), "size=%zu (non-RTP/blob)", datagram.size());
        lines.emplace_back(line);
        return lines;
    }
    std::snprintf(line, sizeof(line), "size=%zu ssrc=%u seq=%u ts=%u pt=%u marker=%d payload=%zu%s",
                  datagram.size(), rtp.ssrc, rtp.sequence, rtp.timestamp, rtp.payloadType, rtp.marker ? 1 : 0,
                  datagram.size() - rtp.headerLength, rtp.extension ? " hdrExt" : "");
    lines.emplace_back(line);
    if (!rtp.extension || rtp.extensionProfile != RtpHeaderExtension::kProfile || rtp.extensionWords < 1 ||
        rtp.extensionWords > RtpHeaderExtension::kMaxWords) {
        return lines;
    }
    RtpHeaderExtension ext;
    if (RtpHeaderExtension::readFromDatagram(rtp, datagram, ext) != RtpHeaderExtensionResult::ok) {
        return lines;
    }
    // Bit i of the flags selects word i, so the table order is the bit order: flags 0x0041 print
    // "emergency" and "start".
    static constexpr const char* kFlagWords[] = {"emergency ", "end ", "auto ", "stickyTid ",
                                                 "tidInvalidated ", "rxMuteSpc ", "start "};
    static constexpr const char* kExtWords[] = {"alias ", "nodeId ", "subTag ", "txId "};
    const char* f[7];
    for (int i = 0; i < 7; ++i) {
        f[i] = (ext.flags & (1u << i)) != 0 ? kFlagWords[i] : "";
    }
    const uint8_t extFlags = ext.extensionFlags;
    const char* x[4];
    for (int i = 0; i < 4; ++i) {
        x[i] = (extFlags & (1u << i)) != 0 || (i == 0 && ext.hasAlias) ? kExtWords[i] : "";
    }
    char alias[17];
    std::memset(alias, ' ', 16);
    alias[16] = '\0';
    if (ext.hasAlias) {
        for (size_t i = 0; i < ext.aliasTextLength && i < 16; ++i) {
            alias[i] = static_cast<char>(ext.alias[i]);
        }
    }
    char nodeId[33];
    for (size_t i = 0; i < 16; ++i) {
        // Each call writes two digits and a terminator that the next call overwrites; the last
        // terminator lands at index 32, hence the 33 bytes. Without a node id this prints 32
        // zeros.
        std::snprintf(nodeId + 2 * i, 3, "%02X", ext.hasNodeId ? ext.nodeId[i] : 0);
    }
    std::snprintf(line, sizeof(line),
                  "corvelHdrExt flags=0x%04X [%s%s%s%s%s%s%s] priority=%u xtnFlags=0x%02X [%s%s%s%s] alias='%s' "
                  "nodeId=%s subTag=0x%04X txId=0x%08X aliasSpc=%s spc=%u",
                  ext.flags, f[0], f[1], f[2], f[3], f[4], f[5], f[6], ext.priority, extFlags, x[0], x[1], x[2],
                  x[3], alias, nodeId, ext.subChannelTag, ext.txId, ext.hasAliasSpecializer ? "true" : "false",
                  ext.aliasSpecializer);
    lines.emplace_back(line);
    return lines;
}

} // namespace GroupWire
