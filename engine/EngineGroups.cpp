// The group registry, the group operations and group creation.  Every public
// operation copies its arguments and posts one named task; the registry, the
// creation-number index and the relay link list are touched only by those
// tasks on engineMainQ.

#include "engine/Engine.hpp"
#include "engine/LogConfigArgs.hpp"
#include "engine/groups/Group.hpp"
#include "engine/media/RtpHeader.hpp"
#include "engine/media/RtpPayloadManager.hpp"

#include "runtime/Logger.hpp"
#include "runtime/TaskExecutor.hpp"

#include "config/DeviceDescriptors.hpp"
#include "config/EngineResults.hpp"
#include "config/GroupReports.hpp"

#include <exception>
#include <utility>

namespace
{

// Building a std::string from a null pointer is undefined, so null from the host becomes an empty
// string. Further on, an empty configuration text is refused and an empty id is just looked up.
std::string textOf(const char* text)
{
    return text != nullptr ? text : "";
}

} // namespace

// ---- Factory and lookups ---------------------------------------------------------

void Engine::setGroupFactory(GroupFactory factory)
{
    _groupFactory = std::move(factory);
}

// The pointer is borrowed from the registry. It holds for as long as the group stays registered,
// so tasks look the id up anew instead of carrying a Group* from the call into the queue.
Group* Engine::getGroup(const std::string& id) const
{
    auto found = _groups.find(id);
    return found != _groups.end() ? found->second : nullptr;
}

// Copies the ids so that callers can walk them while leaving or deleting groups; deleteGroupTask
// erases from _groups, which would invalidate an iterator to the erased entry.
std::vector<std::string> Engine::registeredGroupIds() const
{
    std::vector<std::string> ids;
    ids.reserve(_groups.size());
    for (const auto& entry : _groups) {
        ids.push_back(entry.first);
    }
    return ids;
}

// Common path of the operations that need no failure report to the host: look up the group when
// the task runs, log if it is absent, otherwise call body. notFound is captured as a bare pointer,
// so it must be a string literal or live as long; it is also a printf format that takes the id as
// its one %s. A null notFound drops the warning.
void Engine::postGroupOperation(const char* name, const char* id, const char* notFound,
                                std::function<void(Group&)> body)
{
    _mainQ->submit(name, [this, notFound, id = textOf(id), body = std::move(body)] {
        Group* group = getGroup(id);
        if (group == nullptr) {
            if (notFound != nullptr) {
                LOGW(kTag, notFound, id.c_str());
            }
            return;
        }
        body(*group);
    });
}

// ---- Operations ---------------------------------------------------------------------

void Engine::createGroup(const char* json)
{
    LogConfigArgs::logConfigArgs("void Engine::createGroup(const char*)", "Group", json);
    _mainQ->submit("createGroup", [this, text = textOf(json)] { createGroupTask(text); });
}

void Engine::deleteGroup(const char* id)
{
    _mainQ->submit("deleteGroup", [this, id = textOf(id)] { deleteGroupTask(id); });
}

void Engine::reconfigureGroup(const char* id, const char* json)
{
    _mainQ->submit("reconfigureGroup",
                   [this, id = textOf(id), text = textOf(json)] { reconfigureGroupTask(id, text); });
}

void Engine::joinGroup(const char* id)
{
    // postGroupOperation would only log an unknown id; here the host also gets onGroupJoinFailed.
    // The lookup is made when the task runs and not at the call, so a join posted right after
    // createGroup can find a group that did not exist when joinGroup was called.
    _mainQ->submit("joinGroup", [this, id = textOf(id)] {
        Group* group = getGroup(id);
        if (group == nullptr) {
            LOGW(kTag, "joinGroup/group '%s' not found", id.c_str());
            if (_groupSubscriber != nullptr) {
                _groupSubscriber->onGroupJoinFailed(id.c_str(), nullptr);
            }
            return;
        }
        LOGD(kTag, "joinGroup/joining group '%s'", id.c_str());
        group->join();
    });
}

