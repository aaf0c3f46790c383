/*
 * Moves nine kinds of group-definition section from JSON into records, and four of them back. Each
 * reader resets the whole record, then takes its keys one by one, mostly with the fallback for a
 * missing key beside it. Those fallbacks repeat the header's member initialisers, except for the
 * presence format and the ranger hang time, so a new default has to be set in both places. No
 * value is checked against a range here.
 */
#include "config/GroupSections.hpp"

#include "config/GroupJson.hpp"

namespace ConfigurationObjects
{

void RangerPackets::initForExample()
{
}

void Source::initForExample()
{
}

void GroupBridgeTargetOutputDetail::initForExample()
{
    mode = bomRaw;
    // Reset directly because AdvancedTxParams::initForExample is empty: calling that instead would
    // leave earlier values in the nested record.
    resetToDefaults(mixedStreamTxParams);
}

void from_json(const nlohmann::json& j, Audio& p)
{
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, true);
    readOptional("inputId", p.inputId, j, 0);
    readOptional("inputHardwareId", p.inputHardwareId, j, "");
    readOptional("inputGain", p.inputGain, j, 0);
    readOptional("outputId", p.outputId, j, 0);
    readOptional("outputHardwareId", p.outputHardwareId, j, "");
    readOptional("outputGain", p.outputGain, j, 0);
    readOptional("outputLevelLeft", p.outputLevelLeft, j, 100);
    readOptional("outputLevelRight", p.outputLevelRight, j, 100);
    readOptional("outputMuted", p.outputMuted, j, false);
}

void from_json(const nlohmann::json& j, AudioGate& p)
{
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, false);
    readOptional("useVad", p.useVad, j, false);
    readOptional("hangMs", p.hangMs, j, 1500);
    readOptional("windowMin", p.windowMin, j, 25);
    readOptional("windowMax", p.windowMax, j, 125);
    readOptional("coefficient", p.coefficient, j, 1.75);
}

void from_json(const nlohmann::json& j, Presence& p)
{
    resetToDefaults(p);
    // A section such as {"intervalSecs":10} comes out with format 1, although the reset has just
    // set 0.
    GroupJson::readNumber("format", p.format, j, Presence::kReaderFormat);
    readOptional("intervalSecs", p.intervalSecs, j, 30);
    readOptional("listenOnly", p.listenOnly, j, false);
    readOptional("minIntervalSecs", p.minIntervalSecs, j, 5);
    readOptional("reduceImmediacy", p.reduceImmediacy, j, false);
}

void from_json(const nlohmann::json& j, GroupTimeline& p)
{
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, true);
    readOptional("maxAudioTimeMs", p.maxAudioTimeMs, j, 30000);
    readOptional("recordAudio", p.recordAudio, j, true);
}

void from_json(const nlohmann::json& j, RangerPackets& p)
{
    resetToDefaults(p);
    // A section that is merely present turns ranger packets on: {} gives 11 seconds and 5 packets,
    // where the reset alone leaves -1.
    readOptional("hangTimerSecs", p.hangTimerSecs, j, RangerPackets::kReaderHangTimerSecs);
    readOptional("count", p.count, j, 5);
}

void from_json(const nlohmann::json& j, GroupAppTransport& p)
{
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, false);
    readOptional("id", p.id, j);
}

void from_json(const nlohmann::json& j, Source& p)
{
    // Also clears nodeIdBytes and aliasBytes, which no key fills; otherwise a reused record would
    // pair a new nodeId with the bytes of the old one.
    resetToDefaults(p);
    readOptional("nodeId", p.nodeId, j);
    readOptional("alias", p.alias, j);
}

void from_json(const nlohmann::json& j, GroupBridgeTargetOutputDetail& p)
{
    resetToDefaults(p);
    // Neither key is given a fallback, so an empty section ends with the reset's bomRaw and
    // default parameters.
    readOptional("mode", p.mode, j);
    readOptional("mixedStreamTxParams", p.mixedStreamTxParams, j);
}

void from_json(const nlohmann::json& j, PacketCapturer& p)
{
    resetToDefaults(p);
    readOptional("enabled", p.enabled, j, false);
    readOptional("maxMb", p.maxMb, j, 10);
    readOptional("filePrefix", p.filePrefix, j, "");
}

void to_json(nlohmann::json& j, const Audio& p)
{
    // "outputGain" is read but never written: a written definition read back
    // has gain 0, so code that needs the gain keeps the record, not its text.
    j = nlohmann::json{
        {"enabled", p.enabled},
        {"inputId", p.inputId},
        {"inputHardwareId", p.inputHardwareId},
        {"inputGain", p.inputGain},
        {"outputId", p.outputId},
        {"outputHardwareId", p.outputHardwareId},
        {"outputLevelLeft", p.outputLevelLeft},
        {"outputLevelRight", p.outputLevelRight},
        {"outputMuted", p.outputMuted},
    };
}

void to_json(nlohmann::json& j, const AudioGate& p)
{
    j = nlohmann::json{
        {"enabled", p.enabled},
        {"useVad", p.useVad},
        {"hangMs", p.hangMs},
        {"windowMin", p.windowMin},
        {"windowMax", p.windowMax},
        {"coefficient", p.coefficient},
    };
}

void to_json(nlohmann::json& j, const Presence& p)
{
    // The format is written even when it is 0, so a record that never had the section reads back
    // as 0, not as the reader's 1.
    j = nlohmann::json{
        {"format", p.format},
        {"intervalSecs", p.intervalSecs},
        {"listenOnly", p.listenOnly},
        {"minIntervalSecs", p.minIntervalSecs},
        {"reduceImmediacy", p.reduceImmediacy},
    };
}

void to_json(nlohmann::json& j, const PacketCapturer& p)
{
    // Each inner list is a string and a value, which makes nlohmann build an object here and not
    // an array.
    j = nlohmann::json{
        {"enabled", p.enabled},
        {"maxMb", p.maxMb},
        {"filePrefix", p.filePrefix},
    };
}

} // namespace ConfigurationObjects
