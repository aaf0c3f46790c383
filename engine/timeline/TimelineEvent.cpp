#include "engine/timeline/TimelineEvent.hpp"

#include "engine/audio/AudioRecordingBuffer.hpp"
#include "engine/timeline/Timeline.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Text.hpp"
#include "runtime/utils/Time.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace
{

template <typename T>
void writeOptional(nlohmann::json& out, const TimelineEvent::Optional<T>& member)
{
    if (member.present) {
        out[member.key] = member.value;
    }
}

// A stored float as the integer C's truncation gives, without the undefined
// behaviour of converting a value outside the target's range: such values
// (and NaN) saturate, since a file is outside input.
int64_t truncatedSigned(double value)
{
    if (!std::isfinite(value)) {
        return 0;
    }
    if (value >= 9223372036854775807.0) {
        return std::numeric_limits<int64_t>::max();
    }
    if (value <= -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(value);
}

uint64_t truncatedUnsigned(double value)
{
    if (!std::isfinite(value) || value <= 0.0) {
        return value < 0.0 && std::isfinite(value) ? static_cast<uint64_t>(truncatedSigned(value)) : 0;
    }
    if (value >= 18446744073709551615.0) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(value);
}

// An integer, a float (truncated) or, with booleans, true/false as 1/0; the
// value as 64 bits for the caller to cut to its width.  None otherwise.
std::optional<uint64_t> numberOf(const nlohmann::json& value, bool booleans)
{
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>();
    }
    if (value.is_number_integer()) {
        return static_cast<uint64_t>(value.get<int64_t>());
    }
    if (value.is_number_float()) {
        return truncatedUnsigned(value.get<double>());
    }
    if (booleans && value.is_boolean()) {
        return value.get<bool>() ? 1u : 0u;
    }
    return std::nullopt;
}

const nlohmann::json* member(const nlohmann::json& object, const char* key)
{
    auto found = object.find(key);
    return found != object.end() ? &*found : nullptr;
}

template <typename T>
void readSmallNumber(const nlohmann::json& object, TimelineEvent::Optional<T>& into, uint64_t mask)
{
    if (const nlohmann::json* value = member(object, into.key); value != nullptr) {
        if (std::optional<uint64_t> number = numberOf(*value, true)) {
            into.set(static_cast<T>(*number & mask));
        }
    }
}

void readText(const nlohmann::json& object, TimelineEvent::Optional<std::string>& into)
{
    if (const nlohmann::json* value = member(object, into.key); value != nullptr && value->is_string()) {
        into.set(value->get<std::string>());
    }
}

bool readFlag(const nlohmann::json& object, const char* key)
{
    const nlohmann::json* value = member(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

} // namespace

TimelineEvent::TimelineEvent()
{
    clear();
}

TimelineEvent::~TimelineEvent()
{
    // Not setAudioBuffer: its change mark would reach the owning timeline,
    // which may be gone when a queued save task drops the last reference.
    dropAudioBuffer();
}

void TimelineEvent::dropAudioBuffer()
{
    if (_audioBuffer != nullptr) {
        _audioBuffer->release();
        _audioBuffer = nullptr;
    }
}

void TimelineEvent::clear()
{
    dropAudioBuffer();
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
    jsonAttachment.value = nullptr;
    _overflowWarned = false;
}

void TimelineEvent::markChanged()
{
    _saved = false;
    if (_timeline != nullptr) {
        _timeline->markNotAllSaved();
    }
}

void TimelineEvent::setAudioBuffer(AudioRecordingBuffer* buffer)
{
    if (buffer != nullptr) {
        buffer->addRef();
    }
    if (_audioBuffer != nullptr) {
        _audioBuffer->release();
    }
    _audioBuffer = buffer;
    markChanged();
}

void TimelineEvent::addAudio(const int16_t* samples, size_t count)
{
    if (_payloadKind == kPayloadAudio && _audioBuffer != nullptr && samples != nullptr && count > 0) {
        _audioBuffer->write(samples, count);
        if (_audioBuffer->wasDropped() && !_overflowWarned) {
            _overflowWarned = true;
            LOGW(kTag, "event %s buffer overflowed - oldest audio discarded", id.c_str());
        }
    }
    markChanged();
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
    std::shared_ptr<LostRecordingReport> lost;
    {
        // The end's changes and its save (file and row, or their tasks)
        // under its timeline's lock: a grooming pass, which looks the event
        // up under the same lock, sees it before its end or with the end
        // made, never half of it; so does a save of the timeline's open
        // events on another thread.
        std::unique_lock<std::recursive_mutex> hold;
        if (_timeline != nullptr) {
            hold = std::unique_lock<std::recursive_mutex>(_timeline->_lock);
        }
        // An event already ended and stored is not reported ended a second
        // time: the host would see one talk spurt end twice.
        if (!inProgress && _saved) {
            return;
        }
        if (ended == 0) {
            ended = static_cast<uint64_t>(Utils::systemNowMs());
        }
        inProgress = false;
        if (_payloadKind == kPayloadAudio && _audioBuffer != nullptr) {
            _audioBuffer->finalize();
        }
        (void)save();
        _saved = true;
        // Taken first: the timeline's release of the event may be its last.
        lost = std::move(_lostReport);
    }
    // Outside the lock: giving the samples back takes the quota lock, which
    // is taken alone.
    if (_payloadKind == kPayloadAudio && _audioBuffer != nullptr) {
        // A queued write keeps the samples (its keep flag) until it has
        // read them.
        _audioBuffer->releaseSamples();
    }
    if (_timeline != nullptr) {
        // The ended report, then off the open events: a grooming pass
        // leaves an event it still finds there.
        _timeline->onEventEnded(this);
    }
    if (lost != nullptr) {
        // Only now may a recording whose file did not go in be reported
        // gone: the host must hear of its end first.
        lost->ended();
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
    if (_payloadKind == kPayloadAudio) {
        uint64_t samples = 0;
        double ms = 0.0;
        if (_audioBuffer != nullptr) {
            samples = _audioBuffer->sampleCount();
            const int32_t rate = _audioBuffer->sampleRate();
            const int32_t channels = _audioBuffer->channels();
            if (rate > 0 && channels > 0) {
                ms = static_cast<double>(samples) / static_cast<double>(rate) / static_cast<double>(channels) *
                     1000.0;
            }
        }
        out["audio"] = {{"ms", ms}, {"samples", samples}};
    } else if (_payloadKind == kPayloadJson) {
        writeOptional(out, jsonAttachment);
    }
    if (_blob.length() > 0) {
        out["blobAttachment"] = Utils::toHex(_blob.data(), static_cast<size_t>(_blob.length()));
    }
    return out;
}

std::string TimelineEvent::toJsonText(bool wrapper) const
{
    nlohmann::json out = toJson();
    if (wrapper) {
        out = nlohmann::json{{kWrapperKey, std::move(out)}};
    }
    // Text that is not valid UTF-8 (a name from the wire) is replaced, not
    // thrown on: a notification or a save must not fail over a name.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool TimelineEvent::fromJson(const nlohmann::json& object)
{
    if (!object.is_object()) {
        return false;
    }
    const nlohmann::json* value = member(object, "id");
    if (value == nullptr || !value->is_string()) {
        return false;
    }
    id = value->get<std::string>();

    value = member(object, "type");
    std::optional<uint64_t> number = value != nullptr ? numberOf(*value, true) : std::nullopt;
    if (!number) {
        return false;
    }
    type = static_cast<uint32_t>(*number & 0xFFFFu);

    value = member(object, "started");
    number = value != nullptr ? numberOf(*value, false) : std::nullopt;
    if (!number) {
        return false;
    }
    started = *number;

    value = member(object, "uri");
    uri = value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
    inProgress = readFlag(object, "inProgress");
    archived = readFlag(object, "archived");
    value = member(object, "ended");
    number = value != nullptr ? numberOf(*value, false) : std::nullopt;
    ended = number ? *number : 0;

    readSmallNumber(object, direction, 0xFFFFu);
    readText(object, thisNodeId);
    readText(object, groupId);
    readText(object, groupName);
    readText(object, alias);
    readText(object, nodeId);
    readSmallNumber(object, rxTxFlags, 0xFFFFu);
    readSmallNumber(object, rxTxPriority, 0xFFFFu);
    readSmallNumber(object, rxTxSubchannelTag, 0xFFFFu);
    readSmallNumber(object, txId, 0xFFFFFFFFu);

    if (member(object, "audio") != nullptr) {
        _payloadKind = kPayloadAudio;
    } else if (const nlohmann::json* attachment = member(object, jsonAttachment.key); attachment != nullptr) {
        jsonAttachment.set(*attachment);
        _payloadKind = kPayloadJson;
    }

    value = member(object, "blobAttachment");
    if (value != nullptr && value->is_string()) {
        const std::string& hex = value->get_ref<const std::string&>();
        if (!hex.empty()) {
            std::vector<uint8_t> bytes(hex.size() / 2 + 1);
            const size_t count = Utils::hexToBytes(hex.c_str(), hex.size(), bytes.data());
            if (count > 0) {
                _blob.clear();
                _blob.assign(bytes.data(), count);
            }
        }
    }
    return true;
}

bool TimelineEvent::fromJsonText(const std::string& text)
{
    clear();
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return false;
    }
    auto wrapped = parsed.find(kWrapperKey);
    if (wrapped == parsed.end()) {
        return false;
    }
    _document = std::move(*wrapped);
    return fromJson(_document);
}