void Engine::requestGroupStatsReport(const char* id)
{
    LOGD(kTag, "{%p} requestGroupStatsReport %s", static_cast<void*>(this), id != nullptr ? id : "");
    _mainQ->submit("requestGroupStatsReport", [this, id = textOf(id)] {
        Group* group = getGroup(id);
        if (group == nullptr) {
            LOGW(kTag, "requestGroupStatsReport/group '%s' not found", id.c_str());
            if (_groupSubscriber != nullptr) {
                _groupSubscriber->onGroupStatsReportFailed(id.c_str(), nullptr);
            }
            return;
        }
        group->produceStatsReport();
    });
}

void Engine::requestGroupHealthReport(const char* id)
{
    LOGD(kTag, "{%p} requestGroupHealthReport %s", static_cast<void*>(this), id != nullptr ? id : "");
    _mainQ->submit("requestGroupHealthReport", [this, id = textOf(id)] {
        Group* group = getGroup(id);
        if (group == nullptr) {
            LOGW(kTag, "requestGroupHealthReport/group '%s' not found", id.c_str());
            if (_groupSubscriber != nullptr) {
                _groupSubscriber->onGroupHealthReportFailed(id.c_str(), nullptr);
            }
            return;
        }
        group->produceHealthReport();
    });
}

// Waits for its task, unlike the operations around it, which is why text may be captured by
// reference. The mission counts for relay links attached afterwards: createGroupTask hands
// _missionId to addLeaf, and existing groups are not touched here.
void Engine::setMissionId(const char* id)
{
    // The host may name no mission: the engine then works in the null one.
    std::string text = id != nullptr ? id : "{00000000-0000-0000-0000-000000000000}";
    // A stopped engine's queue refuses the task; nothing else then touches
    // the text, and the host's mission must not be lost before the next start.
    if (!_mainQ->submitAndWait("setMissionId", [this, &text] { _missionId = text; }) && !isStarted()) {
        _missionId = std::move(text);
    }
}

void Engine::leaveGroup(const char* id)
{
    _mainQ->submit("leaveGroup", [this, id = textOf(id)] { leaveGroupTask(id); });
}

namespace
{

std::string txDetailJson(const std::string& id, int32_t status)
{
    ConfigurationObjects::GroupTxDetail detail;
    detail.id = id;
    detail.status = status;
    return detail.serialize(-1);
}

} // namespace

void Engine::beginGroupTx(const char* id, int32_t priority, uint32_t flags)
{
    _mainQ->submit("beginGroupTx", [this, id = textOf(id), priority, flags] {
        Group* group = getGroup(id);
        if (group == nullptr) {
            LOGW(kTag, "beginGroupTx/group '%s' not found", id.c_str());
            // A missing group is answered with onGroupTxFailed and txsNoSuchGroup. The JSON is a
            // temporary that lasts only until the callback returns, so the subscriber must copy
            // what it wants to keep.
            if (_groupSubscriber != nullptr) {
                _groupSubscriber->onGroupTxFailed(
                    id.c_str(), txDetailJson(id, ConfigurationObjects::GroupTxDetail::txsNoSuchGroup).c_str());
            }
            return;
        }
        LOGD(kTag, "beginGroupTx/starting tx on group '%s' with priority %d", id.c_str(), priority);
        group->beginTx(priority, flags);
    });
}

void Engine::beginGroupTxAdvanced(const char* id, const char* json, bool reBegin)
{
    _mainQ->submit("beginGroupTxAdvanced", [this, id = textOf(id), text = textOf(json), reBegin] {
        Group* group = getGroup(id);
        if (group == nullptr) {
            LOGW(kTag, "beginGroupTxAdvanced/group '%s' not found", id.c_str());
            if (_groupSubscriber != nullptr) {
                _groupSubscriber->onGroupTxFailed(
                    id.c_str(), txDetailJson(id, ConfigurationObjects::GroupTxDetail::txsNoSuchGroup).c_str());
            }
            return;
        }
        LOGD(kTag, "beginGroupTxAdvanced/starting tx on group '%s'", id.c_str());
        // Logged where the group takes the parameters: the groups library
        // sits below the argument logger.
        LogConfigArgs::logConfigArgs("bool Group::beginTxAdvanced(const char*, bool)", "AdvancedTxParams",
                                     text.c_str());
        group->beginTxAdvanced(text, reBegin);
    });
}

void Engine::endGroupTx(const char* id)
{
    _mainQ->submit("endGroupTx", [this, id = textOf(id)] { endGroupTxTask(id); });
}

