/*
 * Turns the device records into log lines and JSON, and fills them from JSON. The text forms all
 * go through formatRecordLine, and the serialize members pass the record on to the shared function
 * of the same name. The readers reset the record first and then go key by key, without judging the
 * values, so a record can be reused for another document.
 */
#include "config/DeviceDescriptors.hpp"

#include "config/DocumentText.hpp"

namespace ConfigurationObjects
{

// Format and arguments are matched by position alone, so a field added to one must be added at the
// same place in the other. The direction is printed as its number, such as direction=2 for
// dirOutput.
std::string AudioDeviceDescriptor::toString()
{
    // The field order differs from the member order at the end (type,
    // present, extra): log readers know the line by this order.
    return formatRecordLine("deviceId=%d, samplingRate=%d, channels=%d, direction=%d, boostPercentage=%d, isAdad=%d, "
                            "name=%s, manufacturer=%s, model=%s, hardwareId=%s, serialNumber=%s, isDefault=%d, "
                            "type=%s, present=%d, extra=%s",
                            deviceId, samplingRate, channels, static_cast<int>(direction), boostPercentage,
                            isAdad ? 1 : 0, name.c_str(), manufacturer.c_str(), model.c_str(), hardwareId.c_str(),
                            serialNumber.c_str(), isDefault ? 1 : 0, type.c_str(), isPresent ? 1 : 0, extra.c_str());
}

std::string AudioDeviceDescriptor::serialize(int32_t indent) const
{
    // The qualified name is needed: inside the class, plain serialize finds this one-argument
    // member and hides the function meant here.
    return ConfigurationObjects::serialize(*this, indent);
}

std::string ListOfAudioDeviceDescriptor::serialize(int32_t indent) const
{
    return ConfigurationObjects::serialize(*this, indent);
}

std::string NetworkDeviceDescriptor::toString()
{
    return formatRecordLine("deviceId=%d, name=%s, manufacturer=%s, model=%s, hardwareId=%s, serialNumber=%s, "
                            "type=%s, extra=%s",
                            deviceId, name.c_str(), manufacturer.c_str(), model.c_str(), hardwareId.c_str(),
                            serialNumber.c_str(), type.c_str(), extra.c_str());
}

void to_json(nlohmann::json& j, const AudioDeviceDescriptor& p)
{
    // The keys must match the reader's below. The presence flag is "isPresent" here but "present"
    // in the text form.
    j = nlohmann::json{
        {"deviceId", p.deviceId},
        {"samplingRate", p.samplingRate},
        {"channels", p.channels},
        {"direction", enumToJson(p.direction)},
        {"boostPercentage", p.boostPercentage},
        {"isAdad", p.isAdad},
        {"name", p.name},
        {"manufacturer", p.manufacturer},
        {"model", p.model},
        {"hardwareId", p.hardwareId},
        {"serialNumber", p.serialNumber},
        {"isDefault", p.isDefault},
        {"type", p.type},
        {"extra", p.extra},
        {"isPresent", p.isPresent},
    };
}

void to_json(nlohmann::json& j, const ListOfAudioDeviceDescriptor& p)
{
    // An empty list is still written, as {"list":[]}, because listToJson starts from an array and
    // not from null.
    j = nlohmann::json{{"list", listToJson(p.list)}};
}

void from_json(const nlohmann::json& j, AudioDeviceDescriptor& p)
{
    resetToDefaults(p);
    readOptional("deviceId", p.deviceId, j, 0);
    readOptional("samplingRate", p.samplingRate, j, 0);
    readOptional("channels", p.channels, j, 0);
    // A number outside the named directions stays in the record as read.
    readOptional("direction", p.direction, j, AudioDeviceDescriptor::dirUnknown);
    readOptional("boostPercentage", p.boostPercentage, j, 0);
    readOptional("isAdad", p.isAdad, j, false);
    readOptional("name", p.name, j);
    readOptional("manufacturer", p.manufacturer, j);
    readOptional("model", p.model, j);
    readOptional("hardwareId", p.hardwareId, j);
    readOptional("serialNumber", p.serialNumber, j);
    readOptional("isDefault", p.isDefault, j);
    readOptional("type", p.type, j);
    readOptional("extra", p.extra, j);
    readOptional("isPresent", p.isPresent, j, false);
}

void from_json(const nlohmann::json& j, NetworkDeviceDescriptor& p)
{
    resetToDefaults(p);
    readOptional("deviceId", p.deviceId, j, 0);
    readOptional("name", p.name, j);
    readOptional("manufacturer", p.manufacturer, j);
    readOptional("model", p.model, j);
    readOptional("hardwareId", p.hardwareId, j);
    readOptional("serialNumber", p.serialNumber, j);
    readOptional("type", p.type, j);
    readOptional("extra", p.extra, j);
}

} // namespace ConfigurationObjects
