// Feeds arbitrary bytes to the relay link's readers as a socket would hand
// them over.  The first byte picks the reader and the size of each read:
// whatever arrives, no reader may hand over a message that is not one whole
// valid relay message, hold more than its bound, or read outside its bytes.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/relay/RelayProtocol.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace
{
using FuzzChecks::check;
using namespace ProtocolUtils;

// Called for each message that stream and drain obtain from a reader. It re-derives validity from
// the bytes themselves, so a reader that lets a bad frame through is caught here.
void checkMessage(std::span<const uint8_t> message)
{
    // The size is tested first because readHostHeader gets only a pointer and cannot know how many
    // bytes lie behind it.
    check(message.size() >= kHeaderBytes && message.size() <= kMaxMessageBytes);
    const Header header = readHostHeader(message.data());
    check(header.version == kVersion);
    // Equality rules out both a truncated payload and bytes of a following message stuck to the
    // end.
    check(kHeaderBytes + header.payloadLength == message.size());
    InboundMessage inbound(message);
    // The lookup results are ignored; the calls are there to run the getters over arbitrary JSON.
    if (inbound.parseJsonPayload()) {
        uint16_t token = 0;
        std::string result;
        uint64_t ts = 0;
        inbound.getUint16("serverToken", &token);
        inbound.getString("result", &result);
        inbound.getUint64("clientTs", &ts);
    }
}

// The bytes are copied into space that the reader itself provides, and advance then reports how
// far that took it.
void stream(std::span<const uint8_t> bytes, size_t chunk)
{
    StreamReader reader;
    size_t at = 0;
    while (at < bytes.size()) {
        std::span<uint8_t> space = reader.space();
        check(space.size() <= kMaxMessageBytes);
        // The smallest limit wins: with chunk 64, 10 bytes of space and 3 bytes left, take is 3.
        const size_t take = std::min({chunk, space.size(), bytes.size() - at});
        std::memcpy(space.data(), bytes.data() + at, take);
        at += take;
        const StreamReader::Step step = reader.advance(take);
        if (step == StreamReader::Step::violation) {
            check(reader.fault() != HeaderFault::none);
            return;
        }
        if (step == StreamReader::Step::message) {
            checkMessage(reader.message());
            // Restarting comes after checkMessage, which still reads the message the reader
            // returned.
            reader.restart();
        }
    }
}

// Returns false when the link would end.
bool drain(WebSocketReader& reader)
{
    // Only the returns leave this loop; a break ends the switch and leads to the buffer check
    // below.
    for (;;) {
        const WebSocketFrame frame = reader.next();
        switch (frame.kind) {
        case WebSocketFrame::Kind::needMore:
            return true;
        case WebSocketFrame::Kind::message:
            checkMessage(frame.payload);
            break;
        case WebSocketFrame::Kind::ping:
            // 125 bytes is the WebSocket limit for a control frame's payload.
            check(frame.payload.size() <= 125);
            break;
        case WebSocketFrame::Kind::close:
        case WebSocketFrame::Kind::protocolError:
        case WebSocketFrame::Kind::violation:
            return false;
        default:
            break;
        }
        check(reader.buffered() <= kMaxWebSocketBufferBytes);
    }
}

void webSocket(std::span<const uint8_t> bytes, size_t chunk)
{
    WebSocketReader reader;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t take = std::min({chunk, reader.room(), bytes.size() - at});
        // Taking the frames out first always leaves room (the bound holds a
        // whole frame).
        check(take > 0);
        check(reader.append(bytes.subspan(at, take)));
        at += take;
        if (!drain(reader)) {
            return;
        }
    }
}

// Once the head is complete, the bytes read past it go to a WebSocketReader. If the input runs out
// first, the whole of it is tried as a redirect location instead.
void upgrade(std::span<const uint8_t> bytes, size_t chunk)
{
    UpgradeHeadReader reader;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t take = std::min(chunk, bytes.size() - at);
        const UpgradeHeadReader::Step step = reader.append(bytes.subspan(at, take));
        at += take;
        if (step == UpgradeHeadReader::Step::complete) {
            check(reader.head().size() <= kMaxUpgradeHeadBytes);
            // Head and rest together cannot exceed the bytes appended so far, or the reader would
            // have invented some.
            check(reader.head().size() + reader.rest().size() <= at);
            WebSocketReader frames;
            // append is only required to succeed when the rest fits the new reader's room.
            if (reader.rest().size() <= frames.room()) {
                check(frames.append(reader.rest()));
                drain(frames);
            }
            return;
        }
        if (step != UpgradeHeadReader::Step::needMore) {
            return;
        }
    }
    RedirectTarget target;
    if (parseRedirectLocation(std::string(bytes.begin(), bytes.end()), target)) {
        check(!target.host.empty() && target.port > 0 && !target.path.empty());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint8_t mode = data[0];
    // The upper six bits give a chunk of 1 to 64 and the lower two pick the reader: mode 13 means
    // chunk 4 and webSocket.
    const size_t chunk = 1 + (mode >> 2);
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    switch (mode & 3) {
    case 0:
        stream(bytes, chunk);
        break;
    case 1:
        webSocket(bytes, chunk);
        break;
    case 2:
        upgrade(bytes, chunk);
        break;
    default:
        // Here no reader has vetted the header, so its payload length may disagree with the real
        // size; only a full header's worth of bytes is guaranteed.
        if (bytes.size() >= kHeaderBytes) {
            InboundMessage inbound(bytes);
            if (inbound.parseJsonPayload()) {
                uint16_t value = 0;
                inbound.getUint16("clientToken", &value);
            }
        }
        break;
    }
    return 0;
}
