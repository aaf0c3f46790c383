// The relay link's framing core on its own: header checks, reassembly of
// relay messages from a byte stream however it is cut, WebSocket frames with
// every refusal, the upgrade answer gathered over several reads, redirect
// locations, and the typed readers of inbound JSON.

#include "engine/relay/RelayProtocol.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using namespace ProtocolUtils;
using Bytes = std::vector<uint8_t>;

// A relay message as it travels: header in network order, then payload.
Bytes wireMessage(uint16_t op, uint32_t txid, const Bytes& payload, uint8_t version = 1,
                  int lengthOverride = -1, uint8_t reserved = 0)
{
    // A negative override means the real payload size goes into the header. Any other value is
    // written as it stands, so a test can announce 5 bytes and send 2.
    const uint16_t length = lengthOverride >= 0 ? static_cast<uint16_t>(lengthOverride)
                                                : static_cast<uint16_t>(payload.size());
    // Multi-byte fields go out high byte first, whatever the machine's own order: txid 0x01020304
    // becomes 01 02 03 04. The header is 10 bytes in all, with the length in the last two.
    Bytes out = {version,
                 reserved,
                 static_cast<uint8_t>(op >> 8),
                 static_cast<uint8_t>(op),
                 static_cast<uint8_t>(txid >> 24),
                 static_cast<uint8_t>(txid >> 16),
                 static_cast<uint8_t>(txid >> 8),
                 static_cast<uint8_t>(txid),
                 static_cast<uint8_t>(length >> 8),
                 static_cast<uint8_t>(length)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes text(const std::string& s)
{
    // No terminating zero is added, so "{}" becomes a payload of exactly two bytes.
    return Bytes(s.begin(), s.end());
}

// One frame as a relay or a client would write it.
Bytes wsFrame(uint8_t first, Bytes payload, bool mask, uint64_t announced = UINT64_MAX)
{
    // UINT64_MAX stands for "announce the real size". Another value changes only the length field,
    // never the bytes that follow, which lets a row claim 2^62 bytes and send none.
    const uint64_t length = announced != UINT64_MAX ? announced : payload.size();
    Bytes out = {first};
    const uint8_t maskBit = mask ? 0x80 : 0;
    // The length takes the shortest WebSocket form: up to 125 in the second byte itself, up to
    // 0xFFFF as 126 and two bytes, above that as 127 and eight. A 126-byte ping therefore starts
    // 89 7E 00 7E.
    if (length < 126) {
        out.push_back(static_cast<uint8_t>(maskBit | length));
    } else if (length <= 0xFFFF) {
        out.push_back(maskBit | 126);
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
    } else {
        out.push_back(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<uint8_t>(length >> shift));
        }
    }
    // The key stands between the length and the payload and is written even for an empty payload.
    // The XOR works on the function's own copy, so the caller's bytes stay as they were.
    if (mask) {
        const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
        out.insert(out.end(), key, key + 4);
        for (size_t i = 0; i < payload.size(); ++i) {
            payload[i] ^= key[i % 4];
        }
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes complemented(Bytes bytes)
{
    // Binary frames carry the relay message with every bit flipped, header included: version 1
    // travels as 0xFE. Flipping happens before wsFrame masks, and control and text frames are not
    // flipped.
    for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>(~b);
    }
    return bytes;
}

// Feeds bytes to a stream reader in pieces of at most chunk bytes, as
// reads would hand them over; collects messages (as "op/txid/len") and a
// final violation text.
std::vector<std::string> feedStream(StreamReader& reader, const Bytes& bytes, size_t chunk)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < bytes.size()) {
        std::span<uint8_t> space = reader.space();
        // The reader decides how much it will take next, so a large chunk is still cut to its
        // space. The loop moves on only when take is above zero, which relies on the reader
        // offering room after each advance and each restart.
        const size_t take = std::min({chunk, space.size(), bytes.size() - at});
        std::memcpy(space.data(), bytes.data() + at, take);
        at += take;
        const StreamReader::Step step = reader.advance(take);
        // A violation ends the feeding at once, so its text is the last entry and the bytes behind
        // the bad header are not offered.
        if (step == StreamReader::Step::violation) {
            out.push_back(headerFaultText(reader.fault()));
            return out;
        }
        if (step == StreamReader::Step::message) {
            // A finished message is already in host order, hence the host reader here on bytes
            // that arrived in network order. The size in the text counts the 10 header bytes too.
            const Header header = readHostHeader(reader.message().data());
            out.push_back(std::to_string(header.op) + "/" + std::to_string(header.transactionId) + "/" +
                          std::to_string(reader.message().size()));
            // The message is written down first, because restart turns the reader to the next
            // header.
            reader.restart();
        }
    }
    return out;
}

