// Group event forwarding.  Groups, timelines and discovery raise their events
// on any thread; each event is copied into one task on engineMainQ, which
// checks that the event still applies and hands it to the group notification
// subscriber.  The subscriber therefore hears every group event on
// engineMainQ, in raising order, one at a time, and never a closing event
// without its opening event.

#include "engine/Engine.hpp"
#include "engine/groups/Group.hpp"

#include "runtime/Logger.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Guid.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>
#include <utility>

namespace
{

// How a forwarding task treats its event.
enum EventRule : unsigned
{
    kAnyGroup = 0,      // delivered whether or not the group is registered
    kNeedsGroup = 1,    // dropped unless the group is registered
    kOpensJoin = 2,     // onGroupJoined
    kClosesJoin = 4,    // onGroupLeft
    kOpensTx = 8,       // onGroupTxStarted
    kClosesTx = 16,     // onGroupTxEnded
};

std::string copyText(const char* text)
{
    return text != nullptr ? text : "";
}

// Tests and flips the pair flag; false drops the event.
bool passesPairing(Group* group, unsigned rules)
{
    if ((rules & kOpensJoin) != 0) {
        if (group->_joinReported) {
            return false;
        }
        group->_joinReported = true;
    } else if ((rules & kClosesJoin) != 0) {
        if (!group->_joinReported) {
            return false;
        }
        group->_joinReported = false;
    } else if ((rules & kOpensTx) != 0) {
        if (group->_txStartReported) {
            return false;
        }
        group->_txStartReported = true;
    } else if ((rules & kClosesTx) != 0) {
        if (!group->_txStartReported) {
            return false;
        }
        group->_txStartReported = false;
    }
    return true;
}

} // namespace

// ---- Raising and delivery --------------------------------------------------------------

uint64_t Engine::raiseStamp(const char* id) const
{
    // Most events are raised by a group's own code on engineMainQ; there the
    // raising group is the registered one, and its creation number ties the
    // event to it.  A group deleted and created again under the same id
    // before the task runs is then a different group, and the old group's
    // late events cannot open or close the new group's pairs.  Events raised
    // elsewhere carry no stamp and are matched by id alone.
    if (TaskExecutor::current() != _mainQ || id == nullptr) {
        return 0;
    }
    Group* group = getGroup(id);
    return group != nullptr ? group->creationSequence() : 0;
}

Group* Engine::eventGroup(const std::string& id, uint64_t stamp) const
{
    Group* group = getGroup(id);
    if (group == nullptr || (stamp != 0 && group->creationSequence() != stamp)) {
        return nullptr;
    }
    return group;
}

template <typename Deliver>
void Engine::postGroupEvent(const char* name, const char* id, unsigned rules, Deliver deliver)
{
    const uint64_t stamp = (rules & kNeedsGroup) != 0 ? raiseStamp(id) : 0;
    _mainQ->submit(name, [this, rules, stamp, id = copyText(id), deliver = std::move(deliver)]() mutable {
        Group* group = nullptr;
        if ((rules & kNeedsGroup) != 0) {
            group = eventGroup(id, stamp);
            if (group == nullptr) {
                return;
            }
        }
        if (_groupSubscriber == nullptr) {
            return;
        }
        if (group != nullptr && !passesPairing(group, rules)) {
            return;
        }
        deliver(_groupSubscriber, id.c_str());
    });
}

// Shape I: (id, json).
#define CORVEL_FORWARD_I(name, rules)                                                                              \
    void Engine::name(const char* id, const char* eventJson)                                                     \
    {                                                                                                            \
        postGroupEvent(#name, id, rules, [json = copyText(eventJson)](IGroupNotifications* s, const char* gid) {  \
            s->name(gid, json.c_str());                                                                          \
        });                                                                                                      \
    }

