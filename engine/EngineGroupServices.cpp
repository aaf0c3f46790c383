// What the engine does for its groups besides the group operations: shared
// relay links, presence refresh, bridge memberships, transports, discovery
// advertisement, and the application audio device registry that group
// creation resolves hardware ids against.

#include "engine/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "engine/net/DatagramConnections.hpp"

#include "runtime/Logger.hpp"
#include "runtime/ReferenceCountedObject.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Time.hpp"

#include "config/DeviceDescriptors.hpp"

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

void Engine::rebuildBridgeMemberships()
{
    // With no bridge registered every group forwards to nobody; the bridge
    // registry adds its memberships after this.
    for (const auto& entry : _groups) {
        entry.second->clearBridgeTargets();
    }
}

// ---- Transports and discovery --------------------------------------------------------------

IDatagramSocketConnection* Engine::createDatagramSocketConnection(const char* appDeviceName, const char* name,
                                                                  int32_t sendKind, IPacketReceiver* receiver,
                                                                  intptr_t receiverContext)
{
    // Application network devices join with their registry; until then a
    // named device finds no transport and the group reports its own failure.
    return DatagramConnections::create(appDeviceName, name, sendKind, receiver, receiverContext, nullptr);
}

void Engine::destroyDatagramSocketConnection(IDatagramSocketConnection* connection)
{
    DatagramConnections::destroy(connection);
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

Timeline* Engine::obtainGroupTimeline(const std::string&, const std::string&)
{
    // The timeline store does not hand out per-group timelines yet: groups
    // record no timeline, as with timelines disabled in the policy.
    return nullptr;
}

// ---- Shared devices (joined by the device tables) --------------------------------------------

AudioInput* Engine::createAudioInput(int16_t)
{
    return nullptr;
}

AudioOutput* Engine::createAudioOutput(int16_t)
{
    return nullptr;
}

AudioInput* Engine::createAudioInputFromUri(const std::string&, int32_t)
{
    return nullptr;
}

void Engine::releaseAudioInput(AudioInput*) {}

void Engine::releaseAudioOutput(AudioOutput*) {}


// ---- Application audio device registry ------------------------------------------------------

struct Engine::RegistryAudioDevice : public ReferenceCountedObject
{
    ConfigurationObjects::AudioDeviceDescriptor descriptor;
    CorvelAudioDeviceCtlFunc controlCallback = nullptr;
    int32_t useCount = 0;
};

int Engine::audioDeviceRegister(const char* json, CorvelAudioDeviceCtlFunc controlCallback)
{
    auto entry = std::make_unique<RegistryAudioDevice>();
    entry->controlCallback = controlCallback;
    nlohmann::json parsed = json != nullptr && json[0] != 0 ? nlohmann::json::parse(json, nullptr, false)
                                                            : nlohmann::json(nlohmann::json::value_t::discarded);
    if (parsed.is_discarded()) {
        LOGE(kTag, "cannot parse audio device descriptor JSON configuration");
        return -2;
    }
    try {
        ConfigurationObjects::from_json(parsed, entry->descriptor);
    } catch (const std::exception&) {
        LOGE(kTag, "cannot parse audio device descriptor JSON configuration");
        return -2;
    }
    const ConfigurationObjects::AudioDeviceDescriptor& descriptor = entry->descriptor;
    if (descriptor.samplingRate != 8000 && descriptor.samplingRate != 16000) {
        LOGE(kTag, "audio device descriptor has an invalid sampling rate");
        return -2;
    }
    if (descriptor.channels != 1 && descriptor.channels != 2) {
        LOGE(kTag, "audio device descriptor has an invalid channel count");
        return -2;
    }
    if (descriptor.direction != ConfigurationObjects::AudioDeviceDescriptor::dirInput &&
        descriptor.direction != ConfigurationObjects::AudioDeviceDescriptor::dirOutput) {
        LOGE(kTag, "audio device descriptor has an invalid direction");
        return -2;
    }

    std::lock_guard<std::recursive_mutex> hold(_audioDeviceLock);
    int16_t id = 0;
    do {
        // Wraps to 1 past the largest 32-bit value; ids still held are skipped.
        _audioDeviceIdCounter = _audioDeviceIdCounter >= INT32_MAX ? 1 : _audioDeviceIdCounter + 1;
        id = static_cast<int16_t>(_audioDeviceIdCounter & 0xFFFF);
    } while (_audioDevices.count(id) != 0);
    entry->descriptor.isAdad = true;
    entry->descriptor.deviceId = id;
    LOGD(kTag, "audioDeviceRegister returning an id of %d", static_cast<int>(id));
    RegistryAudioDevice* stored = entry.release();
    stored->addRef();
    _audioDevices[id] = stored;
    return _audioDeviceIdCounter;
}

int Engine::audioDeviceUnregister(int16_t deviceId)
{
    std::lock_guard<std::recursive_mutex> hold(_audioDeviceLock);
    auto found = _audioDevices.find(deviceId);
    if (found == _audioDevices.end()) {
        return 0;
    }
    if (!found->second->descriptor.isAdad) {
        LOGE(kTag, "audioDeviceUnregister attempted to unregister a non-adad device %d", static_cast<int>(deviceId));
        return 0;
    }
    if (found->second->useCount > 0) {
        LOGF(kTag, "audioDeviceUnregister for device %d with a useCount > 0", static_cast<int>(deviceId));
    }
    found->second->release();
    _audioDevices.erase(found);
    return 0;
}

bool Engine::findAudioDeviceByHardwareId(int direction, const std::string& hardwareId, int16_t& deviceId)
{
    std::lock_guard<std::recursive_mutex> hold(_audioDeviceLock);
    for (const auto& [id, entry] : _audioDevices) {
        if (static_cast<int>(entry->descriptor.direction) == direction && entry->descriptor.hardwareId == hardwareId) {
            deviceId = id;
            return true;
        }
    }
    return false;
}

void Engine::clearAudioDeviceRegistry()
{
    std::lock_guard<std::recursive_mutex> hold(_audioDeviceLock);
    for (auto& entry : _audioDevices) {
        entry.second->release();
    }
    _audioDevices.clear();
}