TEST(RelayProtocolTest, HeadersAreCheckedOnVersionAndLengthOnly)
{
    // 31744 is the largest length accepted and 31745 the first refused. The row with reserved 0xFF
    // passes, which shows that byte is not judged.
    struct Row
    {
        uint8_t version;
        uint8_t reserved;
        int length;
        HeaderFault expected;
    } rows[] = {
        {1, 0, 0, HeaderFault::none},
        {1, 0xFF, 7, HeaderFault::none},
        {1, 0, 31744, HeaderFault::none},
        {1, 0, 31745, HeaderFault::badLength},
        {1, 0, 0xFFFF, HeaderFault::badLength},
        {2, 0, 7, HeaderFault::badVersion},
        {0, 0, 7, HeaderFault::badVersion},
    };
    for (const Row& row : rows) {
        // No payload follows, whatever length the header announces: the check works from the
        // header alone.
        const Bytes header = wireMessage(5, 0, {}, row.version, row.length, row.reserved);
        EXPECT_EQ(row.expected, checkWireHeader(header.data()))
            << "version " << int(row.version) << " length " << row.length;
    }
    EXPECT_STREQ("invalid protocol version", headerFaultText(HeaderFault::badVersion));
    EXPECT_STREQ("invalid payload size", headerFaultText(HeaderFault::badLength));

    // Built in host order; the writer's swap gives the literal wire bytes.
    Bytes built;
    // The payload is 7 bytes long, which is the length read back below, and hello is the op
    // numbered 19.
    ASSERT_TRUE(buildMessage(built, hello, 0, text("{\"a\":1}")));
    const Header header = readHostHeader(built.data());
    EXPECT_EQ(19, header.op);
    EXPECT_EQ(7, header.payloadLength);
    // One byte over the limit must be reported by the return value. The next call reuses the same
    // vector at exactly the limit, so a refusal must not spoil it for later builds.
    EXPECT_FALSE(buildMessage(built, forwardStreamMessage, 0, Bytes(kMaxPayloadBytes + 1)))
        << "a payload the length field cannot say is refused";
    EXPECT_TRUE(buildMessage(built, forwardStreamMessage, 0, Bytes(kMaxPayloadBytes)));
}

TEST(RelayProtocolTest, StreamMessagesSurviveAnyCutAndRefuseBadHeaders)
{
    // The transaction id reads 16909060 only if its four bytes are swapped properly, and the
    // 15-byte payload makes the message 25 bytes.
    Bytes two = wireMessage(2, 0x01020304, text("{\"result\":\"OK\"}"));
    // With no payload this message is complete as soon as its header is, so the reader must not
    // wait for more bytes.
    const Bytes second = wireMessage(19, 0, {});
    two.insert(two.end(), second.begin(), second.end());
    // One byte cuts every field, 3 cuts across fields, 10 is just a header, and 4096 offers both
    // messages at once, where only the reader's space keeps them apart.
    for (size_t chunk : {size_t(1), size_t(3), size_t(10), size_t(4096)}) {
        StreamReader reader;
        EXPECT_EQ((std::vector<std::string>{"2/16909060/25", "19/0/10"}), feedStream(reader, two, chunk))
            << "chunk " << chunk;
        // Each message was followed by a restart, so a restart does not take the settled state
        // back. A reader that has seen nothing is not settled, as checked at the end of this test.
        EXPECT_TRUE(reader.settled());
    }

    // The largest payload gives 10 + 31744 = 31754 bytes. The refused rows carry a header only, so
    // the fault has to come before any payload is read.
    struct Row
    {
        const char* name;
        Bytes bytes;
        std::vector<std::string> expected;
    } rows[] = {
        {"largest payload", wireMessage(9, 0, Bytes(31744, 0xAB)), {"9/0/31754"}},
        {"one too long", wireMessage(9, 0, {}, 1, 31745), {"invalid payload size"}},
        {"version 2", wireMessage(9, 0, {}, 2, 0), {"invalid protocol version"}},
        {"reserved ignored", wireMessage(6, 7, {}, 1, 0, 0xFF), {"6/7/10"}},
    };
    for (const Row& row : rows) {
        StreamReader reader;
        EXPECT_EQ(row.expected, feedStream(reader, row.bytes, 1000)) << row.name;
    }
    StreamReader fresh;
    EXPECT_FALSE(fresh.settled());
    EXPECT_EQ(10u, fresh.space().size()) << "a read never takes more than the header";
}

