#pragma once

// The SAP/SDP group advert as pure functions over bytes: the writer that
// turns our due groups into packets and the reader that checks and reads
// another engine's packet.  No socket, clock, lock or log inside, so both
// can be tested, fuzzed and measured on their own; the discovery manager
// wraps them with its maps, its schedule and its log lines.
//
// Packet (multi-byte fields big-endian):
//   0   1  flags 0x20: SAP version 1, IPv4, announcement, clear, uncompressed
//   1   1  authentication length 0
//   2   2  message identifier hash: CRC-16/CCITT-FALSE of the body
//   4   4  originating source: the configured SAP group address
//   8  29  payload type: kPayloadType and its NUL
//  37   n  body: text lines, each ended by CR LF
// Body lines: one "a=corvelgroup:" line per group, "t=0 0", "a=corvelnode:",
// "a=tool:", "a=corveldigest:" (SHA-256 of the advert constant and of every
// earlier line without its line end, 64 upper-case hex digits).
//
// The digest marks an advert as ours and catches damage on the way; it is no
// signature: anyone who knows the constant can make one.
//
// Reentrant, never throws (short of memory); the reader checks every offset
// against the datagram's end and needs no NUL after it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Crypto
{
class Digester;
}

namespace Sap
{

// Where the fixed header's parts sit.
inline constexpr size_t kMinimumHeaderBytes = 8;
inline constexpr size_t kPayloadTypeOffset = 8;
inline constexpr size_t kBodyOffset = 37;
inline constexpr uint8_t kAnnouncementFlags = 0x20;

// Our advert format's media type: exactly 28 characters, so that with its NUL
// it fills bytes 8 to 36 and the body starts at 37.
inline constexpr std::string_view kPayloadType = "application/vnd.corvel.group";
static_assert(kPayloadType.size() == 28);

// The built-in advert constant (38 characters, a braced GUID).  Writer and
// reader feed it to the digest first; it never travels.  Sites may set their
// own through kAdvertConstantVariable.
inline constexpr std::string_view kDefaultAdvertConstant = "{5B1E7C42-9D03-4A6F-B8E2-71C4D0A93F65}";
static_assert(kDefaultAdvertConstant.size() == 38);
inline constexpr const char* kAdvertConstantVariable = "CORVEL_SAP_ADVERT_CONSTANT";

// Bytes one advert packet may take when it carries more than one group.  The
// readers of other engines drop a datagram over 4096 bytes, and a multicast
// datagram that IP must fragment is lost whenever any fragment is; 1400 keeps
// one packet inside an Ethernet frame with room for tunnels.  A group whose
// line alone does not fit still goes, in a packet of its own.
inline constexpr size_t kMaxAdvertBytes = 1400;

// Line prefixes.
inline constexpr std::string_view kGroupPrefix = "a=corvelgroup:";
inline constexpr std::string_view kNodePrefix = "a=corvelnode:";
inline constexpr std::string_view kToolPrefix = "a=tool:";
inline constexpr std::string_view kDigestPrefix = "a=corveldigest:";
inline constexpr std::string_view kTimeLine = "t=0 0";

// ASCII letters upper-cased; other bytes as they are.
std::string upperCase(std::string_view text);

// True for a braced GUID of 38 characters ({8-4-4-4-12 hex digits, either
// case}): the form an advert constant must have.
bool isAdvertConstant(std::string_view text);

// One of our groups as it goes into a line.
struct GroupAdvert
{
    std::string id;
    int32_t type = 0;
    std::string rxAddress;
    int32_t rxPort = 0;
    std::string txAddress;
    int32_t txPort = 0;
};

// The group's line, never cut: four fields when receive and transmit share
// address (exact text) and port, else six with a comma after the type.
std::string groupLine(const GroupAdvert& group);

// The longest datagram a reader takes: the discovery sockets drop a longer
// one whole (UdpSocketConnection::kReceiveBufferBytes).
inline constexpr size_t kMaxReadableAdvertBytes = 4096;
// The longest group id and address a group line carries.  An advert goes out
// however long its one line, so a group past these would be announced in a
// datagram that every reader drops: never discovered, with nothing to say
// so.  With them, a line and its trailer fit kMaxReadableAdvertBytes with
// room to spare (host names end at 253 characters; ids are GUIDs).
inline constexpr size_t kMaxGroupIdBytes = 1024;
inline constexpr size_t kMaxAddressBytes = 255;

// True when text can stand as one field of a group line.  A blank would
// shift every field after it; a CR or LF would split the line, so that the
// readers' digest, taken line by line, no longer matched the writer's and
// they refused the whole packet: the other groups' adverts with it.
bool fitsGroupLine(std::string_view text);

// Everything but the group lines.
struct AdvertTrailer
{
    std::string_view nodeId;           // "a=corvelnode:" line; left out when empty
    std::string_view toolDescription;  // "a=tool:" line; left out when empty
    std::string_view originAddress;    // dotted IPv4; anything else gives 0.0.0.0
    std::string_view advertConstant;
};

// One advert packet carrying the group lines in the order given.  digester:
// a SHA-256 digester that the writer initialises afresh for the packet, or
// null to send without the digest line; one that fails sets *digesterFailed
// (when given) and the packet goes without it.  A body whose CRC is 0 gets
// hash 1: readers refuse hash 0, which would leave the groups of such a body
// undiscoverable for good.
std::vector<uint8_t> buildAdvert(std::span<const std::string> groupLines, const AdvertTrailer& trailer,
                                 Crypto::Digester* digester, bool* digesterFailed = nullptr);

// The group lines spread over as few packets as keep each within maxBytes,
// in order, each packet complete with its own trailer and digest; a line
// that does not fit with its trailer goes alone.  Nothing for no lines.
std::vector<std::vector<uint8_t>> buildAdverts(std::span<const std::string> groupLines, const AdvertTrailer& trailer,
                                               size_t maxBytes, Crypto::Digester* digester,
                                               bool* digesterFailed = nullptr);

// The body text of a packet built here (for the debug log line).
std::string_view bodyText(std::span<const uint8_t> packet);

// Why a datagram's header was refused, in the order the checks run.
enum class HeaderVerdict
{
    accepted,
    tooSmall,            // shorter than 8 bytes
    badVersion,          // top three bits not 001
    badAddressType,      // 0x10: IPv6 origin
    badReserved,         // 0x08
    badMessageType,      // 0x04: deletion
    encrypted,           // 0x02
    compressed,          // 0x01
    authenticated,       // authentication length not 0
    zeroHash,            // message identifier hash 0
    noPayloadType,       // shorter than 38 bytes
    foreignPayloadType,  // bytes 8 to 36 are not our media type and NUL
};

HeaderVerdict checkHeader(std::span<const uint8_t> datagram);
// The warning for a refusal, without the "{%p} " that starts the log line.
const char* headerMessage(HeaderVerdict verdict);

// One group line read back.
struct GroupLine
{
    std::string id;  // upper-cased
    int32_t type = 0;
    std::string rxAddress;
    int32_t rxPort = 0;
    std::string txAddress;
    int32_t txPort = 0;
    // Tokens after the sixth; the line is warned about once, whole.
    size_t extraTokens = 0;
};

// Reads what follows "a=corvelgroup:" by the token rules: tokens at single
// blanks, an empty token ends the line; a bad type or port reads as 0; a
// missing transmit side (empty address or port 0) copies the receive side.
GroupLine readGroupLine(std::string_view text);

// What a body says.
struct Advert
{
    std::string nodeId;  // upper-cased; empty: no node line
    std::string toolDescription;
    std::string receivedDigest;
    std::string computedDigest;  // empty without a digester
    bool digesterFailed = false;
    // Group lines with an id; one whose id is empty (nothing after the
    // prefix, or a blank first) is noted as not understood instead.
    std::vector<GroupLine> groups;
    // Lines in order that are warned about: unknown lines (extended false)
    // and group lines with tokens beyond the sixth (once per line, however
    // many), the first kMaxNotices of them; omittedNotices counts the rest.
    struct Notice
    {
        std::string line;
        bool extended = false;
    };
    std::vector<Notice> notices;
    size_t omittedNotices = 0;
};

// Notices one advert keeps.  A datagram of 4096 bytes holds some two
// thousand short lines or surplus tokens: noted one by one, each with a copy
// of its line, it would cost megabytes and as many warnings, from any sender
// and before the digest is checked.
inline constexpr size_t kMaxNotices = 8;

enum class BodyVerdict
{
    accepted,
    noNode,     // no node line, or an empty one: dropped without a word
    badDigest,  // digest missing or different
};

// Reads the body of a datagram whose header passed.  digester: initialised
// afresh here, or null to accept without the digest check; one that fails to
// initialise counts as null and sets out.digesterFailed.
BodyVerdict readBody(std::span<const uint8_t> datagram, std::string_view advertConstant, Crypto::Digester* digester,
                     Advert& out);

} // namespace Sap