// Ends one particular transmission, named by its sequence number. If the caller means 4 and the
// host has since begun another, say 5, the numbers differ and the new one goes on. Without a group
// the test is skipped and endGroupTxTask logs the missing id.
void Engine::endGroupTx(const char* groupId, uint64_t txSequence)
{
    _mainQ->submit("endGroupTx", [this, id = textOf(groupId), txSequence] {
        // The host may have ended the transmission and begun another while
        // this was queued: ending that one would cut its talker off.
        const Group* group = getGroup(id);
        if (group != nullptr && group->txSequence() != txSequence) {
            LOGD(kTag, "endGroupTx/transmission on group '%s' already ended", id.c_str());
            return;
        }
        endGroupTxTask(id);
    });
}

void Engine::setGroupRxTag(const char* id, uint16_t tag)
{
    // postGroupOperation copies the id and the body captures only the value, so nothing here
    // refers to the caller's memory. An unknown id is logged and not reported to the host.
    postGroupOperation("setGroupRxTag", id, "setGroupRxTag/group '%s' not found", [tag](Group& group) {
        LOGD(kTag, "setGroupRxTag/set rx tag on group '%s'", group.id().c_str());
        group.setRxTag(tag);
    });
}

void Engine::muteGroupRx(const char* id)
{
    postGroupOperation("muteGroupRx", id, "muteGroupRx/group '%s' not found", [](Group& group) {
        LOGD(kTag, "muteGroupRx/mute rx on group '%s'", group.id().c_str());
        group.muteRx();
    });
}

void Engine::unmuteGroupRx(const char* id)
{
    postGroupOperation("unmuteGroupRx", id, "unmuteGroupRx/group '%s' not found", [](Group& group) {
        LOGD(kTag, "unmuteGroupRx/unmute rx on group '%s'", group.id().c_str());
        group.unmuteRx();
    });
}

void Engine::muteGroupTx(const char* id)
{
    postGroupOperation("muteGroupTx", id, "muteGroupTx/group '%s' not found", [](Group& group) {
        LOGD(kTag, "muteGroupTx/mute tx on group '%s'", group.id().c_str());
        group.muteTx();
    });
}

void Engine::unmuteGroupTx(const char* id)
{
    postGroupOperation("unmuteGroupTx", id, "unmuteGroupTx/group '%s' not found", [](Group& group) {
        LOGD(kTag, "unmuteGroupTx/unmute tx on group '%s'", group.id().c_str());
        group.unmuteTx();
    });
}

void Engine::setGroupRxVolume(const char* id, int32_t left, int32_t right)
{
    postGroupOperation("setGroupRxVolume", id, "setGroupRxVolume/group '%s' not found", [left, right](Group& group) {
        LOGD(kTag, "setGroupRxVolume/set rx volume on group '%s' : %d,%d", group.id().c_str(), left, right);
        group.setRxVolume(left, right);
    });
}

void Engine::setGroupRules(const char* id, const char* json)
{
    postGroupOperation("setGroupRules", id, "setGroupRules/group '%s' not found", [text = textOf(json)](Group& group) {
        LOGD(kTag, "setGroupRules setting rules on group '%s'", group.id().c_str());
        group.setRules(text);
    });
}

// The send tasks own the caller's buffer from the call on: a group that is
// absent, or a task the closed queue destroys unrun, frees it with the
// closure.
void Engine::postSend(const char* name, const char* notFound, const char* id, uint8_t* buffer, size_t size,
                      const char* json, SendCall send)
{
    // Taken over before anything else can fail: from here the buffer is freed with delete[], so
    // the caller must have allocated it with new[] and must not touch it after the call.
    std::unique_ptr<uint8_t[]> owned(buffer);
    _mainQ->submit(name, [this, notFound, send, id = textOf(id), owned = std::move(owned), size,
                          text = textOf(json)]() mutable {
        Group* group = getGroup(id);
        if (group == nullptr) {
            LOGW(kTag, notFound, id.c_str());
            return;
        }
        // release() hands the bytes to the send function; if owned kept them too, they would be
        // freed with the closure while the group may still be using them.
        send(*group, owned.release(), size, text);
    });
}

