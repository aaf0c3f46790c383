// What the engine does for its groups besides the group operations: shared
// relay links, presence refresh, bridge memberships, transports, discovery
// advertisement, and the application audio device registry that group
// creation resolves hardware ids against.

#include "engine/Engine.hpp"
#include "engine/discovery/DiscoveryManager.hpp"
#include "engine/net/NetworkDeviceRegistry.hpp"
#include "engine/groups/Group.hpp"
#include "engine/net/DatagramConnections.hpp"
#include "engine/relay/Leaf.hpp"

#include "secure/DeviceIdentity.hpp"

#include "runtime/Logger.hpp"
#include "runtime/ReferenceCountedObject.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Time.hpp"

#include "config/DeviceDescriptors.hpp"
#include "config/Presence.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace
{

// A number of a link event as a 32-bit integer: a boolean counts as 0 or 1,
// a floating-point value is truncated, anything else (absent included) is 0.
// Looked for at the top of the object, then inside its
// "vantorConnectionDetail", where the link writes its extras.
int32_t eventNumber(const nlohmann::json& object, const char* key)
{
    if (!object.is_object()) {
        return 0;
    }
    auto found = object.find(key);
    if (found == object.end()) {
        const auto detail = object.find("vantorConnectionDetail");
        // The assignment inside the condition moves found to the nested entry, so the conversions
        // below serve both places. With {"vantorConnectionDetail":{"rtMs":42}} the key "rtMs"
        // gives 42. The nested object is consulted only when the key is absent at the top: a
        // top-level "rtMs" holding text gives 0, even if the nested one holds a number.
        if (detail == object.end() || !detail->is_object() || (found = detail->find(key)) == detail->end()) {
            return 0;
        }
    }
    // Booleans are tested apart because nlohmann::json does not count them as numbers; without
    // this branch true would fall through to 0.
    if (found->is_boolean()) {
        return found->get<bool>() ? 1 : 0;
    }
    if (found->is_number_integer()) {  // unsigned ones too
        return static_cast<int32_t>(found->get<int64_t>());
    }
    // The cast drops the fraction, so 12.9 becomes 12 and -0.5 becomes 0; text, null, arrays and
    // objects end here as 0.
    return found->is_number_float() ? static_cast<int32_t>(found->get<double>()) : 0;
}

// The event object as compact text, non-ASCII left as it is; bytes that are
// not UTF-8 are replaced rather than thrown on a link's thread.
std::string compactText(const nlohmann::json* detail)
{
    if (detail == nullptr) {
        return std::string();
    }
    return detail->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

// ---- Shared relay links ------------------------------------------------------------

void Engine::setLeafFactory(LeafFactory factory)
{
    // Affects only links made afterwards: obtainRelayLink consults the factory when no existing
    // link fits, and falls back to a plain Leaf when it is empty.
    _leafFactory = std::move(factory);
}

// Idle deadlines are stored as absolute times of this clock, so after a replacement a link already
// waiting to go idle is compared with a deadline of the previous clock. An empty function selects
// Utils::steadyNowMs again.
void Engine::setRelayLinkClock(std::function<int64_t()> clock)
{
    _relayLinkClock = std::move(clock);
}

int64_t Engine::relayLinkNowMs() const
{
    return _relayLinkClock ? _relayLinkClock() : Utils::steadyNowMs();
}

// Finds or makes the link for a cluster and counts one group use, which releaseRelayLinkGroupUse
// must give back. Two groups with an equal cluster configuration thus share one Leaf with
// groupUses at 2. The returned pointer is borrowed: the RelayLink in _relayLinks owns the Leaf.
// Nothing is started here; the first acquireUnicastLeaf does that.
Leaf* Engine::obtainRelayLink(const ConfigurationObjects::VantorCluster& cluster)
{
    for (const auto& link : _relayLinks) {
        if (link->leaf->isSameClusterConfiguration(cluster)) {
            LOGD(kTag, "createGroup/incrementing use count for unicast leaf");
            ++link->groupUses;
            return link->leaf.get();
        }
    }
    LOGD(kTag, "createGroup/creating unicast leaf");
    const char* deviceId = getDeviceId();
    std::unique_ptr<Leaf> leaf =
        _leafFactory ? _leafFactory(this, deviceId, _identity.nodeId.c_str())
                     : std::make_unique<Leaf>(this, nullptr, deviceId, _identity.nodeId.c_str());
    leaf->setIpResolutionPolicy(static_cast<int32_t>(_policy.networking.addressResolutionPolicy));
    leaf->setMaxPooledObjects(_policy.internals.tuning.maxPooledBufferObjects);
    leaf->setMaxActiveObjects(_policy.internals.tuning.maxActiveBufferObjects);
    leaf->setClusterConfiguration(cluster);
    leaf->setUdpStreamingSettings(_policy.networking.vnUdpStreaming);
    auto link = std::make_unique<RelayLink>();
    link->leaf = std::move(leaf);
    link->groupUses = 1;
    _relayLinks.push_back(std::move(link));
    return _relayLinks.back()->leaf.get();
}

Engine::RelayLink* Engine::findRelayLink(Leaf* leaf) const
{
    for (const auto& link : _relayLinks) {
        if (link->leaf.get() == leaf) {
            return link.get();
        }
    }
    return nullptr;
}

// Counterpart of obtainRelayLink, called by deleteGroupTask for each leaf of the group. With two
// groups on the link the first call leaves 1 and the second reaches 0 and destroys it, without
// waiting for the idle period that releaseUnicastLeaf grants.
void Engine::releaseRelayLinkGroupUse(Leaf* leaf)
{
    auto found = std::find_if(_relayLinks.begin(), _relayLinks.end(),
                              [leaf](const auto& link) { return link->leaf.get() == leaf; });
    if (found == _relayLinks.end()) {
        return;
    }
    if (--(*found)->groupUses <= 0) {
        LOGD(kTag, "deleteGroup/deleting unicast leaf");
        // Ownership moves to a local and the entry leaves the list before stop, so anything stop
        // triggers no longer finds this link. The Leaf is destroyed at the end of the block, after
        // stop has returned.
        std::unique_ptr<RelayLink> link = std::move(*found);
        _relayLinks.erase(found);
        link->leaf->stop();
    }
}

// Counts joined uses, separately from groupUses, which counts the groups created on the link. Only
// the step from 0 to 1 starts the link; a second join merely raises the count to 2.
void Engine::acquireUnicastLeaf(Leaf* leaf)
{
    RelayLink* link = findRelayLink(leaf);
    if (link == nullptr) {
        return;
    }
    if (link->joinedUses++ == 0) {
        // Cancels a pending idle stop: a group that joins again before the deadline keeps the
        // link, where housekeeping would otherwise stop it under that group.
        link->idleDeadlineMs = 0;
        if (!link->leaf->start()) {
            // Its groups wait for this link: housekeeping starts it again.
            LOGE(kTag, "unicast link could not start; trying again at housekeeping");
        }
    }
}

// The last release does not stop the link but sets a deadline kRelayLinkIdleMs ahead;
// performRelayLinkHousekeeping stops it once that has passed. A quick leave and join therefore
// keeps the link running.
void Engine::releaseUnicastLeaf(Leaf* leaf)
{
    RelayLink* link = findRelayLink(leaf);
    if (link == nullptr) {
        return;
    }
    if (link->joinedUses <= 1) {
        link->joinedUses = 0;
        link->idleDeadlineMs = static_cast<uint64_t>(relayLinkNowMs()) + kRelayLinkIdleMs;
    } else {
        --link->joinedUses;
    }
}

// One pass over the links, told apart by idleDeadlineMs, where 0 means that no stop is pending.
// Links without a deadline get their upkeep or a repeated start, links past their deadline are
// stopped, and links still waiting are left alone, without upkeep or round-trip requests.
void Engine::performRelayLinkHousekeeping(bool roundTripsDue)
{
    const uint64_t now = static_cast<uint64_t>(relayLinkNowMs());
    for (const auto& link : _relayLinks) {
        if (link->idleDeadlineMs == 0 && link->joinedUses > 0 && !link->leaf->isStarted()) {
            // A start refused earlier (no thread to be had) would otherwise
            // leave joined groups without their link until they all left.
            if (link->leaf->start()) {
                LOGI(kTag, "unicast link started at housekeeping after a refused start");
            }
            continue;
        }
        if (link->idleDeadlineMs == 0) {
            link->leaf->performHouseKeeping();
            if (roundTripsDue) {
                link->leaf->sendRoundtripRequest();
            }
        } else if (now >= link->idleDeadlineMs) {
            LOGD(kTag, "housekeeper stopping unicast link");
            // Back to 0 so that the stop happens once; otherwise each later pass would stop the
            // link again. The link stays in the list for its groups, and the next
            // acquireUnicastLeaf starts it.
            link->idleDeadlineMs = 0;
            link->leaf->stop();
        }
    }
}

void Engine::deleteAllRelayLinks()
{
    // Taking the links out first leaves _relayLinks empty while they stop, so a use released
    // meanwhile finds no link and returns early. The use counts are ignored.
    std::vector<std::unique_ptr<RelayLink>> links = std::move(_relayLinks);
    _relayLinks.clear();
    for (auto& link : links) {
        link->leaf->stop();
    }
}

std::vector<Engine::RelayLinkState> Engine::relayLinkStates() const
{
    std::vector<RelayLinkState> states;
    for (const auto& link : _relayLinks) {
        RelayLinkState state;
        state.leaf = link->leaf.get();
        state.cluster = link->leaf->clusterConfiguration();
        state.groupUses = link->groupUses;
        state.joinedUses = link->joinedUses;
        state.idleDeadlineMs = link->idleDeadlineMs;
        state.running = link->leaf->isStarted();
        states.push_back(std::move(state));
    }
    return states;
}

// ---- Relay link events ---------------------------------------------------------------

void Engine::postLeafEvent(const char* name, Leaf* leaf, const nlohmann::json* detail, VantorEvent event)
{
    LOGD(kTag, "{%p} %s %p", static_cast<void*>(this), name, static_cast<void*>(leaf));
    // Host and JSON are captured as copies at the time of the event, since detail belongs to the
    // caller and may be gone when the task runs. The subscriber is checked inside the task, so an
    // event still queued when it is removed is dropped.
    _mainQ->submit(name, [this, event, host = leaf->currentVnHost(), json = compactText(detail)] {
        if (_vantorSubscriber != nullptr) {
            (_vantorSubscriber->*event)(host.c_str(), json.c_str());
        }
    });
}

void Engine::onLeafConnecting(Leaf* leaf, void*, const nlohmann::json* detail)
{
    postLeafEvent("onLeafConnecting", leaf, detail, &IVantorNotifications::onVnLeafConnecting);
}

void Engine::onLeafPausingConnectionAttempt(Leaf* leaf, void*, const nlohmann::json* detail)
{
    postLeafEvent("onLeafPausingConnectionAttempt", leaf, detail,
                  &IVantorNotifications::onVnLeafPausingConnectionAttempt);
}

void Engine::onLeafConnected(Leaf* leaf, void*, const nlohmann::json* detail)
{
    postLeafEvent("onLeafConnected", leaf, detail, &IVantorNotifications::onVnLeafConnected);
}

void Engine::onLeafDisconnected(Leaf* leaf, void*, const nlohmann::json* detail)
{
    postLeafEvent("onLeafDisconnected", leaf, detail, &IVantorNotifications::onVnLeafDisconnected);
}

void Engine::onLeafRoundtripReport(Leaf* leaf, void*, const nlohmann::json* detail)
{
    LOGD(kTag, "{%p} onLeafRoundtripReport %p", static_cast<void*>(this), static_cast<void*>(leaf));
    const int32_t rtMs = detail != nullptr ? eventNumber(*detail, "rtMs") : 0;
    const int32_t rating = detail != nullptr ? eventNumber(*detail, "rating") : 0;
    _mainQ->submit("onLeafRoundtripReport",
                   [this, host = leaf->currentVnHost(), json = compactText(detail), rtMs, rating] {
                       if (_vantorSubscriber != nullptr) {
                           _vantorSubscriber->onVnLeafRoundtripReport(host.c_str(), static_cast<uint32_t>(rtMs),
                                                                      static_cast<uint32_t>(rating), json.c_str());
                       }
                   });
}

// ---- Presence and bridges ------------------------------------------------------------

void Engine::updatePresenceForGroup(const char* id)
{
    // id is copied into the closure because the caller's pointer need not outlive this call;
    // createGroupTask relies on that when it passes its local string.
    _mainQ->submit("updatePresenceForGroup",
                   [this, id = std::string(id != nullptr ? id : "")] { updatePresenceForGroupTask(id); });
}

void Engine::updatePresenceDescriptor(const char* id, const char* json, bool forceBeacon)
{
    _mainQ->submit("updatePresenceDescriptor",
                   [this, id = std::string(id != nullptr ? id : ""), text = std::string(json != nullptr ? json : ""),
                    forceBeacon] { updatePresenceDescriptorTask(id, text, forceBeacon); });
}

// An empty id addresses every registered presence group; otherwise only the one whose id matches.
// A text that is empty or cannot be deserialized changes nothing, and the failure is only logged.
void Engine::updatePresenceDescriptorTask(const std::string& id, const std::string& json, bool forceBeacon)
{
    ConfigurationObjects::PresenceDescriptor descriptor;
    if (json.empty() || !descriptor.deserialize(json)) {
        LOGD(kTag, "updatePresenceDescriptor exception detected");
        return;
    }
    for (const auto& entry : _groups) {
        if (entry.second->type() == Group::kTypePresence && (id.empty() || entry.first == id)) {
            entry.second->updatePresenceDescriptor(descriptor, forceBeacon);
        }
    }
}

void Engine::updatePresenceForGroupTask(const std::string& id)
{
    Group* group = getGroup(id);
    if (group == nullptr) {
        return;
    }
    using Item = ConfigurationObjects::PresenceDescriptorGroupItem;
    Item item;
    item.groupId = id;
    if (group->isJoined()) {
        item.status |= Item::stJoined;
    }
    const int32_t mode = group->connectionMode();
    // The state follows the connection mode in use, so a relay that is up does not mark a group
    // that works directly. With a mode that is neither direct nor relay the state is 0.
    const int32_t state = mode == Group::kConnectionDirect  ? group->directConnectionState()
                          : mode == Group::kConnectionRelay ? group->relayConnectionState()
                                                            : 0;
    if (state == Group::kStateConnected) {
        item.status |= Item::stConnected;
    }
    if (group->type() == Group::kTypeAudio) {
        if (group->isRxMuted() || group->isTxMuted()) {
            item.status |= Item::stMuted;
        }
        item.alias = group->alias();
    }
    // The affinity is held by the subject group, which is asked about each presence group's id.
    // deleteGroupTask uses the same test to take the item out again.
    for (const auto& entry : _groups) {
        if (entry.second->type() == Group::kTypePresence && group->hasPresenceGroupAffinity(entry.first)) {
            entry.second->updatePresenceGroupItem(item);
        }
    }
}

// ---- Transports and discovery --------------------------------------------------------------

IDatagramSocketConnection* Engine::createDatagramSocketConnection(const char* appDeviceName, const char* name,
                                                                  int32_t sendKind, IPacketReceiver* receiver,
                                                                  intptr_t receiverContext)
{
    return DatagramConnections::create(appDeviceName, name, sendKind, receiver, receiverContext,
                                       _networkDevices.get());
}

void Engine::destroyDatagramSocketConnection(IDatagramSocketConnection* connection)
{
    DatagramConnections::destroy(connection);
}

// Unlike the group operations this goes straight to the registry on the calling thread, so the
// result can be returned directly.
int32_t Engine::networkDeviceRegister(const char* descriptorJson, NetworkDeviceControl control)
{
    return _networkDevices->registerDevice(descriptorJson, control);
}

int32_t Engine::networkDeviceUnregister(int16_t deviceId)
{
    return _networkDevices->unregisterDevice(deviceId);
}

bool Engine::hasNetworkDevice(const char* name)
{
    return _networkDevices->hasDevice(name);
}

void Engine::advertiseGroup(const char* groupId, int32_t groupType, const char* rxAddress, int32_t rxPort,
                            const char* txAddress, int32_t txPort)
{
    LOGD(kTag, "{%p} advertiseGroup %s", static_cast<void*>(this), groupId != nullptr ? groupId : "");
    // The addresses are copied, null as an empty string, since the task may run after the call has
    // returned.
    _mainQ->submit("advertiseGroup", [this, groupType, rxPort, txPort, id = std::string(groupId != nullptr ? groupId : ""),
                                      rx = std::string(rxAddress != nullptr ? rxAddress : ""),
                                      tx = std::string(txAddress != nullptr ? txAddress : "")] {
        // A group deleted between its join and this task must not be
        // announced: nothing would ever withdraw the advert.
        if (getGroup(id) == nullptr || _discoveryManager == nullptr) {
            return;
        }
        _discoveryManager->advertiseGroup(id.c_str(), groupType, rx.c_str(), rxPort, tx.c_str(), txPort);
    });
}

void Engine::unadvertiseGroup(const char* groupId)
{
    LOGD(kTag, "{%p} unadvertiseGroup %s", static_cast<void*>(this), groupId != nullptr ? groupId : "");
    // No registry check: a deleted group's leave raises this before the
    // deletion takes it out of the registry, and the task runs after it;
    // the adverts must stop all the same.
    _mainQ->submit("unadvertiseGroup", [this, id = std::string(groupId != nullptr ? groupId : "")] {
        if (_discoveryManager != nullptr) {
            _discoveryManager->unadvertiseGroup(id.c_str());
        }
    });
}

// Timeline: obtainGroupTimeline lives with the timelines in EngineTimeline.cpp.
