// The relay link's framing core: headers, stream reassembly, WebSocket
// frames, the upgrade answer and the inbound JSON readers.

#include "engine/relay/RelayProtocol.hpp"

#include "runtime/utils/Http.hpp"
#include "runtime/utils/Text.hpp"
#include "runtime/utils/Url.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ProtocolUtils
{

namespace
{

// The bytes are promoted to int before the shift, so nothing is lost: 0x7C and 0x00 give 0x7C00.
// Two bytes must be readable at p, which needs no alignment.
uint16_t readBe16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Each byte is widened to 32 unsigned bits before its shift, because a top byte of 0x80 or more
// shifted by 24 as a plain int would run into the sign bit.
uint32_t readBe32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

} // namespace

const char* headerFaultText(HeaderFault fault)
{
    switch (fault) {
    case HeaderFault::badVersion:
        return "invalid protocol version";
    case HeaderFault::badLength:
        return "invalid payload size";
    default:
        return "";
    }
}

// The three fields are copied in the machine's own byte order, and memcpy lets out be unaligned.
// out must have room for kHeaderBytes bytes.
void writeHostHeader(uint8_t* out, uint16_t op, uint32_t transactionId, uint16_t payloadLength)
{
    out[0] = kVersion;
    out[1] = 0;
    std::memcpy(out + 2, &op, 2);
    std::memcpy(out + 4, &transactionId, 4);
    std::memcpy(out + 8, &payloadLength, 2);
}

Header readHostHeader(const uint8_t* header)
{
    Header out;
    out.version = header[0];
    out.reserved = header[1];
    std::memcpy(&out.op, header + 2, 2);
    std::memcpy(&out.transactionId, header + 4, 4);
    std::memcpy(&out.payloadLength, header + 8, 2);
    return out;
}

// The version is judged before the length, so a header wrong in both reports badVersion. A length
// of exactly 31744 passes and 31745 does not. The caller must already hold ten bytes, as the
// length sits in bytes 8 and 9.
HeaderFault checkWireHeader(const uint8_t* header)
{
    if (header[0] != kVersion) {
        return HeaderFault::badVersion;
    }
    if (readBe16(header + 8) > kMaxPayloadBytes) {
        return HeaderFault::badLength;
    }
    return HeaderFault::none;
}

// All three fields are read into locals first, since the write lands on the same bytes. Bytes 0
// and 1 come out as kVersion and 0, so both readers below save them before the call and put them
// back after it. Calling this twice on one header would swap the fields back on a little-endian
// machine.
void wireHeaderToHost(uint8_t* header)
{
    const uint16_t op = readBe16(header + 2);
    const uint32_t transactionId = readBe32(header + 4);
    const uint16_t length = readBe16(header + 8);
    writeHostHeader(header, op, transactionId, length);
    // writeHostHeader sets version and reserved; keep what arrived.
}

// The fields are copied out before any byte is overwritten, which makes the in-place change
// possible. Shifting instead of copying gives the same wire bytes on any machine: op 17 becomes
// 0x00 0x11. Bytes 0 and 1 stay as they are.
void hostHeaderToWire(uint8_t* header)
{
    const Header host = readHostHeader(header);
    header[2] = static_cast<uint8_t>(host.op >> 8);
    header[3] = static_cast<uint8_t>(host.op);
    header[4] = static_cast<uint8_t>(host.transactionId >> 24);
    header[5] = static_cast<uint8_t>(host.transactionId >> 16);
    header[6] = static_cast<uint8_t>(host.transactionId >> 8);
    header[7] = static_cast<uint8_t>(host.transactionId);
    header[8] = static_cast<uint8_t>(host.payloadLength >> 8);
    header[9] = static_cast<uint8_t>(host.payloadLength);
}

DatagramCheck checkDatagramMessage(std::span<const uint8_t> payload)
{
    // This must come first: the header check below reads up to byte 9.
    if (payload.size() < kHeaderBytes) {
        return DatagramCheck::tooShort;
    }
    switch (checkWireHeader(payload.data())) {
    case HeaderFault::badVersion:
        return DatagramCheck::badVersion;
    case HeaderFault::badLength:
        return DatagramCheck::badLength;
    default:
        break;
    }
    // Only a claim beyond the datagram is refused. A length field of 100 needs 110 bytes, so a
    // datagram of 109 is badLength, while one of 120 is accepted with ten bytes left over.
    if (kHeaderBytes + readBe16(payload.data() + 8) > payload.size()) {
        return DatagramCheck::badLength;
    }
    return DatagramCheck::accept;
}

const char* datagramCheckText(DatagramCheck check)
{
    switch (check) {
    case DatagramCheck::badVersion:
        return headerFaultText(HeaderFault::badVersion);
    case DatagramCheck::badLength:
        return headerFaultText(HeaderFault::badLength);
    default:
        return "";
    }
}

// payload must not point into out, because the resize may move the storage and the header is
// written before the payload is copied.
bool buildMessage(std::vector<uint8_t>& out, uint16_t op, uint32_t transactionId, std::span<const uint8_t> payload)
{
    // The limit also keeps the cast to 16 bits below exact, since 31744 is under 65536.
    if (payload.size() > kMaxPayloadBytes) {
        return false;
    }
    out.resize(kHeaderBytes + payload.size());
    writeHostHeader(out.data(), op, transactionId, static_cast<uint16_t>(payload.size()));
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!payload.empty()) {
        std::memcpy(out.data() + kHeaderBytes, payload.data(), payload.size());
    }
    return true;
}

