// The devices the engine offers by itself: the machine's (or the policy's)
// hardware inputs and outputs, the policy's named devices and the virtual
// output, merged into the audio device registry beside what the host
// registered, and the device list the host is shown.

#include "engine/Engine.hpp"
#include "engine/RegistryAudioDevice.hpp"

#include "engine/devices/HardwareAudioDevices.hpp"

#include "config/DeviceDescriptors.hpp"
#include "runtime/Logger.hpp"
#include "runtime/TaskExecutor.hpp"

#include <string>
#include <vector>

namespace
{

using ConfigurationObjects::AudioDeviceDescriptor;
using ConfigurationObjects::AudioRegistryDevice;


// Everything that describes a device but its hardwareId.
template <typename From, typename To>
void copyDescription(const From& from, To& to)
{
    to.name = from.name;
    to.manufacturer = from.manufacturer;
    to.model = from.model;
    to.serialNumber = from.serialNumber;
    to.isDefault = from.isDefault;
    to.type = from.type;
    to.extra = from.extra;
}

// Hardware is known by its ALSA name, a named device by its id: either
// stands in the record's hardwareId.
template <typename Device>
AudioRegistryDevice recordOf(const Device& device, const std::string& hardwareId)
{
    AudioRegistryDevice record;
    record.hardwareId = hardwareId;
    copyDescription(device, record);
    return record;
}

std::vector<AudioRegistryDevice> recordsOf(const std::vector<ConfigurationObjects::NamedAudioDevice>& devices)
{
    std::vector<AudioRegistryDevice> records;
    records.reserve(devices.size());
    for (const auto& device : devices) {
        records.push_back(recordOf(device, device.id));
    }
    return records;
}

// The policy's list of the direction, or the machine's default device when
// the policy lists none.
std::vector<AudioRegistryDevice> hardwareRecords(const std::vector<AudioRegistryDevice>& configured, bool output)
{
    if (!configured.empty()) {
        return configured;
    }
    std::vector<AudioUtils::HardwareAudioDevice> found;
    AudioUtils::enumerateHardwareDevices(output, found);
    std::vector<AudioRegistryDevice> records;
    records.reserve(found.size());
    for (const auto& device : found) {
        records.push_back(recordOf(device, device.hardwareId));
    }
    return records;
}

// isDefault is not part of a device's identity: a device that became the
// default is the same device.
bool sameDevice(const AudioDeviceDescriptor& entry, const AudioRegistryDevice& record)
{
    return entry.name == record.name && entry.manufacturer == record.manufacturer && entry.model == record.model &&
           entry.hardwareId == record.hardwareId && entry.serialNumber == record.serialNumber &&
           entry.type == record.type && entry.extra == record.extra;
}

} // namespace

void Engine::refreshAudioDevices()
{
    _mainQ->submit("refreshAudioDevices", [this] {
        LOGD(kTag, "refreshAudioDevices");
        rebuildAudioDeviceRegistry(false);
        std::string text;
        {
            std::lock_guard<std::recursive_mutex> hold(_audioDeviceLock);
            buildAudioDevicesJson(text);
        }
        onEngineAudioDevicesRefreshed(text.c_str());
    });
}

void Engine::getAudioDevicesJson(std::string* text)
{
    LOGD(kTag, "{%p} getAudioDevicesJson", static_cast<void*>(this));
    std::string built;
    bool ran = _mainQ->submitAndWait("getAudioDevicesJson", [this, &built] {
        std::lock_guard<std::recursive_mutex> hold(_audioDeviceLock);
        buildAudioDevicesJson(built);
    });
    if (!ran && TaskExecutor::current() != _mainQ && !_mainQ->isAccepting()) {
        // A stopped engine's queue takes no task, yet the registry is still
        // there and its lock is all the list needs: the host is given the
        // devices, not an empty text as if nothing were initialised.
        std::lock_guard<std::recursive_mutex> hold(_audioDeviceLock);
        buildAudioDevicesJson(built);
        ran = true;
    }
    if (ran && text != nullptr) {
        // Copied into the caller's storage: the interface hands out a
        // pointer into it, and a later list replaces the text in place.
        text->assign(built);
    }
}

