// The engine as discovery's listener: talk groups that devices publish
// become groups of their own, documents fetched on a retriever thread are
// handed back to be read on engineMainQ, and the presence nodes that groups
// see reach the host.  Discovery calls in from its fetch threads and from
// engineMainQ under the discovery lock, so every operation here only copies
// and posts.

#include "engine/Engine.hpp"
#include "engine/discovery/DiscoveredGroupMembers.hpp"
#include "engine/discovery/DiscoveryManager.hpp"
#include "engine/groups/Group.hpp"

#include "runtime/Logger.hpp"
#include "runtime/TaskExecutor.hpp"

#include "config/GroupDefinition.hpp"
#include "config/Presence.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace
{

std::string copyText(const char* text)
{
    return text != nullptr ? text : "";
}

// A default group as the Group writer writes it: every asset's report holds
// the local members at these values, since reports are written from records.
const nlohmann::json& writtenDefaults()
{
    static const nlohmann::json defaults = [] {
        nlohmann::json written;
        to_json(written, ConfigurationObjects::Group());
        return written;
    }();
    return defaults;
}

bool debugLogging()
{
    ILogger* logger = processLogger();
    return logger != nullptr && logger->isLoggable(ILogger::Level::debug);
}

} // namespace

// ---- Discovered talk groups ------------------------------------------------------

void Engine::onGroupAssetDiscovered(const char* id, const char* assetJson)
{
    onGroupAssetDiscovered(id, assetJson, nullptr);
}

void Engine::onGroupAssetRediscovered(const char* id, const char* assetJson)
{
    onGroupAssetRediscovered(id, assetJson, nullptr);
}

void Engine::onGroupAssetUndiscovered(const char* id, const char* assetJson)
{
    onGroupAssetUndiscovered(id, assetJson, nullptr);
}

void Engine::onGroupAssetDiscovered(const char* id, const char* detailJson, const char* eventJson)
{
    _mainQ->submit("onGroupAssetDiscovered",
                   [this, id = copyText(id), detail = copyText(detailJson), json = copyText(eventJson)] {
                       assetDiscoveredTask(id, detail, json);
                   });
}