// ---- StreamReader --------------------------------------------------------------------

StreamReader::StreamReader() : _buffer(kMaxMessageBytes) {}

// The view shrinks as advance() counts bytes in and is empty once a message is complete, until
// restart() asks for the next header. It stays inside the buffer because a payload length is taken
// into _needed only after checkWireHeader has bounded it.
std::span<uint8_t> StreamReader::space()
{
    return {_buffer.data() + _position, _needed};
}

// Works in two rounds over one buffer, first the header and then the payload it announces. For a
// 5-byte payload, _needed runs from 10 to 0, is set to 5, and at 0 again the message is 15 bytes
// long. Short reads only move _position and _needed.
StreamReader::Step StreamReader::advance(size_t received)
{
    // A fault is kept for the life of the reader, as restart() does not clear it; every later call
    // ends here.
    if (_fault != HeaderFault::none) {
        return Step::violation;
    }
    // A count above what was asked for is cut, so _needed cannot wrap below zero.
    received = std::min(received, _needed);
    _position += received;
    _needed -= received;
    if (_needed > 0) {
        return Step::needMore;
    }
    if (_readingHeader) {
        // The conversion writes its own version and reserved bytes, so the received ones are held
        // here and restored after it.
        const uint8_t version = _buffer[0];
        const uint8_t reserved = _buffer[1];
        _fault = checkWireHeader(_buffer.data());
        if (_fault != HeaderFault::none) {
            return Step::violation;
        }
        wireHeaderToHost(_buffer.data());
        _buffer[0] = version;
        _buffer[1] = reserved;
        _readingHeader = false;
        // Stays set through restart(), so it tells about the link and not about the current
        // message.
        _settled = true;
        _needed = readHostHeader(_buffer.data()).payloadLength;
        _messageBytes = kHeaderBytes + _needed;
        // A message without payload is already whole and falls through to the message step; asking
        // for more would hand the caller an empty space to read into.
        if (_needed > 0) {
            return Step::needMore;
        }
    }
    return Step::message;
}

// The old bytes are not erased, only overwritten by the next header, so a view from message() must
// be used up before this call.
void StreamReader::restart()
{
    _position = 0;
    _needed = kHeaderBytes;
    _messageBytes = kHeaderBytes;
    _readingHeader = true;
}

// ---- WebSocketReader ----------------------------------------------------------------

WebSocketReader::WebSocketReader() : _buffer(kMaxWebSocketBufferBytes) {}