void Engine::sendGroupBlob(const char* id, uint8_t* buffer, size_t size, const char* json)
{
    postSend("sendGroupBlob", "sendGroupBlob/group '%s' not found", id, buffer, size, json,
             [](Group& group, uint8_t* bytes, size_t length, const std::string& text) {
                 LOGD(kTag, "sendGroupBlob/send blob of %zu bytes on group '%s'", length, group.id().c_str());
                 group.sendBlob(bytes, length, text, true, false);
             });
}

void Engine::sendGroupRtp(const char* id, uint8_t* buffer, size_t size, const char* json)
{
    postSend("sendGroupRtp", "sendGroupRtp/group '%s' not found", id, buffer, size, json,
             [](Group& group, uint8_t* bytes, size_t length, const std::string& text) {
                 LOGD(kTag, "sendGroupRtp/send rtp payload of %zu bytes on group '%s'", length, group.id().c_str());
                 group.sendRtp(bytes, length, text, true);
             });
}

void Engine::sendGroupRaw(const char* id, uint8_t* buffer, size_t size, const char* json)
{
    postSend("sendGroupRaw", "sendGroupRaw/group '%s' not found", id, buffer, size, json,
             [](Group& group, uint8_t* bytes, size_t length, const std::string& text) {
                 LOGD(kTag, "sendGroupRaw/send raw payload of %zu bytes on group '%s'", length, group.id().c_str());
                 group.sendRaw(bytes, length, text, true, false);
             });
}

void Engine::registerGroupRtpHandler(const char* id, uint16_t payloadId)
{
    postGroupOperation("registerGroupRtpHandler", id, "registerGroupRtpHandler/group '%s' not found",
                       [payloadId](Group& group) {
                           LOGD(kTag, "registerGroupRtpHandler/register payload ID %u on group '%s'",
                                static_cast<unsigned>(payloadId), group.id().c_str());
                           group.registerRtpHandler(payloadId);
                       });
}

void Engine::unregisterGroupRtpHandler(const char* id, uint16_t payloadId)
{
    postGroupOperation("unregisterGroupRtpHandler", id, "unregisterGroupRtpHandler/group '%s' not found",
                       [payloadId](Group& group) {
                           LOGD(kTag, "unregisterGroupRtpHandler/unregister payload ID %u on group '%s'",
                                static_cast<unsigned>(payloadId), group.id().c_str());
                           group.unregisterRtpHandler(payloadId);
                       });
}

void Engine::onNotifyGroupInboundRtpProcessorDrained(const char* id, uint32_t ssrc)
{
    postGroupOperation("onNotifyGroupInboundRtpProcessorDrained", id, "onNotifyInboundRtpProcessorDrained '%s' not found",
                       [ssrc](Group& group) {
                           LOGD(kTag, "onNotifyInboundRtpProcessorDrained on group '%s' for ssrc %u", group.id().c_str(),
                                static_cast<unsigned>(ssrc));
                           group.notifyInboundRtpProcessorDrained(ssrc);
                       });
}

void Engine::leaveAllGroups()
{
    _mainQ->submit("leaveAllGroups", [this] {
        for (const std::string& id : registeredGroupIds()) {
            leaveGroupTask(id);
        }
    });
}

void Engine::deleteAllGroups()
{
    _mainQ->submit("deleteAllGroups", [this] {
        // The copied ids are essential here, as each deleteGroupTask erases its entry from the map
        // being emptied. An id that is gone by its turn is logged and skipped.
        for (const std::string& id : registeredGroupIds()) {
            deleteGroupTask(id);
        }
    });
}

// ---- Task bodies ------------------------------------------------------------------------

void Engine::leaveGroupTask(const std::string& id)
{
    Group* group = getGroup(id);
    if (group == nullptr) {
        LOGD(kTag, "leaveGroup/group '%s' not found", id.c_str());
        return;
    }
    LOGD(kTag, "leaveGroup/leaving group '%s'", id.c_str());
    // The group leaves first and the report follows, so a host told of onGroupLeft finds the leave
    // already carried out. The flag guards the report: when it is clear, as after a first leave,
    // leave is called again but no second onGroupLeft goes out.
    group->leave(true);
    // The group's own onGroupLeft is still queued behind this task; clearing
    // the flag here makes it the one that is dropped.
    if (group->_joinReported) {
        group->_joinReported = false;
        if (_groupSubscriber != nullptr) {
            _groupSubscriber->onGroupLeft(id.c_str(), nullptr);
        }
    }
}

