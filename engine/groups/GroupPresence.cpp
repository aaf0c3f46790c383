// A presence group's own descriptor (what the host may change in it, its
// timing fields, sending it), the rules that pace the next send, and the
// table of the nodes it hears with their discovered, rediscovered and
// undiscovered reports.  Main queue throughout.
#include "engine/groups/Group.hpp"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <thread>

#include "crypto/Digests.hpp"
#include "engine/groups/IGroupServices.hpp"
#include "engine/net/IDatagramSocketConnection.hpp"
#include "runtime/Logger.hpp"
#include "runtime/PooledPacket.hpp"
#include "runtime/utils/Time.hpp"

#include "config/ConfigurationJson.hpp"
#include "config/Presence.hpp"

namespace
{

// The presence health counter's receive result code (the group's error
// accounting maps it to presenceDeserializationFailures).
constexpr int kRxPresenceDeserializationFailed = 13;
// How long leaving waits for the last descriptor to leave the transport.
constexpr uint64_t kLeaveFlushWaitMs = 50;
// Node sends spread by one second per this many known nodes.
constexpr uint64_t kNodesPerSpreadSecond = 50;

// Whole steps only: 0 to 49 nodes give 0, 50 give 1000 ms and 120 give 2000 ms, because the
// integer division comes before the multiplication.
uint64_t spreadMs(size_t knownNodes)
{
    return (knownNodes / kNodesPerSpreadSecond) * 1000u;
}

} // namespace

// Copies only the identity out of the services, so the group list and the timing fields already in
// the descriptor survive a repeated call. Without services the identity stays as it was.
void Group::configurePresence()
{
    if (_services == nullptr) {
        return;
    }
    const auto& identity = _services->groupIdentity();
    _myPresenceDescriptor.identity.nodeId = identity.nodeId;
    _myPresenceDescriptor.identity.userId = identity.userId;
    _myPresenceDescriptor.identity.displayName = identity.displayName;
    _myPresenceDescriptor.identity.avatar = identity.avatar;
}

// The group's override wins, then the engine's limit, then the built-in default. Zero means "not
// set" at both configurable levels, so it can't be used to refuse all nodes.
size_t Group::maxPresenceNodes() const
{
    if (_maxPresenceNodesOverride != 0) {
        return _maxPresenceNodesOverride;
    }
    const size_t engineLimit = _services != nullptr ? _services->groupPresenceNodeLimit() : 0;
    return engineLimit != 0 ? engineLimit : kDefaultMaxPresenceNodes;
}

// Only the state of the connection type last reported counts: a connected direct path does not
// help while the relay is the reported one.
bool Group::presencePathConnected() const
{
    return (_reportedConnection == kConnectionDirect && _directConnectionState == kStateConnected) ||
           (_reportedConnection == kConnectionRelay && _relayConnectionState == kStateConnected);
}

// Besides clearing both times, this makes the next descriptor ask its receivers to announce
// themselves, as _presenceAnnounced is what suppresses that request.
void Group::resetPresenceSchedule()
{
    _lastPresenceSentTs = 0;
    _nextPresenceSendTs = 0;
    _presenceAnnounced = false;
}

// ---- Sending ------------------------------------------------------------------