// Unread bytes lie between _start and _end. The free room is counted on both sides of them, and
// they are moved only when the tail alone is too short.
bool WebSocketReader::append(std::span<const uint8_t> bytes)
{
    if (bytes.empty()) {
        return true;
    }
    if (bytes.size() > _buffer.size() - buffered()) {
        return false;
    }
    // The total fits but the tail does not, so the unread bytes slide to the front. The ranges can
    // overlap, hence memmove.
    if (bytes.size() > _buffer.size() - _end) {
        std::memmove(_buffer.data(), _buffer.data() + _start, buffered());
        _end -= _start;
        _start = 0;
    }
    std::memcpy(_buffer.data() + _end, bytes.data(), bytes.size());
    _end += bytes.size();
    return true;
}

// Decodes the head afresh on each call and consumes nothing until the whole frame is there, so a
// needMore can be repeated at no loss. Once a frame is taken, its payload is copied out, unmasked
// and judged by opcode. Callers should repeat the call until needMore, as one append may bring
// several frames.
WebSocketFrame WebSocketReader::next()
{
    WebSocketFrame frame;
    const uint8_t* p = _buffer.data() + _start;
    const size_t have = buffered();
    if (have < 2) {
        return frame;
    }
    const bool fin = (p[0] & 0x80) != 0;
    const uint8_t rsv = p[0] & 0x70;
    const uint8_t opcode = p[0] & 0x0F;
    const bool masked = (p[1] & 0x80) != 0;
    // Values up to 125 are the length itself; 126 announces a 16-bit length and 127 a 64-bit one
    // behind the first two bytes. A masked frame with a 16-bit length thus has a head of 2 + 2 + 4
    // = 8 bytes.
    uint64_t length = p[1] & 0x7F;
    size_t head = 2;
    if (length == 126) {
        head = 4;
    } else if (length == 127) {
        head = 10;
    }
    if (masked) {
        head += 4;
    }
    // The length can be judged before the masking key arrives, so the key's four bytes are left
    // out here. The test for the whole frame further down covers them.
    if (have < head - (masked ? 4 : 0)) {
        return frame;
    }
    if (length == 126) {
        length = readBe16(p + 2);
    } else if (length == 127) {
        length = (static_cast<uint64_t>(readBe32(p + 2)) << 32) | readBe32(p + 6);
    }
    frame.opcode = opcode;
    // A 64-bit length may not use its top bit: such a frame is a broken
    // WebSocket stream, not a relay message out of bounds, so it ends the
    // link as the other framing faults do, without the security pause.
    if ((length & (1ull << 63)) != 0) {
        frame.kind = WebSocketFrame::Kind::protocolError;
        frame.detail = "WebSocket frame length has its top bit set";
        return frame;
    }
    // Judged on the announced length, before any of it is awaited: a frame
    // no relay message needs would otherwise hold the link gathering bytes.
    if (length > kMaxWebSocketBufferBytes - head) {
        frame.kind = WebSocketFrame::Kind::violation;
        frame.detail = headerFaultText(HeaderFault::badLength);
        return frame;
    }
    if (have < head + length) {
        return frame;
    }
    // The copy gives the payload storage of its own, so a later append() can move the buffer
    // without touching the span handed out. The next whole frame overwrites it.
    _payload.assign(p + head, p + head + length);
    if (masked) {
        const uint8_t* key = p + head - 4;
        for (size_t i = 0; i < _payload.size(); ++i) {
            _payload[i] ^= key[i % 4];
        }
    }
    // The frame is consumed before its content is judged, so after a ping, a pong or a skipped
    // frame the next call starts at the following one.
    _start += head + static_cast<size_t>(length);
    // An emptied buffer starts again at the front, which spares append() a move.
    if (_start == _end) {
        _start = _end = 0;
    }
    // The span views _payload itself, so the inversion and header conversion done in place below
    // show through it.
    frame.payload = _payload;

    if (rsv != 0) {
        frame.kind = WebSocketFrame::Kind::protocolError;
        frame.detail = "WebSocket frame has non-zero RSV bits";
        return frame;
    }
    // Opcodes from 8 up are control frames. They have to come in one piece and within 125 bytes,
    // whatever the opcode, so these tests stand before the switch.
    if (opcode >= 8) {
        char text[96];
        if (!fin) {
            std::snprintf(text, sizeof(text), "fragmented WebSocket control frame (opcode 0x%X)", opcode);
            frame.kind = WebSocketFrame::Kind::protocolError;
            frame.detail = text;
            return frame;
        }
        if (length > 125) {
            std::snprintf(text, sizeof(text), "WebSocket control frame payload length %zu exceeds 125",
                          static_cast<size_t>(length));
            frame.kind = WebSocketFrame::Kind::protocolError;
            frame.detail = text;
            return frame;
        }
    }
    switch (opcode) {
    case 2: {
        // The inversion covers the relay header too, so it must run before any header byte is
        // read.
        Utils::invertBytes(_payload.data(), _payload.size());
        // One frame is one whole relay message: a shorter payload has no
        // header to read, and a length that disagrees would hand the
        // dispatcher bytes that are not the message it announces.
        if (_payload.size() < kHeaderBytes) {
            frame.kind = WebSocketFrame::Kind::violation;
            frame.detail = headerFaultText(HeaderFault::badLength);
            return frame;
        }
        const HeaderFault fault = checkWireHeader(_payload.data());
        // Unlike a datagram, a frame must match exactly: a 15-byte payload has to announce 5, and
        // neither 4 nor 6 will do. The subtraction cannot wrap, as shorter payloads have returned
        // above.
        if (fault == HeaderFault::none && readBe16(_payload.data() + 8) != _payload.size() - kHeaderBytes) {
            frame.kind = WebSocketFrame::Kind::violation;
            frame.detail = headerFaultText(HeaderFault::badLength);
            return frame;
        }
        if (fault != HeaderFault::none) {
            frame.kind = WebSocketFrame::Kind::violation;
            frame.detail = headerFaultText(fault);
            return frame;
        }
        const uint8_t version = _payload[0];
        const uint8_t reserved = _payload[1];
        wireHeaderToHost(_payload.data());
        _payload[0] = version;
        _payload[1] = reserved;
        frame.kind = WebSocketFrame::Kind::message;
        return frame;
    }
    case 8:
        frame.kind = WebSocketFrame::Kind::close;
        return frame;
    case 9:
        frame.kind = WebSocketFrame::Kind::ping;
        return frame;
    case 10:
        frame.kind = WebSocketFrame::Kind::pong;
        return frame;
    // Continuation and text frames end up here as well as the reserved opcodes. The frame is
    // already consumed, so the caller can log the detail and carry on.
    default: {
        char text[96];
        std::snprintf(text, sizeof(text), "unsupported WebSocket opcode 0x%X (%zu byte payload)", opcode,
                      static_cast<size_t>(length));
        frame.kind = WebSocketFrame::Kind::skipped;
        frame.detail = text;
        return frame;
    }
    }
}