// Both forms of endGroupTx come here. The end is reported directly while _txStartReported is set,
// and the flag is cleared so that a repeated end calls endTx again but reports nothing.
void Engine::endGroupTxTask(const std::string& id)
{
    Group* group = getGroup(id);
    if (group == nullptr) {
        LOGW(kTag, "endGroupTx/group '%s' not found", id.c_str());
        return;
    }
    LOGD(kTag, "endGroupTx/ending tx on group '%s'", id.c_str());
    group->endTx(ConfigurationObjects::GroupTxDetail::txsEnded);
    if (group->_txStartReported) {
        group->_txStartReported = false;
        if (_groupSubscriber != nullptr) {
            _groupSubscriber->onGroupTxEnded(id.c_str(),
                                             txDetailJson(id, ConfigurationObjects::GroupTxDetail::txsEnded).c_str());
        }
    }
}

// Takes a group apart in a fixed order: leave, report the disconnect, unregister, cut the bridges,
// give back relay links and timeline, tell the presence groups, drop the registry's reference,
// report the deletion. The reference goes near the end because the steps before it still use the
// group. An unknown id is only logged; onGroupDeleted does not follow.
void Engine::deleteGroupTask(const std::string& id)
{
    Group* group = getGroup(id);
    if (group == nullptr) {
        LOGD(kTag, "deleteGroup/group '%s' not found", id.c_str());
        return;
    }
    LOGD(kTag, "deleteGroup/deleting group '%s'", id.c_str());
    group->leave(false);
    // leave may in principle reach back into the engine; the group is looked
    // up again before each report.
    if (getGroup(id) == group && _groupSubscriber != nullptr) {
        if (group->_joinReported) {
            group->_joinReported = false;
            _groupSubscriber->onGroupLeft(id.c_str(), nullptr);
        }
        _groupSubscriber->onGroupDisconnected(id.c_str(), nullptr);
    }

    // Both indexes hold the bare pointer and must lose it together. From here getGroup(id) gives
    // nullptr, which is what makes a later advertiseGroup task for this id do nothing.
    _groupsByCreation.erase(group->creationSequence());
    _groups.erase(id);
    rebuildBridgeMemberships();
    // The rebuild reaches only registered groups: the deleted one still
    // listed its own targets.  A task or talker in flight may keep it alive a
    // while, and it would go on forwarding into groups that can be deleted
    // under it, while the audio poll its targets armed held it for good.
    group->clearBridgeTargets();

    // The leaves are collected while the group still exists; each gives back the use that
    // createGroupTask took through obtainRelayLink. The last group on a link destroys it here.
    std::vector<Leaf*> leaves;
    group->getLeaves(leaves);
    for (Leaf* leaf : leaves) {
        releaseRelayLinkGroupUse(leaf);
    }
    releaseGroupTimeline(id);  // Timeline

    // The deleted group is out of _groups by now, so this visits only the others. The object
    // itself is still needed, as its affinity test tells which presence groups may carry an item
    // for it.
    for (const auto& entry : _groups) {
        Group* presence = entry.second;
        if (presence->type() == Group::kTypePresence && group->hasPresenceGroupAffinity(entry.first)) {
            presence->removePresenceGroupItem(id);
        }
    }
    // Gives up the reference taken in createGroupTask. group must not be used past this point, so
    // the last report uses id alone.
    group->release();
    if (_groupSubscriber != nullptr) {
        _groupSubscriber->onGroupDeleted(id.c_str(), nullptr);
    }
}

// The status is -3 for text that is empty or cannot be deserialized, -6 for an unknown group, and
// otherwise what Group::reconfigure leaves in detail.status. With a subscriber, each path ends in
// a single report, onGroupReconfigured or onGroupReconfigurationFailed, with that detail as JSON.
void Engine::reconfigureGroupTask(const std::string& id, const std::string& json)
{
    ConfigurationObjects::Group configuration;
    ConfigurationObjects::GroupReconfigurationDetail detail;
    detail.id = id;
    detail.status = 0;
    bool reconfigured = false;
    if (json.empty() || !configuration.deserialize(json.c_str())) {
        detail.status = -3;
    } else if (Group* group = getGroup(id); group == nullptr) {
        LOGW(kTag, "reconfigureGroup/group '%s' not found", id.c_str());
        detail.status = -6;
    } else {
        LOGD(kTag, "reconfigureGroup group '%s'", id.c_str());
        reconfigured = group->reconfigure(configuration, detail.status);
    }
    if (_groupSubscriber == nullptr) {
        return;
    }
    if (reconfigured) {
        _groupSubscriber->onGroupReconfigured(id.c_str(), detail.serialize(-1).c_str());
    } else {
        _groupSubscriber->onGroupReconfigurationFailed(id.c_str(), detail.serialize(-1).c_str());
    }
}