TEST(RelayProtocolTest, WebSocketFramesAndEveryRefusal)
{
    const Bytes message = wireMessage(9, 0, {0x01, 0x02, 0xAA});
    const Bytes ping4 = {1, 2, 3, 4};
    // In the first byte, 0x80 marks a final frame and the low four bits are the opcode. So 0x09 is
    // a ping that is not final, and 0xC9 is a final ping with RSV1 set.
    struct Row
    {
        const char* name;
        Bytes frame;
        WebSocketFrame::Kind kind;
        std::string detail;
        size_t payloadBytes;
    } rows[] = {
        {"binary from the relay", wsFrame(0x82, complemented(message), false), WebSocketFrame::Kind::message, "",
         13},
        {"binary masked", wsFrame(0x82, complemented(message), true), WebSocketFrame::Kind::message, "", 13},
        {"masked ping", wsFrame(0x89, ping4, true), WebSocketFrame::Kind::ping, "", 4},
        {"pong", wsFrame(0x8A, {}, false), WebSocketFrame::Kind::pong, "", 0},
        {"close", wsFrame(0x88, {3, 0xE8}, false), WebSocketFrame::Kind::close, "", 2},
        {"text skipped", wsFrame(0x81, text("hi"), false), WebSocketFrame::Kind::skipped,
         "unsupported WebSocket opcode 0x1 (2 byte payload)", 2},
        {"ping with RSV1", wsFrame(0xC9, ping4, false), WebSocketFrame::Kind::protocolError,
         "WebSocket frame has non-zero RSV bits", 4},
        {"fragmented control", wsFrame(0x09, ping4, false), WebSocketFrame::Kind::protocolError,
         "fragmented WebSocket control frame (opcode 0x9)", 4},
        {"126-byte ping", wsFrame(0x89, Bytes(126, 1), false), WebSocketFrame::Kind::protocolError,
         "WebSocket control frame payload length 126 exceeds 125", 126},
        {"binary under a header", wsFrame(0x82, complemented({1, 0, 0, 9}), false),
         WebSocketFrame::Kind::violation, "invalid payload size", 4},
        {"binary whose relay length disagrees", wsFrame(0x82, complemented(wireMessage(9, 0, {1, 2}, 1, 5)), false),
         WebSocketFrame::Kind::violation, "invalid payload size", 12},
        {"binary version 2", wsFrame(0x82, complemented(wireMessage(9, 0, {1, 2}, 2)), false),
         WebSocketFrame::Kind::violation, "invalid protocol version", 12},
        {"2^62 length", wsFrame(0x82, {}, false, 1ull << 62), WebSocketFrame::Kind::violation,
         "invalid payload size", 0},
        {"64-bit length with its top bit set", wsFrame(0x82, {}, false, 1ull << 63),
         WebSocketFrame::Kind::protocolError, "WebSocket frame length has its top bit set", 0},
        {"top bit set on a masked ping", wsFrame(0x89, {}, true, (1ull << 63) | 4), WebSocketFrame::Kind::protocolError,
         "WebSocket frame length has its top bit set", 0},
        {"one byte over the bound", wsFrame(0x82, {}, false, kMaxWebSocketBufferBytes - 3),
         WebSocketFrame::Kind::violation, "invalid payload size", 0},
    };
    for (const Row& row : rows) {
        WebSocketReader reader;
        ASSERT_TRUE(reader.append(row.frame)) << row.name;
        // Rows that announce a huge length bring no payload, so the refusal must come from the
        // length alone; an answer of needMore would leave the link waiting for bytes that never
        // fit. The masked ping with the top bit set shows that this fault is named before the
        // 125-byte limit on control frames.
        const WebSocketFrame frame = reader.next();
        EXPECT_EQ(row.kind, frame.kind) << row.name;
        EXPECT_EQ(row.detail, frame.detail) << row.name;
        // A violation promises no particular payload, so its size is not compared. The other kinds
        // are compared, protocol errors included: the ping with RSV1 still hands back its 4 bytes.
        if (row.kind != WebSocketFrame::Kind::violation) {
            EXPECT_EQ(row.payloadBytes, frame.payload.size()) << row.name;
        }
    }

    // The largest message fits as one frame; its payload comes back in host
    // order and uncomplemented, exactly once.
    WebSocketReader reader;
    const Bytes largest = wsFrame(0x82, complemented(wireMessage(9, 3, Bytes(kMaxPayloadBytes, 0x5A))), true);
    // Room is checked first because append refuses what does not fit, and the largest message has
    // to pass even with the mask key added.
    ASSERT_LE(largest.size(), reader.room());
    ASSERT_TRUE(reader.append(largest));
    WebSocketFrame frame = reader.next();
    ASSERT_EQ(WebSocketFrame::Kind::message, frame.kind);
    EXPECT_EQ(kMaxMessageBytes, frame.payload.size());
    // Id 3 shows that the header was swapped to host order, and the last byte 0x5A shows that
    // unmasking and flipping back reached the end of the payload.
    EXPECT_EQ(3u, readHostHeader(frame.payload.data()).transactionId);
    EXPECT_EQ(0x5A, frame.payload.back());
    // The frame was used up by the first next, so asking again finds nothing and does not repeat
    // it.
    EXPECT_EQ(WebSocketFrame::Kind::needMore, reader.next().kind);
    EXPECT_FALSE(reader.append(Bytes(kMaxWebSocketBufferBytes + 1))) << "the buffer is bounded";
}