void Engine::assetDiscoveredTask(const std::string& id, const std::string& assetJson, const std::string& eventJson)
{
    LOGD(kTag, "onGroupAssetDiscovered: %s", id.c_str());
    if (assetJson.empty()) {
        return;
    }
    ConfigurationObjects::Group definition;
    if (!definition.deserialize(assetJson.c_str())) {
        LOGE(kTag, "onGroupAssetRediscovered: cannot deserialize json for '%s'", id.c_str());
        return;
    }
    // The definition's own id names the group that would be made; it is
    // checked too, so an asset cannot reach a host group under another key.
    // A group still on its way from an earlier report counts as known.
    auto earlier = _assetGroups.find(definition.id);
    const bool pending = earlier != _assetGroups.end() && earlier->second == 0;
    if (getGroup(id) != nullptr || getGroup(definition.id) != nullptr || pending) {
        LOGW(kTag, "onGroupAssetRediscovered: %s for a known group!", id.c_str());
        return;
    }
    if (_groupSubscriber != nullptr) {
        _groupSubscriber->onGroupAssetDiscovered(id.c_str(), assetJson.c_str(), eventJson.c_str());
    }
    // The asset comes from unauthenticated LAN traffic: a group made from it
    // takes no member that would point the engine at other hosts, at files
    // or devices of this machine, or inject faults.  Discovery's readers
    // leave those out already; the engine does not rely on it.  Only a value
    // other than the writer's default was carried by the asset.
    std::string text = assetJson;
    nlohmann::json parsed = nlohmann::json::parse(assetJson, nullptr, false);
    const std::vector<std::string_view> carried = DiscoveredGroupMembers::takeOutLocal(parsed, &writtenDefaults());
    if (!carried.empty()) {
        LOGW(kTag, "onGroupAssetDiscovered: %s carries %s - ignored", id.c_str(),
             DiscoveredGroupMembers::joinNames(carried).c_str());
        text = parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // Created as the host's own creations are, behind the tasks already
    // queued; the creation number it gets marks the group as the asset's.
    // Until then the entry holds 0, which no group carries.
    _assetGroups[definition.id] = 0;
    _mainQ->submit("createGroup", [this, groupId = definition.id, text = std::move(text)] {
        auto pending = _assetGroups.find(groupId);
        if (pending == _assetGroups.end() || pending->second != 0) {
            // The asset was lost before its group was made.
            return;
        }
        if (!_mainQ->isAccepting()) {
            // Queued behind a stop, which deleted every group: a group made
            // now would outlive the stop unjoined, announced to the host
            // after the engine stopped.  The asset's next report makes it.
            _assetGroups.erase(pending);
            return;
        }
        const uint64_t before = _groupCreationCounter;
        createGroupTask(text);
        Group* group = getGroup(groupId);
        if (group != nullptr && group->creationSequence() > before) {
            _assetGroups[groupId] = group->creationSequence();
        } else {
            _assetGroups.erase(groupId);
        }
    });
}

bool Engine::isAssetGroup(const std::string& id) const
{
    auto found = _assetGroups.find(id);
    if (found == _assetGroups.end()) {
        return false;
    }
    Group* group = getGroup(id);
    return group != nullptr && group->creationSequence() == found->second;
}

// ---- Groups other engines announce --------------------------------------------------

void Engine::onGroupDiscovered(const char* id, const char* groupJson)
{
    LOGD(kTag, "onGroupDiscovered %s = [%s]", id != nullptr ? id : "", groupJson != nullptr ? groupJson : "");
}

void Engine::onGroupRediscovered(const char* id, const char* groupJson)
{
    LOGD(kTag, "onGroupRediscovered %s = [%s]", id != nullptr ? id : "", groupJson != nullptr ? groupJson : "");
}

void Engine::onGroupUndiscovered(const char* id, const char* groupJson)
{
    LOGD(kTag, "onGroupUndiscovered %s = [%s]", id != nullptr ? id : "", groupJson != nullptr ? groupJson : "");
}

// ---- Fetched documents ------------------------------------------------------------

void Engine::onForwardKestrinQueryToActiveDiscoveryManager(const char* document)
{
    _mainQ->submit("onForwardKestrinQueryToActiveDiscoveryManager", [this, text = copyText(document)] {
        if (_discoveryManager != nullptr) {
            _discoveryManager->processKestrinConfiguration(text.c_str());
        }
    });
}

void Engine::onForwardTrelliswareQueryToActiveDiscoveryManager(const char* first, const char* second)
{
    _mainQ->submit("onForwardTrelliswareQueryToActiveDiscoveryManager",
                   [this, first = copyText(first), second = copyText(second)] {
                       if (_discoveryManager != nullptr) {
                           _discoveryManager->processTrelliswareConfiguration(first.c_str(), second.c_str());
                       }
                   });
}

// ---- Presence nodes seen by groups -------------------------------------------------------

void Engine::postNodeEvent(const char* name, const char* id, const char* nodeJson, const char* eventJson,
                           void (IGroupNotifications::*deliver)(const char*, const char*, const char*))
{
    const uint64_t stamp = raiseStamp(id);
    _mainQ->submit(name, [this, name, deliver, stamp, id = copyText(id), node = copyText(nodeJson),
                          json = copyText(eventJson)] {
        // Parsing a descriptor per event is worth it only for the line.
        if (!node.empty() && debugLogging()) {
            ConfigurationObjects::PresenceDescriptor descriptor;
            if (descriptor.deserialize(node)) {
                LOGD(kTag, "%s: %s -> nid='%s'%s", name, id.c_str(), descriptor.identity.nodeId.c_str(),
                     descriptor.self ? " (self)" : " (remote)");
            }
        }
        if (eventGroup(id, stamp) == nullptr || _groupSubscriber == nullptr) {
            return;
        }
        (_groupSubscriber->*deliver)(id.c_str(), node.c_str(), json.c_str());
    });
}

void Engine::onGroupNodeDiscovered(const char* id, const char* detailJson, const char* eventJson)
{
    postNodeEvent("onGroupNodeDiscovered", id, detailJson, eventJson, &IGroupNotifications::onGroupNodeDiscovered);
}

void Engine::onGroupNodeRediscovered(const char* id, const char* detailJson, const char* eventJson)
{
    postNodeEvent("onGroupNodeRediscovered", id, detailJson, eventJson,
                  &IGroupNotifications::onGroupNodeRediscovered);
}

void Engine::onGroupNodeUndiscovered(const char* id, const char* detailJson, const char* eventJson)
{
    postNodeEvent("onGroupNodeUndiscovered", id, detailJson, eventJson,
                  &IGroupNotifications::onGroupNodeUndiscovered);
}

// ---- Clean-up ------------------------------------------------------------------------------

void Engine::detachFromDiscovery()
{
    if (_discoveryManager != nullptr) {
        _discoveryManager->setListener(nullptr);
    }
    // Fetches keep the listener they were started with; one held open by a
    // silent device may complete long after this engine is gone.
    DiscoveryManager::detachListenerFromFetches(this);
}