// Empties the registry group by group through deleteGroupTask, so each gets the same teardown and
// reports as a single deletion. Unlike deleteAllGroups it works in the calling context and posts
// nothing; the caller must see to it that no task is using the registry meanwhile.
void Engine::deleteRemainingGroups()
{
    while (!_groups.empty()) {
        // The id is copied since deleteGroupTask takes it by reference and still uses it after
        // erasing the entry; a reference to the map's own key would dangle.
        std::string id = _groups.begin()->first;
        Group* group = _groups.begin()->second;
        // The extra reference keeps the group alive across deleteGroupTask, so the pointer can
        // still be compared and used afterwards; the last release in the loop body gives it back.
        group->addRef();
        deleteGroupTask(id);
        // A group whose deletion did not take it out (it cannot happen with
        // the task above, but the loop must end) is dropped here.
        if (getGroup(id) == group) {
            _groups.erase(id);
            _groupsByCreation.erase(group->creationSequence());
            group->release();
        }
        group->release();
    }
    _groups.clear();
    _groupsByCreation.clear();
}

// ---- Creation --------------------------------------------------------------------------------

namespace
{

// Thrown by a creation step that refuses the definition: the status reached
// and the reason for the failure line (empty when the step logged its own).
struct CreationFailure
{
    int32_t status;
    std::string reason;
};

} // namespace

