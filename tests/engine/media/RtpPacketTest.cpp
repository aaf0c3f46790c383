/*
 * Drives an RTP packet object through building, parsing, decoding, encryption and pooling, and
 * compares the results with bytes and offsets worked out by hand. On the sending path setPayload
 * sizes the storage and places the payload, then buildHeader fills the space left in front, so the
 * order is fixed. On the receiving path setBytes checks a datagram before taking it, and header(),
 * payload() and decode() work from the accepted bytes. Decoding also needs a lent scratch buffer.
 * Byte and sample storage may be owned or attached from outside, and attached storage is neither
 * resized nor overwritten.
 */
#include "engine/media/RtpPacket.hpp"
#include "crypto/Transformer.hpp"
#include "runtime/ObjectPool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Stands in for a codec: writes `produce` samples (value = payload length +
// index) when asked, and remembers what it was given.
struct FakeDecoder
{
    // Also the return value of decode. Zero or a negative number skips the write loop, which is
    // how the tests imitate a silent or failing codec.
    int64_t produce = 0;
    // Kept as a bare pointer, so a test can tell whether the payload was passed in place or copied
    // first.
    const uint8_t* seenPayload = nullptr;
    uint64_t seenLength = 0;
    uint64_t seenCapacity = 0;
    int calls = 0;

    // This struct has no base class, so the packet's decode has to accept a decoder by its shape.
    // Changing this signature breaks that match.
    int64_t decode(const uint8_t* payload, uint64_t length, int16_t* out, uint64_t capacity)
    {
        calls += 1;
        seenPayload = payload;
        seenLength = length;
        seenCapacity = capacity;
        // The capacity is recorded but does not bound this loop, so a test must keep produce
        // within the scratch it lends.
        for (int64_t i = 0; i < produce; ++i) {
            // Mixing the length into the value lets one sample check both: with length 3, sample 5
            // must be 8.
            out[i] = static_cast<int16_t>(length + i);
        }
        return produce;
    }
};

// Returns a copy, so a snapshot taken before transform or a refused call can be compared with the
// packet afterwards.
Bytes bytesOf(RtpPacket& packet)
{
    return Bytes(packet.data(), packet.data() + packet.size());
}

Bytes payloadOf(const RtpPacket& packet)
{
    auto view = packet.payload();
    return Bytes(view.begin(), view.end());
}