// ---- Upgrade ------------------------------------------------------------------------

std::string webSocketUpgradeRequest(const std::string& host, int32_t port, const std::string& path,
                                    const std::string& key, const std::string& additionalProtocols)
{
    std::string request;
    request.reserve(256);
    request += "GET " + path + " HTTP/1.1\r\n";
    request += "Host: " + host + ":" + std::to_string(port) + "\r\n";
    request += "Upgrade: websocket\r\n";
    request += "Connection: Upgrade\r\n";
    request += "Sec-WebSocket-Key: " + key + "\r\n";
    request += "Sec-WebSocket-Version: 13\r\n";
    request += "Sec-WebSocket-Protocol: hcx-vantor-v1";
    // Further protocols join the same header line after a comma. The line is left open until here,
    // and the closing text ends both it and the whole head.
    if (!additionalProtocols.empty()) {
        request += "," + additionalProtocols;
    }
    request += "\r\n\r\n";
    return request;
}

// Parses all the text gathered so far again on each call, since the end of the head may be split
// between two reads. _parsedUpTo tells the parser how much an earlier call already saw without
// finding the end.
UpgradeHeadReader::Step UpgradeHeadReader::append(std::span<const uint8_t> bytes)
{
    _text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    Utils::HttpHead head;
    std::vector<Utils::HttpHeaderField> fields(64);
    // Only the first 4096 bytes are shown to the parser, so a head must end within them. Frames
    // behind it may take _text past that size without making the answer too long.
    const int64_t result = Utils::parseHttpHeaders(std::string_view(_text).substr(0, kMaxUpgradeHeadBytes),
                                                   Utils::HttpHeadForm::response, head, fields,
                                                   std::min(_parsedUpTo, kMaxUpgradeHeadBytes));
    if (result > 0) {
        _headBytes = static_cast<size_t>(result);
        return Step::complete;
    }
    if (result == Utils::kHttpHeadMalformed) {
        return Step::malformed;
    }
    _parsedUpTo = std::min(_text.size(), kMaxUpgradeHeadBytes);
    // Tested after the parse, so a head that ends exactly at the limit still counts as complete.
    if (_text.size() >= kMaxUpgradeHeadBytes) {
        return Step::tooLong;
    }
    return Step::needMore;
}