// Shape D: (id, text, json).
#define CORVEL_FORWARD_D(name, rules)                                                                              \
    void Engine::name(const char* id, const char* detailJson, const char* eventJson)                             \
    {                                                                                                            \
        postGroupEvent(#name, id, rules,                                                                         \
                       [detail = copyText(detailJson), json = copyText(eventJson)](IGroupNotifications* s,       \
                                                                                   const char* gid) {           \
                           s->name(gid, detail.c_str(), json.c_str());                                           \
                       });                                                                                       \
    }

// Shape D with the raise-side debug line of the timeline and report events.
#define CORVEL_FORWARD_D_LOGGED(name)                                                                              \
    void Engine::name(const char* id, const char* detailJson, const char* eventJson)                             \
    {                                                                                                            \
        LOGD(kTag, "{%p} " #name " %s, '%s'", static_cast<void*>(this), id != nullptr ? id : "",                 \
             detailJson != nullptr ? detailJson : "");                                                           \
        postGroupEvent(#name, id, kAnyGroup,                                                                     \
                       [detail = copyText(detailJson), json = copyText(eventJson)](IGroupNotifications* s,       \
                                                                                   const char* gid) {           \
                           s->name(gid, detail.c_str(), json.c_str());                                           \
                       });                                                                                       \
    }

CORVEL_FORWARD_I(onGroupCreated, kNeedsGroup)
CORVEL_FORWARD_I(onGroupCreateFailed, kNeedsGroup)
CORVEL_FORWARD_I(onGroupDeleted, kNeedsGroup)
CORVEL_FORWARD_I(onGroupConnectFailed, kNeedsGroup)
CORVEL_FORWARD_I(onGroupDisconnected, kNeedsGroup)
CORVEL_FORWARD_I(onGroupJoined, kNeedsGroup | kOpensJoin)
CORVEL_FORWARD_I(onGroupJoinFailed, kNeedsGroup)
CORVEL_FORWARD_I(onGroupLeft, kNeedsGroup | kClosesJoin)
CORVEL_FORWARD_I(onGroupTxStarted, kNeedsGroup | kOpensTx)
CORVEL_FORWARD_I(onGroupTxEnded, kNeedsGroup | kClosesTx)
CORVEL_FORWARD_I(onGroupTxFailed, kNeedsGroup)
CORVEL_FORWARD_I(onGroupTxUsurpedByPriority, kNeedsGroup)
CORVEL_FORWARD_I(onGroupMaxTxTimeExceeded, kNeedsGroup)
CORVEL_FORWARD_I(onGroupRxStarted, kNeedsGroup)
CORVEL_FORWARD_I(onGroupRxEnded, kNeedsGroup)
CORVEL_FORWARD_D(onGroupRxSpeakersChanged, kNeedsGroup)
CORVEL_FORWARD_I(onGroupRxMuted, kNeedsGroup)
CORVEL_FORWARD_I(onGroupRxUnmuted, kNeedsGroup)
CORVEL_FORWARD_I(onGroupTxMuted, kNeedsGroup)
CORVEL_FORWARD_I(onGroupTxUnmuted, kNeedsGroup)
CORVEL_FORWARD_I(onGroupBlobSent, kNeedsGroup)
CORVEL_FORWARD_I(onGroupBlobSendFailed, kNeedsGroup)
CORVEL_FORWARD_I(onGroupRtpSent, kNeedsGroup)
CORVEL_FORWARD_I(onGroupRtpSendFailed, kNeedsGroup)
CORVEL_FORWARD_I(onGroupRawSent, kNeedsGroup)
CORVEL_FORWARD_I(onGroupRawSendFailed, kNeedsGroup)
CORVEL_FORWARD_D_LOGGED(onGroupTimelineEventStarted)
CORVEL_FORWARD_D_LOGGED(onGroupTimelineEventUpdated)
CORVEL_FORWARD_D_LOGGED(onGroupTimelineEventEnded)
CORVEL_FORWARD_D(onGroupTimelineReport, kNeedsGroup)
CORVEL_FORWARD_I(onGroupTimelineReportFailed, kNeedsGroup)
CORVEL_FORWARD_D_LOGGED(onGroupTimelineGroomed)
CORVEL_FORWARD_D_LOGGED(onGroupHealthReport)
CORVEL_FORWARD_I(onGroupHealthReportFailed, kNeedsGroup)
CORVEL_FORWARD_D_LOGGED(onGroupStatsReport)
CORVEL_FORWARD_I(onGroupStatsReportFailed, kNeedsGroup)
CORVEL_FORWARD_D(onGroupRxDtmf, kNeedsGroup)
CORVEL_FORWARD_I(onGroupReconfigured, kNeedsGroup)
CORVEL_FORWARD_I(onGroupReconfigurationFailed, kNeedsGroup)

