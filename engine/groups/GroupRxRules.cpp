// Receive audio rules: the host's per-talker playout settings, keyed by the
// talker's alias, node id or SSRC.
#include "engine/groups/Group.hpp"

#include "runtime/Logger.hpp"
#include "runtime/utils/Guid.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

namespace
{

// Thrown to end the reading of a rules document at the first entry or key
// of the wrong type; the entries stored before it stay.
struct RuleTypeError
{
};

// The int keys take any JSON number or boolean.
int32_t readInt(const nlohmann::json& entry, const char* key, int32_t fallback)
{
    auto found = entry.find(key);
    if (found == entry.end()) {
        return fallback;
    }
    if (found->is_boolean()) {
        return found->get<bool>() ? 1 : 0;
    }
    if (found->is_number_integer()) {
        return static_cast<int32_t>(found->get<int64_t>());
    }
    if (found->is_number_float()) {
        // The fraction is cut off, not rounded: 99.9 gives 99.
        return static_cast<int32_t>(found->get<double>());
    }
    throw RuleTypeError{};
}

// A missing key gives empty text, which setRules reads as "not keyed by this". A JSON null is a
// present value of the wrong type, so it throws.
std::string readText(const nlohmann::json& entry, const char* key)
{
    auto found = entry.find(key);
    if (found == entry.end()) {
        return {};
    }
    if (!found->is_string()) {
        throw RuleTypeError{};
    }
    return found->get<std::string>();
}

// Stricter than readInt: a number such as 1 is not accepted for a flag and ends the reading.
bool readBool(const nlohmann::json& entry, const char* key)
{
    auto found = entry.find(key);
    if (found == entry.end()) {
        return false;
    }
    if (!found->is_boolean()) {
        throw RuleTypeError{};
    }
    return found->get<bool>();
}

uint32_t readSsrc(const nlohmann::json& entry)
{
    auto found = entry.find("ssrc");
    if (found == entry.end()) {
        return 0;
    }
    if (found->is_number_unsigned()) {
        return static_cast<uint32_t>(found->get<uint64_t>());
    }
    // The parser stores non-negative integers as unsigned, so what arrives here is a negative or a
    // fractional number; -1 wraps to 4294967295.
    if (found->is_number()) {
        return static_cast<uint32_t>(readInt(entry, "ssrc", 0));
    }
    throw RuleTypeError{};
}

} // namespace

// Pads a short alias with spaces and cuts a long one at the key's width, so aliases that agree
// over that width share one rule.
Group::RxAudioAliasKey Group::rxAudioAliasKey(const std::string& alias)
{
    RxAudioAliasKey key;
    key.fill(' ');
    std::memcpy(key.data(), alias.data(), std::min(key.size(), alias.size()));
    return key;
}

