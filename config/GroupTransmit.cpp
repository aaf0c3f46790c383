/*
 * Reads seven kinds of record about transmitting and ranking received audio from JSON, and writes
 * four of them back. A reader resets its record first, so nothing from an earlier use survives,
 * and then reads key by key; in the priority translation that order decides what is kept. Of the
 * fallbacks passed here, only the codec number's differs from its member initialiser. Values are
 * stored without being judged.
 */
#include "config/GroupTransmit.hpp"

#include "config/GroupJson.hpp"

namespace ConfigurationObjects
{

using GroupJson::readNumber;

void NetworkTxOptions::initForExample()
{
}

void TxAudioUri::initForExample()
{
}

void AdvancedTxParams::initForExample()
{
}

void GroupDefaultAudioPriority::initForExample()
{
    tx = 0;
    rx = 0;
}

void from_json(const nlohmann::json& j, NetworkTxOptions& p)
{
    resetToDefaults(p);
    // The priority goes through a helper that gets the whole section, and the writer uses
    // enumToJson for it, so the two have to change together.
    readTxPriority(p.priority, j);
    readOptional("ttl", p.ttl, j, 1);
}

void from_json(const nlohmann::json& j, TxAudio& p)
{
    // Sets resolvedCodecKey to 0 as well, and no key restores it: a record that is read again
    // needs its codec resolved again.
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, true);
    // A section such as {"fdx":true} yields encoder 21, so one that wants its codec chosen by
    // encoderName has to give -1 explicitly.
    readNumber("encoder", p.encoder, j, TxAudio::kReaderEncoder);
    readOptional("encoderName", p.encoderName, j, "");
    readOptional("framingMs", p.framingMs, j, 60);
    readOptional("blockCount", p.blockCount, j, 0);
    readOptional("fdx", p.fdx, j, false);
    readOptional("noHdrExt", p.noHdrExt, j, false);
    readOptional("maxTxSecs", p.maxTxSecs, j, 0);
    readOptional("extensionSendInterval", p.extensionSendInterval, j, 10);
    readOptional("initialHeaderBurst", p.initialHeaderBurst, j, 5);
    readOptional("trailingHeaderBurst", p.trailingHeaderBurst, j, 5);
    readOptional("startTxNotifications", p.startTxNotifications, j, 5);
    readOptional("customRtpPayloadType", p.customRtpPayloadType, j, -1);
    readOptional("resetRtpOnTx", p.resetRtpOnTx, j, true);
    readOptional("enableSmoothing", p.enableSmoothing, j, true);
    readOptional("dtx", p.dtx, j, false);
    readOptional("smoothedHangTimeMs", p.smoothedHangTimeMs, j, 0);
    readNumber("hdrExtType", p.hdrExtType, j, 0u);
}

void from_json(const nlohmann::json& j, TxAudioUri& p)
{
    resetToDefaults(p);
    // With {"repeatCount":3} alone the uri stays empty, and an empty uri means the microphone is
    // transmitted.
    readOptional("uri", p.uri, j, "");
    readOptional("repeatCount", p.repeatCount, j, 0);
}

void from_json(const nlohmann::json& j, AdvancedTxParams& p)
{
    resetToDefaults(p);
    // The 16-bit members keep the low 16 bits of what is given, so a flags
    // word wider than the header field is cut, not rejected.
    readOptional("flags", p.flags, j, 0);
    readOptional("priority", p.priority, j, 0);
    // Cut in the same way as the flags: 65537 becomes 1.
    readOptional("subchannelTag", p.subchannelTag, j, 0);
    readOptional("includeNodeId", p.includeNodeId, j, false);
    readOptional("alias", p.alias, j, "");
    readOptional("muted", p.muted, j, false);
    readOptional("txId", p.txId, j, 0);
    readOptional("audioUri", p.audioUri, j);
    readOptional("aliasSpecializer", p.aliasSpecializer, j, 0);
    readOptional("receiverRxMuteForAliasSpecializer", p.receiverRxMuteForAliasSpecializer, j, false);
    readOptional("reBegin", p.reBegin, j, false);
}

void from_json(const nlohmann::json& j, GroupDefaultAudioPriority& p)
{
    resetToDefaults(p);
    // The two priorities are independent: {"tx":5} leaves rx at 0, which gives received talkers no
    // replacement priority.
    readOptional("tx", p.tx, j);
    readOptional("rx", p.rx, j);
}

void from_json(const nlohmann::json& j, GroupPriorityTranslation& p)
{
    resetToDefaults(p);
    // Both addresses or neither: the members the reading does not get to
    // keep their reset values.
    if (!readOptional("rx", p.rx, j)) {
        return;
    }
    // By now rx is stored and stays so. A section with "rx" and "priority" 5 but no "tx" therefore
    // ends with that rx, a default tx and priority 0.
    if (!readOptional("tx", p.tx, j)) {
        return;
    }
    readOptional("priority", p.priority, j, 0);
}

void from_json(const nlohmann::json& j, RtpPayloadTypeTranslation& p)
{
    resetToDefaults(p);
    // A missing key leaves no mark: {"external":96} gives the pair 96 and 0.
    readOptional("external", p.external, j);
    readOptional("corvel", p.corvel, j);
}

void to_json(nlohmann::json& j, const NetworkTxOptions& p)
{
    j = nlohmann::json{
        {"priority", enumToJson(p.priority)},
        {"ttl", p.ttl},
    };
}

void to_json(nlohmann::json& j, const TxAudio& p)
{
    // The encoder is written even when it is 0, so a record without a chosen codec reads back as 0
    // and does not pick up the reader's 21.
    j = nlohmann::json{
        {"enabled", p.enabled},
        {"encoder", p.encoder},
        {"encoderName", p.encoderName},
        {"framingMs", p.framingMs},
        {"blockCount", p.blockCount},
        {"fdx", p.fdx},
        {"noHdrExt", p.noHdrExt},
        {"maxTxSecs", p.maxTxSecs},
        {"extensionSendInterval", p.extensionSendInterval},
        {"initialHeaderBurst", p.initialHeaderBurst},
        {"trailingHeaderBurst", p.trailingHeaderBurst},
        {"startTxNotifications", p.startTxNotifications},
        {"customRtpPayloadType", p.customRtpPayloadType},
        {"resetRtpOnTx", p.resetRtpOnTx},
        {"enableSmoothing", p.enableSmoothing},
        {"dtx", p.dtx},
        {"smoothedHangTimeMs", p.smoothedHangTimeMs},
        {"hdrExtType", p.hdrExtType},
    };
}

void to_json(nlohmann::json& j, const TxAudioUri& p)
{
    j = nlohmann::json{
        {"uri", p.uri},
        {"repeatCount", p.repeatCount},
    };
}

void to_json(nlohmann::json& j, const AdvancedTxParams& p)
{
    // The audioUri entry becomes a nested object through the TxAudioUri writer, and it is present
    // even when the uri is empty.
    j = nlohmann::json{
        {"flags", p.flags},
        {"priority", p.priority},
        {"subchannelTag", p.subchannelTag},
        {"includeNodeId", p.includeNodeId},
        {"alias", p.alias},
        {"muted", p.muted},
        {"txId", p.txId},
        {"audioUri", p.audioUri},
        {"aliasSpecializer", p.aliasSpecializer},
        {"receiverRxMuteForAliasSpecializer", p.receiverRxMuteForAliasSpecializer},
        {"reBegin", p.reBegin},
    };
}

} // namespace ConfigurationObjects