#undef CORVEL_FORWARD_I
#undef CORVEL_FORWARD_D
#undef CORVEL_FORWARD_D_LOGGED

void Engine::onGroupMembershipCountChanged(const char* id, uint64_t count, const char* eventJson)
{
    postGroupEvent("onGroupMembershipCountChanged", id, kNeedsGroup,
                   [count, json = copyText(eventJson)](IGroupNotifications* s, const char* gid) {
                       s->onGroupMembershipCountChanged(gid, count, json.c_str());
                   });
}

void Engine::onGroupRxVolumeChanged(const char* id, int32_t leftVolume, int32_t rightVolume, const char* eventJson)
{
    postGroupEvent("onGroupRxVolumeChanged", id, kNeedsGroup,
                   [leftVolume, rightVolume, json = copyText(eventJson)](IGroupNotifications* s, const char* gid) {
                       s->onGroupRxVolumeChanged(gid, leftVolume, rightVolume, json.c_str());
                   });
}

// ---- Events with follow-up work -----------------------------------------------------------

void Engine::onGroupConnected(const char* id, const char* eventJson)
{
    const uint64_t stamp = raiseStamp(id);
    _mainQ->submit("onGroupConnected", [this, stamp, id = copyText(id), json = copyText(eventJson)] {
        Group* group = eventGroup(id, stamp);
        if (group == nullptr) {
            return;
        }
        if (_groupSubscriber != nullptr) {
            _groupSubscriber->onGroupConnected(id.c_str(), json.c_str());
        }
        // A presence group that comes up must carry every group's current
        // item, not only the items of groups that change from now on.
        if (group->type() == Group::kTypePresence) {
            for (const std::string& each : registeredGroupIds()) {
                updatePresenceForGroup(each.c_str());
            }
        }
    });
}

void Engine::postAssetEvent(const char* name, bool undiscovered, const char* id, const char* detailJson,
                            const char* eventJson)
{
    _mainQ->submit(name, [this, name, undiscovered, id = copyText(id), detail = copyText(detailJson),
                          json = copyText(eventJson)] {
        LOGD(kTag, "%s: %s", name, id.c_str());
        if (getGroup(id) == nullptr) {
            if (undiscovered) {
                _assetGroups.erase(id);
                LOGD(kTag, "%s: %s for an unknown group!", name, id.c_str());
            } else {
                LOGW(kTag, "%s: %s for an unknown group!", name, id.c_str());
            }
            return;
        }
        // Discovery speaks only for the groups it brought: a device that
        // publishes a talk group under the id of a group the host configured
        // neither reports on it nor takes it away.
        if (!isAssetGroup(id)) {
            if (undiscovered) {
                LOGW(kTag, "%s: %s is a group the host created - left alone", name, id.c_str());
            } else {
                LOGD(kTag, "%s: %s is a group the host created - not reported", name, id.c_str());
            }
            return;
        }
        if (undiscovered) {
            _assetGroups.erase(id);
        }
        if (_groupSubscriber != nullptr) {
            if (undiscovered) {
                _groupSubscriber->onGroupAssetUndiscovered(id.c_str(), detail.c_str(), json.c_str());
            } else {
                _groupSubscriber->onGroupAssetRediscovered(id.c_str(), detail.c_str(), json.c_str());
            }
        }
        // The group was made for the asset; it goes with it.
        if (undiscovered) {
            deleteGroup(id.c_str());
        }
    });
}