// Builds a group from JSON and registers it only after the last step that can refuse, so a failed
// definition never shows up in a lookup. Steps refuse by throwing CreationFailure; its handler
// puts the status into detail, and the code after the handlers reports once: onGroupCreated for
// status 1, onGroupCreateFailed for anything else. Checks that need no group come first, then the
// group is made, configured and given its relay link.
void Engine::createGroupTask(const std::string& json)
{
    // Stays empty until the text has been deserialized, so for an empty or unreadable text
    // onGroupCreateFailed carries an empty id.
    std::string id;
    ConfigurationObjects::GroupCreationDetail detail;
    // 0 is what the host sees when a step throws something other than CreationFailure, as the
    // other handlers leave the status alone.
    detail.status = 0;
    Group* group = nullptr;

    try {
        if (json.empty()) {
            throw CreationFailure{-1, "createGroup/empty configuration"};
        }
        ConfigurationObjects::Group configuration;
        if (!configuration.deserialize(json.c_str())) {
            throw CreationFailure{-5, "cannot deserialize group object"};
        }
        if (!configuration.hasRtpProfile) {
            configuration.rtpProfile = _policy.networking.rtpProfile;
        }
        id = configuration.id;
        detail.id = id;
        // The two ways to name relays exclude each other. completedCluster would otherwise
        // silently prefer the cluster and ignore the plain list.
        if (!configuration.vantors.empty() && !configuration.vantorCluster.vantors.empty()) {
            throw CreationFailure{-2, "cannot have vantors and vantorCluster"};
        }
        if (configuration.stickyTidHangSecs <= 0) {
            configuration.stickyTidHangSecs = _policy.internals.stickyTidHangSecs;
        }
        if (getGroup(id) != nullptr) {
            LOGE(kTag, "createGroup/group '%s' already exists", id.c_str());
            throw CreationFailure{-3, ""};
        }

        const bool audio = configuration.type == ConfigurationObjects::Group::gtAudio;
        if (audio) {
            // The RTP header has seven bits for the payload type and the
            // packet builder keeps only those: a larger number would go out
            // as some other payload type, and a blob type above 127 would
            // never match on receive, so the group's own blobs would be
            // taken for audio packets.
            const int32_t custom = configuration.txAudio.customRtpPayloadType;
            // -1 stands for no custom type and is let through; 0 to 127 pass the check, while 128
            // is refused with -5. The blob type below has no such exemption, so -1 is refused
            // there.
            if (custom != -1 && !RtpHeader::carriesPayloadType(custom)) {
                throw CreationFailure{-5, "customRtpPayloadType " + std::to_string(custom) +
                                              " is not an RTP payload type (0-127)"};
            }
            if (!RtpHeader::carriesPayloadType(configuration.blobRtpPayloadType)) {
                throw CreationFailure{-5, "blobRtpPayloadType " + std::to_string(configuration.blobRtpPayloadType) +
                                              " is not an RTP payload type (0-127)"};
            }
            ConfigurationObjects::Audio& devices = configuration.audio;
            // A hardware id takes precedence over a numeric inputId in the same definition: the id
            // found in the registry overwrites it. The output device below works the same way. A
            // hardware id that is not found refuses the group with -12 here and -13 there, before
            // a Group is made.
            if (!devices.inputHardwareId.empty()) {
                int16_t found = 0;
                if (!findAudioDeviceByHardwareId(ConfigurationObjects::AudioDeviceDescriptor::dirInput,
                                                 devices.inputHardwareId, found)) {
                    throw CreationFailure{-12, "audio input device not found in registry"};
                }
                devices.inputId = found;
            }
            if (!devices.outputHardwareId.empty()) {
                int16_t found = 0;
                if (!findAudioDeviceByHardwareId(ConfigurationObjects::AudioDeviceDescriptor::dirOutput,
                                                 devices.outputHardwareId, found)) {
                    throw CreationFailure{-13, "audio output device not found in registry"};
                }
                devices.outputId = found;
            }
        }

        group = _groupFactory ? _groupFactory() : new Group();
        // This one reference passes to the registry on success, since _groups holds a bare pointer
        // and emplace adds none. On failure it is released below, and for a registered group
        // deleteGroupTask releases it.
        group->addRef();
        group->setEngine(this, this);
        group->setTaskExecutor(_mainQ);
        group->setId(id);
        group->setCreationSequence(++_groupCreationCounter);

        if (configuration.interfaceName.empty()) {
            configuration.interfaceName = _policy.networking.defaultNic;
        }
        if (audio) {
            ConfigurationObjects::TxAudio& txAudio = configuration.txAudio;
            if (txAudio.enabled &&
                (_rtpPayloadManager == nullptr || !_rtpPayloadManager->isSupportedEncoder(txAudio.encoder))) {
                LOGE(kTag, "encoder %d is not supported on this platform", txAudio.encoder);
                throw CreationFailure{-9, ""};
            }
            // Independent of txAudio.enabled: a definition that names an encoder by number or name
            // must resolve to a key, or it is refused with -9 even if transmission is off. With
            // encoder 0 and no name the key stays 0 and creation goes on.
            txAudio.resolvedCodecKey = 0;
            if (txAudio.encoder != 0 || !txAudio.encoderName.empty()) {
                txAudio.resolvedCodecKey = _rtpPayloadManager != nullptr
                                               ? _rtpPayloadManager->resolveKey(txAudio.encoder, txAudio.encoderName)
                                               : 0;
                if (txAudio.resolvedCodecKey == 0) {
                    LOGE(kTag, "unsupported audio encoder %d/%s", txAudio.encoder, txAudio.encoderName.c_str());
                    throw CreationFailure{-9, ""};
                }
            }
        }

        int32_t errorCode = 0;
        // If configure fails without setting errorCode the status is 0, which still counts as a
        // failure, since only 1 means created.
        if (!group->configure(configuration, errorCode)) {
            LOGE(kTag, "createGroup/failed configuration");
            throw CreationFailure{errorCode, ""};
        }

        if (!configuration.vantors.empty() || !configuration.vantorCluster.vantors.empty()) {
            // Done after configure, so a definition that configure refuses leaves no use counted
            // on a shared link. The use taken by obtainRelayLink is given back in deleteGroupTask;
            // the link itself starts with the first acquireUnicastLeaf.
            ConfigurationObjects::VantorCluster cluster = completedCluster(id, configuration);
            group->addLeaf(obtainRelayLink(cluster), _missionId);
        }

        _groups.emplace(id, group);
        _groupsByCreation.emplace(group->creationSequence(), group);
        detail.status = 1;
    } catch (const CreationFailure& failure) {
        detail.status = failure.status;
        LOGE(kTag, "createGroup/failed configuration: %s", failure.reason.c_str());
    } catch (const std::exception& error) {
        LOGE(kTag, "createGroup/failed configuration: %s", error.what());
    } catch (...) {
        LOGE(kTag, "createGroup/failed configuration");
    }

    if (detail.status != 1) {
        // Never registered: the one reference is the creator's, so the group
        // goes now, with whatever it opened while configuring.
        if (group != nullptr) {
            group->release();
        }
        if (_groupSubscriber != nullptr) {
            _groupSubscriber->onGroupCreateFailed(id.c_str(), detail.serialize(-1).c_str());
        }
        return;
    }
    LOGD(kTag, "createGroup/created group '%s'", id.c_str());
    if (_groupSubscriber != nullptr) {
        _groupSubscriber->onGroupCreated(id.c_str(), detail.serialize(-1).c_str());
    }
    updatePresenceForGroup(id.c_str());
    rebuildBridgeMemberships();
}

