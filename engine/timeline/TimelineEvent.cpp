#include "engine/timeline/TimelineEvent.hpp"

#include "engine/timeline/Timeline.hpp"
#include "runtime/utils/Text.hpp"
#include "runtime/utils/Time.hpp"

namespace
{

template <typename T>
void writeOptional(nlohmann::json& out, const TimelineEvent::Optional<T>& member)
{
    if (member.present) {
        out[member.key] = member.value;
    }
}

} // namespace

TimelineEvent::TimelineEvent()
{
    clear();
}

TimelineEvent::~TimelineEvent() = default;

void TimelineEvent::clear()
{
    id.clear();
    uri.clear();
    type = 0;
    _payloadKind = 0;
    started = 0;
    ended = 0;
    inProgress = true;
    archived = false;
    _saved = false;
    thisNodeId.reset();
    direction.reset();
    groupId.reset();
    groupName.reset();
    alias.reset();
    nodeId.reset();
    rxTxFlags.reset();
    rxTxPriority.reset();
    rxTxSubchannelTag.reset();
    txId.reset();
    jsonAttachment.reset();
}

void TimelineEvent::markChanged()
{
    _saved = false;
    if (_timeline != nullptr) {
        _timeline->markNotAllSaved();
    }
}

void TimelineEvent::setGroupIdAndName(const std::string& newGroupId, const std::string& newGroupName)
{
    groupId.set(newGroupId);
    groupName.set(newGroupName);
    markChanged();
}

void TimelineEvent::setAlias(const std::string& text)
{
    alias.set(text);
    markChanged();
}

void TimelineEvent::setBlob(const uint8_t* bytes, size_t length)
{
    _blob.clear();
    if (bytes != nullptr && length > 0) {
        _blob.assign(bytes, length);
    }
    markChanged();
}

void TimelineEvent::end()
{
    if (ended == 0) {
        ended = static_cast<uint64_t>(Utils::systemNowMs());
    }
    inProgress = false;
    // Storing the event (its file and database row) joins here with the
    // timeline store; until then an ended event counts as saved, so it is
    // handed on exactly once.
    _saved = true;
    if (_timeline != nullptr) {
        _timeline->onEventEnded(this);
    }
}

nlohmann::json TimelineEvent::toJson() const
{
    nlohmann::json out = nlohmann::json::object();
    out["id"] = id;
    out["type"] = type;
    out["started"] = started;
    if (!uri.empty()) {
        out["uri"] = uri;
    }
    if (inProgress) {
        out["inProgress"] = true;
    }
    if (archived) {
        out["archived"] = true;
    }
    if (ended != 0) {
        out["ended"] = ended;
    }
    writeOptional(out, direction);
    writeOptional(out, thisNodeId);
    writeOptional(out, groupId);
    writeOptional(out, groupName);
    writeOptional(out, alias);
    writeOptional(out, nodeId);
    writeOptional(out, rxTxFlags);
    writeOptional(out, rxTxPriority);
    writeOptional(out, rxTxSubchannelTag);
    writeOptional(out, txId);
    if (_payloadKind == kPayloadJson) {
        writeOptional(out, jsonAttachment);
    }
    if (_blob.length() > 0) {
        out["blobAttachment"] = Utils::toHex(_blob.data(), _blob.length());
    }
    return out;
}

std::string TimelineEvent::toJsonText(bool wrapper) const
{
    if (wrapper) {
        nlohmann::json wrapped = nlohmann::json::object();
        wrapped["corvelEvent"] = toJson();
        return wrapped.dump();
    }
    return toJson().dump();
}
