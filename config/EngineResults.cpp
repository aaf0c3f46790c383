/*
 * Turns the outcomes of group creation, group reconfiguration and bridge creation into JSON text,
 * and reads bridge, external codec and file recording records from JSON. The three to_json
 * overloads all end in writeIdAndStatus. The readers start with resetToDefaults, so a key that is
 * absent now does not keep its value from an earlier reading.
 */
#include "config/EngineResults.hpp"

#include "config/DocumentText.hpp"

namespace ConfigurationObjects
{

namespace
{
// The three outcome documents share their shape.
template <typename T>
void writeIdAndStatus(nlohmann::json& j, const T& p)
{
    j = nlohmann::json{{"id", p.id}, {"status", p.status}};
}
} // namespace

std::string GroupCreationDetail::serialize(int32_t indent) const
{
    return serializeWrapped("groupCreationDetail", *this, indent);
}

std::string GroupReconfigurationDetail::serialize(int32_t indent) const
{
    return serializeWrapped("groupReconfigurationDetail", *this, indent);
}

std::string BridgeCreationDetail::serialize(int32_t indent) const
{
    return serializeWrapped("bridgeCreationDetail", *this, indent);
}

void FileRecordingRequest::initForExample()
{
    id = "1-2-3-4-5-6-7-8-9";
    fileName = "/tmp/test.wav";
    maxMs = 10000;
}

void to_json(nlohmann::json& j, const GroupCreationDetail& p)
{
    writeIdAndStatus(j, p);
}

void to_json(nlohmann::json& j, const GroupReconfigurationDetail& p)
{
    writeIdAndStatus(j, p);
}

void to_json(nlohmann::json& j, const BridgeCreationDetail& p)
{
    writeIdAndStatus(j, p);
}

void from_json(const nlohmann::json& j, Bridge& p)
{
    resetToDefaults(p);
    readOptional("id", p.id, j, "");
    readOptional("name", p.name, j, "");
    // No fallback is passed for the list: the reset has emptied it, and an absent key leaves it
    // so.
    readOptional("groups", p.groups, j);
    readOptional("enabled", p.enabled, j, true);
    readOptional("active", p.active, j, true);
}

void from_json(const nlohmann::json& j, ExternalCodecDescriptor& p)
{
    resetToDefaults(p);
    readOptional("rtpPayloadType", p.rtpPayloadType, j, -1);
    readOptional("samplingRate", p.samplingRate, j, -1);
    readOptional("channels", p.channels, j, -1);
    readOptional("rtpTsMultiplier", p.rtpTsMultiplier, j, -1);
}

void from_json(const nlohmann::json& j, FileRecordingRequest& p)
{
    resetToDefaults(p);
    // The || stops at the first failure, so a bad "id" leaves "fileName" unread as well.
    // {"id":"a","maxMs":5000} gives id "a", an empty fileName and maxMs 60000, not 5000.
    if (!readOptional("id", p.id, j) || !readOptional("fileName", p.fileName, j)) {
        return;
    }
    readOptional("maxMs", p.maxMs, j, 60000u);
}

} // namespace ConfigurationObjects
