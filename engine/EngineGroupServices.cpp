// What the engine does for its groups besides the group operations: shared
// relay links, presence refresh, bridge memberships, transports, discovery
// advertisement, and the application audio device registry that group
// creation resolves hardware ids against.

#include "engine/Engine.hpp"
#include "engine/net/NetworkDeviceRegistry.hpp"
#include "engine/groups/Group.hpp"
#include "engine/net/DatagramConnections.hpp"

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

constexpr const char* kTag = Engine::kTag;

// A joined link whose last group left keeps its connection this long, so a
// group that rejoins at once does not reconnect.
constexpr uint64_t kRelayLinkIdleMs = 5000;

Leaf* handleOf(Engine::RelayLinkState* link)
{
    return reinterpret_cast<Leaf*>(link);
}

} // namespace

// ---- Shared relay links ------------------------------------------------------------

Leaf* Engine::obtainRelayLink(const ConfigurationObjects::VantorCluster& cluster)
{
    for (const auto& link : _relayLinks) {
        if (link->cluster == cluster) {
            LOGD(kTag, "createGroup/incrementing use count for unicast leaf");
            ++link->groupUses;
            return handleOf(link.get());
        }
    }
    LOGD(kTag, "createGroup/creating unicast leaf");
    auto link = std::make_unique<RelayLinkState>();
    link->cluster = cluster;
    link->groupUses = 1;
    _relayLinks.push_back(std::move(link));
    return handleOf(_relayLinks.back().get());
}

Engine::RelayLinkState* Engine::findRelayLink(Leaf* leaf) const
{
    for (const auto& link : _relayLinks) {
        if (handleOf(link.get()) == leaf) {
            return link.get();
        }
    }
    return nullptr;
}

void Engine::releaseRelayLinkGroupUse(Leaf* leaf)
{
    auto found = std::find_if(_relayLinks.begin(), _relayLinks.end(),
                              [leaf](const auto& link) { return handleOf(link.get()) == leaf; });
    if (found == _relayLinks.end()) {
        return;
    }
    if (--(*found)->groupUses <= 0) {
        LOGD(kTag, "deleteGroup/deleting unicast leaf");
        (*found)->running = false;
        _relayLinks.erase(found);
    }
}

void Engine::acquireUnicastLeaf(Leaf* leaf)
{
    RelayLinkState* link = findRelayLink(leaf);
    if (link == nullptr) {
        return;
    }
    if (link->joinedUses++ == 0) {
        link->idleDeadlineMs = 0;
        link->running = true;
    }
}

void Engine::releaseUnicastLeaf(Leaf* leaf)
{
    RelayLinkState* link = findRelayLink(leaf);
    if (link == nullptr) {
        return;
    }
    if (link->joinedUses <= 1) {
        link->joinedUses = 0;
        link->idleDeadlineMs = static_cast<uint64_t>(Utils::steadyNowMs()) + kRelayLinkIdleMs;
    } else {
        --link->joinedUses;
    }
}

void Engine::stopIdleRelayLinks(int64_t nowMs)
{
    for (const auto& link : _relayLinks) {
        if (link->idleDeadlineMs != 0 && static_cast<uint64_t>(nowMs) >= link->idleDeadlineMs) {
            link->running = false;
            link->idleDeadlineMs = 0;
        }
    }
}

void Engine::deleteAllRelayLinks()
{
    _relayLinks.clear();
}

std::vector<Engine::RelayLinkState> Engine::relayLinkStates() const
{
    std::vector<RelayLinkState> states;
    for (const auto& link : _relayLinks) {
        states.push_back(*link);
    }
    return states;
}

// ---- Presence and bridges ------------------------------------------------------------

void Engine::updatePresenceForGroup(const char* id)
{
    _mainQ->submit("updatePresenceForGroup",
                   [this, id = std::string(id != nullptr ? id : "")] { updatePresenceForGroupTask(id); });
}

void Engine::updatePresenceDescriptor(const char* id, const char* json, bool forceBeacon)
{
    _mainQ->submit("updatePresenceDescriptor",
                   [this, id = std::string(id != nullptr ? id : ""), text = std::string(json != nullptr ? json : ""),
                    forceBeacon] { updatePresenceDescriptorTask(id, text, forceBeacon); });
}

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
    (void)groupType;
    (void)rxAddress;
    (void)rxPort;
    (void)txAddress;
    (void)txPort;
    // Discovery advertises groups once its advertising side joins; the task
    // keeps the operation's place in engineMainQ's order meanwhile.
    _mainQ->submit("advertiseGroup", [id = std::string(groupId != nullptr ? groupId : "")] { (void)id; });
}

void Engine::unadvertiseGroup(const char* groupId)
{
    _mainQ->submit("unadvertiseGroup", [id = std::string(groupId != nullptr ? groupId : "")] { (void)id; });
}

// Timeline: obtainGroupTimeline lives with the timelines in EngineTimeline.cpp.
