// A group's talkers: one inbound processor per SSRC, created or resurrected
// at a talker's first packet, retired into a zombie map when its
// transmission drained or it fell silent, deleted after its zombie lifetime.
// Main queue throughout, except the expiry timer's callback, which only posts.
#include "engine/groups/Group.hpp"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cerrno>
#include <cstring>

#include "engine/devices/AudioOutput.hpp"
#include "engine/groups/GroupTasks.hpp"
#include "engine/groups/IGroupServices.hpp"
#include "runtime/Logger.hpp"
#include "runtime/TimerManager.hpp"
#include "runtime/utils/Guid.hpp"
#include "runtime/utils/Time.hpp"

#include "config/EnginePolicy.hpp"
#include "config/GroupReports.hpp"

int64_t Group::TalkerClock::nowNs()
{
    // A clock set beyond what nanoseconds hold (292 years) stays there.
    constexpr uint64_t kMaxMs = static_cast<uint64_t>(INT64_MAX) / 1000000u;
    return static_cast<int64_t>(std::min(_group.nowMs(), kMaxMs)) * 1000000;
}

int Group::TalkerClock::sleepNs(int64_t, int64_t*)
{
    return ENOTSUP;
}

size_t Group::maxTalkers() const
{
    if (_maxTalkersOverride != 0) {
        return _maxTalkersOverride;
    }
    const size_t engineLimit = _services != nullptr ? _services->groupTalkerLimit() : 0;
    return engineLimit != 0 ? engineLimit : kDefaultMaxTalkers;
}

InboundRtpProcessor* Group::createInboundProcessor(uint32_t ssrc)
{
    InboundRtpProcessor* processor = nullptr;
    auto zombie = _zombieInboundProcessors.find(ssrc);
    if (zombie != _zombieInboundProcessors.end()) {
        LOGD(kTag, "resurrected inbound zombie processor for %u", ssrc);
        processor = zombie->second;
        forgetZombie(ssrc);
        // A talker retired by the expiry check after its transmission ended
        // may still have that end's drained notice on its way: it belongs
        // to the transmission before, not to the one this packet begins.
        if (processor->txEnded()) {
            _talkersRestartedAfterEnd.insert(ssrc);
        }
        processor->resurrect();
    } else {
        if (_inboundProcessors.size() + _zombieInboundProcessors.size() >= maxTalkers()) {
            // Make room from the retired talkers first: the one closest to
            // its expiry goes.
            if (!_zombiesByExpiry.empty()) {
                const uint32_t victim = _zombiesByExpiry.begin()->second;
                InboundRtpProcessor* evicted = _zombieInboundProcessors[victim];
                forgetZombie(victim);
                delete evicted;
            }
            if (_inboundProcessors.size() + _zombieInboundProcessors.size() >= maxTalkers()) {
                ++_talkerLimitHits;
                if (_talkerLimitHits == 1 || _talkerLimitHits % 1000 == 0) {
                    LOGW(kTag, "{%p} %s talker limit of %zu reached - ssrc %u refused (%" PRIu64 " refused so far)",
                         static_cast<void*>(this), _id.c_str(), maxTalkers(), ssrc, _talkerLimitHits);
                }
                return nullptr;
            }
        }
        if (_services != nullptr && !_services->admitInboundRtpProcessor()) {
            return nullptr;
        }
        if (_configuration.rtpProfile.mode != ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd) {
            _configuration.rtpProfile.mode = ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd;
            LOGD(kTag, "forced RTP profile mode to jmReleaseOnTxEnd for %u", ssrc);
        }
        LOGD(kTag, "created inbound processor for %u", ssrc);
        InboundRtpProcessor::Context context;
        context.owner = this;
        context.allocator = &_packetAllocator;
        context.clock = &_talkerClock;
        context.codecs = _services != nullptr ? _services->getRtpPayloadManager() : nullptr;
        if (context.codecs == nullptr) {
            return nullptr;
        }
        processor = new InboundRtpProcessor(context, ssrc, _configuration.rtpProfile);
    }
    _inboundProcessors[ssrc] = processor;
    rankTalker(ssrc, processor->talker().priority);
    return processor;
}

