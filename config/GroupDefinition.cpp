/*
 * Converts a group definition between JSON and the Group record. Text enters through deserialize,
 * which parses it and passes the document to from_json; that clears the record, insists on "type"
 * and "id", and takes the other keys leniently. The way out is to_json, which builds the document
 * from small section writers and then decides which of the conditional keys belong in it. The
 * hasRtpProfile flag links the two directions: the reader sets it and the writer obeys it.
 */
#include "config/GroupDefinition.hpp"

#include "config/DocumentText.hpp"
#include "config/GroupJson.hpp"

namespace ConfigurationObjects
{

namespace
{

// "type" is read strictly: a definition without a numeric kind is not a
// definition.  A floating value is truncated toward zero; a boolean fails.
void readType(const nlohmann::json& j, Group::Type_t& type)
{
    // at() throws for a missing key and also for a j that is not an object. As this is the first
    // key read, it is what refuses an array or a bare number as a definition.
    const nlohmann::json& value = j.at("type");
    if (!value.is_number()) {
        throw nlohmann::json::type_error::create(
            302, std::string("type must be number, but is ") + value.type_name(), &value);
    }
    // Only numbers get this far, so the fallback does not hide a wrong type. 2.7 is stored as 2,
    // gtPresence, while true or "2" has already thrown above.
    readOptional("type", type, j, Group::gtUnknown);
}

// This and the section writers after it are called by name from to_json. They write their keys
// unconditionally, so a timeline that is not enabled still goes out with its other settings and
// they survive being read back.
nlohmann::json timelineToJson(const GroupTimeline& p)
{
    return nlohmann::json{
        {"enabled", p.enabled},
        {"maxAudioTimeMs", p.maxAudioTimeMs},
        {"recordAudio", p.recordAudio},
    };
}

nlohmann::json rangerPacketsToJson(const RangerPackets& p)
{
    return nlohmann::json{
        {"hangTimerSecs", p.hangTimerSecs},
        {"count", p.count},
    };
}

nlohmann::json appTransportToJson(const GroupAppTransport& p)
{
    return nlohmann::json{
        {"enabled", p.enabled},
        {"id", p.id},
    };
}

nlohmann::json bridgeTargetOutputDetailToJson(const GroupBridgeTargetOutputDetail& p)
{
    return nlohmann::json{
        {"mode", enumToJson(p.mode)},
        {"mixedStreamTxParams", p.mixedStreamTxParams},
    };
}

nlohmann::json defaultAudioPriorityToJson(const GroupDefaultAudioPriority& p)
{
    return nlohmann::json{
        {"tx", p.tx},
        {"rx", p.rx},
    };
}

nlohmann::json priorityTranslationToJson(const GroupPriorityTranslation& p)
{
    return nlohmann::json{
        {"rx", p.rx},
        {"tx", p.tx},
        {"priority", p.priority},
    };
}

nlohmann::json sourceToJson(const Source& p)
{
    // The byte forms are the group's own run-time copies: never written.
    return nlohmann::json{
        {"nodeId", p.nodeId},
        {"alias", p.alias},
    };
}

nlohmann::json payloadTypeTranslationToJson(const RtpPayloadTypeTranslation& p)
{
    return nlohmann::json{
        {"external", p.external},
        {"corvel", p.corvel},
    };
}

} // namespace

void Group::clear()
{
    // from_json depends on this reset: many of its reads pass no fallback and count on the member
    // already holding its default.
    resetToDefaults(*this);
}

bool Group::deserialize(const char* text) noexcept
{
    nlohmann::json doc;
    // The null test has to come first, so that the parser is not handed a null pointer. A failure
    // here leaves the record untouched, whereas a refusal by the reader below leaves it cleared
    // and perhaps partly filled.
    if (text == nullptr || !parseStrictJson(text, doc)) {
        return false;
    }
    try {
        // A definition without "id" throws from its reader.
        from_json(doc, *this);
        return true;
    } catch (...) {
        // The function is noexcept, so an exception that got past this point would end the
        // process. Callers learn only that the definition was refused, not which key caused it.
        return false;
    }
}

void from_json(const nlohmann::json& j, Group& p)
{
    p.clear();
    readType(j, p.type);
    readOptional("bridgeTargetOutputDetail", p.bridgeTargetOutputDetail, j);
    // Throws when "id" is missing or not a string; an empty string passes. By now only "type" and
    // "bridgeTargetOutputDetail" have been taken, so those two are all that a record refused here
    // can hold beyond its defaults.
    p.id = j.at("id").get<std::string>();
    // From here on a missing key is no error. A read without a fallback leaves the cleared value
    // in place, so a definition with just "type" and "id" is complete.
    readOptional("name", p.name, j);
    readOptional("spokenName", p.spokenName, j);
    readOptional("interfaceName", p.interfaceName, j);
    readOptional("rx", p.rx, j);
    readOptional("tx", p.tx, j);
    readOptional("txOptions", p.txOptions, j);
    readOptional("cryptoPassword", p.cryptoPassword, j);
    readOptional("alias", p.alias, j);
    readOptional("txAudio", p.txAudio, j);
    readOptional("presence", p.presence, j);
    // One bad relay entry leaves the whole list unread (empty after the
    // clear) rather than a group that silently lost one of its servers.
    readOptional("vantors", p.vantors, j);
    readOptional("vantorCluster", p.vantorCluster, j);
    readOptional("audio", p.audio, j);
    readOptional("timeline", p.timeline, j);
    readOptional("blockAdvertising", p.blockAdvertising, j, false);
    readOptional("source", p.source, j);
    readOptional("maxRxSecs", p.maxRxSecs, j, 0);
    readOptional("enableMulticastFailover", p.enableMulticastFailover, j, false);
    // The fallbacks in this function repeat the member initialisers, 10 here and 66 for
    // blobRtpPayloadType. Change both together, or a cleared record and one read without the key
    // will differ.
    readOptional("multicastFailoverSecs", p.multicastFailoverSecs, j, 10);
    readOptional("rtcpPresenceRx", p.rtcpPresenceRx, j);
    readOptional("presenceGroupAffinities", p.presenceGroupAffinities, j);
    readOptional("disablePacketEvents", p.disablePacketEvents, j, false);
    readOptional("rfc4733RtpPayloadId", p.rfc4733RtpPayloadId, j, 0);
    readOptional("inboundRtpPayloadTypeTranslations", p.inboundRtpPayloadTypeTranslations, j);
    readOptional("priorityTranslation", p.priorityTranslation, j);
    readOptional("defaultAudioPriority", p.defaultAudioPriority, j);
    readOptional("stickyTidHangSecs", p.stickyTidHangSecs, j, 10);
    readOptional("anonymousAlias", p.anonymousAlias, j);
    readOptional("lbCrypto", p.lbCrypto, j, false);
    readOptional("appTransport", p.appTransport, j);
    readOptional("allowLoopback", p.allowLoopback, j, false);
    // Any value counts as given, as for every section: "rtpProfile": 5 is a
    // profile of reader fallbacks, not the policy's profile.
    p.hasRtpProfile = readOptional("rtpProfile", p.rtpProfile, j);
    readOptional("rangerPackets", p.rangerPackets, j);
    readOptional("txImpairment", p.txImpairment, j);
    readOptional("rxImpairment", p.rxImpairment, j);
    // One element that does not convert leaves the whole list as the clear left it, empty, and not
    // shortened by that element.
    GroupJson::readNumberList("specializerAffinities", p.specializerAffinities, j);
    readOptional("securityLevel", p.securityLevel, j, 0);
    readOptional("ignoreSources", p.ignoreSources, j);
    readOptional("languageCode", p.languageCode, j);
    readOptional("synVoice", p.synVoice, j);
    readOptional("rxCapture", p.rxCapture, j);
    readOptional("txCapture", p.txCapture, j);
    readOptional("blobRtpPayloadType", p.blobRtpPayloadType, j, 66);
    // The number passes through 64 bits and keeps its low 32: 4294967297 is stored as 1, and -1 as
    // 4294967295.
    GroupJson::readNumber("inboundAliasGenerationPolicy", p.inboundAliasGenerationPolicy, j, 0u);
    readOptional("gateIn", p.gateIn, j);
    readOptional("ignoreAudioTraffic", p.ignoreAudioTraffic, j, false);
    // The value is the caller's own and is copied whole; one nested too deep
    // to copy safely is taken as absent, so the earlier value stays.
    if (const nlohmann::json* attached = JsonDetail::findKey(j, "_attached")) {
        readFreeValue(*attached, p._attached);
    }
}

void from_json(const nlohmann::json& j, std::vector<Group>& out)
{
    readList(j, out);
}

void to_json(nlohmann::json& j, const Group& p)
{
    // The document is built in a local and moved into j at the end, so j keeps its old value if
    // building throws. nlohmann::json sorts object keys, so the order of the entries here does not
    // show in the text.
    nlohmann::json out{
        {"type", enumToJson(p.type)},
        {"bridgeTargetOutputDetail", bridgeTargetOutputDetailToJson(p.bridgeTargetOutputDetail)},
        {"defaultAudioPriority", defaultAudioPriorityToJson(p.defaultAudioPriority)},
        {"id", p.id},
        {"name", p.name},
        {"spokenName", p.spokenName},
        {"interfaceName", p.interfaceName},
        {"rx", p.rx},
        {"tx", p.tx},
        {"txOptions", p.txOptions},
        {"txAudio", p.txAudio},
        {"presence", p.presence},
        {"cryptoPassword", p.cryptoPassword},
        {"lbCrypto", p.lbCrypto},
        {"audio", p.audio},
        {"timeline", timelineToJson(p.timeline)},
        {"alias", p.alias},
        {"blockAdvertising", p.blockAdvertising},
        {"source", p.source},
        {"maxRxSecs", p.maxRxSecs},
        {"enableMulticastFailover", p.enableMulticastFailover},
        {"multicastFailoverSecs", p.multicastFailoverSecs},
        {"rtcpPresenceRx", p.rtcpPresenceRx},
        {"presenceGroupAffinities", p.presenceGroupAffinities},
        {"disablePacketEvents", p.disablePacketEvents},
        {"rfc4733RtpPayloadId", p.rfc4733RtpPayloadId},
        {"inboundRtpPayloadTypeTranslations",
         GroupJson::arrayOf(p.inboundRtpPayloadTypeTranslations, payloadTypeTranslationToJson)},
        {"priorityTranslation", priorityTranslationToJson(p.priorityTranslation)},
        {"stickyTidHangSecs", p.stickyTidHangSecs},
        {"anonymousAlias", p.anonymousAlias},
        {"appTransport", appTransportToJson(p.appTransport)},
        {"allowLoopback", p.allowLoopback},
        {"rangerPackets", rangerPacketsToJson(p.rangerPackets)},
        {"txImpairment", p.txImpairment},
        {"rxImpairment", p.rxImpairment},
        {"specializerAffinities", p.specializerAffinities},
        {"securityLevel", p.securityLevel},
        {"ignoreSources", GroupJson::arrayOf(p.ignoreSources, sourceToJson)},
        {"languageCode", p.languageCode},
        {"synVoice", p.synVoice},
        {"rxCapture", p.rxCapture},
        {"txCapture", p.txCapture},
        {"blobRtpPayloadType", p.blobRtpPayloadType},
        {"inboundAliasGenerationPolicy", p.inboundAliasGenerationPolicy},
        {"gateIn", p.gateIn},
        {"ignoreAudioTraffic", p.ignoreAudioTraffic},
    };
    // A discarded value is nlohmann's mark for a failed parse and has no valid JSON form; written
    // out, it would spoil the whole document.
    if (!p._attached.isNull() && !p._attached.get().is_discarded()) {
        out["_attached"] = p._attached.get();
    }
    // The example mark is read directly: the base's example query is the
    // same flag, and Group does not override it.
    const bool example = p._example;
    // The flag decides, not the content of rtpProfile: a profile put into the member after reading
    // is not written while hasRtpProfile is false.
    if (p.hasRtpProfile || example) {
        out["rtpProfile"] = p.rtpProfile;
    }
    // The example case must be tested first, because the branches after it write at most one of
    // the two keys. With one relay in the cluster and two in the group's own list, an ordinary
    // record writes only the cluster, and the two are gone once the text is read back.
    if (example) {
        out["vantorCluster"] = p.vantorCluster;
        out["vantors"] = vantorVectorToJson(p.vantors);
    } else if (!p.vantorCluster.vantors.empty()) {
        // The cluster wins: the engine refuses a group with both, so a
        // definition handed on never carries both.
        out["vantorCluster"] = p.vantorCluster;
    } else if (!p.vantors.empty()) {
        out["vantors"] = vantorVectorToJson(p.vantors);
    }
    j = std::move(out);
}

} // namespace ConfigurationObjects
