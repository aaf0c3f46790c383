#pragma once

// Networking records: the engine policy's "networking" section with its
// relay UDP streaming and jitter-buffer profile, and the two small records
// that many documents embed (an address with a port, injected impairment).
// Nothing here validates or clamps: a port outside 0..65535 or a negative
// interval is stored as read and judged by the engine.

#include "config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>

namespace ConfigurationObjects
{

class NetworkAddress : public ConfigurationObjectBase
{
public:
    // Host name or IP address text.
    std::string address;
    // UDP or TCP port.
    int32_t port = 0;

    bool operator==(const NetworkAddress&) const = default;
};

// Impairment injected on a group's transmit or receive path, for tests.
class TransportImpairment : public ConfigurationObjectBase
{
public:
    int32_t jitterMs = 0;
    int32_t lossPercentage = 0;
    int32_t errorPercentage = 0;

    bool operator==(const TransportImpairment&) const = default;
};

// UDP streaming to relay servers.
class EngineNetworkingVnUdpStreaming : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    int32_t port = 0;
    int32_t keepaliveIntervalSecs = 15;
    TxPriority_t priority = kDefaultTxPriority;
    // IP time-to-live of the streaming socket.
    int32_t ttl = 64;

    // Does nothing: unlike the base hook it does not mark an example.
    void initForExample() override;

    bool operator==(const EngineNetworkingVnUdpStreaming&) const = default;
};

// The receive-side jitter-buffer profile, engine-wide (here) and per group.
//
// Two sets of defaults: the member initialisers below are the record's own
// (construction and every reset); a present "rtpProfile" object falls back
// to other values for two keys it lacks: "jitterMinMs" 20 instead of 100, and
// "signalledInboundProcessorInactivityMs" four times the
// "inboundProcessorInactivityMs" just read instead of 2000.
class RtpProfile : public ConfigurationObjectBase
{
public:
    enum JitterMode_t : uint32_t
    {
        jmStandard = 0,
        jmLowLatency = 1,
        jmReleaseOnTxEnd = 2,
    };

    JitterMode_t mode = jmStandard;
    int32_t jitterMaxMs = 10000;
    int32_t jitterMinMs = 100;
    int32_t jitterMaxFactor = 8;
    int32_t latePacketSequenceRange = 5;
    int32_t latePacketTimestampRangeMs = 2000;
    int32_t jitterTrimPercentage = 10;
    int32_t jitterUnderrunReductionThresholdMs = 1500;
    int32_t jitterUnderrunReductionAger = 100;
    int32_t jitterForceTrimAtMs = 0;
    int32_t jitterMaxTrimMs = 250;
    int32_t jitterMaxExceededClipPerc = 10;
    int32_t jitterMaxExceededClipHangMs = 1500;
    int32_t inboundProcessorInactivityMs = 500;
    int32_t rtcpPresenceTimeoutMs = 45000;
    int32_t zombieLifetimeMs = 15000;
    int32_t signalledInboundProcessorInactivityMs = 2000;

    // The fallback of "jitterMinMs" inside a present profile object.
    static constexpr int32_t kReaderJitterMinMs = 20;

    bool operator==(const RtpProfile&) const = default;
};

class EnginePolicyNetworking : public ConfigurationObjectBase
{
public:
    // Which address families a relay host name resolves to, in which order.
    // Any other value resolves to nothing: the relay link pauses and retries.
    enum AddressResolutionPolicy_t : uint32_t
    {
        arpIpv4Only = 4,
        arpIpv6Only = 6,
        arpIpv4ThenIpv6 = 46,
        arpIpv6ThenIpv4 = 64,
    };

    // Name of the default network interface; the engine interface fills it
    // in when the host leaves it empty.
    std::string defaultNic;
    int32_t multicastRejoinSecs = 8;
    // Relay-server round-trip test interval, milliseconds.
    int32_t vantorRtTestIntervalMs = 60000;
    bool logRtpJitterBufferStats = false;
    bool preventMulticastFailover = false;
    EngineNetworkingVnUdpStreaming vnUdpStreaming;
    RtpProfile rtpProfile;
    AddressResolutionPolicy_t addressResolutionPolicy = arpIpv6ThenIpv4;
    bool requireMulticast = true;

    bool operator==(const EnginePolicyNetworking&) const = default;
};

// Readers: reset, then read every key; none throws.  The NetworkAddress
// reader resets to an empty address and port 0 and then reads "address" and
// "port"; the RtpProfile reader applies the fallbacks described above.
void from_json(const nlohmann::json& j, NetworkAddress& p);
void from_json(const nlohmann::json& j, TransportImpairment& p);
void from_json(const nlohmann::json& j, EngineNetworkingVnUdpStreaming& p);
void from_json(const nlohmann::json& j, RtpProfile& p);
void from_json(const nlohmann::json& j, EnginePolicyNetworking& p);

void to_json(nlohmann::json& j, const NetworkAddress& p);
void to_json(nlohmann::json& j, const TransportImpairment& p);
void to_json(nlohmann::json& j, const EngineNetworkingVnUdpStreaming& p);
void to_json(nlohmann::json& j, const RtpProfile& p);
void to_json(nlohmann::json& j, const EnginePolicyNetworking& p);

} // namespace ConfigurationObjects
