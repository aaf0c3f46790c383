#pragma once

// The relay link's framing, with no socket, thread or clock inside: the
// 10-byte relay header, the reassembly of relay messages from a TLS or QUIC
// byte stream, the WebSocket frames a "wss" link carries them in, the
// gathering of the WebSocket upgrade answer, and the typed readers of an
// inbound JSON payload.  The link's reader feeds these with what it read and
// acts on their verdicts; the fuzz targets feed them anything at all.
//
// Every reader checks offset + need against what it holds before it reads,
// and every length field against the largest relay message, so that no
// input makes one read past its bytes or hold more than one message.
//
// Threads: plain values; one owner at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ProtocolUtils
{

// ---- Relay header ---------------------------------------------------------------

inline constexpr size_t kHeaderBytes = 10;
inline constexpr uint8_t kVersion = 1;
// The largest payload a relay message carries: the length field is 16 bits,
// and relays refuse anything above this.
inline constexpr size_t kMaxPayloadBytes = 0x7C00;  // 31744
inline constexpr size_t kMaxMessageBytes = kHeaderBytes + kMaxPayloadBytes;  // 31754
// The longest WebSocket frame head a relay message can need: 2 bytes, a
// 64-bit length, a masking key.
inline constexpr size_t kMaxWebSocketHeadBytes = 14;
// What a "wss" link holds at most: one whole frame of the largest message.
inline constexpr size_t kMaxWebSocketBufferBytes = kMaxMessageBytes + kMaxWebSocketHeadBytes;
// The upgrade answer is a short head; a relay that sends more without
// ending it is not a relay.
inline constexpr size_t kMaxUpgradeHeadBytes = 4096;

enum Op : uint16_t
{
    registerStream = 1,
    registerStream_Response = 2,
    unregisterStream = 3,
    unregisterStream_Response = 4,
    blockStream_Response = 6,
    unblockStream_Response = 8,
    forwardStreamMessage = 9,
    roundtrip_Request = 10,
    roundtrip_Response = 11,
    serverMediaStreamingInfo = 16,
    enableUdpStreaming = 17,
    disableUdpStreaming = 18,
    hello = 19,
    udpStreamingSenderReport = 20,
    udpStreamingReceiverReport = 21,
    udpStreamingProbe_Request = 22,
    peerAuth_Request = 24,
    peerAuth_Response = 25,
};

struct Header
{
    uint8_t version = 0;
    uint8_t reserved = 0;
    uint16_t op = 0;
    uint32_t transactionId = 0;
    uint16_t payloadLength = 0;
};

// Why a received header is refused; the texts are the link's log words.
enum class HeaderFault
{
    none,
    badVersion,     // "invalid protocol version"
    badLength,      // "invalid payload size"
};
const char* headerFaultText(HeaderFault fault);

// Writes a header in host order, as messages are built inside the program
// (the writer turns it to network order just before it writes).
void writeHostHeader(uint8_t* out, uint16_t op, uint32_t transactionId, uint16_t payloadLength);
// Reads a header that is in host order.
Header readHostHeader(const uint8_t* header);
// Checks a header as it came off the wire (network order).  The reserved
// byte and the op are not checked: the dispatcher refuses unknown ops.
HeaderFault checkWireHeader(const uint8_t* header);
// Network to host order, in place.
void wireHeaderToHost(uint8_t* header);

// Host to network order, in place: for messages that leave through a path
// that sends bytes as they are (the UDP streamer).
void hostHeaderToWire(uint8_t* header);

// The relay message one UDP data datagram carries, header in network order,
// checked against the datagram itself: no whole header; a header fault as
// checkWireHeader finds it; or a length field claiming bytes the datagram
// does not hold, which would send a handler reading past the datagram.
enum class DatagramCheck
{
    accept,
    tooShort,    // fewer than kHeaderBytes bytes
    badVersion,  // "invalid protocol version"
    badLength,   // "invalid payload size": above the largest payload or beyond the datagram
};
DatagramCheck checkDatagramMessage(std::span<const uint8_t> payload);
// The log word of a refusal ("" for accept and tooShort, which logs its size).
const char* datagramCheckText(DatagramCheck check);

// Builds a whole message in host order into out (resized): header and
// payload.  False, out untouched, when the payload is over
// kMaxPayloadBytes: the length field could not say it.
bool buildMessage(std::vector<uint8_t>& out, uint16_t op, uint32_t transactionId,
                  std::span<const uint8_t> payload);

// ---- Relay messages on a byte stream ("tcp", "quic") --------------------------------

// Reassembles relay messages from a TLS or QUIC stream.  The caller reads
// into space() at most space().size() bytes (never more than the current
// message still needs, so a read never takes bytes of the next message) and
// reports how many arrived with advance().
class StreamReader
{
public:
    enum class Step
    {
        needMore,   // read again
        message,    // message() holds one whole message, header in host order
        violation,  // fault() tells why; the link must end
    };

    StreamReader();

    std::span<uint8_t> space();
    Step advance(size_t received);
    // The completed message; valid until the next advance or restart.
    std::span<const uint8_t> message() const { return {_buffer.data(), _messageBytes}; }
    HeaderFault fault() const { return _fault; }
    // Starts over with a header (after a message was taken).
    void restart();
    // A complete header was read on this link.
    bool settled() const { return _settled; }
    void setSettled() { _settled = true; }

private:
    std::vector<uint8_t> _buffer;
    size_t _position = 0;
    size_t _needed = kHeaderBytes;
    size_t _messageBytes = kHeaderBytes;
    bool _readingHeader = true;
    bool _settled = false;
    HeaderFault _fault = HeaderFault::none;
};

// ---- WebSocket frames ("wss") ------------------------------------------------------

struct WebSocketFrame
{
    enum class Kind
    {
        needMore,       // no whole frame yet
        message,        // a binary frame: payload holds one relay message, header in host order
        ping,           // payload: the Ping's bytes, to go back in a Pong
        pong,
        close,
        skipped,        // an opcode the link does not use; detail says which
        protocolError,  // RSV bits, a fragmented or long control frame, a 64-bit
                        // length with its top bit set: the link ends
        violation,      // a frame the largest relay message cannot need, or a binary
                        // payload that is not exactly one relay message: the link ends
    };
    Kind kind = Kind::needMore;
    uint8_t opcode = 0;
    // The unmasked payload (complemented back for a binary frame); the
    // reader's own storage, valid until the next call.
    std::span<const uint8_t> payload;
    // For protocolError and skipped: the log text (without the link's
    // prefix); for violation: the header fault's text.
    std::string detail;
};

// Splits the bytes of a "wss" link into frames.  Holds at most
// kMaxWebSocketBufferBytes: a frame that could not fit is a violation the
// moment its head is read.
class WebSocketReader
{
public:
    WebSocketReader();

    // Appends received bytes; false (nothing appended) when they would
    // overflow the bound, which only a frame next() refuses can cause.
    bool append(std::span<const uint8_t> bytes);
    // The next whole frame, or needMore.  After protocolError or violation
    // the reader is spent: the link ends.
    WebSocketFrame next();
    size_t buffered() const { return _end - _start; }
    // How many bytes append takes now.  Read at most this much: taking the
    // frames out with next() first always leaves room for the rest of a
    // frame that can be whole.
    size_t room() const { return _buffer.size() - buffered(); }

private:
    std::vector<uint8_t> _buffer;
    size_t _start = 0;
    size_t _end = 0;
    std::vector<uint8_t> _payload;
};

// ---- WebSocket upgrade ------------------------------------------------------------

// The upgrade request for the target, each line ended by CR LF.
std::string webSocketUpgradeRequest(const std::string& host, int32_t port, const std::string& path,
                                    const std::string& key, const std::string& additionalProtocols);

// Gathers the upgrade answer over as many reads as it takes, up to
// kMaxUpgradeHeadBytes, and keeps what follows the head (frames the relay
// sent right behind it) for the frame reader.
class UpgradeHeadReader
{
public:
    enum class Step
    {
        needMore,
        complete,   // head() and rest() are set
        malformed,  // not an HTTP head
        tooLong,    // no end of head within kMaxUpgradeHeadBytes
    };
    Step append(std::span<const uint8_t> bytes);
    std::string_view head() const { return std::string_view(_text).substr(0, _headBytes); }
    std::span<const uint8_t> rest() const;

private:
    std::string _text;
    size_t _parsedUpTo = 0;
    size_t _headBytes = 0;
};

// A redirect's Location as the link may follow it: an absolute "wss"
// (or "https") URL with a host.  The port defaults to 8443 and the path to
// "/"; false for anything else (no host, a relative location, another
// scheme), which leaves the entry on its own target.
struct RedirectTarget
{
    std::string host;
    int32_t port = 0;
    std::string path;
    int32_t protocol = 1;
};
bool parseRedirectLocation(const std::string& location, RedirectTarget& target);

// ---- Inbound JSON payloads ------------------------------------------------------

// A received message as its handler reads it: the header in host order and
// the JSON payload, parsed on demand.
class InboundMessage
{
public:
    explicit InboundMessage(std::span<const uint8_t> message);
    ~InboundMessage();

    const Header& header() const { return _header; }
    std::span<const uint8_t> payload() const { return _payload; }
    // Parses the payload as one JSON document; false for an empty payload or
    // anything but one value followed by white space.
    bool parseJsonPayload();
    // The member, when the payload is an object holding it as a number or a
    // boolean, stored as 16 bits (low bits of an integer, a fraction cut
    // towards zero); otherwise out keeps its value.
    void getUint16(const char* name, uint16_t* out) const;
    // The same for 64 bits (missing or mistyped: unchanged).
    void getUint64(const char* name, uint64_t* out) const;
    // The member when it is a string; otherwise out keeps its value.
    void getString(const char* name, std::string* out) const;
    const nlohmann::json& json() const;

private:
    Header _header;
    std::span<const uint8_t> _payload;
    nlohmann::json* _json = nullptr;
};

// ---- The relay's UDP streaming offer (serverMediaStreamingInfo) ----------------------

// What a serverMediaStreamingInfo payload offers, read as the link reads it:
// 16-bit numbers keep their low bits (fractions cut, booleans 0 and 1),
// lastCtr keeps the low 32 bits of an integer, a missing or mistyped key
// leaves 0 or empty, and a keepalive outside 5 to 60 s becomes 15 s.
struct UdpStreamingOffer
{
    uint16_t cryptoType = 0;
    uint16_t sessionId = 0;
    uint32_t lastCtr = 0;
    std::string address;              // empty: the link's own host
    uint16_t keepaliveIntervalSecs = 15;
    uint16_t port = 0;
    std::string streamingPwd;
    uint16_t bytesInIvField = 0;
    // The offer names a session, a port and a key (the address is checked
    // once it has been resolved).
    bool usable() const { return sessionId != 0 && port != 0 && !streamingPwd.empty(); }
};
// False when the payload is not JSON.
bool readUdpStreamingOffer(InboundMessage& message, UdpStreamingOffer& offer);

} // namespace ProtocolUtils