void Group::sendPresenceDescriptor()
{
    // Returning here leaves the schedule and the announce flag untouched, so they still describe
    // the last real attempt.
    if (!presencePathConnected() || _configuration.presence.listenOnly) {
        return;
    }
    const uint64_t now = nowMs();
    // With an interval of 30 s and 120 nodes the next send falls 32000 to 32999 ms from now:
    // 30000, plus 2000 of spread, plus a random part below one second that keeps nodes from
    // sending in step. A negative interval counts as 0.
    _nextPresenceSendTs = now + static_cast<uint64_t>(std::max(0, _configuration.presence.intervalSecs)) * 1000u +
                          spreadMs(_presenceNodes.size()) + Crypto::randomU16() % 1000u;
    _lastPresenceSentTs = now;

    auto& own = _myPresenceDescriptor;
    own.self = false;
    // The wire carries system time in whole seconds, while the schedule runs in milliseconds of
    // nowMs(). The two are only linked through the difference computed below.
    own.ts = static_cast<uint32_t>(Utils::systemNowMs() / 1000);
    if (_leaving) {
        own.nextUpdate = 0;
    } else {
        // Receivers drop us 1.5 times this late, so the promise carries the
        // spread and jitter of our own schedule plus a margin.
        const uint64_t d = _nextPresenceSendTs - now + 1000u;
        const uint64_t y = d + d / 2;
        // For a send due in 32500 ms, d is 33500, y is 50250 and the 5 % margin adds 2512, so
        // receivers are promised the next update 52 s after ts.
        own.nextUpdate = own.ts + static_cast<uint32_t>((y + y / 20) / 1000u);
    }
    // Only the first descriptor after a schedule reset asks the others to answer. If each one
    // asked, every periodic send would set off a round of announcements.
    own.announceOnReceive = !_presenceAnnounced;
    _presenceAnnounced = true;

    const std::string text = ConfigurationObjects::serialize(own, -1);
    IPooledPacket* packet =
        _services != nullptr ? _services->allocateGroupPacket(IPooledPacket::kTypeBlob) : nullptr;
    if (packet == nullptr) {
        LOGF(kTag, "cannot allocate outbound presence packet");
        return;
    }
    // The terminating NUL travels with the text: receivers read up to it.
    packet->assign(text.c_str(), text.size() + 1);
    if (!sealOutbound(packet)) {
        return;
    }
    LOGD(kTag, "sending presence descriptor on '%s' of %zu bytes", _id.c_str(), static_cast<size_t>(packet->size()));
    sendPacket(packet, false, false);
    // Done last so that the host's copy shows the ts and nextUpdate that just went out.
    refreshOwnPresenceNode();
}

// The self mark is raised only while the host's text is serialized, then lowered again, so the
// stored descriptor stays in its wire form. The table tells whether our entry was new, which picks
// the discovered or the rediscovered report.
void Group::refreshOwnPresenceNode()
{
    _myPresenceDescriptor.self = true;
    std::string text = ConfigurationObjects::serialize(_myPresenceDescriptor, -1);
    _myPresenceDescriptor.self = false;
    const bool added = _presenceNodes.putOwn(_myPresenceDescriptor.identity.nodeId, text);
    if (_notifications == nullptr) {
        return;
    }
    if (added) {
        _notifications->onGroupNodeDiscovered(_id.c_str(), text.c_str(), nullptr);
    } else {
        _notifications->onGroupNodeRediscovered(_id.c_str(), text.c_str(), nullptr);
    }
}

// Brings the next send forward and never pushes it back. The random delay spreads the answers when
// many nodes are asked to announce at once.
void Group::announcePresenceSoon()
{
    const uint64_t now = nowMs();
    // The configured minimum is seconds, as its name and intervalSecs say.
    const uint64_t minimum = static_cast<uint64_t>(std::max(0, _configuration.presence.minIntervalSecs)) * 1000u;
    // Unsigned on purpose: a send already overdue wraps to a huge distance
    // and does not hold the announcement back.
    if (now - _lastPresenceSentTs <= minimum || _nextPresenceSendTs - now <= minimum) {
        // With a minimum of 5000 ms, a descriptor sent 3000 ms ago or one due in 4000 ms is close
        // enough, and the schedule stays as it is.
        return;
    }
    const uint64_t candidate = now + spreadMs(_presenceNodes.size()) + Crypto::randomU64() % 5000u;
    // The candidate is never earlier than now, so a send that is already overdue, or a schedule
    // just reset to 0, is left alone.
    if (candidate >= _nextPresenceSendTs) {
        return;
    }
    _nextPresenceSendTs = candidate;
    // A candidate that falls before the next housekeeping pass is sent at once, which also
    // computes a new due time. Otherwise only the due time moves. Without services the bound is 0
    // and nothing is sent here.
    const uint64_t housekeeping = _services != nullptr ? _services->groupNextHousekeepingMs() : 0;
    if (candidate < housekeeping) {
        sendPresenceDescriptor();
    }
}

// ---- The host's changes ----------------------------------------------------------

