/*
 * Turns formatted group lines into SAP announcement packets and reads such packets back. On the
 * way out, buildAdverts sizes its batches with fixedBytes and hands each to buildAdvert, which
 * adds every line to packet and digest together and fills in the header last. On the way in,
 * checkHeader judges the fixed header, then readBody splits the body into lines and passes group
 * lines to readGroupLine. Both directions must feed the digest the same bytes in the same order,
 * constant first, or the reader's comparison fails. The digester belongs to the caller and is
 * restarted for each packet, so two calls must not use one at the same time.
 */
#include "engine/discovery/SapAdvert.hpp"

#include "crypto/Digests.hpp"
#include "runtime/utils/Env.hpp"
#include "runtime/utils/Text.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace Sap
{

namespace
{

constexpr std::string_view kLineEnd = "\r\n";

// Does nothing for a null digester, so writer and reader run the same code with and without a
// digest.
void feed(Crypto::Digester* digester, std::string_view text)
{
    if (digester != nullptr) {
        digester->update(text.data(), text.size());
    }
}

// The digester ready for one advert, or null when there is none or it could
// not be set up (noted in *failed).
Crypto::Digester* startDigest(Crypto::Digester* digester, bool* failed)
{
    // Having no digester is the caller's choice, not a failure: the flag stays untouched.
    if (digester == nullptr) {
        return nullptr;
    }
    if (!digester->initialize()) {
        if (failed != nullptr) {
            *failed = true;
        }
        return nullptr;
    }
    return digester;
}

// Bytes of a packet with no group line: header, trailer lines, digest line.
size_t fixedBytes(const AdvertTrailer& trailer)
{
    size_t bytes = kBodyOffset + kTimeLine.size() + kLineEnd.size();
    if (!trailer.nodeId.empty()) {
        bytes += kNodePrefix.size() + trailer.nodeId.size() + kLineEnd.size();
    }
    if (!trailer.toolDescription.empty()) {
        bytes += kToolPrefix.size() + trailer.toolDescription.size() + kLineEnd.size();
    }
    // The digest line is counted even when no digester will write it, so a packet sent without one
    // is smaller than this. With neither node nor tool line the sum is 37 + 7 + 15 + 64 + 2 = 125.
    return bytes + kDigestPrefix.size() + 64 + kLineEnd.size();
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Signed decimal with at most one comma after it; 0 for anything else.
int32_t readType(std::string_view token)
{
    // The six-field form of groupLine writes the type as "1,", so one comma comes off before
    // parsing.
    if (!token.empty() && token.back() == ',') {
        token.remove_suffix(1);
    }
    if (token.empty() || token.size() > 16) {
        return 0;
    }
    // The parser takes a C string, while the token is a view into the datagram with no NUL behind
    // it; the length limit above keeps this copy short.
    const std::string text(token);
    int32_t value = 0;
    return Utils::parseInt32(text.c_str(), &value) ? value : 0;
}

// Unsigned decimal below 65536; 0 for anything else.
int32_t readPort(std::string_view token)
{
    if (token.empty() || token.size() > 16) {
        return 0;
    }
    const std::string text(token);
    uint32_t value = 0;
    // 65535 is the highest port kept. 65536 gives 0, which readGroupLine takes for a missing
    // transmit port.
    return Utils::parseUInt32(text.c_str(), &value) && value < 65536 ? static_cast<int32_t>(value) : 0;
}

} // namespace

std::string upperCase(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        // Plain range tests instead of toupper keep the result independent of the process locale.
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

bool isAdvertConstant(std::string_view text)
{
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') {
        return false;
    }
    for (size_t i = 1; i < 37; ++i) {
        // Counted with the opening brace at 0: eight digits fill 1 to 8, so the dashes fall at 9,
        // 14, 19 and 24, and the last twelve digits fill 25 to 36.
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != '-' : Utils::hexDigitValue(text[i]) < 0) {
            return false;
        }
    }
    return true;
}

std::string groupLine(const GroupAdvert& group)
{
    std::string line(kGroupPrefix);
    line += group.id;
    line += ' ';
    line += std::to_string(group.type);
    // Id G, type 1, receiving at A 5000 and sending to B 5002, becomes "G 1, A 5000 B 5002" after
    // the prefix. Equal sides become "G 1 A 5000", and readGroupLine restores the transmit side
    // from the receive side.
    if (group.rxAddress == group.txAddress && group.rxPort == group.txPort) {
        line += ' ' + group.rxAddress + ' ' + std::to_string(group.rxPort);
    } else {
        line += ", " + group.rxAddress + ' ' + std::to_string(group.rxPort) + ' ' + group.txAddress + ' ' +
                std::to_string(group.txPort);
    }
    return line;
}

bool fitsGroupLine(std::string_view text)
{
    return text.find_first_of(" \r\n") == std::string_view::npos;
}

std::vector<uint8_t> buildAdvert(std::span<const std::string> groupLines, const AdvertTrailer& trailer,
                                 Crypto::Digester* digester, bool* digesterFailed)
{
    Crypto::Digester* digest = startDigest(digester, digesterFailed);
    feed(digest, trailer.advertConstant);

    size_t bodyBytes = fixedBytes(trailer) - kBodyOffset;
    for (const std::string& line : groupLines) {
        bodyBytes += line.size() + kLineEnd.size();
    }
    // The header starts as 37 zero bytes with the body appended behind it; its fields are set at
    // the end, once the hash can be computed.
    std::vector<uint8_t> packet(kBodyOffset);
    packet.reserve(kBodyOffset + bodyBytes);
    auto append = [&packet](std::string_view text) { packet.insert(packet.end(), text.begin(), text.end()); };
    auto line = [&](std::string_view prefix, std::string_view rest) {
        // The line end stays out of the digest because the reader sees its lines already split.
        // Feeding prefix and rest separately gives the same digest as feeding the joined line.
        feed(digest, prefix);
        feed(digest, rest);
        append(prefix);
        append(rest);
        append(kLineEnd);
    };
    for (const std::string& group : groupLines) {
        // groupLine has already put the prefix on, so the line goes in whole.
        line(group, {});
    }
    line(kTimeLine, {});
    if (!trailer.nodeId.empty()) {
        line(kNodePrefix, trailer.nodeId);
    }
    if (!trailer.toolDescription.empty()) {
        line(kToolPrefix, trailer.toolDescription);
    }
    // This line goes through append alone, since a digest cannot cover itself. It has to come
    // last: a line added after it would be digested by the reader but not here.
    if (digest != nullptr) {
        if (digest->finalize()) {
            append(kDigestPrefix);
            append(digest->getHexDigest());
            append(kLineEnd);
        } else if (digesterFailed != nullptr) {
            *digesterFailed = true;
        }
    }

    // Covers the digest line and every CR LF, so nothing may be appended to the body after this.
    uint16_t hash = Utils::crc16Ccitt(packet.data() + kBodyOffset, packet.size() - kBodyOffset);
    if (hash == 0) {
        hash = 1;
    }
    packet[0] = kAnnouncementFlags;
    packet[1] = 0;
    // High byte first: hash 0x12AB is stored as 0x12, 0xAB.
    packet[2] = static_cast<uint8_t>(hash >> 8);
    packet[3] = static_cast<uint8_t>(hash & 0xFF);
    in_addr origin{};
    // inet_pton needs a terminated string, which a view does not promise. Its result is already in
    // network order, so the four bytes are copied unchanged; on failure the zeros set at
    // construction stay.
    const std::string address(trailer.originAddress);
    if (::inet_pton(AF_INET, address.c_str(), &origin) == 1) {
        std::memcpy(&packet[4], &origin, 4);
    }
    std::memcpy(&packet[kPayloadTypeOffset], kPayloadType.data(), kPayloadType.size());
    packet[kPayloadTypeOffset + kPayloadType.size()] = 0;
    return packet;
}

std::vector<std::vector<uint8_t>> buildAdverts(std::span<const std::string> groupLines, const AdvertTrailer& trailer,
                                               size_t maxBytes, Crypto::Digester* digester, bool* digesterFailed)
{
    std::vector<std::vector<uint8_t>> packets;
    const size_t fixed = fixedBytes(trailer);
    size_t first = 0;
    while (first < groupLines.size()) {
        // The first line is taken without a size test, so every round uses up at least one line
        // and the loop ends even if that line exceeds maxBytes.
        size_t bytes = fixed + groupLines[first].size() + kLineEnd.size();
        size_t end = first + 1;
        // With maxBytes 1400, fixed 125 and lines of 98 characters, each line costs 100: twelve
        // bring the packet to 1325, and the thirteenth would make 1425 and opens the next one.
        while (end < groupLines.size() && bytes + groupLines[end].size() + kLineEnd.size() <= maxBytes) {
            bytes += groupLines[end].size() + kLineEnd.size();
            ++end;
        }
        // The failure flag is only ever set, never cleared, so one failed packet marks the whole
        // batch; the caller starts it at false.
        packets.push_back(buildAdvert(groupLines.subspan(first, end - first), trailer, digester, digesterFailed));
        first = end;
    }
    return packets;
}

std::string_view bodyText(std::span<const uint8_t> packet)
{
    // Tested first because the unsigned subtraction below would wrap for a shorter packet. The
    // view returned is good only as long as the packet's bytes.
    if (packet.size() <= kBodyOffset) {
        return {};
    }
    return {reinterpret_cast<const char*>(packet.data() + kBodyOffset), packet.size() - kBodyOffset};
}

HeaderVerdict checkHeader(std::span<const uint8_t> datagram)
{
    // Eight bytes cover all that is read up to the hash test; the size is tested again before the
    // payload type.
    if (datagram.size() < kMinimumHeaderBytes) {
        return HeaderVerdict::tooSmall;
    }
    const uint8_t flags = datagram[0];
    if ((flags >> 5) != 1) {
        return HeaderVerdict::badVersion;
    }
    struct Bit
    {
        uint8_t mask;
        HeaderVerdict verdict;
    };
    static constexpr Bit kBits[] = {
        {0x10, HeaderVerdict::badAddressType}, {0x08, HeaderVerdict::badReserved},
        {0x04, HeaderVerdict::badMessageType}, {0x02, HeaderVerdict::encrypted},
        {0x01, HeaderVerdict::compressed},
    };
    // The first set bit in table order decides: flags 0x23 pass the version test and give
    // encrypted, although the compressed bit is set too.
    for (const Bit& bit : kBits) {
        if ((flags & bit.mask) != 0) {
            return bit.verdict;
        }
    }
    // Authentication data would sit in front of the payload type and shift it; the fixed offsets
    // used below hold only for length 0.
    if (datagram[1] != 0) {
        return HeaderVerdict::authenticated;
    }
    if (datagram[2] == 0 && datagram[3] == 0) {
        return HeaderVerdict::zeroHash;
    }
    // The comparison below reads up to byte 36, and at least one body byte must follow.
    if (datagram.size() < kBodyOffset + 1) {
        return HeaderVerdict::noPayloadType;
    }
    if (std::memcmp(datagram.data() + kPayloadTypeOffset, kPayloadType.data(), kPayloadType.size()) != 0 ||
        datagram[kPayloadTypeOffset + kPayloadType.size()] != 0) {
        return HeaderVerdict::foreignPayloadType;
    }
    return HeaderVerdict::accepted;
}

const char* headerMessage(HeaderVerdict verdict)
{
    // Without a default label, compilers that check enum switches can point out a new verdict that
    // has no message; the return at the end serves values outside the enum.
    switch (verdict) {
    case HeaderVerdict::accepted:
        return "";
    case HeaderVerdict::tooSmall:
        return "inbound sap packet is too small";
    case HeaderVerdict::badVersion:
        return "inbound sap packet has an invalid or unsupported version";
    case HeaderVerdict::badAddressType:
        return "inbound sap packet has an invalid or unsupported address type";
    case HeaderVerdict::badReserved:
        return "inbound sap packet has an invalid or unsupported 'reserved' field";
    case HeaderVerdict::badMessageType:
        return "inbound sap packet has an invalid or unsupported 'messageType' field";
    case HeaderVerdict::encrypted:
        return "inbound sap packet has an invalid or unsupported 'encrypted' field";
    case HeaderVerdict::compressed:
        return "inbound sap packet has an invalid or unsupported 'compressed' field";
    case HeaderVerdict::authenticated:
        return "inbound sap packet has an invalid or unsupported 'auth_len' field";
    case HeaderVerdict::zeroHash:
        return "inbound sap packet has an invalid or unsupported 'hash' field";
    case HeaderVerdict::noPayloadType:
        return "inbound sap packet failed size check #1";
    case HeaderVerdict::foreignPayloadType:
        return "inbound sap packet has an invalid or unsupported payload mime type";
    }
    return "";
}

GroupLine readGroupLine(std::string_view text)
{
    GroupLine group;
    size_t position = 0;
    for (size_t index = 1;; ++index) {
        const size_t blank = text.find(' ', position);
        const std::string_view token =
            text.substr(position, blank == std::string_view::npos ? std::string_view::npos : blank - position);
        // Two blanks in a row end the reading here: "G 1  A 5000" gives id and type only, and the
        // other fields keep their defaults.
        if (token.empty()) {
            break;
        }
        switch (index) {
        case 1:
            group.id = upperCase(token);
            break;
        case 2:
            group.type = readType(token);
            break;
        case 3:
            group.rxAddress = token;
            break;
        case 4:
            group.rxPort = readPort(token);
            break;
        case 5:
            group.txAddress = token;
            break;
        case 6:
            group.txPort = readPort(token);
            break;
        default:
            ++group.extraTokens;
            break;
        }
        if (blank == std::string_view::npos) {
            break;
        }
        // At most text.size(), where substr still gives an empty view instead of throwing.
        position = blank + 1;
    }
    // One missing part replaces both: "G 1, A 5000 B" transmits to A 5000, not to B 5000.
    if (group.txAddress.empty() || group.txPort == 0) {
        group.txAddress = group.rxAddress;
        group.txPort = group.rxPort;
    }
    return group;
}

BodyVerdict readBody(std::span<const uint8_t> datagram, std::string_view advertConstant, Crypto::Digester* digester,
                     Advert& out)
{
    // Clears what an earlier call left. The fields fill up while lines are read, even if the
    // packet is refused in the end, so the caller must look at the verdict before using them.
    out = Advert{};
    std::string_view body;
    if (datagram.size() > kBodyOffset) {
        body = {reinterpret_cast<const char*>(datagram.data() + kBodyOffset), datagram.size() - kBodyOffset};
        // The body ends at the first NUL; bytes after it are neither read nor digested.
        const size_t nul = body.find('\0');
        if (nul != std::string_view::npos) {
            body = body.substr(0, nul);
        }
    }
    Crypto::Digester* digest = startDigest(digester, &out.digesterFailed);
    feed(digest, advertConstant);

    auto note = [&out](std::string_view line, bool extended) {
        if (out.notices.size() < kMaxNotices) {
            out.notices.push_back({std::string(line), extended});
        } else {
            ++out.omittedNotices;
        }
    };
    bool sawDigest = false;
    size_t position = 0;
    while (position < body.size()) {
        // Either CR or LF ends a line, so CR LF leaves an empty piece between the two, skipped
        // below. Bare LF endings read the same and do not alter the digest.
        const size_t end = body.find_first_of("\r\n", position);
        const std::string_view line =
            body.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position);
        position = end == std::string_view::npos ? body.size() : end + 1;
        if (line.empty()) {
            continue;
        }
        // Fed before the line is interpreted, so time lines and unknown lines count as well. Lines
        // that follow the digest line are fed too: one appended to a finished advert changes the
        // computed value.
        if (!startsWith(line, kDigestPrefix)) {
            feed(digest, line);
        }
        if (startsWith(line, "t=")) {
            continue;
        }
        if (startsWith(line, kToolPrefix)) {
            out.toolDescription = line.substr(kToolPrefix.size());
        } else if (startsWith(line, kNodePrefix)) {
            out.nodeId = upperCase(line.substr(kNodePrefix.size()));
        } else if (startsWith(line, kDigestPrefix)) {
            // Kept as received, unlike the upper-cased ids, because the comparison below is exact.
            // If the line is repeated, the last one counts.
            out.receivedDigest = line.substr(kDigestPrefix.size());
            sawDigest = true;
        } else if (startsWith(line, kGroupPrefix)) {
            GroupLine group = readGroupLine(line.substr(kGroupPrefix.size()));
            if (group.id.empty()) {
                // Nothing to key it by: registered, it would be one group
                // that every such line from anyone overwrote, reported to the
                // host under an empty id.
                note(line, false);
                continue;
            }
            // Surplus tokens only cause a notice; the first six still make a group.
            if (group.extraTokens > 0) {
                note(line, true);
            }
            out.groups.push_back(std::move(group));
        } else {
            note(line, false);
        }
    }
    // Comes before the digest check, so a packet failing both gives noNode and leaves
    // computedDigest empty.
    if (out.nodeId.empty()) {
        return BodyVerdict::noNode;
    }
    if (digest != nullptr) {
        // A digest that cannot be completed proves nothing: refused.
        if (!digest->finalize()) {
            return BodyVerdict::badDigest;
        }
        // Stored before comparing, so that after a mismatch the caller has both values at hand.
        out.computedDigest = digest->getHexDigest();
        if (!sawDigest || out.receivedDigest != out.computedDigest) {
            return BodyVerdict::badDigest;
        }
    }
    return BodyVerdict::accepted;
}

} // namespace Sap
