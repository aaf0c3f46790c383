#pragma once

// The answer a Cistech gv1 radio-over-IP gateway sends to DNS-SD queries for
// gv1._roip._tcp.local, as far as discovery reads it: the service name at a
// fixed place, then three text fields (name, address, port), each ended by a
// NUL, a double quote or a hyphen.  The gateway becomes an audio talk group
// with G.711 mu-law on its address and port.
//
// Pure: no I/O, no clock, no state; any thread.  The datagram comes from
// anyone on the LAN: the reader never looks past its end and keeps at most
// kMaxFieldLength characters of a field.

#include "config/TalkgroupAsset.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct sockaddr_storage;

namespace Cistech
{

// The group "source" of every Cistech asset (36 characters).
inline constexpr const char* kSourceIdentifier = "com.corvelquend.discovery.cistechgv1";
// Shorter datagrams cannot be a gateway's answer.
inline constexpr size_t kMinimumLength = 34;
// Where the service name stands: gv1._roip._tcp.local in label form, without
// its first length byte and its closing zero.
inline constexpr size_t kSignatureOffset = 13;
inline constexpr size_t kSignatureLength = 20;
inline constexpr size_t kFieldsOffset = 46;
// A DNS label's limit; longer fields are cut here.
inline constexpr size_t kMaxFieldLength = 63;
// The gateway's audio: codec type 1 (G.711 mu-law) in 20 ms frames.
inline constexpr int32_t kEncoder = 1;
inline constexpr int32_t kFramingMs = 20;

struct Answer
{
    std::string name;
    std::string address;
    std::string port;

    bool operator==(const Answer&) const = default;
};

// True, with the three fields, for a gateway's answer; false for any other
// datagram.  Fields missing because the datagram ended are empty.
bool readAnswer(std::span<const uint8_t> datagram, Answer& answer);

// The sender as dotted IPv4 text (an IPv4-mapped IPv6 sender included);
// empty when it has none.
std::string senderIpv4(const sockaddr_storage& sender);

// The text whose MD5 keys the asset: a gateway that changes any field, or
// answers from another address, is another asset.
std::string keyText(const Answer& answer, const std::string& senderIp);

// True when the answer's address field may stand for the gateway that sent
// it: the sender's own address (dotted IPv4, exact text), a multicast group
// (IPv4 or IPv6), which names no host and is where such gateways commonly
// carry their audio, or nothing at all.  Anything else names a host other
// than the sender, which anyone on the LAN could make us send audio to.
bool addressFitsSender(const std::string& address, const std::string& senderIp);

// The asset for a gateway whose key (md5Hex of keyText) is given.
ConfigurationObjects::TalkgroupAsset buildAsset(const Answer& answer, const std::string& key);

} // namespace Cistech