bool Group::updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor& descriptor, bool forceBeacon)
{
    if (type() != kTypePresence) {
        LOGE(kTag, "failed to update presence descriptor - not a presence group");
        return false;
    }
    // Reported as success although the descriptor is dropped: a listen-only group never sends one.
    if (_configuration.presence.listenOnly) {
        return true;
    }
    // The node id, the group list and the timing fields are the group's own.
    ConfigurationObjects::PresenceDescriptor updated = descriptor;
    // Moving out of the current descriptor is fine because it is replaced as a whole a few lines
    // below; nothing may read it in between.
    updated.identity.nodeId = std::move(_myPresenceDescriptor.identity.nodeId);
    updated.groupAliases = std::move(_myPresenceDescriptor.groupAliases);
    updated.self = _myPresenceDescriptor.self;
    updated.ts = _myPresenceDescriptor.ts;
    updated.nextUpdate = _myPresenceDescriptor.nextUpdate;
    updated.announceOnReceive = _myPresenceDescriptor.announceOnReceive;
    _myPresenceDescriptor = std::move(updated);
    // Without forceBeacon the new contents wait for the next send, and the host's view of our own
    // node is refreshed then too.
    if (forceBeacon) {
        sendPresenceDescriptor();
    }
    return true;
}

// Items are keyed by groupId: a known id is overwritten in place, a new one is appended, so the
// list holds no duplicates from here.
void Group::updatePresenceGroupItem(const ConfigurationObjects::PresenceDescriptorGroupItem& item)
{
    auto& items = _myPresenceDescriptor.groupAliases;
    auto found = std::find_if(items.begin(), items.end(), [&](const auto& each) { return each.groupId == item.groupId; });
    if (found != items.end()) {
        *found = item;
    } else {
        items.push_back(item);
    }
    if (!_configuration.presence.reduceImmediacy) {
        announcePresenceSoon();
    }
    // Needed even when nothing is sent, so that the host sees the changed list immediately.
    refreshOwnPresenceNode();
}

// An id that is not in the list is no error; the announcement and the refresh follow all the same.
void Group::removePresenceGroupItem(const std::string& groupId)
{
    auto& items = _myPresenceDescriptor.groupAliases;
    auto found = std::find_if(items.begin(), items.end(), [&](const auto& each) { return each.groupId == groupId; });
    if (found != items.end()) {
        items.erase(found);
    }
    announcePresenceSoon();
    refreshOwnPresenceNode();
}

// ---- Receiving -------------------------------------------------------------------

