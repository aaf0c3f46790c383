/*
 * Produces the JSON reports on a group's transmissions, connections, traffic, health and talkers,
 * and the list of RFC 4733 events. Most reports are wrapped under their record name by
 * serializeWrapped, while the talker list and the event list are written without such a wrapper.
 * The talker list is filled through addTalker, which uses sameTalkerAs to fold repeated talkers
 * into one counted entry. TrafficCounter is the one record here that is also read back.
 */
#include "config/GroupReports.hpp"

#include "config/DocumentText.hpp"

namespace ConfigurationObjects
{

std::string GroupTxDetail::serialize(int32_t indent) const
{
    return serializeWrapped("groupTxDetail", *this, indent);
}

std::string GroupConnectionDetail::serialize(int32_t indent) const
{
    return serializeWrapped("groupConnectionDetail", *this, indent);
}

std::string GroupStats::serialize(int32_t indent) const
{
    return serializeWrapped("groupStats", *this, indent);
}

std::string GroupHealthReport::serialize(int32_t indent) const
{
    return serializeWrapped("groupHealthReport", *this, indent);
}

bool TalkerInformation::sameTalkerAs(const TalkerInformation& other) const noexcept
{
    // duplicateCount has to stay out of this comparison: addTalker raises it on the stored entry,
    // and a talker added again would then no longer match. manufacturedAliasType is not compared
    // either, so two talkers that differ only there count as the same.
    return alias == other.alias && nodeId == other.nodeId && rxFlags == other.rxFlags &&
           txPriority == other.txPriority && txId == other.txId && aliasSpecializer == other.aliasSpecializer &&
           rxMuted == other.rxMuted && ssrc == other.ssrc;
}

void GroupTalkers::addTalker(const TalkerInformation& talker)
{
    // The list is searched from the front for each new talker, and an entry keeps the place where
    // it was first added. Adding the same talker three times leaves one entry with duplicateCount
    // 2, the number of repeats and not of sightings.
    for (auto& entry : list) {
        if (entry.sameTalkerAs(talker)) {
            ++entry.duplicateCount;
            return;
        }
    }
    list.push_back(talker);
    // The count belongs to this list, so whatever the caller's record carried in that field is
    // dropped.
    list.back().duplicateCount = 0;
}

std::string GroupTalkers::serialize(int32_t indent) const
{
    // The namespace must be spelled out: inside a member function the plain name finds the member
    // serialize, which hides the free function.
    return ConfigurationObjects::serialize(*this, indent);
}

void Rfc4733Event::initForExample()
{
    id = 0;
    end = false;
    reserved = 0;
    volume = 0;
    duration = 0;
}

void to_json(nlohmann::json& j, const GroupTxDetail& p)
{
    j = nlohmann::json{
        {"id", p.id},
        {"status", p.status},
        {"localPriority", p.localPriority},
        {"txId", p.txId},
    };
    // The two optional keys each belong to one status value, so a document carries at most one of
    // them. A reader must treat both as possibly absent, for instance after a successful start.
    if (p.status == GroupTxDetail::txsPriorityConflict) {
        j["remotePriority"] = p.remotePriority;
    }
    if (p.status == GroupTxDetail::txsRxActiveOnNonFdx) {
        j["nonFdxMsHangRemaining"] = p.nonFdxMsHangRemaining;
    }
}

void to_json(nlohmann::json& j, const GroupConnectionDetail& p)
{
    j = nlohmann::json{
        {"id", p.id},
        {"connectionType", enumToJson(p.connectionType)},
        {"peer", p.peer},
        {"asFailover", p.asFailover},
        {"reason", p.reason},
    };
}

void to_json(nlohmann::json& j, const TrafficCounter& p)
{
    j = nlohmann::json{{"packets", p.packets}, {"bytes", p.bytes}, {"errors", p.errors}};
}

void to_json(nlohmann::json& j, const GroupStats& p)
{
    nlohmann::json rx;
    nlohmann::json tx;
    to_json(rx, p.rxTraffic);
    to_json(tx, p.txTraffic);
    j = nlohmann::json{{"id", p.id}, {"rxTraffic", std::move(rx)}, {"txTraffic", std::move(tx)}};
}

void to_json(nlohmann::json& j, const GroupHealthReport& p)
{
    j = nlohmann::json{
        {"id", p.id},
        {"lastErrorTs", p.lastErrorTs},
        {"decryptionErrors", p.decryptionErrors},
        {"encryptionErrors", p.encryptionErrors},
        {"unsupportDecoderErrors", p.unsupportDecoderErrors},
        {"decoderFailures", p.decoderFailures},
        {"decoderStartFailures", p.decoderStartFailures},
        {"inboundRtpPacketAllocationFailures", p.inboundRtpPacketAllocationFailures},
        {"inboundRtpPacketLoadFailures", p.inboundRtpPacketLoadFailures},
        {"latePacketsDiscarded", p.latePacketsDiscarded},
        {"jitterBufferInsertionFailures", p.jitterBufferInsertionFailures},
        {"presenceDeserializationFailures", p.presenceDeserializationFailures},
        {"notRtpErrors", p.notRtpErrors},
        {"generalErrors", p.generalErrors},
        {"inboundRtpProcessorAllocationFailures", p.inboundRtpProcessorAllocationFailures},
    };
}

void to_json(nlohmann::json& j, const TalkerInformation& p)
{
    j = nlohmann::json{
        {"alias", p.alias},
        {"nodeId", p.nodeId},
        {"rxFlags", p.rxFlags},
        {"txPriority", p.txPriority},
        {"txId", p.txId},
        {"duplicateCount", p.duplicateCount},
        {"aliasSpecializer", p.aliasSpecializer},
        {"rxMuted", p.rxMuted},
        {"manufacturedAliasType", p.manufacturedAliasType},
        {"ssrc", p.ssrc},
    };
}

void to_json(nlohmann::json& j, const GroupTalkers& p)
{
    j = nlohmann::json{{"list", listToJson(p.list)}};
}

void to_json(nlohmann::json& j, const Rfc4733Event& p)
{
    j = nlohmann::json{
        {"id", p.id},
        {"end", p.end},
        {"reserved", p.reserved},
        {"volume", p.volume},
        {"duration", p.duration},
    };
}

void from_json(const nlohmann::json& j, TrafficCounter& p)
{
    // The reset comes first because the reads below pass no fallback; without it, a missing
    // "errors" would keep the count from the previous reading.
    resetToDefaults(p);
    readOptional("packets", p.packets, j);
    readOptional("bytes", p.bytes, j);
    readOptional("errors", p.errors, j);
}

std::string serializeRfc4733Events(const std::vector<Rfc4733Event>& events, int32_t indent) noexcept
{
    // Building the list allocates and may throw, which must not leave a noexcept function. The
    // caller then gets the text of an empty object.
    try {
        return serializeJson(listToJson(events), indent);
    } catch (...) {
        return "{}";
    }
}

} // namespace ConfigurationObjects