void Engine::rebuildAudioDeviceRegistry(bool clear)
{
    const ConfigurationObjects::EnginePolicyAudio& audio = _policy.audio;
    if (!audio.enabled) {
        return;
    }
    std::vector<AudioRegistryDevice> inputs;
    std::vector<AudioRegistryDevice> outputs;
    if (audio.hardwareEnabled) {
        inputs = hardwareRecords(audio.registry.inputs, false);
        outputs = hardwareRecords(audio.registry.outputs, true);
    } else {
        LOGI(kTag, "hardware audio disabled");
    }
    AudioRegistryDevice virtualOutput;
    virtualOutput.hardwareId = kNullSpeakerName;
    virtualOutput.name = kNullSpeakerName;
    virtualOutput.manufacturer = "Halcyx";
    outputs.push_back(std::move(virtualOutput));

    std::lock_guard<std::recursive_mutex> hold(_audioDeviceLock);
    if (clear) {
        // The host's devices were registered for its own sessions, which
        // outlive a change of policy: dropping them would leave the host
        // feeding and reading ids the engine no longer knows.
        for (auto it = _audioDevices.begin(); it != _audioDevices.end();) {
            if (it->second->descriptor.isAdad) {
                ++it;
                continue;
            }
            it->second->release();
            it = _audioDevices.erase(it);
        }
    }
    mergeAudioDeviceLists(inputs, outputs);
}

void Engine::mergeAudioDeviceLists(const std::vector<AudioRegistryDevice>& inputs,
                                   const std::vector<AudioRegistryDevice>& outputs)
{
    for (auto& [id, entry] : _audioDevices) {
        entry->descriptor.isPresent = false;
    }
    auto merge = [this](const std::vector<AudioRegistryDevice>& records, AudioDeviceDescriptor::Direction_t direction) {
        for (const AudioRegistryDevice& record : records) {
            bool found = false;
            for (auto& [id, entry] : _audioDevices) {
                if (entry->descriptor.direction == direction && sameDevice(entry->descriptor, record)) {
                    entry->descriptor.isPresent = true;
                    found = true;
                    break;
                }
            }
            if (found) {
                continue;
            }
            const int16_t id = allocateAudioDeviceId();
            if (id == 0) {
                LOGE(kTag, "no free device id for audio device '%s'", record.name.c_str());
                continue;
            }
            auto* entry = new RegistryAudioDevice();
            AudioDeviceDescriptor& descriptor = entry->descriptor;
            descriptor.deviceId = id;
            descriptor.samplingRate = _policy.audio.internalRate;
            descriptor.channels = _policy.audio.internalChannels;
            descriptor.direction = direction;
            descriptor.boostPercentage = 0;
            descriptor.isAdad = false;
            descriptor.hardwareId = record.hardwareId;
            copyDescription(record, descriptor);
            descriptor.isPresent = true;
            entry->addRef();
            _audioDevices[id] = entry;
        }
    };
    const ConfigurationObjects::EnginePolicyNamedAudioDevices& named = _policy.namedAudioDevices;
    merge(inputs, AudioDeviceDescriptor::dirInput);
    merge(recordsOf(named.inputs), AudioDeviceDescriptor::dirInput);
    merge(outputs, AudioDeviceDescriptor::dirOutput);
    merge(recordsOf(named.outputs), AudioDeviceDescriptor::dirOutput);
}

void Engine::buildAudioDevicesJson(std::string& text)
{
    ConfigurationObjects::ListOfAudioDeviceDescriptor list;
    list.list.reserve(_audioDevices.size());
    for (const auto& [id, entry] : _audioDevices) {
        list.list.push_back(entry->descriptor);
    }
    text = list.serialize(-1);
}

void Engine::onEngineAudioDevicesRefreshed(const char* json)
{
    _mainQ->submit("onEngineAudioDevicesRefreshed", [this, text = std::string(json != nullptr ? json : "")] {
        if (_engineSubscriber != nullptr) {
            _engineSubscriber->onEngineAudioDevicesRefreshed(text.c_str());
        }
    });
}