// Empty both before a head is complete and when nothing followed it. The view points into _text,
// so a later append() can invalidate it.
std::span<const uint8_t> UpgradeHeadReader::rest() const
{
    if (_headBytes == 0 || _headBytes >= _text.size()) {
        return {};
    }
    return {reinterpret_cast<const uint8_t*>(_text.data()) + _headBytes, _text.size() - _headBytes};
}

bool parseRedirectLocation(const std::string& location, RedirectTarget& target)
{
    std::string scheme;
    std::string host;
    int32_t port = 0;
    std::string path;
    Utils::parseUrl(location, scheme, host, port, path);
    // The scheme is compared in lower case, so "HTTPS" is followed too; it is then treated as
    // "wss".
    scheme = Utils::toLowerAscii(scheme);
    if (scheme == "https") {
        scheme = "wss";
    }
    // Refused before target is written, so the caller's target keeps its values on false.
    if (host.empty() || scheme != "wss") {
        return false;
    }
    target.host = host;
    target.port = port > 0 ? port : 8443;
    target.path = path.empty() ? "/" : path;
    target.protocol = 1;
    return true;
}

// ---- InboundMessage -----------------------------------------------------------------

InboundMessage::InboundMessage(std::span<const uint8_t> message)
{
    // The payload is a view, so the message bytes must outlive this object. A message shorter than
    // a header leaves a zeroed header and an empty payload.
    if (message.size() >= kHeaderBytes) {
        _header = readHostHeader(message.data());
        // The smaller of the announced and the held length wins: a length field of 100 in a
        // 50-byte message gives a payload of 40 bytes.
        const size_t length = std::min<size_t>(_header.payloadLength, message.size() - kHeaderBytes);
        _payload = message.subspan(kHeaderBytes, length);
    }
}

InboundMessage::~InboundMessage()
{
    delete _json;
}

// Parses with exceptions turned off, so bad input shows as a discarded value. The old document is
// replaced only after success, so a failed parse leaves an earlier one readable.
bool InboundMessage::parseJsonPayload()
{
    if (_payload.empty()) {
        return false;
    }
    nlohmann::json parsed = nlohmann::json::parse(_payload.begin(), _payload.end(), nullptr, false);
    if (parsed.is_discarded()) {
        return false;
    }
    delete _json;
    _json = new nlohmann::json(std::move(parsed));
    return true;
}