TEST(RelayProtocolTest, WebSocketFramesSplitAndJoinedAcrossReads)
{
    // The ping stands directly before the message, so a read may end inside either frame or carry
    // the end of one and the start of the other.
    Bytes stream = wsFrame(0x89, {9, 8, 7}, false);
    const Bytes message = wsFrame(0x82, complemented(wireMessage(19, 0, text("{}"))), false);
    stream.insert(stream.end(), message.begin(), message.end());
    for (size_t chunk : {size_t(1), size_t(2), size_t(5), stream.size()}) {
        WebSocketReader reader;
        std::vector<WebSocketFrame::Kind> kinds;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            const size_t take = std::min(chunk, stream.size() - at);
            ASSERT_TRUE(reader.append(std::span<const uint8_t>(stream.data() + at, take)));
            // One read can complete several frames, so next is called until it says needMore. With
            // the whole stream in one append, both frames come out of this loop in a single round.
            for (WebSocketFrame frame = reader.next(); frame.kind != WebSocketFrame::Kind::needMore;
                 frame = reader.next()) {
                kinds.push_back(frame.kind);
            }
        }
        EXPECT_EQ((std::vector<WebSocketFrame::Kind>{WebSocketFrame::Kind::ping, WebSocketFrame::Kind::message}),
                  kinds)
            << "chunk " << chunk;
        // Nothing may stay behind once the last frame is out, or it would be taken for the start
        // of the next one.
        EXPECT_EQ(0u, reader.buffered());
    }
}

TEST(RelayProtocolTest, UpgradeRequestAndAnswerGatheredOverReads)
{
    // The whole text is compared, so header order and line ends count. The caller's protocol names
    // follow the built-in one after a comma, and the key is sent as given.
    EXPECT_EQ("GET /ws HTTP/1.1\r\nHost: h:8443\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Protocol: hcx-vantor-v1,a,b\r\n\r\n",
              webSocketUpgradeRequest("h", 8443, "/ws", "a2V5", "a,b"));
    // With no names of the caller's own, the built-in name must end the line without a trailing
    // comma.
    EXPECT_NE(std::string::npos,
              webSocketUpgradeRequest("h", 1, "/", "k", "").find("Sec-WebSocket-Protocol: hcx-vantor-v1\r\n\r\n"));

    // The accept value is just "x" and the answer still counts as complete: the reader gathers the
    // head and leaves judging that value to others.
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: x\r\n\r\n";
    const std::string frameAfter = "\x82\x00";
    const std::string answer = head + frameAfter;
    for (size_t chunk : {size_t(1), size_t(7), answer.size()}) {
        UpgradeHeadReader reader;
        UpgradeHeadReader::Step step = UpgradeHeadReader::Step::needMore;
        // Feeding stops at the first step other than needMore, so with small chunks the bytes
        // after the head may never be offered.
        for (size_t at = 0; at < answer.size() && step == UpgradeHeadReader::Step::needMore; at += chunk) {
            const size_t take = std::min(chunk, answer.size() - at);
            step = reader.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()) + at,
                                                          take));
        }
        ASSERT_EQ(UpgradeHeadReader::Step::complete, step) << "chunk " << chunk;
        // The head ends with its blank line, even when the same read brought bytes that lie behind
        // it.
        EXPECT_EQ(head, reader.head());
        // Bytes behind the head belong to the frame reader, never lost.
        if (chunk == answer.size()) {
            // Only a single read is sure to have handed over everything behind the head, so only
            // then is the amount known.
            EXPECT_EQ(frameAfter.size(), reader.rest().size());
        }
    }
    UpgradeHeadReader endless;
    const std::string start = "HTTP/1.1 101 OK\r\nX: ";
    EXPECT_EQ(UpgradeHeadReader::Step::needMore,
              endless.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(start.data()), start.size())));
    // The filler alone is as long as the limit and has no blank line, so together with the start
    // already held it goes over.
    const Bytes filler(kMaxUpgradeHeadBytes, 'a');
    EXPECT_EQ(UpgradeHeadReader::Step::tooLong, endless.append(filler));
    UpgradeHeadReader garbage;
    // The blank line at the end does not help: a head that does not begin as an HTTP answer is
    // refused as malformed, not as unfinished.
    const Bytes junk = text("\x01\x02\x03 nonsense\r\n\r\n");
    EXPECT_EQ(UpgradeHeadReader::Step::malformed, garbage.append(junk));
}