void Group::prepareInboundProcessor(InboundRtpProcessor& processor, intptr_t channel)
{
    processor.setSubChannel(_rxTag);
    // Set either way: a talker back from retirement keeps the setting of the
    // group it was retired from, and one retired while nothing played its
    // audio would stay silent on the speaker a reconfiguration gave since.
    processor.setQueueingEnabled(_speaker != nullptr || !_bridgeTargets.empty());
    processor.setForwardToGroup(!_bridgeTargets.empty());
    processor.setPolledAudioTap(&_pcmPowerInTap);
    auto cname = _rtcpPresenceSeen.find(processor.ssrc());
    if (cname != _rtcpPresenceSeen.end()) {
        processor.setAlias(cname->second.cname.data());
        LOGD(kTag, "added inbound processor %p for ssrc %u with rtcp cname '%s'", static_cast<void*>(&processor),
             processor.ssrc(), cname->second.cname.data());
    } else {
        LOGD(kTag, "added inbound processor %p for ssrc %u", static_cast<void*>(&processor), processor.ssrc());
    }
    if (channel == 2) {
        processor.setPriorityOverride(_configuration.priorityTranslation.priority);
    } else if (_configuration.defaultAudioPriority.rx != 0) {
        processor.setPriorityOverride(_configuration.defaultAudioPriority.rx);
    }
    processor.setAliasPolicy(static_cast<int32_t>(_configuration.inboundAliasGenerationPolicy));
    processor.setPresetAlias(_configuration.anonymousAlias.c_str());
    if (_inboundExpiryTimer == 0) {
        startInboundExpiryTimer();
    }
}

InboundRtpProcessor* Group::findInboundProcessor(uint32_t ssrc, bool remember)
{
    if (_lastInboundProcessor != nullptr && _lastInboundProcessor->ssrc() == ssrc) {
        return _lastInboundProcessor;
    }
    auto it = _inboundProcessors.find(ssrc);
    if (it == _inboundProcessors.end()) {
        return nullptr;
    }
    if (remember) {
        _lastInboundProcessor = it->second;
    }
    return it->second;
}

void Group::cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(InboundRtpProcessor* processor, uint64_t now)
{
    const bool listed = !processor->txEnded();
    const uint8_t priority = zombifyInboundProcessor(processor, now);
    // Under churn most retirements change none of the group's reports: a
    // talker whose transmission ended is off the talker list already, the
    // reception goes on while another talker is on the speaker, and the
    // silencing stands while another talker shares the highest priority.
    // Passing over the whole table for each of them would make a burst of
    // retirements cost the square of the table.
    if (listed) {
        updateRxSpeakers();
    }
    checkForRxEnded(now);
    const bool barFell = priority == _silenceBar && priority != 0 && _talkersAtPriority[priority] == 0;
    if (priority > _silenceBar || barFell) {
        setInboundsSilenceBasedOnPriority();
    }
}

uint8_t Group::zombifyInboundProcessor(InboundRtpProcessor* processor, uint64_t now)
{
    LOGD(kTag, "cleanupInboundRtpProcessorAndStopSpeakerIfNecessary for %u {%p} audio=%p", processor->ssrc(),
         static_cast<void*>(processor), static_cast<void*>(_speaker));
    if (processor->isAddedToSpeaker()) {
        --_talkersOnSpeaker;
    }
    processor->setAddedToSpeaker(false);
    if (_speaker != nullptr) {
        _speaker->removeSource(processor);
    }
    if (_lastInboundProcessor == processor) {
        _lastInboundProcessor = nullptr;
    }
    const uint32_t ssrc = processor->ssrc();
    _inboundProcessors.erase(ssrc);
    _talkersRestartedAfterEnd.erase(ssrc);
    const uint8_t priority = unrankTalker(ssrc);
    processor->setLocalRxMute(false);
    LOGD(kTag, "zombified inbound processor for %u", ssrc);
    processor->onTransitionedToZombieState();
    auto previous = _zombieInboundProcessors.find(ssrc);
    if (previous != _zombieInboundProcessors.end()) {
        InboundRtpProcessor* replaced = previous->second;
        forgetZombie(ssrc);
        if (replaced != processor) {
            delete replaced;
        }
    }
    const uint64_t expiry = now + static_cast<uint64_t>(std::max(0, _configuration.rtpProfile.zombieLifetimeMs));
    _zombieInboundProcessors[ssrc] = processor;
    _zombieExpiryMs[ssrc] = expiry;
    _zombiesByExpiry.emplace(expiry, ssrc);
    return priority;
}

void Group::rankTalker(uint32_t ssrc, uint8_t priority)
{
    auto [it, inserted] = _rankedPriority.try_emplace(ssrc, priority);
    if (!inserted) {
        --_talkersAtPriority[it->second];
        it->second = priority;
    }
    ++_talkersAtPriority[priority];
}