// A 12-byte header with the given first byte, then tail bytes.
Bytes datagram(uint8_t first, const Bytes& tail)
{
    // Top two bits of the first byte are the version (0x80 is version 2), 0x20 flags padding, 0x10
    // flags an extension, and the low four bits count CSRCs. The rest is fixed: payload type 96
    // without marker, sequence 1, timestamp 160, SSRC 0x11223344.
    Bytes bytes = {first, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0x11, 0x22, 0x33, 0x44};
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// Feeds the writer's output to the parser and expects the same fields back. A mistake made alike
// on both sides would pass here, which is why HeaderBytesAsWritten compares literal bytes.
TEST(RtpPacketTest, BuildThenParseRoundTrip)
{
    struct Case
    {
        const char* name;
        uint8_t pt;
        bool marker;
        uint32_t ssrc;
        uint16_t seq;
        uint32_t ts;
        Bytes ext;
        uint16_t profile;
        Bytes payload;
        // expected
        uint8_t payloadType;
        // Extension length in 32-bit words, rounded up: 5 bytes give 2 and 35 bytes give 9.
        uint16_t words;
        // 12 without an extension, otherwise 12 + 4 + 4 * words. For 35 bytes that is 12 + 4 + 36
        // = 52.
        size_t payloadOffset;
    };
    // Payload type 200 is 0x80 + 72, so cutting it to 7 bits leaves 72 and the marker bit stays as
    // given.
    const Case cases[] = {
        {"plain audio", 0, false, 0x01020304, 1, 160, {}, 0, Bytes(160, 0xD5), 0, 0, 12},
        {"marker and wrap edges", 8, true, 0xFFFFFFFF, 0xFFFF, 0xFFFFFFFF, {}, 0, {1, 2, 3}, 8, 0, 12},
        {"payload type above 127 keeps its low 7 bits", 200, false, 1, 0, 0, {}, 0, {9}, 72, 0, 12},
        {"extension of 5 bytes pads to 8", 96, true, 7, 0xFFFE, 1u << 31, {1, 2, 3, 4, 5}, 0x0778, {0xAA, 0xBB}, 96, 2,
         24},
        {"extension of whole words", 100, false, 7, 2, 3, {1, 2, 3, 4, 5, 6, 7, 8}, 0x0779, {0xCC}, 100, 2, 24},
        {"header only", 101, true, 5, 0, 0, {}, 0, {}, 101, 0, 12},
        {"extension without payload", 102, true, 5, 0, 0, Bytes(35, 0x35), 0x0778, {}, 102, 9, 52},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtpPacket packet;
        // The extension length is passed here already, because it decides how far into the buffer
        // the payload goes.
        ASSERT_TRUE(packet.setPayload(c.ext.size(), c.payload.empty() ? nullptr : c.payload.data(), c.payload.size()));
        // Must receive the same extension length that setPayload made room for.
        ASSERT_TRUE(packet.buildHeader(c.pt, c.marker, c.ssrc, c.seq, c.ts, c.ext.empty() ? nullptr : c.ext.data(),
                                       c.ext.size(), c.profile));
        EXPECT_EQ(packet.size(), c.payloadOffset + c.payload.size());

        RtpHeader header;
        ASSERT_EQ(packet.header(header), RtpParseResult::ok);
        EXPECT_EQ(header.version, 2);
        EXPECT_FALSE(header.padding);
        EXPECT_EQ(header.csrcCount, 0);
        EXPECT_EQ(header.marker, c.marker);
        EXPECT_EQ(header.payloadType, c.payloadType);
        EXPECT_EQ(header.sequence, c.seq);
        EXPECT_EQ(header.timestamp, c.ts);
        EXPECT_EQ(header.ssrc, c.ssrc);
        EXPECT_EQ(header.extension, !c.ext.empty());
        EXPECT_EQ(header.extensionWords, c.words);
        EXPECT_EQ(header.payloadOffset, c.payloadOffset);
        EXPECT_EQ(payloadOf(packet), c.payload);
        // A packet without an extension has no profile or body to compare, so these checks depend
        // on the input.
        if (!c.ext.empty()) {
            EXPECT_EQ(header.extensionProfile, c.profile);
            // extensionOffset points past the 4-byte extension header, at the body itself.
            Bytes body(packet.data() + header.extensionOffset,
                       packet.data() + header.extensionOffset + header.extensionLength);
            Bytes expected = c.ext;
            // For the 5-byte case this grows the expected body to 8 bytes, the last three zero.
            expected.resize(c.words * 4u, 0);
            EXPECT_EQ(body, expected) << "the body is zero-filled to a whole word";
        }
    }
}

TEST(RtpPacketTest, HeaderBytesAsWritten)
{
    RtpPacket packet;
    const uint8_t ext[] = {0xE1, 0xE2, 0xE3, 0xE4, 0xE5};
    const uint8_t payload[] = {0x50};
    ASSERT_TRUE(packet.setPayload(5, payload, 1));
    ASSERT_TRUE(packet.buildHeader(200, true, 0xA1B2C3D4, 0x1234, 0x0A0B0C0D, ext, 5, 0x0778));
    // 0x90 is version 2 plus the extension bit. Multi-byte fields go out high byte first. At
    // offset 12 come the profile 0x0778 and the word count 2, then 5 extension bytes and 3 zeros,
    // which puts the payload byte at offset 24.
    const Bytes expected = {0x90, 0x80 | 72, 0x12, 0x34, 0x0A, 0x0B, 0x0C, 0x0D, 0xA1, 0xB2, 0xC3, 0xD4,
                            0x07, 0x78, 0x00, 0x02, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0x00, 0x00, 0x00, 0x50};
    EXPECT_EQ(bytesOf(packet), expected);
}

// Checks where the payload starts and ends once CSRCs, an extension and padding are taken off.
TEST(RtpPacketTest, PayloadLocation)
{
    struct Case
    {
        const char* name;
        Bytes bytes;
        size_t payloadOffset;
        size_t payloadLength;
    };
    // Each CSRC adds 4 bytes, so two give 12 + 8 = 20. An extension adds 4 plus its words: 12 + 4
    // + 12 = 28, and one with zero words still adds its 4-byte header. The last byte of a padded
    // packet counts the padding including itself: of 5 tail bytes, a count of 3 leaves 2. A count
    // of 0 removes nothing, so that byte stays in the payload.
    const Case cases[] = {
        {"12 bytes: empty payload", datagram(0x80, {}), 12, 0},
        {"two CSRCs", datagram(0x82, {0, 0, 0, 1, 0, 0, 0, 2, 0xAA}), 20, 1},
        {"extension of 3 words", datagram(0x90, {0x07, 0x78, 0x00, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xAA}),
         28, 1},
        {"CSRC and extension", datagram(0x91, {0, 0, 0, 9, 0xBE, 0xDE, 0x00, 0x00, 0xAA, 0xBB}), 20, 2},
        {"padding of 3 is left out", datagram(0xA0, {0xAA, 0xBB, 0, 0, 3}), 12, 2},
        {"padding that fills all after the header", datagram(0xA0, {0, 0, 0, 4}), 12, 0},
        {"padding count of 0 pads nothing", datagram(0xA0, {0xAA, 0}), 12, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtpPacket packet;
        ASSERT_TRUE(packet.setBytes(c.bytes.data(), c.bytes.size()));
        RtpHeader header;
        ASSERT_EQ(packet.header(header), RtpParseResult::ok);
        EXPECT_EQ(header.payloadOffset, c.payloadOffset);
        EXPECT_EQ(header.payloadLength, c.payloadLength);
        EXPECT_EQ(packet.payload().size(), c.payloadLength);
        // Padding is left out of the payload view only; the stored datagram keeps its full length.
        EXPECT_EQ(bytesOf(packet), c.bytes);
    }
}

// Each row breaks one length rule, and the result code must name the part that ran past the end.
TEST(RtpPacketTest, MalformedDatagramsAreRefused)
{
    struct Case
    {
        const char* name;
        Bytes bytes;
        RtpParseResult expected;
    };
    // Limits are measured against what remains at that point. 15 CSRCs need 60 bytes and get 56.
    // An extension length of 0xFFFF asks for 262140 bytes. In the last row the header, extension
    // header and one word end at offset 20, leaving 2 bytes, so a padding count of 6 would reach
    // back into the extension.
    const Case cases[] = {
        {"empty", {}, RtpParseResult::tooShort},
        {"11 bytes", Bytes(11, 0x80), RtpParseResult::tooShort},
        {"CSRC count 1 with no CSRC", datagram(0x81, {}), RtpParseResult::csrcPastEnd},
        {"CSRC count 15 with 14", datagram(0x8F, Bytes(56, 1)), RtpParseResult::csrcPastEnd},
        {"CSRC cut mid-word", datagram(0x82, {0, 0, 0, 1, 0, 0}), RtpParseResult::csrcPastEnd},
        {"extension bit with no extension header", datagram(0x90, {}), RtpParseResult::extensionPastEnd},
        {"extension header cut", datagram(0x90, {0x07, 0x78, 0x00}), RtpParseResult::extensionPastEnd},
        {"extension length one word past the end", datagram(0x90, {0x07, 0x78, 0x00, 0x02, 1, 2, 3, 4}),
         RtpParseResult::extensionPastEnd},
        {"extension length 0xFFFF", datagram(0x90, {0x07, 0x78, 0xFF, 0xFF, 1, 2, 3, 4}),
         RtpParseResult::extensionPastEnd},
        {"extension after CSRCs runs past", datagram(0x91, {0, 0, 0, 1, 0x07, 0x78, 0x00, 0x01}),
         RtpParseResult::extensionPastEnd},
        {"padding bit on a bare header", datagram(0xA0, {}), RtpParseResult::paddingPastEnd},
        {"padding longer than the payload", datagram(0xA0, {0xAA, 3}), RtpParseResult::paddingPastEnd},
        {"padding of 255 in a short packet", datagram(0xA0, {1, 2, 3, 255}), RtpParseResult::paddingPastEnd},
        {"padding reaching into the extension", datagram(0xB0, {0x07, 0x78, 0x00, 0x01, 1, 2, 3, 4, 0, 6}),
         RtpParseResult::paddingPastEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtpHeader header;
        // The parser is called directly for the exact reason; setBytes below reports the same
        // refusal only as false.
        EXPECT_EQ(RtpHeader::parse(c.bytes, header), c.expected) << rtpParseResultText(c.expected);

        // An exact-size heap copy, so AddressSanitizer sees any read past it.
        auto* exact = new uint8_t[c.bytes.size() + (c.bytes.empty() ? 1 : 0)];
        std::copy(c.bytes.begin(), c.bytes.end(), exact);
        RtpPacket packet;
        // A valid 13-byte datagram with one payload byte. It is loaded first so that the refused
        // call has contents it could have damaged.
        const uint8_t previous[] = {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x77};
        ASSERT_TRUE(packet.setBytes(previous, sizeof(previous)));
        EXPECT_FALSE(packet.setBytes(exact, c.bytes.size()));
        EXPECT_EQ(bytesOf(packet), Bytes(previous, previous + sizeof(previous))) << "a refusal changes nothing";
        delete[] exact;
    }
    RtpPacket packet;
    // A null pointer with a nonzero length is refused as well.
    EXPECT_FALSE(packet.setBytes(nullptr, 12));
}

// setBytes parses once and header() reuses that parse; every way the bytes
// can change afterwards must show in the next header() and payload().
TEST(RtpPacketTest, HeaderFollowsEveryChangeOfTheBytes)
{
    const Bytes first = datagram(0x80, {1, 2, 3, 4});
    // One extension word puts the payload at 12 + 4 + 4 = 20, leaving {5, 6}. Its sequence number
    // is 1, as in the first datagram, so only the payload tells the two apart.
    const Bytes second = datagram(0x90, {0x07, 0x78, 0x00, 0x01, 9, 9, 9, 9, 5, 6});
    struct Case
    {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture. A failed ASSERT inside
        // one returns from that lambda only, and the checks after the call still run.
        void (*change)(RtpPacket&, const Bytes&);
        uint16_t sequence;
        Bytes payload;
    };
    // Byte 3 is the low byte of the sequence number, whose high byte is 0, so writing 9 there
    // makes the sequence 9.
    const Case cases[] = {
        {"another setBytes", [](RtpPacket& p, const Bytes& b) { ASSERT_TRUE(p.setBytes(b.data(), b.size())); }, 1,
         {5, 6}},
        {"a refused setBytes", [](RtpPacket& p, const Bytes&) { EXPECT_FALSE(p.setBytes(Bytes(5).data(), 5)); },
         1, {1, 2, 3, 4}},
        {"a write through data()", [](RtpPacket& p, const Bytes&) { p.data()[3] = 9; }, 9, {1, 2, 3, 4}},
        {"a write through bytes()", [](RtpPacket& p, const Bytes&) { p.bytes().data()[3] = 7; }, 7, {1, 2, 3, 4}},
        {"assign", [](RtpPacket& p, const Bytes& b) { p.assign(b.data(), b.size()); }, 1, {5, 6}},
        {"a built header", [](RtpPacket& p, const Bytes&) {
             // The temporary vector dies at the end of this statement, so the payload has to be
             // copied during the call.
             ASSERT_TRUE(p.setPayload(0, Bytes{8, 8, 8}.data(), 3));
             ASSERT_TRUE(p.buildHeader(0, false, 1, 42, 0, nullptr, 0, 0));
         }, 42, {8, 8, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtpPacket packet;
        ASSERT_TRUE(packet.setBytes(first.data(), first.size()));
        RtpHeader header;
        // Reading the header before the change makes sure an earlier parse result exists that
        // could wrongly be reused.
        ASSERT_EQ(packet.header(header), RtpParseResult::ok);
        EXPECT_EQ(header.sequence, 1);
        c.change(packet, second);
        ASSERT_EQ(packet.header(header), RtpParseResult::ok);
        EXPECT_EQ(header.sequence, c.sequence);
        EXPECT_EQ(payloadOf(packet), c.payload);
    }
    RtpPacket packet;
    ASSERT_TRUE(packet.setBytes(first.data(), first.size()));
    packet.reset();
    RtpHeader header;
    EXPECT_EQ(packet.header(header), RtpParseResult::tooShort) << "an emptied packet has no header";
}

TEST(RtpPacketTest, DecodeKeepsWhatTheDecoderWrote)
{
    std::vector<int16_t> scratch(RtpPacket::kDecodeScratchSamples);
    // Padding bit set and a last byte of 2: the padding covers 40 and 2, so the payload is 10, 20,
    // 30.
    const Bytes bytes = datagram(0xA0, {10, 20, 30, 40, 2});
    RtpPacket packet;
    ASSERT_TRUE(packet.setBytes(bytes.data(), bytes.size()));
    // Only a pointer is handed over, without a length, so the buffer must hold
    // kDecodeScratchSamples samples and outlive the decode calls.
    packet.setDecodeScratch(scratch.data());

    FakeDecoder decoder;
    decoder.produce = 6;
    EXPECT_EQ(packet.decode(&decoder), 6);
    // The decoder reads straight from the packet's own bytes, just behind the 12-byte header.
    EXPECT_EQ(decoder.seenPayload, packet.data() + 12);
    EXPECT_EQ(decoder.seenLength, 3u) << "padding is not payload";
    EXPECT_EQ(decoder.seenCapacity, 40000u);
    EXPECT_EQ(packet.decodedCount(), 6u);
    EXPECT_EQ(packet.samplesRemaining(), 6u);
    ASSERT_EQ(packet.samples().length(), 6u);
    EXPECT_EQ(packet.samples().data()[5], 3 + 5);
    EXPECT_EQ(packet.sampleCursor(), packet.samples().data());

    // Consuming moves the cursor and lowers the remaining count. After 4 of 6 samples the cursor
    // stands on index 4, whose value is 7.
    EXPECT_EQ(packet.consumeSamples(4), 4u);
    EXPECT_EQ(*packet.sampleCursor(), 3 + 4);
    EXPECT_EQ(packet.consumeSamples(10), 2u) << "only what remains";
    EXPECT_EQ(packet.samplesRemaining(), 0u);
    EXPECT_EQ(packet.consumeSamples(1), 0u);

    // The earlier decode left 6 samples stored. A result of zero or below must drop them, or old
    // audio would be played again.
    for (int64_t result : {0, -3}) {
        SCOPED_TRACE(result);
        decoder.produce = result;
        EXPECT_EQ(packet.decode(&decoder), result) << "the decoder's result is returned unchanged";
        EXPECT_EQ(packet.samplesRemaining(), 0u);
        EXPECT_EQ(packet.samples().length(), 0u);
        EXPECT_EQ(packet.sampleCursor(), nullptr);
    }
}

// Each packet lacks exactly one input: the scratch, the datagram or the decoder. All three give
// -1.
TEST(RtpPacketTest, DecodeWithoutItsInputsCallsNoDecoder)
{
    std::vector<int16_t> scratch(RtpPacket::kDecodeScratchSamples);
    const Bytes bytes = datagram(0x80, {1, 2});
    FakeDecoder decoder;
    decoder.produce = 4;

    RtpPacket noScratch;
    ASSERT_TRUE(noScratch.setBytes(bytes.data(), bytes.size()));
    EXPECT_EQ(noScratch.decode(&decoder), -1) << "a decoder must never write through a null scratch";

    RtpPacket empty;
    empty.setDecodeScratch(scratch.data());
    EXPECT_EQ(empty.decode(&decoder), -1) << "no datagram, nothing to decode";

    RtpPacket noDecoder;
    ASSERT_TRUE(noDecoder.setBytes(bytes.data(), bytes.size()));
    noDecoder.setDecodeScratch(scratch.data());
    // The cast gives the null pointer a decoder type; a bare nullptr would not say which one.
    EXPECT_EQ(noDecoder.decode(static_cast<FakeDecoder*>(nullptr)), -1);
    EXPECT_EQ(decoder.calls, 0);
}

TEST(RtpPacketTest, SetPcmStoresSamplesAsDecoded)
{
    RtpPacket packet;
    const int16_t pcm[] = {1, -2, 3};
    packet.setPcm(pcm, 3);
    EXPECT_EQ(packet.decodedCount(), 3u);
    EXPECT_EQ(packet.samplesRemaining(), 3u);
    EXPECT_EQ(packet.sampleCursor()[1], -2);
    // Null drops the samples whatever the count says. The capacity of 4 is one more than the 3
    // stored, just as 64 bytes give 65 in AssignForms.
    packet.setPcm(nullptr, 3);
    EXPECT_EQ(packet.samplesRemaining(), 0u);
    EXPECT_EQ(packet.samples().length(), 0u);
    EXPECT_EQ(packet.samples().capacity(), 4u) << "storage kept";

    // Lent sample storage keeps its contents; the counts never claim more
    // than it holds.
    int16_t lent[2] = {7, 8};
    packet.samples().attach(lent, 2);
    // Three samples are offered to storage that holds two: the count becomes 2, and the 7 already
    // there is not overwritten.
    packet.setPcm(pcm, 3);
    EXPECT_EQ(packet.samplesRemaining(), 2u);
    EXPECT_EQ(packet.sampleCursor()[0], 7);
    // lent is declared after packet and so is destroyed first. The storage has to be let go before
    // the packet's destructor runs.
    packet.samples().freeStorage();
}

TEST(RtpPacketTest, ResetKeepsCapacityAndFootprint)
{
    ThreadsafeObjectPool<RtpPacket> pool;
    std::vector<int16_t> scratch(RtpPacket::kDecodeScratchSamples);
    RtpPacket* packet = pool.get();
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->pool(), &pool);
    const Bytes payload(300, 0x11);
    ASSERT_TRUE(packet->setPayload(0, payload.data(), payload.size()));
    ASSERT_TRUE(packet->buildHeader(0, false, 1, 2, 3, nullptr, 0, 0));
    packet->setDecodeScratch(scratch.data());
    FakeDecoder decoder;
    decoder.produce = 320;
    ASSERT_EQ(packet->decode(&decoder), 320);
    // Taken before the release, because the pool's statistics are compared with it once the packet
    // is handed back.
    const uint64_t footprint = packet->footprint();
    // Samples are 16 bits wide, hence the factor 2. Capacities count rather than lengths, so
    // emptying a packet does not change its footprint.
    EXPECT_EQ(footprint, packet->bytes().capacity() + 2 * packet->samples().capacity() + sizeof(RtpPacket));
    const uint64_t byteCapacity = packet->bytes().capacity();

    packet->releaseToPool();
    PoolStats stats;
    pool.getStats(stats);
    EXPECT_EQ(stats.pooledBytes, footprint);

    // The pool holds one idle packet, so this must return that same object, emptied but with its
    // storage.
    RtpPacket* again = pool.get();
    ASSERT_EQ(again, packet);
    EXPECT_EQ(again->size(), 0u);
    EXPECT_EQ(again->bytes().capacity(), byteCapacity);
    EXPECT_EQ(again->footprint(), footprint);
    EXPECT_EQ(again->samplesRemaining(), 0u);
    EXPECT_EQ(again->decodedCount(), 0u);
    EXPECT_EQ(again->decodeScratch(), nullptr) << "the scratch is lent anew on every issue";

    // A steady stream of the same size reuses the storage.
    const uint64_t allocations = again->bytes().allocationCount();
    ASSERT_TRUE(again->setPayload(0, payload.data(), payload.size()));
    EXPECT_EQ(again->bytes().allocationCount(), allocations);
    again->releaseToPool();
}

// Attached memory belongs to the caller, so a call that would have to resize or write it must
// leave it alone.
TEST(RtpPacketTest, AttachedBytesAreNeverResizedOrWritten)
{
    uint8_t lent[16] = {0x80, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 4, 5, 6, 7};
    RtpPacket packet;
    packet.bytes().attach(lent, sizeof(lent));
    const uint8_t payload[] = {1, 2, 3};
    // This payload would need 12 + 3 = 15 bytes, which is less than the 16 lent. The refusal is
    // due to the ownership, not to lack of room.
    EXPECT_FALSE(packet.setPayload(0, payload, 3));
    EXPECT_FALSE(packet.buildHeader(8, true, 9, 9, 9, nullptr, 0, 0));
    const uint8_t other[] = {0x80, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    // With lent storage, true says only that the datagram is well formed. Nothing is stored, as
    // the check of lent[1] below shows.
    EXPECT_TRUE(packet.setBytes(other, sizeof(other))) << "a well-formed datagram is accepted";
    // Leaves lent storage at its full length, whereas owned storage is emptied.
    packet.reset();
    EXPECT_EQ(packet.size(), 16u);
    EXPECT_EQ(lent[1], 0) << "lent bytes unchanged";
    packet.bytes().freeStorage();
}

TEST(RtpPacketTest, HeaderNeedsRoomMadeBySetPayload)
{
    RtpPacket packet;
    EXPECT_FALSE(packet.buildHeader(0, false, 1, 1, 1, nullptr, 0, 0)) << "nothing sized yet";
    ASSERT_TRUE(packet.setPayload(0, nullptr, 0));
    // A 4-byte extension would need 12 + 4 + 4 = 20 bytes, but only 12 were sized. The refusal
    // does no harm: the next call without an extension succeeds.
    EXPECT_FALSE(packet.buildHeader(0, false, 1, 1, 1, nullptr, 4, 0x0778))
        << "an extension that setPayload did not make room for";
    EXPECT_TRUE(packet.buildHeader(0, false, 1, 1, 1, nullptr, 0, 0));
    EXPECT_EQ(packet.size(), 12u);
    // 0x40000 bytes are 65536 words, one more than the 16-bit length field can express.
    EXPECT_FALSE(packet.setPayload(0x40000, nullptr, 0)) << "longer than 0xFFFF words";
}

// reset keeps the storage, so the old 0xEE bytes may still lie where the new payload goes. A
// length without data must therefore yield zeros.
TEST(RtpPacketTest, SetPayloadWithoutBytesClearsStaleContents)
{
    RtpPacket packet;
    const Bytes old(40, 0xEE);
    ASSERT_TRUE(packet.setPayload(0, old.data(), old.size()));
    packet.reset();
    ASSERT_TRUE(packet.setPayload(0, nullptr, 20));
    ASSERT_TRUE(packet.buildHeader(0, false, 1, 1, 1, nullptr, 0, 0));
    EXPECT_EQ(payloadOf(packet), Bytes(20, 0));
}

TEST(RtpPacketTest, AssignForms)
{
    RtpPacket packet;
    packet.assign(nullptr, 64);
    EXPECT_EQ(packet.size(), 0u);
    EXPECT_EQ(packet.bytes().capacity(), 65u) << "null with a length makes room";
    const uint8_t bytes[] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    packet.assign(bytes, sizeof(bytes));
    EXPECT_EQ(packet.size(), 12u);
    // Null with length 0 also gives up the storage, unlike null with a length.
    packet.assign(nullptr, 0);
    EXPECT_EQ(packet.data(), nullptr);
    SmartBuffer<unsigned char> scratch;
    EXPECT_FALSE(packet.transform(nullptr, scratch));
}

TEST(RtpPacketTest, TransformSealsAndOpensTheWholeDatagram)
{
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<uint8_t>(0xA0 + i);
    }
    // The key length is given in bits: 32 bytes are 256.
    auto encryptor = Crypto::newEncryptor(Crypto::kCipherAes256Cbc, key, 256);
    auto decryptor = Crypto::newDecryptor(Crypto::kCipherAes256Cbc, key, 256);

    RtpPacket packet;
    const uint8_t payload[160] = {0x55};
    ASSERT_TRUE(packet.setPayload(0, payload, sizeof(payload)));
    ASSERT_TRUE(packet.buildHeader(0, true, 0xCAFEBABE, 1234, 160000, nullptr, 0, 0));
    const Bytes clear = bytesOf(packet);

    SmartBuffer<unsigned char> scratch;
    EXPECT_FALSE(packet.transform(nullptr, scratch));
    ASSERT_TRUE(packet.transform(encryptor.get(), scratch));
    const Bytes sealed = bytesOf(packet);
    // The clear packet is 12 + 160 = 172 bytes. 172 / 16 is 10, plus one block for padding makes
    // 176, and the 16-byte IV brings it to 192.
    EXPECT_EQ(sealed.size(), 16 + (clear.size() / 16 + 1) * 16) << "IV + padded ciphertext";
    // Skips the IV and compares the first 12 ciphertext bytes with the clear header.
    EXPECT_NE(Bytes(sealed.begin() + 16, sealed.begin() + 28), Bytes(clear.begin(), clear.begin() + 12))
        << "the header is encrypted with the rest";

    ASSERT_TRUE(packet.transform(decryptor.get(), scratch));
    EXPECT_EQ(bytesOf(packet), clear);
    // Loading the opened bytes through setBytes puts them through the parser again before the
    // payload is read.
    ASSERT_TRUE(packet.setBytes(clear.data(), clear.size()));
    EXPECT_EQ(payloadOf(packet), Bytes(payload, payload + sizeof(payload)));

    // A datagram in lent storage cannot take the result: the call fails and
    // the clear bytes stay, so nothing unencrypted goes out as if sealed.
    Bytes lent = clear;
    RtpPacket borrowed;
    borrowed.bytes().attach(lent.data(), lent.size());
    EXPECT_FALSE(borrowed.transform(encryptor.get(), scratch));
    EXPECT_EQ(lent, clear);
    borrowed.bytes().freeStorage();

    // A damaged datagram fails to open and is left as it was.
    Bytes damaged = sealed;
    // 20 bytes are an IV and 4 more, which is not a whole cipher block.
    damaged.resize(20);
    RtpPacket broken;
    // Uses assign because encrypted bytes do not form a valid RTP header; setBytes checks the
    // format and could refuse them.
    broken.assign(damaged.data(), damaged.size());
    EXPECT_FALSE(broken.transform(decryptor.get(), scratch));
    EXPECT_EQ(bytesOf(broken), damaged);
}

} // namespace
