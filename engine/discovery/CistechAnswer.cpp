/*
 * Turns a discovery answer datagram into a talkgroup asset. readAnswer matches a fixed signature
 * and cuts the text fields out of what follows it. senderIpv4 and addressFitsSender compare the
 * announced address with the one the datagram came from, and keyText joins both into a key of the
 * kind buildAsset takes as its id. No state is kept between calls.
 */
#include "engine/discovery/CistechAnswer.hpp"

#include "runtime/utils/Env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace Cistech
{

namespace
{

constexpr uint8_t kSignature[kSignatureLength] = {'g', 'v', '1', 5,   '_', 'r', 'o', 'i', 'p', 4,
                                                   '_', 't', 'c', 'p', 5,   'l', 'o', 'c', 'a', 'l'};

bool isDelimiter(uint8_t byte)
{
    return byte == 0x00 || byte == 0x22 || byte == 0x2D;
}

// Reads one field from offset on and moves offset past its delimiter; a
// field that runs on past the limit loses its tail, not the fields after it.
std::string readField(std::span<const uint8_t> datagram, size_t& offset)
{
    std::string field;
    while (offset < datagram.size() && !isDelimiter(datagram[offset])) {
        if (field.size() < kMaxFieldLength) {
            field.push_back(static_cast<char>(datagram[offset]));
        }
        ++offset;
    }
    // A field ended by the end of the datagram has no delimiter to skip; offset then stays at the
    // size and later reads return empty fields.
    if (offset < datagram.size()) {
        ++offset;
    }
    return field;
}

} // namespace

bool readAnswer(std::span<const uint8_t> datagram, Answer& answer)
{
    if (datagram.size() < kMinimumLength ||
        std::memcmp(datagram.data() + kSignatureOffset, kSignature, kSignatureLength) != 0) {
        return false;
    }
    // The order is fixed, each read going on where the last one stopped. Missing fields come out
    // empty and the answer still counts as read.
    size_t offset = kFieldsOffset;
    answer.name = readField(datagram, offset);
    answer.address = readField(datagram, offset);
    answer.port = readField(datagram, offset);
    return true;
}

std::string senderIpv4(const sockaddr_storage& sender)
{
    in_addr address{};
    if (sender.ss_family == AF_INET) {
        address = reinterpret_cast<const sockaddr_in&>(sender).sin_addr;
    } else if (sender.ss_family == AF_INET6) {
        const in6_addr& six = reinterpret_cast<const sockaddr_in6&>(sender).sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(&six)) {
            return {};
        }
        // A mapped address carries its IPv4 part in the last 4 of its 16 bytes, already in network
        // order.
        std::memcpy(&address, six.s6_addr + 12, sizeof(address));
    } else {
        return {};
    }
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr) {
        return {};
    }
    return text;
}

// Accepts an empty address, the sender's own, or a multicast group of either family; another
// unicast host is refused.
bool addressFitsSender(const std::string& address, const std::string& senderIp)
{
    if (address.empty() || address == senderIp) {
        return true;
    }
    in_addr four{};
    if (::inet_pton(AF_INET, address.c_str(), &four) == 1) {
        // IN_MULTICAST expects host byte order, inet_pton writes network order.
        return IN_MULTICAST(ntohl(four.s_addr));
    }
    in6_addr six{};
    return ::inet_pton(AF_INET6, address.c_str(), &six) == 1 && IN6_IS_ADDR_MULTICAST(&six);
}

std::string keyText(const Answer& answer, const std::string& senderIp)
{
    return answer.name + "|" + answer.address + "|" + answer.port + "@" + senderIp;
}

ConfigurationObjects::TalkgroupAsset buildAsset(const Answer& answer, const std::string& key)
{
    ConfigurationObjects::TalkgroupAsset asset;
    asset.id = key;
    ConfigurationObjects::Group& group = asset.group;
    group.id = key;
    group.type = ConfigurationObjects::Group::gtAudio;
    group.name = answer.name;
    group.source = kSourceIdentifier;
    group.rx.address = answer.address;
    group.tx.address = answer.address;
    group.rtcpPresenceRx.address = answer.address;
    uint32_t port = 0;
    // A port that does not parse or exceeds 65535 leaves the asset's ports at their defaults.
    if (Utils::parseUInt32(answer.port.c_str(), &port) && port <= 65535) {
        group.rx.port = static_cast<int32_t>(port);
        group.tx.port = static_cast<int32_t>(port);
        // Presence listens one port above the audio: 5004 gives 5005, while 65535 has no successor
        // and gives 0.
        group.rtcpPresenceRx.port = port < 65535 ? static_cast<int32_t>(port + 1) : 0;
    }
    group.txAudio.encoder = kEncoder;
    group.txAudio.framingMs = kFramingMs;
    return asset;
}

} // namespace Cistech