uint8_t Group::unrankTalker(uint32_t ssrc)
{
    auto it = _rankedPriority.find(ssrc);
    if (it == _rankedPriority.end()) {
        return 0;
    }
    const uint8_t priority = it->second;
    --_talkersAtPriority[priority];
    _rankedPriority.erase(it);
    return priority;
}

void Group::markAddedToSpeaker(InboundRtpProcessor& processor)
{
    if (!processor.isAddedToSpeaker()) {
        processor.setAddedToSpeaker(true);
        ++_talkersOnSpeaker;
    }
}

bool Group::isTalkerSilenced(uint32_t ssrc)
{
    auto it = _inboundProcessors.find(ssrc);
    return it != _inboundProcessors.end() && it->second->isSilenced();
}

void Group::afterTalkersRetired(uint64_t now)
{
    checkForRxEnded(now);
    updateRxSpeakers();
    setInboundsSilenceBasedOnPriority();
}

void Group::forgetZombie(uint32_t ssrc)
{
    auto expiry = _zombieExpiryMs.find(ssrc);
    if (expiry != _zombieExpiryMs.end()) {
        _zombiesByExpiry.erase({expiry->second, ssrc});
        _zombieExpiryMs.erase(expiry);
    }
    _zombieInboundProcessors.erase(ssrc);
}

void Group::notifyInboundRtpProcessorDrained(uint32_t ssrc)
{
    if (_services != nullptr && _services->groupPolicy().internals.enableLazySpeakerClosure) {
        LOGD(kTag, "ignoring notifyInboundRtpProcessorDrained for ssrc %u due to enableLazySpeakerClosure", ssrc);
        return;
    }
    InboundRtpProcessor* processor = findInboundProcessor(ssrc, false);
    // The notice travels as a task: a talker that began again meanwhile is
    // talking, and the notice is its previous transmission's.
    if (processor != nullptr && _talkersRestartedAfterEnd.count(ssrc) != 0) {
        LOGD(kTag, "ignoring notifyInboundRtpProcessorDrained for ssrc %u - transmitting again", ssrc);
        return;
    }
    if (processor != nullptr) {
        cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(processor, nowMs());
    }
}

void Group::onInboundRtpProcessorDrained(uint32_t ssrc)
{
    if (_services != nullptr) {
        _services->onNotifyGroupInboundRtpProcessorDrained(_id.c_str(), ssrc);
    } else {
        notifyInboundRtpProcessorDrained(ssrc);
    }
}

void Group::removeZombieInboundProcessors(uint64_t olderThanMs)
{
    // Closest to expiry first: the pass stops at the first zombie still
    // within its lifetime, so it costs only the talkers it deletes.
    while (!_zombiesByExpiry.empty()) {
        const auto [expiry, ssrc] = *_zombiesByExpiry.begin();
        if (olderThanMs != 0 && expiry > olderThanMs) {
            break;
        }
        LOGD(kTag, "removed zombie inbound processor for %u", ssrc);
        InboundRtpProcessor* processor = _zombieInboundProcessors[ssrc];
        forgetZombie(ssrc);
        delete processor;
    }
}

void Group::deleteAllInboundProcessors()
{
    for (auto& [ssrc, processor] : _inboundProcessors) {
        if (_speaker != nullptr) {
            _speaker->removeSource(processor);
        }
        delete processor;
    }
    _inboundProcessors.clear();
    _rankedPriority.clear();
    _talkersRestartedAfterEnd.clear();
    _talkersAtPriority.fill(0);
    _talkersOnSpeaker = 0;
    _silenceBar = 0;
    removeZombieInboundProcessors(0);
    _lastInboundProcessor = nullptr;
}

void Group::startInboundExpiryTimer()
{
    TimerManager* timers = _services != nullptr ? _services->groupTimerManager() : nullptr;
    if (timers == nullptr || _inboundExpiryTimer != 0) {
        return;
    }
    addRef();
    const int32_t interval = _services->groupPolicy().internals.rtpExpirationCheckIntervalMs;
    _inboundExpiryTimer =
        timers->setTimer(&Group::inboundExpiryTimerCallback, this, static_cast<uint64_t>(std::max(1, interval)), true);
    if (_inboundExpiryTimer == 0) {
        release();
    }
}

void Group::stopInboundExpiryTimer()
{
    if (_inboundExpiryTimer == 0) {
        return;
    }
    if (_services != nullptr && _services->groupTimerManager() != nullptr) {
        _services->groupTimerManager()->cancelTimer(_inboundExpiryTimer);
    }
    _inboundExpiryTimer = 0;
    release();
}