void Group::processPresenceDescriptor(const uint8_t* data, size_t length, uint64_t now)
{
    using Outcome = PresenceNodeTable::Outcome;
    // The table does the parsing and the bookkeeping; this method only turns its outcome into
    // counters, logs and host reports. Outcomes that return below skip the announce request at the
    // end, those that break reach it.
    const auto result = _presenceNodes.receive({reinterpret_cast<const char*>(data), length}, now,
                                               _myPresenceDescriptor.identity.nodeId, maxPresenceNodes());
    const char* json = result.descriptorJson != nullptr ? result.descriptorJson->c_str() : nullptr;
    switch (result.outcome) {
    case Outcome::malformed:
        LOGW(kTag, "not a valid presence descriptor - %zu bytes", length);
        countRxError(kRxPresenceDeserializationFailed, length, 0, now);
        return;
    case Outcome::noNodeId:
        countRxError(kRxGeneralError, length, 0, now);
        return;
    case Outcome::ownIdIgnored:
        // Another sender using our id would replace our own entry, which
        // housekeeping would then report as gone.
        ++_presenceOwnIdIgnored;
        // Logs the 1st, 1000th, 2000th and so on, so a steady stream of such descriptors can't
        // fill the log.
        if (_presenceOwnIdIgnored == 1 || _presenceOwnIdIgnored % 1000 == 0) {
            LOGW(kTag, "{%p} %s ignored a presence descriptor carrying our own node id (%" PRIu64 " so far)",
                 static_cast<void*>(this), _id.c_str(), _presenceOwnIdIgnored);
        }
        return;
    case Outcome::limitReached:
        ++_presenceNodeLimitHits;
        if (_presenceNodeLimitHits == 1 || _presenceNodeLimitHits % 1000 == 0) {
            LOGW(kTag, "{%p} %s presence node limit of %zu reached - node '%.64s' refused (%" PRIu64 " refused so far)",
                 static_cast<void*>(this), _id.c_str(), maxPresenceNodes(), result.nodeId.c_str(),
                 _presenceNodeLimitHits);
        }
        return;
    case Outcome::discovered:
        LOGD(kTag, "new node: staleVal=%lu", static_cast<unsigned long>(result.staleMs));
        if (_notifications != nullptr) {
            _notifications->onGroupNodeDiscovered(_id.c_str(), json, nullptr);
        }
        break;
    case Outcome::rediscovered:
        LOGD(kTag, "rediscovered node: staleVal=%lu", static_cast<unsigned long>(result.staleMs));
        if (_notifications != nullptr) {
            _notifications->onGroupNodeRediscovered(_id.c_str(), json, nullptr);
        }
        break;
    case Outcome::departed:
        LOGD(kTag, "node indicated departure");
        if (_notifications != nullptr) {
            _notifications->onGroupNodeUndiscovered(_id.c_str(), json, nullptr);
        }
        break;
    // A goodbye from a node that was not in the table: the host never heard of it, so there is
    // nothing to take back.
    case Outcome::unknownDeparted:
        break;
    }
    if (result.announceRequested) {
        // Only a send that still lies ahead can be brought forward.
        if (_nextPresenceSendTs > now) {
            announcePresenceSoon();
        } else {
            LOGD(kTag, "node asked for us to announce ourselves, but we just sent one - ignoring");
        }
    }
}

void Group::expirePresenceNodes(uint64_t now)
{
    // The host receives the last descriptor held for the node, since the node itself sent nothing
    // to report.
    _presenceNodes.expire(now, [this](const std::string& nodeId, const PresenceNodeTable::Entry& entry, int64_t diff) {
        LOGW(kTag, "node '%s' has disappeared (diff=%ld)", nodeId.c_str(), static_cast<long>(diff));
        if (_notifications != nullptr) {
            _notifications->onGroupNodeUndiscovered(_id.c_str(), entry.descriptorJson.c_str(), nullptr);
        }
    });
}

// ---- Connection and membership steps ------------------------------------------------

void Group::onPresenceConnected()
{
    if (type() != kTypePresence) {
        return;
    }
    // With reduceImmediacy the first descriptor goes through the spread and the random delay
    // instead of leaving at the moment of connection.
    if (_configuration.presence.reduceImmediacy) {
        announcePresenceSoon();
    } else {
        sendPresenceDescriptor();
    }
}

// The caller must have set _leaving beforehand: that flag, not this method, makes the descriptor a
// farewell with nextUpdate 0.
void Group::onPresenceLeaving()
{
    if (type() != kTypePresence || !presencePathConnected() || _configuration.presence.listenOnly) {
        return;
    }
    // The last descriptor carries nextUpdate 0: the others drop us now rather
    // than 1.5 intervals later.
    sendPresenceDescriptor();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLeaveFlushWaitMs);
    // Blocks the calling thread, polling once per millisecond, until both the connection's queue
    // and the leaf queues are empty. A missing connection counts as not flushed, so it costs the
    // full 50 ms.
    while (_txConnection == nullptr || !_txConnection->isQueueEmpty() || !leafOutboundQueuesEmpty()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            LOGW(kTag, "{%p} leave exceeded wait time of %lu milliseconds waiting for outbound flush",
                 static_cast<void*>(this), static_cast<unsigned long>(kLeaveFlushWaitMs));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Each entry dropped from the table is reported, so the host is not left showing nodes of a group
// it has left.
void Group::onPresenceLeft()
{
    _presenceNodes.clear([this](const std::string&, const PresenceNodeTable::Entry& entry) {
        if (_notifications != nullptr) {
            _notifications->onGroupNodeUndiscovered(_id.c_str(), entry.descriptorJson.c_str(), nullptr);
        }
    });
}
