#pragma once

// Vantor relay server entries and clusters: a group definition's "vantors"
// and "vantorCluster", and the whole document of the relay override file.
//
// An entry carries its TLS private key ("certificateKey") in clear, as the
// format requires.  Never log an entry's JSON above debug level, and never
// whole: log it through maskedJsonText (config/MaskedJson.hpp).
//
// The records do no I/O and check nothing; the engine fills entry values of
// 0 or less and empty certificates from the cluster and the policy when it
// creates a group, and the relay link judges the rest.

#include "config/ConfigurationObjectBase.hpp"
#include "config/GroupTransmit.hpp"
#include "config/Networking.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects
{

// Socket options of a relay link's connection ("tcpTxOptions"): the group
// transmit options with the system's own hop limit as the default.
class TcpNetworkTxOptions : public NetworkTxOptions
{
public:
    TcpNetworkTxOptions() noexcept { ttl = -1; }

    bool operator==(const TcpNetworkTxOptions&) const = default;
};

// One relay server entry.
class Vantor : public ConfigurationObjectBase
{
public:
    // Transports of "protocol".  When the host address is a URL its scheme
    // must agree; the relay link refuses other values.
    enum Protocol_t : int32_t
    {
        vpTlsTcp = 0,
        vpWebSocketTls = 1,
        vpQuic = 2,
    };

    // Host name, IP address or URL, and the TCP or UDP port.
    NetworkAddress host;
    // Certificate the link presents to the server, and its private key.
    // Empty: the policy's certificate and key are used.
    std::string certificate;
    std::string certificateKey;
    // Verify the server's certificate.  True whether the entry is built in
    // code or read without the key: an entry made by code must not silently
    // accept any server.
    bool verifyPeer = true;
    bool allowSelfSignedCertificate = false;
    // CA certificates the server is verified against; empty: the policy's.
    std::vector<std::string> caCertificates;
    // Milliseconds; 0 or less: the cluster's value.
    int32_t transactionTimeoutMs = 0;
    bool disableMessageSigning = false;
    // Seconds; 0 or less: the cluster's value.
    int32_t connectionTimeoutSecs = 0;
    TcpNetworkTxOptions tcpTxOptions;
    // Server name sent in the TLS handshake.
    std::string sni;
    // A `Protocol_t` value, kept as the number read so that an unknown
    // transport reaches the relay link and is refused there.
    int32_t protocol = vpTlsTcp;
    // Request path of the WebSocket upgrade.
    std::string path;
    // Further WebSocket subprotocol names offered after the link's own.
    std::string additionalProtocols;

    bool operator==(const Vantor&) const = default;
};

// An ordered list of relay server entries with the rules for moving between
// them ("vantorCluster").
class VantorCluster : public ConfigurationObjectBase
{
public:
    // 0: on reconnecting move on to the next entry, after the last back to
    // the first; 1: as 0, and while on another entry probe the earlier ones
    // and fall back to the first that answers; other: stay on the entry.
    uint32_t connectionStrategy = 0;
    // The entries, in order of preference.
    std::vector<Vantor> vantors;
    // Seconds; paces moving on and the fall-back probes.
    int32_t rolloverSecs = 10;
    // Defaults for entries whose own value is 0 or less.
    int32_t connectionTimeoutSecs = 5;
    int32_t transactionTimeoutMs = 10000;

    bool operator==(const VantorCluster&) const = default;
};

// Reads one entry.  Throws the JSON library's error when j is not an object
// or has no "host"; every other key falls back or keeps its value.  The
// entry is reset first.
void from_json(const nlohmann::json& j, Vantor& p);

// Reads a list of entries, all or nothing: throws the JSON library's error
// when j is not an array or an element is rejected by the entry reader, and
// then leaves out as it was.  The framework's readOptional for a list of
// records reads a "vantors" key by this rule without throwing.
void from_json(const nlohmann::json& j, std::vector<Vantor>& out);

void from_json(const nlohmann::json& j, TcpNetworkTxOptions& p);
// Never throws: a cluster whose list cannot be read keeps an empty list.
void from_json(const nlohmann::json& j, VantorCluster& p);

// Writers: every key always, empty strings and lists included.
void to_json(nlohmann::json& j, const Vantor& p);
void to_json(nlohmann::json& j, const VantorCluster& p);
// The entries as a JSON array, in list order.
nlohmann::json vantorVectorToJson(const std::vector<Vantor>& vantors);

} // namespace ConfigurationObjects
