/*
 * Converts the engine policy's networking section, and the smaller address and impairment records,
 * between JSON and their structs. Reading the policy descends into the UDP streaming and RTP
 * profile records, whose readers reset their target and then take one key after another. In the
 * RTP profile the order of the reads matters, because one fallback is computed from a value read
 * earlier. The writers use the same keys, with enumerations passed through enumToJson.
 */
#include "config/Networking.hpp"

#include "config/ConfigurationJson.hpp"

namespace ConfigurationObjects
{

// Changes nothing: a record filled earlier keeps its values, so a caller that wants defaults has
// to start from a fresh or reset one.
void EngineNetworkingVnUdpStreaming::initForExample()
{
}

void from_json(const nlohmann::json& j, NetworkAddress& p)
{
    resetToDefaults(p);
    // No fallback is passed for either key, so the reset above is what provides the defaults.
    readOptional("address", p.address, j);
    readOptional("port", p.port, j);
}

void from_json(const nlohmann::json& j, TransportImpairment& p)
{
    // The reads are given no range, so nothing at this point holds the percentages to 0 through
    // 100.
    resetToDefaults(p);
    readOptional("jitterMs", p.jitterMs, j, 0);
    readOptional("lossPercentage", p.lossPercentage, j, 0);
    readOptional("errorPercentage", p.errorPercentage, j, 0);
}

void from_json(const nlohmann::json& j, EngineNetworkingVnUdpStreaming& p)
{
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, false);
    readOptional("port", p.port, j, 0);
    readOptional("keepaliveIntervalSecs", p.keepaliveIntervalSecs, j, 15);
    // Receives the whole document instead of a key and a fallback; the helper settles both itself.
    readTxPriority(p.priority, j);
    readOptional("ttl", p.ttl, j, 64);
}

void from_json(const nlohmann::json& j, RtpProfile& p)
{
    resetToDefaults(p);
    readOptional("mode", p.mode, j, RtpProfile::jmStandard);
    readOptional("jitterMaxMs", p.jitterMaxMs, j, 10000);
    // The fallback is the reader's own constant, so the minimum for a profile that omits the key
    // is changed there and not at this call.
    readOptional("jitterMinMs", p.jitterMinMs, j, RtpProfile::kReaderJitterMinMs);
    readOptional("jitterMaxFactor", p.jitterMaxFactor, j, 8);
    readOptional("jitterTrimPercentage", p.jitterTrimPercentage, j, 10);
    readOptional("jitterUnderrunReductionThresholdMs", p.jitterUnderrunReductionThresholdMs, j, 1500);
    readOptional("jitterUnderrunReductionAger", p.jitterUnderrunReductionAger, j, 100);
    readOptional("latePacketSequenceRange", p.latePacketSequenceRange, j, 5);
    readOptional("latePacketTimestampRangeMs", p.latePacketTimestampRangeMs, j, 2000);
    // Must stay ahead of the signalled inactivity at the end, whose fallback is computed from this
    // value; read later, the fallback would use the reset value instead of the document's.
    readOptional("inboundProcessorInactivityMs", p.inboundProcessorInactivityMs, j, 500);
    readOptional("jitterForceTrimAtMs", p.jitterForceTrimAtMs, j, 0);
    readOptional("rtcpPresenceTimeoutMs", p.rtcpPresenceTimeoutMs, j, 45000);
    readOptional("jitterMaxExceededClipPerc", p.jitterMaxExceededClipPerc, j, 10);
    readOptional("jitterMaxExceededClipHangMs", p.jitterMaxExceededClipHangMs, j, 1500);
    readOptional("zombieLifetimeMs", p.zombieLifetimeMs, j, 15000);
    readOptional("jitterMaxTrimMs", p.jitterMaxTrimMs, j, 250);
    // Four times the inactivity just read, taken in 32 bits: multiplied
    // unsigned so a large value wraps instead of overflowing a signed int.
    const int32_t signalledFallback =
        static_cast<int32_t>(static_cast<uint32_t>(p.inboundProcessorInactivityMs) * 4u);
    // With neither key present the result is 500 * 4 = 2000 ms; with only the plain inactivity
    // given as 750 it is 3000. A value given for this key replaces the product. An inactivity of
    // 600000000 makes 2400000000, which wraps to -1894967296.
    readOptional("signalledInboundProcessorInactivityMs", p.signalledInboundProcessorInactivityMs, j,
                 signalledFallback);
}