void Engine::onGroupAssetRediscovered(const char* id, const char* detailJson, const char* eventJson)
{
    postAssetEvent("onGroupAssetRediscovered", false, id, detailJson, eventJson);
}

void Engine::onGroupAssetUndiscovered(const char* id, const char* detailJson, const char* eventJson)
{
    postAssetEvent("onGroupAssetUndiscovered", true, id, detailJson, eventJson);
}

// ---- Received payloads ----------------------------------------------------------------------

bool Engine::isBlobForAnotherNode(const std::string& info) const
{
    // Only "target" decides; every other field of the description, right or
    // wrong in type, plays no part here.
    nlohmann::json parsed = nlohmann::json::parse(info, nullptr, false);
    if (!parsed.is_object()) {
        return false;
    }
    auto target = parsed.find("target");
    if (target == parsed.end() || !target->is_string()) {
        return false;
    }
    const std::string& text = target->get_ref<const std::string&>();
    uint8_t guid[16] = {};
    if (text.empty() || !Utils::stringToGuid(text.c_str(), guid) || Utils::isNullGuid(guid)) {
        return false;
    }
    return Utils::compareGuids(guid, _nodeIdGuid) != 0;
}

void Engine::postReceivedPayload(const char* name, const char* id, const char* info, const uint8_t* payload,
                                 uint64_t size, const char* json, bool withInfo)
{
    // The one copy of the payload: made here, handed to the subscriber by
    // pointer, freed with the task whatever becomes of the event.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
    if (size > 0 && payload != nullptr) {
        std::memcpy(copy.get(), payload, size);
    }
    const uint64_t stamp = raiseStamp(id);
    _mainQ->submit(name, [this, name, stamp, withInfo, size, copy = std::move(copy), id = copyText(id),
                          info = copyText(info), json = copyText(json)] {
        LOGD(kTag, "%s: %s", name, id.c_str());
        if (eventGroup(id, stamp) == nullptr) {
            LOGE(kTag, "%s: %s for an unknown group!", name, id.c_str());
            return;
        }
        const bool blob = std::strcmp(name, "onGroupBlobReceived") == 0;
        if (blob) {
            if (info.empty() || nlohmann::json::parse(info, nullptr, false).is_discarded()) {
                LOGW(kTag, "onGroupBlobReceived: %s cannot deserialize blob info", id.c_str());
                return;
            }
            if (isBlobForAnotherNode(info)) {
                return;
            }
        }
        if (_groupSubscriber == nullptr) {
            return;
        }
        if (!withInfo) {
            _groupSubscriber->onGroupRawReceived(id.c_str(), copy.get(), size, json.c_str());
        } else if (blob) {
            _groupSubscriber->onGroupBlobReceived(id.c_str(), info.c_str(), copy.get(), size, json.c_str());
        } else {
            _groupSubscriber->onGroupRtpReceived(id.c_str(), info.c_str(), copy.get(), size, json.c_str());
        }
    });
}

void Engine::onGroupBlobReceived(const char* id, const char* infoJson, const uint8_t* payload, uint64_t payloadSize,
                                 const char* eventJson)
{
    postReceivedPayload("onGroupBlobReceived", id, infoJson, payload, payloadSize, eventJson, true);
}

void Engine::onGroupRtpReceived(const char* id, const char* infoJson, const uint8_t* payload, uint64_t payloadSize,
                                const char* eventJson)
{
    postReceivedPayload("onGroupRtpReceived", id, infoJson, payload, payloadSize, eventJson, true);
}

void Engine::onGroupRawReceived(const char* id, const uint8_t* payload, uint64_t payloadSize, const char* eventJson)
{
    postReceivedPayload("onGroupRawReceived", id, nullptr, payload, payloadSize, eventJson, false);
}
