// The receive path's readers against datagrams built byte by byte here.
#include "engine/groups/GroupWire.hpp"
#include "tests/engine/groups/WireBytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

using WireBytes::Bytes;
using WireBytes::put16;
using WireBytes::put32;

// An RTP datagram: version 2, the given CSRC count, an optional extension.
Bytes rtp(uint8_t pt, uint32_t ssrc, const Bytes& payload, int extProfile = -1, const Bytes& extBody = {},
          int extWords = -1, uint8_t version = 2, uint8_t csrcs = 0)
{
    Bytes b;
    // With version 2 this byte is 0x80, 0x90 once an extension is present, and 0x81 with one CSRC.
    // The version and csrcs parameters exist so that a test can build datagrams the reader has to
    // refuse.
    b.push_back(static_cast<uint8_t>((version << 6) | (extProfile >= 0 ? 0x10 : 0) | csrcs));
    b.push_back(pt);
    // Sequence number 7 and timestamp 1234 are fixed; PacketDump expects exactly these two in its
    // text, so changing them here breaks that test.
    put16(b, 7);
    put32(b, 1234);
    put32(b, ssrc);
    for (int i = 0; i < csrcs; ++i) {
        put32(b, 0);
    }
    if (extProfile >= 0) {
        Bytes body = extBody;
        // The extension length field counts 32-bit words, so the body is filled with zeros to a
        // whole word before it is measured.
        while (body.size() % 4 != 0) {
            body.push_back(0);
        }
        put16(b, static_cast<uint16_t>(extProfile));
        // extWords overrides the true count so that the field can claim more than is there:
        // Bytes(8) is 2 words, and with extWords 3 the header promises 12 bytes where 8 follow.
        put16(b, static_cast<uint16_t>(extWords >= 0 ? extWords : static_cast<int>(body.size() / 4)));
        b.insert(b.end(), body.begin(), body.end());
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// 3 + 16 + 16 = 35 bytes. A presence datagram starts with them directly; as an RTP extension body
// they need one more pad byte to make nine words.
Bytes blobHeader(uint8_t version, uint8_t payloadType, uint8_t sourceByte, uint8_t targetByte)
{
    Bytes h{version, 0, payloadType};
    h.insert(h.end(), 16, sourceByte);
    h.insert(h.end(), 16, targetByte);
    return h;
}

// n must not exceed b.size(), as the end iterator is computed without a check.
Bytes prefix(const Bytes& b, size_t n)
{
    return Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
}

// The first argument is taken by value and extended, so the caller's bytes stay as they were and
// the result can be nested in further calls.
Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(GroupWire, GroupRtpShape)
{
    // The one-CSRC datagram is refused although its 4-byte entry is present, so the count itself
    // decides. An RTP header with nothing after it is accepted. The overlong extension needs 12 +
    // 4 + 12 = 28 bytes and has 24.
    struct Case
    {
        const char* name;
        Bytes datagram;
        bool accepted;
    } cases[] = {
        {"plain", rtp(0, 1, Bytes(160, 0xFF)), true},
        {"header only", rtp(0, 1, {}), true},
        {"eleven bytes", prefix(rtp(0, 1, {}), 11), false},
        {"version 1", rtp(0, 1, Bytes(4), -1, {}, -1, 1), false},
        {"one csrc", rtp(0, 1, Bytes(4), -1, {}, -1, 2, 1), false},
        {"extension fits", rtp(0, 1, {}, 0x0778, Bytes(8)), true},
        {"extension words past end", rtp(0, 1, {}, 0x0778, Bytes(8), 3), false},
    };
    for (const Case& c : cases) {
        RtpHeader header;
        EXPECT_EQ(GroupWire::readGroupRtp(c.datagram, header), c.accepted) << c.name;
    }
}

TEST(GroupWire, RangerPacketIsExactlyFiveBytes)
{
    // The length must match as well as the text: six bytes that begin with 275RR are not the
    // packet. A null pointer answers false even when the length given is 5.
    EXPECT_TRUE(GroupWire::isRangerPacket(reinterpret_cast<const uint8_t*>("275RR"), 5));
    EXPECT_FALSE(GroupWire::isRangerPacket(reinterpret_cast<const uint8_t*>("275RX"), 5));
    EXPECT_FALSE(GroupWire::isRangerPacket(reinterpret_cast<const uint8_t*>("275RR!"), 6));
    EXPECT_FALSE(GroupWire::isRangerPacket(nullptr, 5));
}

TEST(GroupWire, AudioBlobs)
{
    const Bytes header = concat(blobHeader(1, 77, 0xAA, 0), {0});  // 35 bytes and the pad
    struct Case
    {
        const char* name;
        Bytes datagram;
        GroupWire::BlobParse expected;
    } cases[] = {
        {"blob", rtp(66, 0, {'h', 'i'}, 0x0779, header), GroupWire::BlobParse::blob},
        {"empty body", rtp(66, 0, {}, 0x0779, header), GroupWire::BlobParse::empty},
        {"eight words is audio", rtp(66, 0, {'h', 'i'}, 0x0779, Bytes(header.begin(), header.begin() + 32)),
         GroupWire::BlobParse::notBlob},
        {"talker profile", rtp(66, 0, {'h', 'i'}, 0x0778, header), GroupWire::BlobParse::notBlob},
        {"version 2 header", rtp(66, 0, {'h'}, 0x0779, concat(blobHeader(2, 77, 0xAA, 0), {0})),
         GroupWire::BlobParse::notBlob},
        {"no extension", rtp(66, 0, Bytes(40)), GroupWire::BlobParse::notBlob},
    };
    for (const Case& c : cases) {
        RtpHeader header;
        // Every case has to be well-formed RTP, the notBlob ones included, because readBlob is
        // handed the header filled in here. ASSERT stops before an unfilled header is used.
        ASSERT_TRUE(GroupWire::readGroupRtp(c.datagram, header)) << c.name;
        GroupWire::BlobView blob;
        EXPECT_EQ(GroupWire::readBlob(GroupWire::kGroupAudio, c.datagram, &header, blob), c.expected) << c.name;
        if (c.expected == GroupWire::BlobParse::blob) {
            EXPECT_EQ(blob.payloadType, 77);
            EXPECT_EQ(blob.source[15], 0xAA);
            EXPECT_TRUE(GroupWire::isNullNodeId(blob.target));
            EXPECT_EQ(std::string(blob.body.begin(), blob.body.end()), "hi");
            // The body is a view into the datagram, not a copy, so the datagram must outlive it.
            // Here it starts at 12 + 4 + 36 = 52: RTP header, extension header, then the nine
            // padded words.
            EXPECT_EQ(blob.body.data() - c.datagram.data(), static_cast<ptrdiff_t>(GroupWire::kRtpBlobBodyOffset));
        }
    }
}

// A presence datagram of exactly the header's length is an empty blob only
// when its version byte says blob; otherwise it goes on as a descriptor.
TEST(GroupWire, PresenceBlobsCheckTheVersionBeforeTheLength)
{
    struct Case
    {
        const char* name;
        Bytes datagram;
        GroupWire::BlobParse expected;
    } cases[] = {
        {"34 bytes", prefix(blobHeader(1, 5, 1, 0), 34), GroupWire::BlobParse::notBlob},
        {"35 bytes version 1", blobHeader(1, 5, 1, 0), GroupWire::BlobParse::empty},
        {"35 bytes version 0", blobHeader(0, 5, 1, 0), GroupWire::BlobParse::notBlob},
        {"35 bytes of JSON", Bytes(35, '{'), GroupWire::BlobParse::notBlob},
        {"with body", concat(blobHeader(1, 5, 1, 2), {'x', 'y', 'z'}), GroupWire::BlobParse::blob},
    };
    for (const Case& c : cases) {
        GroupWire::BlobView blob;
        // Presence datagrams carry the blob header from their first byte, with no RTP in front,
        // hence the null header pointer.
        EXPECT_EQ(GroupWire::readBlob(GroupWire::kGroupPresence, c.datagram, nullptr, blob), c.expected) << c.name;
    }
    GroupWire::BlobView blob;
    // The same 35 bytes that a presence group reports as empty are notBlob on a raw group: the
    // group type is part of the decision.
    EXPECT_EQ(GroupWire::readBlob(GroupWire::kGroupRaw, blobHeader(1, 5, 1, 0), nullptr, blob),
              GroupWire::BlobParse::notBlob);
}

Bytes txBeginPayload(uint32_t ssrc, uint16_t pt, size_t extBytes)
{
    Bytes p;
    put16(p, 0x0001);
    // The length covers what follows it: 4 bytes of SSRC, 2 of payload type and the extension
    // bytes. With 46 extension bytes it is 52, and the whole payload is 56 bytes.
    put16(p, static_cast<uint16_t>(6 + extBytes));
    put32(p, ssrc);
    put16(p, pt);
    for (size_t i = 0; i < extBytes; ++i) {
        // Counting from 1 makes the first extension byte differ from the zero payload type before
        // it, so a body view that starts too early shows up in the check on extensionBody[0].
        p.push_back(static_cast<uint8_t>(i + 1));
    }
    return p;
}

TEST(GroupWire, TxBeginNotification)
{
    const Bytes header = concat(blobHeader(1, 42, 0xAA, 0), {0});
    // drop and notNotification differ: drop is a recognised notification whose extension is
    // unusable, either empty or over 46 bytes, while notNotification means the datagram is
    // something else. To be recognised it needs the expected RTP payload type, blob type 42,
    // marker 1 and more than three payload bytes.
    struct Case
    {
        const char* name;
        Bytes datagram;
        GroupWire::TxBeginParse expected;
    } cases[] = {
        {"46 extension bytes", rtp(66, 0, txBeginPayload(0x1234, 0, 46), 0x0779, header),
         GroupWire::TxBeginParse::convert},
        {"47 extension bytes", rtp(66, 0, txBeginPayload(0x1234, 0, 47), 0x0779, header),
         GroupWire::TxBeginParse::drop},
        {"no extension bytes", rtp(66, 0, txBeginPayload(0x1234, 0, 0), 0x0779, header),
         GroupWire::TxBeginParse::drop},
        {"other marker", rtp(66, 0, {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0x0779, header),
         GroupWire::TxBeginParse::notNotification},
        {"three payload bytes", rtp(66, 0, {0, 1, 0}, 0x0779, header), GroupWire::TxBeginParse::notNotification},
        {"other blob type", rtp(66, 0, txBeginPayload(1, 0, 4), 0x0779, concat(blobHeader(1, 41, 0, 0), {0})),
         GroupWire::TxBeginParse::notNotification},
        {"other payload type", rtp(67, 0, txBeginPayload(1, 0, 4), 0x0779, header),
         GroupWire::TxBeginParse::notNotification},
    };
    for (const Case& c : cases) {
        RtpHeader rtpHeader;
        ASSERT_TRUE(GroupWire::readGroupRtp(c.datagram, rtpHeader)) << c.name;
        GroupWire::TxBegin begin;
        EXPECT_EQ(GroupWire::readTxBegin(c.datagram, rtpHeader, 66, begin), c.expected) << c.name;
        if (c.expected == GroupWire::TxBeginParse::convert) {
            EXPECT_EQ(begin.ssrc, 0x1234u);
            EXPECT_EQ(begin.extensionBody.size(), 46u);
            EXPECT_EQ(begin.extensionBody[0], 1);
        }
    }
}

TEST(GroupWire, TelephoneEvents)
{
    // '5' ending at volume 10 for 800 units, '#' still going, then one stray byte.
    const Bytes payload{5, 0x80 | 10, 0x03, 0x20, 11, 0x40 | 63, 0x00, 0x50, 0x99};
    // Each event takes four bytes, so nine bytes give two events and the last byte is ignored. In
    // the second byte 0x80 is the end bit, 0x40 the reserved bit and the low six bits the volume:
    // 0x8A is end with volume 10. The duration is big-endian, 0x0320 = 800.
    const auto events = GroupWire::readRfc4733Events(payload);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(GroupWire::rfc4733EventChar(events[0].id), '5');
    EXPECT_TRUE(events[0].end);
    EXPECT_EQ(events[0].volume, 10);
    EXPECT_EQ(events[0].duration, 800);
    EXPECT_EQ(GroupWire::rfc4733EventChar(events[1].id), '#');
    EXPECT_TRUE(events[1].reserved);
    // Ids 0 to 15 are the DTMF keys, so 16 is the first one without a character.
    EXPECT_EQ(GroupWire::rfc4733EventChar(16), '?');
    // The JSON is compared as text, so key order, spacing and types count: end is a boolean,
    // reserved a number.
    EXPECT_EQ(GroupWire::rfc4733EventsJson(events),
              R"([{"duration":800,"end":true,"id":5,"reserved":0,"volume":10},)"
              R"({"duration":80,"end":false,"id":11,"reserved":1,"volume":63}])");
}

Bytes rtcpPacket(uint8_t first, uint8_t type, const Bytes& body)
{
    Bytes b{first, type};
    // RTCP gives its length in words minus one, which is the body alone since the header is one
    // word. The body must be a multiple of 4 bytes or the division loses the remainder.
    put16(b, static_cast<uint16_t>(body.size() / 4));
    return concat(b, body);
}

Bytes sdes(uint32_t ssrc, const std::string& cname, int lengthOverride = -1)
{
    Bytes body;
    put32(body, ssrc);
    body.push_back(1);
    // lengthOverride makes the item claim more text than it has: "bob" with 200 runs far beyond
    // its 12-byte body.
    body.push_back(static_cast<uint8_t>(lengthOverride >= 0 ? lengthOverride : static_cast<int>(cname.size())));
    body.insert(body.end(), cname.begin(), cname.end());
    // The item list needs its terminating zero even when the text already ends on a word boundary,
    // so it comes before the padding. "alice@host" gives 4 + 2 + 10 + 1 = 17 bytes, padded to 20.
    body.push_back(0);
    while (body.size() % 4 != 0) {
        body.push_back(0);
    }
    return body;
}

TEST(GroupWire, RtcpCompoundIsReadWithoutChangingIt)
{
    Bytes report;
    // This sender SSRC differs from the one in the SDES chunk, so the check for 0xCAFE proves
    // which packet of the compound the result came from.
    put32(report, 0x01020304);
    report.insert(report.end(), 20, 0x5A);
    const Bytes compound = concat(rtcpPacket(0x80, 200, report), rtcpPacket(0x81, 202, sdes(0xCAFE, "alice@host")));
    const Bytes copy = compound;
    uint32_t ssrc = 0;
    std::string cname;
    EXPECT_TRUE(GroupWire::readRtcpCompound(compound, ssrc, cname));
    EXPECT_EQ(ssrc, 0xCAFEu);
    EXPECT_EQ(cname, "alice@host");
    EXPECT_EQ(compound, copy);

    struct Case
    {
        const char* name;
        Bytes compound;
    } refused[] = {
        {"version 1", rtcpPacket(0x40, 200, report)},
        {"length past end", prefix(rtcpPacket(0x80, 200, report), 24)},
        {"item longer than its packet", rtcpPacket(0x81, 202, sdes(1, "bob", 200))},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(GroupWire::readRtcpCompound(c.compound, ssrc, cname)) << c.name;
    }
}

TEST(GroupWire, PacketDump)
{
    // Four bytes and a 16-byte alias make 20, five words with no padding added, so the datagram is
    // 12 + 4 + 20 + 160 = 196 bytes, the size expected below.
    Bytes ext{0x00, 0x41, 5, 0x01};  // emergency and start, priority 5, alias follows
    const std::string alias = "Alice";
    ext.insert(ext.end(), alias.begin(), alias.end());
    // The alias field is always 16 bytes, zero-filled here; the dump prints the zeros as spaces. A
    // name longer than 16 would make this count wrap.
    ext.insert(ext.end(), 16 - alias.size(), 0);
    const auto lines = GroupWire::describePacket(rtp(0, 99, Bytes(160), 0x0778, ext));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "size=196 ssrc=99 seq=7 ts=1234 pt=0 marker=0 payload=160 hdrExt");
    // Fields whose flags are not set, such as the node id and txId, are still printed, as zeros.
    EXPECT_EQ(lines[1], "corvelHdrExt flags=0x0041 [emergency start ] priority=5 xtnFlags=0x01 [alias ] "
                        "alias='Alice           ' nodeId=00000000000000000000000000000000 subTag=0x0000 "
                        "txId=0x00000000 aliasSpc=true spc=0");
    // Bytes that do not parse as RTP yield a single line with the size instead of an error.
    EXPECT_EQ(GroupWire::describePacket(Bytes{'{', '}'}), std::vector<std::string>{"size=2 (non-RTP/blob)"});
}

} // namespace