void Group::inboundExpiryTimerCallback(uint64_t, void* userData)
{
    auto* group = static_cast<Group*>(userData);
    group->postSelf("checkForExpiredInbounds", [group] { group->checkForExpiredInbounds(); });
}

void Group::checkForExpiredInbounds()
{
    checkForExpiredInboundsAfter(_rxBacklog.pushedCount());
}

void Group::checkForExpiredInboundsAfter(uint64_t mark)
{
    // Datagrams that arrived before the check are processed before it judges
    // any talker silent: a stalled queue is not a silent talker, and retiring
    // one mid-transmission refuses the rest of its words and starts its
    // reception a second time.  The check follows the backlog's drain task
    // instead of draining here, so a flood still holds the queue for one
    // batch at a time; at most a backlog's worth (the mark) delays it.
    if (_rxBacklog.takenCount() < mark && _inboundExpiryTimer != 0 &&
        postSelf("checkForExpiredInbounds", [this, mark] { checkForExpiredInboundsAfter(mark); })) {
        return;
    }
    // A sweep still on its way through the table covers this tick too.
    if (!_sweepContinuing) {
        sweepExpiredInbounds(0);
    }
}

void Group::sweepExpiredInbounds(uint32_t fromSsrc)
{
    _sweepContinuing = false;
    if (_inboundExpiryTimer == 0) {
        return;  // stopped since the tick posted this
    }
    const uint64_t now = nowMs();
    const bool logStats = _services != nullptr && _services->groupPolicy().networking.logRtpJitterBufferStats;
    // One task holds the main queue for at most a slice: a sweep through a
    // table a flood filled continues in a task of its own, behind the work
    // other groups posted meanwhile.
    const uint64_t sliceStartNs = static_cast<uint64_t>(Utils::steadyNowNs());
    size_t retired = 0;
    auto it = _inboundProcessors.lower_bound(fromSsrc);
    while (it != _inboundProcessors.end()) {
        InboundRtpProcessor* processor = it->second;
        ++it;
        if (processor->hasExpired(now)) {
            if (retired == 0) {
                LOGD(kTag, "{%p} %s cleanup starting", static_cast<void*>(this), _configuration.name.c_str());
            }
            zombifyInboundProcessor(processor, now);
            ++retired;
        } else if (logStats && now - _lastJitterStatsLogTs > 2000) {
            _lastJitterStatsLogTs = now;
            processor->logStats();
        }
        if (it != _inboundProcessors.end() && static_cast<uint64_t>(Utils::steadyNowNs()) - sliceStartNs >= _sweepSliceNs) {
            const uint32_t next = it->first;
            if (postSelf("checkForExpiredInbounds", [this, next] { sweepExpiredInbounds(next); })) {
                ++_sweepContinuations;
                _sweepContinuing = true;
                break;
            }
        }
    }
    if (retired != 0) {
        // The talker list, the end of reception and the silencing are
        // settled once for the talkers this slice retired, not per talker.
        afterTalkersRetired(now);
        LOGD(kTag, "{%p} %s cleanup ended", static_cast<void*>(this), _configuration.name.c_str());
    }
    if (_inboundProcessors.empty()) {
        stopInboundExpiryTimer();
    }
}

void Group::checkForRxEnded(uint64_t now)
{
    if (!_rxActive || _talkersOnSpeaker != 0) {
        return;
    }
    if (!_configuration.audio.enabled && !_inboundProcessors.empty()) {
        return;
    }
    for (auto& [ssrc, processor] : _inboundProcessors) {
        ++_talkerTableVisits;
        if (!processor->txEnded() && !processor->isInactive(now, 1)) {
            return;
        }
    }
    _highestRxPriority = 0;
    _rxActive = false;
    _lastRxActivityTs = 0;
    if (_notifications != nullptr) {
        _notifications->onGroupRxEnded(_id.c_str(), nullptr);
    }
}