// Gives the cluster that obtainRelayLink compares and configures, with gaps filled from the policy
// in a local copy; the definition stays unchanged. Timeouts go from specific to general: the
// entry's own, then the cluster's, then the policy's. An entry with connection timeout 0 in a
// cluster with 8 gets 8; if the cluster has 0 too, it gets vnConnectionTimeoutSecs.
ConfigurationObjects::VantorCluster Engine::completedCluster(const std::string& id,
                                                            const ConfigurationObjects::Group& configuration) const
{
    ConfigurationObjects::VantorCluster cluster;
    if (!configuration.vantorCluster.vantors.empty()) {
        cluster = configuration.vantorCluster;
    } else {
        // A plain list of relays is turned into a cluster with fixed timeouts of 5 seconds and
        // 10000 milliseconds. Being positive, they pass the two checks below, so the policy's
        // timeouts only reach a cluster given as such.
        cluster.connectionStrategy = static_cast<uint32_t>(_policy.internals.vnClusterStrategy);
        cluster.rolloverSecs = _policy.internals.vnClusterRolloverSecs;
        cluster.connectionTimeoutSecs = 5;
        cluster.transactionTimeoutMs = 10000;
        cluster.vantors = configuration.vantors;
    }
    if (cluster.connectionTimeoutSecs <= 0) {
        cluster.connectionTimeoutSecs = _policy.internals.vnConnectionTimeoutSecs;
    }
    if (cluster.transactionTimeoutMs <= 0) {
        cluster.transactionTimeoutMs = _policy.internals.vnTransactionTimeoutMs;
    }
    for (ConfigurationObjects::Vantor& entry : cluster.vantors) {
        const char* address = entry.host.address.c_str();
        const int port = entry.host.port;
        // Certificate and key are replaced as a pair: if only one is given, both come from the
        // policy, since a certificate works only with its own key.
        if (entry.certificate.empty() || entry.certificateKey.empty()) {
            LOGD(kTag, "assigning default certificate for %s vantor connection to '%s:%d'", id.c_str(), address, port);
            entry.certificate = _policy.security.certificate.certificate;
            entry.certificateKey = _policy.security.certificate.key;
        }
        if (entry.caCertificates.empty()) {
            LOGD(kTag, "assigning default CA certificates for %s vantor connection to '%s:%d'", id.c_str(), address,
                 port);
            entry.caCertificates.insert(entry.caCertificates.end(), _policy.security.caCertificates.begin(),
                                        _policy.security.caCertificates.end());
        }
        // Runs after the cluster's own timeouts were completed above; in the other order an entry
        // could inherit 0.
        if (entry.connectionTimeoutSecs <= 0) {
            LOGD(kTag, "assigning cluster connectionTimeoutSecs of %d for %s vantor connection to '%s:%d'",
                 cluster.connectionTimeoutSecs, id.c_str(), address, port);
            entry.connectionTimeoutSecs = cluster.connectionTimeoutSecs;
        }
        if (entry.transactionTimeoutMs <= 0) {
            LOGD(kTag, "assigning cluster transactionTimeoutMs of %d for %s vantor connection to '%s:%d'",
                 cluster.transactionTimeoutMs, id.c_str(), address, port);
            entry.transactionTimeoutMs = cluster.transactionTimeoutMs;
        }
    }
    return cluster;
}