// Replaces the whole rule set. The old rules go before the text is parsed, so malformed text or a
// missing "rxAudio" array leaves the group with none.
void Group::setRules(const std::string& rulesJson)
{
    _rxAudioRulesByAlias.clear();
    _rxAudioRulesByNodeId.clear();
    _rxAudioRulesBySsrc.clear();

    // With exceptions turned off, a parse failure yields a discarded value, which the object test
    // below turns away.
    const nlohmann::json document = nlohmann::json::parse(rulesJson, nullptr, false);
    if (!document.is_object()) {
        return;
    }
    auto entries = document.find("rxAudio");
    if (entries == document.end() || !entries->is_array()) {
        return;
    }
    try {
        for (const nlohmann::json& entry : *entries) {
            if (!entry.is_object()) {
                throw RuleTypeError{};
            }
            // Every key is read before anything is stored, so an entry with a wrongly typed value
            // leaves no partial rule behind.
            const std::string alias = readText(entry, "alias");
            const std::string nodeId = readText(entry, "nodeId");
            const uint32_t ssrc = readSsrc(entry);
            RxAudioRule rule;
            // An entry that names only its talker still makes a rule, 100/100/0 and unmuted, which
            // then replaces the group's own output levels for that talker.
            rule.leftPerc = readInt(entry, "leftPerc", 100);
            rule.rightPerc = readInt(entry, "rightPerc", 100);
            rule.gainPerc = readInt(entry, "gainPerc", 0);
            rule.muted = readBool(entry, "muted");
            const int muted = rule.muted ? 1 : 0;
            // An entry is stored under one key only, the first present of alias, nodeId and ssrc.
            // A later entry with the same key overwrites the earlier one.
            if (!alias.empty()) {
                _rxAudioRulesByAlias[rxAudioAliasKey(alias)] = rule;
                LOGD(kTag, "set audio traits %d/%d/%d/%d for alias '%s'", rule.leftPerc, rule.rightPerc,
                     rule.gainPerc, muted, alias.c_str());
            } else if (!nodeId.empty()) {
                RxAudioNodeIdKey key{};
                // A nodeId that does not parse skips just this entry without ending the reading,
                // and its ssrc is not tried instead.
                if (Utils::parseGuid(nodeId.c_str(), key.data())) {
                    _rxAudioRulesByNodeId[key] = rule;
                    LOGD(kTag, "set audio traits %d/%d/%d/%d for nodeId '%s'", rule.leftPerc, rule.rightPerc,
                         rule.gainPerc, muted, nodeId.c_str());
                }
            } else if (ssrc != 0) {
                _rxAudioRulesBySsrc[ssrc] = rule;
                LOGD(kTag, "set audio traits %d/%d/%d/%d for ssrc %u", rule.leftPerc, rule.rightPerc, rule.gainPerc,
                     muted, ssrc);
            }
        }
    } catch (const RuleTypeError&) {
        // The reading ends here; what was stored before stays.
    }
}

// Tries alias, then node id, then SSRC, so a talker matched by several rules gets the alias one.
// The pointer leads into a map and holds only until setRules clears it.
const Group::RxAudioRule* Group::lookupRxAudioRule(const RxAudioAliasKey& alias, const RxAudioNodeIdKey& nodeId,
                                                   uint32_t ssrc) const
{
    if (!_rxAudioRulesByAlias.empty()) {
        auto found = _rxAudioRulesByAlias.find(alias);
        if (found != _rxAudioRulesByAlias.end()) {
            return &found->second;
        }
    }
    if (!_rxAudioRulesByNodeId.empty()) {
        auto found = _rxAudioRulesByNodeId.find(nodeId);
        if (found != _rxAudioRulesByNodeId.end()) {
            return &found->second;
        }
    }
    if (!_rxAudioRulesBySsrc.empty()) {
        auto found = _rxAudioRulesBySsrc.find(ssrc);
        if (found != _rxAudioRulesBySsrc.end()) {
            return &found->second;
        }
    }
    return nullptr;
}

// On false the outputs are untouched, and getTalkerAudioSettings fills them from the group's
// configuration. Each output pointer may be null when the caller does not need that value.
bool Group::findRxAudioRule(InboundRtpProcessor& processor, bool* muted, int32_t* leftPercent,
                            int32_t* rightPercent, int32_t* gainPercent)
{
    if (_rxAudioRulesByAlias.empty() && _rxAudioRulesByNodeId.empty() && _rxAudioRulesBySsrc.empty()) {
        return false;
    }
    const TalkerIdentity talker = processor.talker();
    const RxAudioRule* rule = lookupRxAudioRule(talker.alias, talker.nodeId, processor.ssrc());
    if (rule == nullptr) {
        return false;
    }
    // A rule can add muting but not lift the group's: with rule->muted false the talker is still
    // muted while outputMuted is set, or while the group transmits without fdx.
    if (muted != nullptr) {
        *muted = _configuration.audio.outputMuted || (_transmitting && !_configuration.txAudio.fdx) || rule->muted;
    }
    if (leftPercent != nullptr) {
        *leftPercent = rule->leftPerc;
    }
    if (rightPercent != nullptr) {
        *rightPercent = rule->rightPerc;
    }
    if (gainPercent != nullptr) {
        *gainPercent = rule->gainPerc;
    }
    return true;
}