void Group::updateRxSpeakers()
{
    ConfigurationObjects::GroupTalkers talkers;
    for (auto& [ssrc, processor] : _inboundProcessors) {
        ++_talkerTableVisits;
        if (processor->txEnded()) {
            continue;
        }
        const TalkerIdentity talker = processor->talker();
        ConfigurationObjects::TalkerInformation info;
        info.alias = talker.aliasText();
        bool anyNode = false;
        for (uint8_t b : talker.nodeId) {
            anyNode = anyNode || b != 0;
        }
        if (anyNode) {
            std::string text;
            if (Utils::guidToString(talker.nodeId.data(), text)) {
                for (char& c : text) {
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                }
                info.nodeId = text;
            }
        }
        info.rxFlags = talker.flags;
        info.txPriority = talker.priority;
        info.txId = talker.txId;
        info.aliasSpecializer = talker.aliasSpecializer;
        info.rxMuted = processor->isLocalRxMuted();
        info.ssrc = ssrc;
        if (talker.aliasOrigin < 0 || talker.aliasOrigin > 2) {
            LOGE(kTag, "INTERNAL ERROR: unknown manufactured alias type %d", talker.aliasOrigin);
            info.manufacturedAliasType = 0;
        } else {
            info.manufacturedAliasType = static_cast<uint32_t>(talker.aliasOrigin);
        }
        talkers.addTalker(info);
    }
    if (!talkers.list.empty()) {
        const std::string text = talkers.serialize(-1);
        if (text != _lastRxSpeakersJson) {
            _lastRxSpeakersJson = text;
            if (_notifications != nullptr) {
                _notifications->onGroupRxSpeakersChanged(_id.c_str(), text.c_str(), nullptr);
            }
        }
    } else if (!_lastRxSpeakersJson.empty()) {
        _lastRxSpeakersJson.clear();
        if (_notifications != nullptr) {
            _notifications->onGroupRxSpeakersChanged(_id.c_str(), nullptr, nullptr);
        }
    }
}

void Group::setInboundsSilenceBasedOnPriority()
{
    uint8_t bar = 0;
    for (auto& [ssrc, processor] : _inboundProcessors) {
        ++_talkerTableVisits;
        const uint8_t priority = processor->talker().priority;
        bar = std::max(bar, priority);
        rankTalker(ssrc, priority);
    }
    _silenceBar = bar;
    size_t silenced = 0;
    for (auto& [ssrc, processor] : _inboundProcessors) {
        const bool below = processor->talker().priority < bar;
        processor->setSilenced(below);
        silenced += below ? 1 : 0;
    }
    LOGD(kTag, "{%p} %s setInboundsSilenceBasedOnPriority processed %zu inbounds, %zu silenced, %zu unsilenced",
         static_cast<void*>(this), _id.c_str(), _inboundProcessors.size(), silenced,
         _inboundProcessors.size() - silenced);
}

bool Group::isInboundClearForTx()
{
    const uint8_t mine = _currentTxParams.priority;
    bool anyActive = false;
    for (auto& [ssrc, processor] : _inboundProcessors) {
        if (processor->txEnded()) {
            continue;
        }
        anyActive = true;
        const uint8_t theirs = processor->talker().priority;
        if (theirs < mine || (theirs == mine && _configuration.txAudio.fdx)) {
            return true;
        }
    }
    return !anyActive;
}

bool Group::isSourceIgnored(const TalkerIdentity& talker)
{
    for (const IgnoredSource& source : _ignoredSources) {
        if (source.hasNodeId) {
            if (std::memcmp(source.nodeId.data(), talker.nodeId.data(), 16) == 0) {
                return true;
            }
        } else if (source.hasAlias && std::memcmp(source.alias.data(), talker.alias.data(), 16) == 0) {
            return true;
        }
    }
    return false;
}

uint16_t Group::translateRxPayloadType(uint16_t payloadType)
{
    for (const auto& entry : _configuration.inboundRtpPayloadTypeTranslations) {
        if (entry.external == payloadType) {
            return entry.corvel;
        }
    }
    return payloadType;
}

void Group::onRtpHeaderExtensionReceived(InboundRtpProcessor& processor, const uint8_t* body, size_t length)
{
    queueBridgedInput(processor.ssrc(), body, length, nullptr, 0);
}

void Group::onAudioPolled(InboundRtpProcessor& processor, const int16_t* samples, size_t count)
{
    queueBridgedInput(processor.ssrc(), nullptr, 0, samples, count);
}

bool Group::getTalkerAudioSettings(InboundRtpProcessor& processor, bool* muted, int32_t* leftPercent,
                                   int32_t* rightPercent, int32_t* gainPercent)
{
    if (findRxAudioRule(processor, muted, leftPercent, rightPercent, gainPercent))
        return true;
    if (muted != nullptr) {
        *muted = _configuration.audio.outputMuted || processor.isLocalRxMuted();
    }
    if (leftPercent != nullptr) {
        *leftPercent = _configuration.audio.outputLevelLeft;
    }
    if (rightPercent != nullptr) {
        *rightPercent = _configuration.audio.outputLevelRight;
    }
    if (gainPercent != nullptr) {
        *gainPercent = 0;
    }
    return true;
}

IRxTimelineEvent* Group::createRxTimelineEvent()
{
    return makeRxTimelineEvent();
}
