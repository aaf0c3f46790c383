#pragma once

// The byte formats a group reads on receive, as pure functions: the RTP
// shape groups accept, blobs (RTP-carried on audio groups, bare on presence
// groups), the TX begin notification, RFC 4733 telephone events and RTCP
// compounds.  Nothing here touches a socket, a clock or the group: every
// function reads only inside the bytes it is lent (through ByteReader) and
// never writes to them, so the receive path can hand the same bytes on to
// bridge targets unchanged.  Any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/media/RtpHeader.hpp"

namespace GroupWire
{

// The blob header: version, reserved, payload type, source and target node.
inline constexpr size_t kBlobHeaderBytes = 35;
inline constexpr uint8_t kBlobVersion = 1;
// On audio groups the header rides as an RTP header extension of this
// profile and length (35 bytes and one pad byte); the body is the payload.
inline constexpr uint16_t kBlobProfile = 0x0779;
inline constexpr uint16_t kBlobExtensionWords = 9;
// 12-byte RTP header, 4-byte extension header, 36-byte extension body.
inline constexpr size_t kRtpBlobBodyOffset = 52;
// The longest talker extension body a TX begin notification may carry
// after its fixed part.
inline constexpr size_t kMaxTxBeginExtensionBytes = 46;
// The transmit side's keep-alive, never handed to the main queue.
inline constexpr char kRangerPacket[] = "275RR";
inline constexpr size_t kRangerPacketBytes = 5;

// Group kinds as the configuration numbers them.
inline constexpr int kGroupAudio = 1;
inline constexpr int kGroupPresence = 2;
inline constexpr int kGroupRaw = 3;

// An audio datagram as groups accept it: at least 12 bytes, RTP version 2,
// no CSRC list, and any extension and padding inside the datagram.  The
// header's offsets describe the datagram when true.
bool readGroupRtp(std::span<const uint8_t> datagram, RtpHeader& out);

// True for the 5-byte ranger keep-alive.
bool isRangerPacket(const uint8_t* data, size_t length);

enum class BlobParse
{
    notBlob,  // not a blob: the datagram goes on as audio or presence data
    empty,    // a blob header with no body: consumed, nothing reported
    blob,
};

struct BlobView
{
    uint8_t payloadType = 0;
    std::array<uint8_t, 16> source{};
    std::array<uint8_t, 16> target{};
    std::span<const uint8_t> body;
};

// Reads a blob.  groupType kGroupAudio: rtp must be the datagram's parsed
// header (readGroupRtp); the header travels in an extension of profile
// 0x0779 and 9 words.  kGroupPresence: the header is the first 35 bytes.
// Other types are never blobs.  The version is checked before the body's
// length, so a short datagram of another version is never taken for an empty
// blob.
BlobParse readBlob(int groupType, std::span<const uint8_t> datagram, const RtpHeader* rtp, BlobView& out);

// True when all 16 bytes are zero (a node id that names no node).
bool isNullNodeId(std::span<const uint8_t, 16> id);

enum class TxBeginParse
{
    notNotification,  // not a TX begin notification (or one whose payload
                      // does not start with 00 01): the datagram goes on
    drop,             // a malformed notification: drop the datagram
    convert,          // turn it into a synthetic talker packet
};

struct TxBegin
{
    uint32_t ssrc = 0;
    uint16_t payloadType = 0;
    std::span<const uint8_t> extensionBody;  // at most 46 bytes, a talker extension body
};

// The TX begin notification inside an audio datagram whose parsed header is
// rtp: payload type blobPayloadType, an 0x0779 extension of 9 words whose
// header names version 1 and blob payload type 42, a payload that starts with
// 00 01.
TxBeginParse readTxBegin(std::span<const uint8_t> datagram, const RtpHeader& rtp, uint16_t blobPayloadType,
                         TxBegin& out);

struct Rfc4733Event
{
    uint8_t id = 0;
    bool end = false;
    bool reserved = false;
    uint8_t volume = 0;
    uint16_t duration = 0;
};

// The telephone events of a payload: floor(length / 4) events of 4 bytes.
std::vector<Rfc4733Event> readRfc4733Events(std::span<const uint8_t> payload);
// The event's key character: "0123456789*#ABCD"[id], '?' beyond.
char rfc4733EventChar(uint8_t id);
// The events as the compact JSON array the group reports.
std::string rfc4733EventsJson(const std::vector<Rfc4733Event>& events);

// Walks an RTCP compound.  False on a packet whose version is not 2 or whose
// length runs past the compound, or a source description item longer than
// its packet.  Each source description sets ssrc to its first chunk's SSRC
// and, for a CNAME item, cname to the item's text.  The bytes are only read.
bool readRtcpCompound(std::span<const uint8_t> compound, uint32_t& ssrc, std::string& cname);

// The packet dump's lines, each without the "{group} id direction " prefix
// the group puts in front: the datagram line, then, when the datagram
// carries a talker extension of 1 to 11 words, its decoded fields.
std::vector<std::string> describePacket(std::span<const uint8_t> datagram);

} // namespace GroupWire