namespace
{

// Returns a pointer into the document, valid until the next successful parse replaces it. No
// document yet, a payload that is no object and a missing name all give null.
const nlohmann::json* member(const nlohmann::json* json, const char* name)
{
    if (json == nullptr || !json->is_object()) {
        return nullptr;
    }
    auto found = json->find(name);
    return found != json->end() ? &*found : nullptr;
}

// A number or boolean as unsigned 64 bits: integers keep their bits, a
// fraction is cut towards zero, values outside the range keep their low
// bits as an integer would.
bool numberValue(const nlohmann::json& value, uint64_t& out)
{
    if (value.is_boolean()) {
        out = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_unsigned()) {
        out = value.get<uint64_t>();
    } else if (value.is_number_integer()) {
        // A negative integer wraps: -1 becomes all ones, which getUint16 then stores as 65535.
        out = static_cast<uint64_t>(value.get<int64_t>());
    } else if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        // The bound lies just below 2 to the 63rd, so the cast to a signed 64-bit integer stays
        // defined. Past it the getters leave the caller's value alone.
        if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) {
            return false;
        }
        out = static_cast<uint64_t>(static_cast<int64_t>(number));
    } else {
        return false;
    }
    return true;
}

} // namespace

// The low 16 bits are kept, so 70000 is stored as 70000 - 65536 = 4464.
void InboundMessage::getUint16(const char* name, uint16_t* out) const
{
    uint64_t value = 0;
    if (const nlohmann::json* found = member(_json, name); found != nullptr && numberValue(*found, value)) {
        *out = static_cast<uint16_t>(value);
    }
}

void InboundMessage::getUint64(const char* name, uint64_t* out) const
{
    uint64_t value = 0;
    if (const nlohmann::json* found = member(_json, name); found != nullptr && numberValue(*found, value)) {
        *out = value;
    }
}

void InboundMessage::getString(const char* name, std::string* out) const
{
    if (const nlohmann::json* found = member(_json, name); found != nullptr && found->is_string()) {
        *out = found->get<std::string>();
    }
}

// Before a successful parse this gives one shared null value, which lets callers such as
// readUdpStreamingOffer() look names up without a null check.
const nlohmann::json& InboundMessage::json() const
{
    static const nlohmann::json kNull;
    return _json != nullptr ? *_json : kNull;
}

namespace
{
// A signed 32-bit counter: integers keep their low 32 bits, fractions are
// cut, true and false give 1 and 0, anything else 0.
uint32_t counterOf(const nlohmann::json& document, const char* name)
{
    if (!document.is_object()) {
        return 0;
    }
    const auto found = document.find(name);
    if (found == document.end()) {
        return 0;
    }
    if (found->is_boolean()) {
        return found->get<bool>() ? 1u : 0u;
    }
    if (found->is_number_unsigned()) {
        return static_cast<uint32_t>(found->get<uint64_t>());
    }
    if (found->is_number_integer()) {
        // Going through the unsigned 64-bit type makes the cut to 32 bits plain: -1 reads as
        // 0xFFFFFFFF.
        return static_cast<uint32_t>(static_cast<uint64_t>(found->get<int64_t>()));
    }
    if (found->is_number_float()) {
        const double value = std::trunc(found->get<double>());
        // Out of range of a 64-bit integer the conversion is undefined;
        // such a counter means nothing, so it reads as none.
        if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) {
            return 0;
        }
        return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(value)));
    }
    return 0;
}
} // namespace

bool readUdpStreamingOffer(InboundMessage& message, UdpStreamingOffer& offer)
{
    if (!message.parseJsonPayload()) {
        return false;
    }
    // Reset only after the parse, so a payload that is not JSON leaves the caller's offer alone.
    // JSON that is no object still returns true with the defaults, which usable() then turns down.
    offer = UdpStreamingOffer();
    message.getUint16("cryptoType", &offer.cryptoType);
    message.getUint16("sessionId", &offer.sessionId);
    offer.lastCtr = counterOf(message.json(), "lastCtr");
    message.getString("address", &offer.address);
    uint16_t keepalive = 0;
    message.getUint16("keepaliveIntervalSecs", &keepalive);
    // The zero set above stands for a missing or mistyped key and so also leads to 15. 5 and 60
    // are kept as they are; 4 and 61 become 15.
    offer.keepaliveIntervalSecs = keepalive < 5 || keepalive > 60 ? 15 : keepalive;
    message.getUint16("port", &offer.port);
    message.getString("streamingPwd", &offer.streamingPwd);
    message.getUint16("bytesInIvField", &offer.bytesInIvField);
    return true;
}

} // namespace ProtocolUtils