void from_json(const nlohmann::json& j, EnginePolicyNetworking& p)
{
    resetToDefaults(p);
    readOptional("defaultNic", p.defaultNic, j, "");
    readOptional("multicastRejoinSecs", p.multicastRejoinSecs, j, 8);
    readOptional("vantorRtTestIntervalMs", p.vantorRtTestIntervalMs, j, 60000);
    readOptional("logRtpJitterBufferStats", p.logRtpJitterBufferStats, j, false);
    readOptional("preventMulticastFailover", p.preventMulticastFailover, j, false);
    // A document that is silent on this key requires multicast; false has to be written out.
    readOptional("requireMulticast", p.requireMulticast, j, true);
    readOptional("vnUdpStreaming", p.vnUdpStreaming, j);
    readOptional("rtpProfile", p.rtpProfile, j);
    readOptional("addressResolutionPolicy", p.addressResolutionPolicy, j, EnginePolicyNetworking::arpIpv6ThenIpv4);
}

void to_json(nlohmann::json& j, const NetworkAddress& p)
{
    j = nlohmann::json{
        {"address", p.address},
        {"port", p.port},
    };
}

void to_json(nlohmann::json& j, const TransportImpairment& p)
{
    j = nlohmann::json{
        {"jitterMs", p.jitterMs},
        {"lossPercentage", p.lossPercentage},
        {"errorPercentage", p.errorPercentage},
    };
}

void to_json(nlohmann::json& j, const EngineNetworkingVnUdpStreaming& p)
{
    j = nlohmann::json{
        {"enabled", p.enabled},
        {"port", p.port},
        {"keepaliveIntervalSecs", p.keepaliveIntervalSecs},
        {"priority", enumToJson(p.priority)},
        {"ttl", p.ttl},
    };
}

void to_json(nlohmann::json& j, const RtpProfile& p)
{
    // The signalled inactivity is written as the number it resolved to, which cuts its link to the
    // plain one. A profile read from {} writes 2000; if the plain inactivity in that text is then
    // raised to 1000, reading it again still gives 2000, not 4000.
    j = nlohmann::json{
        {"mode", enumToJson(p.mode)},
        {"jitterMaxMs", p.jitterMaxMs},
        {"jitterMinMs", p.jitterMinMs},
        {"jitterMaxFactor", p.jitterMaxFactor},
        {"latePacketSequenceRange", p.latePacketSequenceRange},
        {"latePacketTimestampRangeMs", p.latePacketTimestampRangeMs},
        {"jitterTrimPercentage", p.jitterTrimPercentage},
        {"jitterUnderrunReductionThresholdMs", p.jitterUnderrunReductionThresholdMs},
        {"jitterUnderrunReductionAger", p.jitterUnderrunReductionAger},
        {"jitterForceTrimAtMs", p.jitterForceTrimAtMs},
        {"jitterMaxTrimMs", p.jitterMaxTrimMs},
        {"jitterMaxExceededClipPerc", p.jitterMaxExceededClipPerc},
        {"jitterMaxExceededClipHangMs", p.jitterMaxExceededClipHangMs},
        {"inboundProcessorInactivityMs", p.inboundProcessorInactivityMs},
        {"rtcpPresenceTimeoutMs", p.rtcpPresenceTimeoutMs},
        {"zombieLifetimeMs", p.zombieLifetimeMs},
        {"signalledInboundProcessorInactivityMs", p.signalledInboundProcessorInactivityMs},
    };
}

void to_json(nlohmann::json& j, const EnginePolicyNetworking& p)
{
    // The streaming and RTP sections are expanded by their own writers above, so a key added there
    // needs no change here.
    j = nlohmann::json{
        {"defaultNic", p.defaultNic},
        {"multicastRejoinSecs", p.multicastRejoinSecs},
        {"vantorRtTestIntervalMs", p.vantorRtTestIntervalMs},
        {"logRtpJitterBufferStats", p.logRtpJitterBufferStats},
        {"preventMulticastFailover", p.preventMulticastFailover},
        {"vnUdpStreaming", p.vnUdpStreaming},
        {"rtpProfile", p.rtpProfile},
        {"addressResolutionPolicy", enumToJson(p.addressResolutionPolicy)},
        {"requireMulticast", p.requireMulticast},
    };
}

} // namespace ConfigurationObjects