TEST(RelayProtocolTest, RedirectLocations)
{
    // https and wss are followed, in either letter case. A missing port becomes 8443 and a missing
    // path "/". Other schemes, relative or empty locations and an empty host are refused.
    struct Row
    {
        const char* location;
        bool followed;
        const char* host;
        int32_t port;
        const char* path;
    } rows[] = {
        {"https://h2:9443/x", true, "h2", 9443, "/x"},
        {"wss://h3", true, "h3", 8443, "/"},
        {"WSS://h4/p", true, "h4", 8443, "/p"},
        {"tcp://h5:7443", false, "", 0, ""},
        {"http://h6/", false, "", 0, ""},
        {"/relative", false, "", 0, ""},
        {"", false, "", 0, ""},
        {"wss://:9443/x", false, "", 0, ""},
    };
    for (const Row& row : rows) {
        RedirectTarget target;
        ASSERT_EQ(row.followed, parseRedirectLocation(row.location, target)) << row.location;
        if (row.followed) {
            EXPECT_EQ(row.host, target.host) << row.location;
            EXPECT_EQ(row.port, target.port) << row.location;
            EXPECT_EQ(row.path, target.path) << row.location;
            // Both https and wss give protocol 1, the same number the talk tests pass for their
            // wss entry.
            EXPECT_EQ(1, target.protocol);
        }
    }
}

TEST(RelayProtocolTest, InboundJsonReaders)
{
    Bytes built;
    ASSERT_TRUE(buildMessage(built, registerStream_Response, 4,
                             text(R"({"big":70000,"neg":-1,"frac":3.9,"flag":true,"s":"OK","txt":"x","n":null})")));
    InboundMessage message(built);
    ASSERT_TRUE(message.parseJsonPayload());
    // Numbers are cut to 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535. A fraction loses its
    // decimals and true counts as 1. Strings, null and missing names leave the caller's value
    // alone.
    struct Row
    {
        const char* name;
        uint16_t expected;
    } rows[] = {{"big", 4464}, {"neg", 65535}, {"frac", 3}, {"flag", 1}, {"txt", 77}, {"n", 77}, {"none", 77}};
    for (const Row& row : rows) {
        // 77 is a value that no conversion in the table yields, so finding it again proves the
        // reader wrote nothing.
        uint16_t value = 77;
        message.getUint16(row.name, &value);
        EXPECT_EQ(row.expected, value) << row.name;
    }
    std::string result = "kept";
    // A number is not turned into text: the string keeps what it held before.
    message.getString("big", &result);
    EXPECT_EQ("kept", result);
    message.getString("s", &result);
    EXPECT_EQ("OK", result);

    // An empty payload, text after a complete object and an object cut short must all fail to
    // parse.
    for (const std::string& payload : {std::string(), std::string("{\"a\":1} x"), std::string("{\"a\":")}) {
        ASSERT_TRUE(buildMessage(built, registerStream_Response, 0, text(payload)));
        InboundMessage bad(built);
        EXPECT_FALSE(bad.parseJsonPayload()) << payload;
        uint16_t value = 5;
        // After a failed parse the readers find nothing, even in the payload where a valid "a"
        // stood before the stray text.
        bad.getUint16("a", &value);
        EXPECT_EQ(5, value);
    }
    // An array is valid JSON, so parsing succeeds, but it has no named fields. The reader must
    // then leave the value alone instead of failing on the wrong type.
    ASSERT_TRUE(buildMessage(built, registerStream_Response, 0, text("[1,2]")));
    InboundMessage notObject(built);
    ASSERT_TRUE(notObject.parseJsonPayload());
    uint16_t value = 5;
    notObject.getUint16("a", &value);
    EXPECT_EQ(5, value);
}

} // namespace
