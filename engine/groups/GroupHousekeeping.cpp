// A group's periodic housekeeping (a due multicast failover, ageing of
// presence nodes and the periodic own presence, expiry of RTCP aliases,
// removal of retired talkers and idle bridging transmitters) and the health
// and statistics reports the host asks for.  Main queue throughout.
#include "engine/groups/Group.hpp"

#include <vector>

#include "runtime/Logger.hpp"

#include "config/GroupReports.hpp"

#include <nlohmann/json.hpp>

void Group::performHousekeeping()
{
    const uint64_t now = nowMs();
    if (_multicastFailoverTs != 0 && now >= _multicastFailoverTs) {
        LOGD(kTag, "{%p} %s failing over to multicast operation", static_cast<void*>(this), _id.c_str());
        _multicastFailoverTs = 0;
        // Next to the relay registrations, which stay: a relay stream that
        // comes back closes these again.
        openDirectTransports();
    }
    if (type() == kTypePresence) {
        expirePresenceNodes(now);
        if (_joined && presencePathConnected() && !_configuration.presence.listenOnly && now >= _nextPresenceSendTs) {
            sendPresenceDescriptor();
        }
    } else if (type() == kTypeAudio) {
        expireRtcpAliases(now);
    }
    countRxBacklogDrops(now);
    removeZombieInboundProcessors(now);
    removeStaleTransmitter(now);
}

void Group::expireRtcpAliases(uint64_t now)
{
    const uint64_t timeout = static_cast<uint64_t>(std::max(0, _configuration.rtpProfile.rtcpPresenceTimeoutMs));
    std::vector<uint32_t> expired;
    for (const auto& [ssrc, entry] : _rtcpPresenceSeen) {
        if (now - entry.lastSeenMs >= timeout) {
            expired.push_back(ssrc);
        }
    }
    for (uint32_t ssrc : expired) {
        _rtcpPresenceSeen.erase(ssrc);
        // Only the alias RTCP taught the talker goes; the talker stays.
        if (InboundRtpProcessor* processor = findInboundProcessor(ssrc, false)) {
            processor->setAlias("");
        }
    }
}

std::string Group::healthReportText() const
{
    const auto& r = _healthReport;
    try {
        // Built in the report's documented key order, which its readers
        // depend on, rather than the name order of the record's writer.
        nlohmann::ordered_json body;
        body["id"] = _id;
        body["lastErrorTs"] = r.lastErrorTs;
        body["decryptionErrors"] = r.decryptionErrors;
        body["encryptionErrors"] = r.encryptionErrors;
        body["unsupportDecoderErrors"] = r.unsupportDecoderErrors;
        body["decoderFailures"] = r.decoderFailures;
        body["decoderStartFailures"] = r.decoderStartFailures;
        body["inboundRtpPacketAllocationFailures"] = r.inboundRtpPacketAllocationFailures;
        body["inboundRtpPacketLoadFailures"] = r.inboundRtpPacketLoadFailures;
        body["latePacketsDiscarded"] = r.latePacketsDiscarded;
        body["jitterBufferInsertionFailures"] = r.jitterBufferInsertionFailures;
        body["presenceDeserializationFailures"] = r.presenceDeserializationFailures;
        body["notRtpErrors"] = r.notRtpErrors;
        body["generalErrors"] = r.generalErrors;
        body["inboundRtpProcessorAllocationFailures"] = r.inboundRtpProcessorAllocationFailures;
        nlohmann::ordered_json wrapped;
        wrapped["groupHealthReport"] = std::move(body);
        return wrapped.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (...) {
        return "{}";
    }
}

void Group::produceHealthReport()
{
    if (_notifications != nullptr) {
        _notifications->onGroupHealthReport(_id.c_str(), healthReportText().c_str(), nullptr);
    }
}

void Group::produceStatsReport()
{
    ConfigurationObjects::GroupStats stats;
    stats.id = _id;
    stats.rxTraffic = _rxTraffic;
    stats.txTraffic = _txTraffic;
    if (_notifications != nullptr) {
        _notifications->onGroupStatsReport(_id.c_str(), stats.serialize(-1).c_str(), nullptr);
    }
}
