// The audio device registry and the shared microphones and speakers made
// from it: groups share one device per requested id, and the host moves PCM
// in and out of application-defined instances on its own threads.

#include "engine/Engine.hpp"
#include "engine/RegistryAudioDevice.hpp"
#include "engine/audio/CachedAudioResource.hpp"
#include "engine/audio/Vad.hpp"
#include "engine/devices/ApplicationMicrophone.hpp"
#include "engine/devices/AbstractedSpeaker.hpp"
#include "engine/devices/ApplicationSpeaker.hpp"
#include "engine/devices/FileMicrophone.hpp"
#include "engine/devices/LinuxMicrophone.hpp"
#include "engine/devices/LinuxSpeaker.hpp"
#include "engine/devices/NullSpeaker.hpp"
#include "engine/devices/AudioInput.hpp"
#include "engine/devices/AudioOutput.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "config/DeviceDescriptors.hpp"
#include "runtime/HeldReference.hpp"
#include "runtime/Logger.hpp"
#include "runtime/ReferenceCountedObject.hpp"
#include "runtime/ReferencedBuffer.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Time.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <strings.h>

namespace
{

// Instance ids are 16 bits wide end to end: a negative device id keeps its
// own bit pattern in the key instead of spilling into the upper half.
uint64_t instanceKey(int16_t deviceId, int16_t instanceId)
{
    return (static_cast<uint64_t>(static_cast<uint16_t>(deviceId)) << 16) | static_cast<uint16_t>(instanceId);
}

// A task's reference on a pooled buffer.  A stopped engine's queue drops
// tasks unrun, and the host's pump goes on writing while it is stopped: the
// buffer goes back to the pool with the task, run or not.
struct ReleaseBuffer
{
    void operator()(ReferencedBuffer* buffer) const { buffer->release(); }
};
using HeldBuffer = std::unique_ptr<ReferencedBuffer, ReleaseBuffer>;

// The capture file of a new device: under folder (made with its parents),
// named by the environment variable when it is set and not empty, else by
// the time in milliseconds.  A time name already taken (another device made
// in the same millisecond) moves on to the next free one rather than
// truncating that device's capture.  path is the file's, opened or not.
bool openCaptureFile(AudioEntity& device, const std::string& folder, const char* variable, std::string& path)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const char* name = std::getenv(variable);
    if (name != nullptr && name[0] != 0) {
        path = folder + "/" + name;
    } else {
        auto ms = static_cast<unsigned long>(Utils::systemNowMs());
        char text[32];
        do {
            std::snprintf(text, sizeof(text), "%lu.pcm", ms++);
            path = folder + "/" + text;
        } while (std::filesystem::exists(path, error));
    }
    return device.openPcmFile(path.c_str());
}

// The shared device of an instance when it is of the wanted class, with a
// reference the caller releases: it stays alive through the call even if the
// main queue drops it from the table meanwhile.  present: the instance is in
// the table, whatever its class.
template <typename Wanted, typename Table>
Wanted* holdSharedInstance(std::mutex& lock, const Table& table, uint64_t key, bool& present)
{
    std::lock_guard<std::mutex> hold(lock);
    auto found = table.find(key);
    present = found != table.end();
    Wanted* wanted = present ? dynamic_cast<Wanted*>(found->second) : nullptr;
    if (wanted != nullptr) {
        wanted->addRef();
    }
    return wanted;
}

} // namespace

// ---- The engine as the devices see it -------------------------------------------------------

TaskExecutor& Engine::mainQueue()
{
    return *_mainQ;
}

const ConfigurationObjects::EnginePolicyAudio& Engine::getAudioPolicy()
{
    return _policy.audio;
}

IEncoder* Engine::createEncoder(uint32_t codecKey, bool encoderOption)
{
    return _rtpPayloadManager != nullptr ? _rtpPayloadManager->createEncoder(static_cast<int32_t>(codecKey), encoderOption)
                                         : nullptr;
}

// ---- Application audio device registry ------------------------------------------------------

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
    const int16_t id = allocateAudioDeviceId();
    if (id == 0) {
        LOGE(kTag, "audioDeviceRegister has no free device id");
        return -2;
    }
    entry->descriptor.isAdad = true;
    entry->descriptor.deviceId = id;
    LOGD(kTag, "audioDeviceRegister returning an id of %d", static_cast<int>(id));
    RegistryAudioDevice* stored = entry.release();
    stored->addRef();
    _audioDevices[id] = stored;
    return id;
}

int16_t Engine::allocateAudioDeviceId()
{
    if (_audioDevices.size() >= static_cast<size_t>(INT16_MAX)) {
        // Every id is held: the search below would never end.
        return 0;
    }
    int16_t id = 0;
    do {
        // Ids are 16 bits wide wherever they travel (the host's callback, the
        // instance keys): the counter wraps to 1 past the largest positive
        // 16-bit value, so the id the host is given is the id the registry
        // and every device use.  Ids still held are skipped.
        _audioDeviceIdCounter = _audioDeviceIdCounter >= INT16_MAX ? 1 : _audioDeviceIdCounter + 1;
        id = static_cast<int16_t>(_audioDeviceIdCounter);
    } while (_audioDevices.count(id) != 0);
    return id;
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

// ---- Shared microphones and speakers (engineMainQ) ------------------------------------------

Engine::RegistryAudioDevice* Engine::chooseAudioDevice(const char* caller, const char* kind, int direction,
                                                      int16_t deviceId)
{
    std::lock_guard<std::recursive_mutex> hold(_audioDeviceLock);
    if (deviceId != 0) {
        auto found = _audioDevices.find(deviceId);
        if (found != _audioDevices.end()) {
            LOGD(kTag, "{%p} %s using requested device id %d", static_cast<void*>(this), caller,
                 static_cast<int>(deviceId));
            if (static_cast<int>(found->second->descriptor.direction) == direction) {
                found->second->addRef();
                return found->second;
            }
            LOGE(kTag, "{%p} deviceId %d passed to %s is not an %s device, trying default", static_cast<void*>(this),
                 static_cast<int>(deviceId), caller, kind);
        } else {
            LOGE(kTag, "{%p} %s could not find device id of %d in the registry, trying default",
                 static_cast<void*>(this), caller, static_cast<int>(deviceId));
        }
    }
    for (auto& [id, entry] : _audioDevices) {
        if (static_cast<int>(entry->descriptor.direction) == direction && entry->descriptor.isDefault) {
            LOGD(kTag, "{%p} %s defaulting to device id %d", static_cast<void*>(this), caller, static_cast<int>(id));
            entry->addRef();
            return entry;
        }
    }
    LOGE(kTag, "{%p} %s could not find a device id of %d in the registry", static_cast<void*>(this), caller,
         static_cast<int>(deviceId));
    return nullptr;
}

// Steps shared by microphones and speakers, in the order devices expect
// them: the engine and format first, the entry's own figures, then the
// processing switches of the policy.
void Engine::configureSharedDevice(AudioEntity& device, int16_t deviceId, const RegistryAudioDevice& entry,
                                   bool denoise)
{
    const ConfigurationObjects::EnginePolicyAudio& audio = _policy.audio;
    device.setDeviceId(deviceId);
    device.setInternalFormat(audio.internalRate, audio.internalChannels);
    device.setHardwareId(entry.descriptor.hardwareId.c_str());
    device.setSampleRate(entry.descriptor.samplingRate);
    device.setChannels(entry.descriptor.channels);
    device.setBoostPercentage(entry.descriptor.boostPercentage);
    device.setBufferCount(device.getDefaultBufferCount());
    device.setBufferMs(device.getDefaultBufferMs());
    device.setDenoise(denoise);
    device.setDenoiserSettings(audio.denoiser.model.c_str(), audio.denoiser.mix, audio.denoiser.vadGate);
}

template <typename Device>
Device* Engine::shareExisting(std::map<uint64_t, Device*>& table, int16_t deviceId, const char* kind)
{
    std::lock_guard<std::mutex> hold(_sharedDeviceLock);
    for (auto& [key, device] : table) {
        // A file microphone carries device id 0 too, but it belongs to the
        // one transmission that made it.
        if (device->getDeviceId() == deviceId && device->getKeyExtension() == 0) {
            device->incrementUseCount();
            LOGD(kTag, "{%p} using already-created %s for device id %d", static_cast<void*>(this), kind,
                 static_cast<int>(deviceId));
            return device;
        }
    }
    return nullptr;
}

int16_t Engine::createHostInstance(RegistryAudioDevice* entry, int16_t deviceId, const char* caller)
{
    // Only application-defined devices can be opened by this build: the
    // hardware backends are not part of it.  The registry lock is not held
    // here, so the host answers the create on its own terms.
    const int32_t instanceId = entry->descriptor.isAdad && entry->controlCallback != nullptr
                                   ? entry->controlCallback(deviceId, 0, CorvelAudioDeviceCtlOpCreateInstance, 0)
                                   : 0;
    if (instanceId < 1 || instanceId > INT16_MAX) {
        LOGE(kTag, "{%p} %s device id %d could not create an instance", static_cast<void*>(this), caller,
             static_cast<int>(deviceId));
        entry->release();
        return 0;
    }
    return static_cast<int16_t>(instanceId);
}

template <typename Device>
void Engine::storeSharedDevice(std::map<uint64_t, Device*>& table, Device* device, uint64_t key)
{
    device->addRef();
    device->incrementUseCount();
    key |= device->getKeyExtension();
    std::lock_guard<std::mutex> hold(_sharedDeviceLock);
    if (auto previous = table.find(key); previous != table.end()) {
        previous->second->release();
    }
    table[key] = device;
}

void Engine::saveDevicePcm(AudioEntity& device, bool input, const std::string& deviceIdText)
{
    const char* caller = input ? "createAudioInput" : "createAudioOutput";
    const char* kind = input ? "input" : "output";
    std::string path;
    if (openCaptureFile(device, _dataDirectory + (input ? "/audio/input" : "/audio/output"),
                        input ? "CORVEL_SAVEINPUTPCM_FILE" : "CORVEL_SAVEOUTPUTPCM_FILE", path)) {
        LOGW(kTag, "{%p} %s is saving %s audio for device id %s to '%s'", static_cast<void*>(this), caller, kind,
             deviceIdText.c_str(), path.c_str());
    } else {
        // Only the capture is lost: the device works without it.
        LOGE(kTag, "{%p} %s could not create %s file '%s' for device id %s", static_cast<void*>(this), caller, kind,
             path.c_str(), deviceIdText.c_str());
    }
}

AudioInput* Engine::createAudioInput(int16_t deviceId)
{
    if (!_policy.audio.enabled) {
        return nullptr;
    }
    if (AudioInput* shared = shareExisting(_sharedMicrophones, deviceId, "microphone"); shared != nullptr) {
        return shared;
    }
    RegistryAudioDevice* entry = chooseAudioDevice("createAudioInput", "input",
                                                   ConfigurationObjects::AudioDeviceDescriptor::dirInput, deviceId);
    if (entry == nullptr) {
        return nullptr;
    }
    LOGD(kTag, "{%p} createAudioInput using device id %d, h/w=\"%s\"", static_cast<void*>(this),
         static_cast<int>(entry->descriptor.deviceId), entry->descriptor.hardwareId.c_str());
    // An application-defined device is written by the host; any other
    // entry is captured from ALSA through its hardware id.
    AudioInput* microphone = nullptr;
    int16_t instanceId = 0;
    if (entry->descriptor.isAdad) {
        instanceId = createHostInstance(entry, deviceId, "createAudioInput using");
        if (instanceId == 0) {
            return nullptr;
        }
        auto* hostMicrophone = new ApplicationMicrophone();
        hostMicrophone->setDeviceCtlFunc(entry->controlCallback);
        microphone = hostMicrophone;
    } else {
        microphone = new LinuxMicrophone();
    }
    microphone->setEngine(this);
    configureSharedDevice(*microphone, deviceId, *entry, _policy.audio.denoiseInput);
    microphone->setInstanceId(instanceId);
    entry->release();

    const ConfigurationObjects::EnginePolicyAudio& audio = _policy.audio;
    if (audio.vad.enabled) {
        LOGD(kTag, "{%p} createAudioInput using VAD for device id %d mode=%d", static_cast<void*>(this),
             static_cast<int>(deviceId), static_cast<int>(audio.vad.mode));
        auto* vad = new AudioUtils::Vad();
        vad->addRef();
        vad->configure(audio.internalRate, static_cast<int32_t>(audio.vad.mode));
        microphone->setVad(vad);
    } else {
        LOGD(kTag, "{%p} createAudioInput not using VAD for device id %d", static_cast<void*>(this),
             static_cast<int>(deviceId));
    }
    if (audio.inputAgc.enabled) {
        LOGD(kTag, "{%p} createAudioInput using AGC for device id %d", static_cast<void*>(this),
             static_cast<int>(deviceId));
        microphone->createAgc(audio.internalRate, audio.internalChannels, 2, audio.inputAgc.minLevel,
                              audio.inputAgc.maxLevel, audio.inputAgc.compressionGainDb, audio.inputAgc.enableLimiter,
                              audio.inputAgc.targetLevelDb);
    } else {
        LOGD(kTag, "{%p} createAudioInput not using AGC for device id %d", static_cast<void*>(this),
             static_cast<int>(deviceId));
    }

    if (audio.saveInputPcm) {
        saveDevicePcm(*microphone, true, std::to_string(deviceId));
    }

    storeSharedDevice(_sharedMicrophones, static_cast<AudioInput*>(microphone), instanceKey(deviceId, instanceId));
    return microphone;
}

AudioOutput* Engine::createAudioOutput(int16_t deviceId)
{
    if (!_policy.audio.enabled) {
        return nullptr;
    }
    if (AudioOutput* shared = shareExisting(_sharedSpeakers, deviceId, "speaker"); shared != nullptr) {
        return shared;
    }
    RegistryAudioDevice* entry = chooseAudioDevice("createAudioOutput", "output",
                                                   ConfigurationObjects::AudioDeviceDescriptor::dirOutput, deviceId);
    if (entry == nullptr) {
        return nullptr;
    }
    LOGD(kTag, "{%p} createAudioOutput using device id %d, h/w=\"%s\"", static_cast<void*>(this),
         static_cast<int>(entry->descriptor.deviceId), entry->descriptor.hardwareId.c_str());
    // The class: the virtual output drains its talkers into nothing, an
    // application-defined device is read by the host, and anything else is
    // played to ALSA through its hardware id.
    const bool applicationDefined = entry->descriptor.isAdad;
    AudioOutput* speaker = nullptr;
    int16_t instanceId = 0;
    if (entry->descriptor.name == kNullSpeakerName) {
        speaker = new NullSpeaker();
    } else if (applicationDefined) {
        instanceId = createHostInstance(entry, deviceId, "createAudioOutput registered");
        if (instanceId == 0) {
            return nullptr;
        }
        auto* hostSpeaker = new ApplicationSpeaker();
        hostSpeaker->setDeviceCtlFunc(entry->controlCallback);
        hostSpeaker->setInstanceId(instanceId);
        speaker = hostSpeaker;
    } else {
        speaker = new LinuxSpeaker();
    }
    speaker->setEngine(this);
    configureSharedDevice(*speaker, deviceId, *entry, _policy.audio.denoiseOutput);

    const ConfigurationObjects::EnginePolicyAudio& audio = _policy.audio;
    if (audio.outputAgc.enabled) {
        LOGD(kTag, "{%p} createAudioOutput using AGC for device id %d", static_cast<void*>(this),
             static_cast<int>(deviceId));
        speaker->createAgc(audio.internalRate, audio.internalChannels, 2, audio.outputAgc.minLevel,
                           audio.outputAgc.maxLevel, audio.outputAgc.compressionGainDb, audio.outputAgc.enableLimiter,
                           audio.outputAgc.targetLevelDb);
    } else {
        LOGD(kTag, "{%p} createAudioOutput not using AGC for device id %d", static_cast<void*>(this),
             static_cast<int>(deviceId));
    }

    // A device the engine drives itself gets a front: groups see only the
    // front, which mixes on its own timer into the speaker behind it.
    if (!applicationDefined) {
        auto* front = new AbstractedSpeaker();
        front->setEngine(this);
        configureSharedDevice(*front, deviceId, *entry, _policy.audio.denoiseOutput);
        speaker->addRef();
        speaker->setPendingOutputMode(true);
        front->setUnderlying(speaker);
        speaker = front;
    }
    entry->release();
    if (audio.saveOutputPcm) {
        saveDevicePcm(*speaker, false, std::to_string(deviceId));
    }

    storeSharedDevice(_sharedSpeakers, static_cast<AudioOutput*>(speaker), instanceKey(deviceId, instanceId));
    return speaker;
}

AudioInput* Engine::createAudioInputFromUri(const std::string& uri, int32_t repeatCount)
{
    static constexpr const char kFileScheme[] = "file://";
    constexpr size_t kFileSchemeLength = sizeof(kFileScheme) - 1;
    const ConfigurationObjects::EnginePolicyAudio& audio = _policy.audio;
    auto* microphone = new FileMicrophone();
    microphone->setEngine(this);
    microphone->setBufferCount(3);
    microphone->setBufferMs(microphone->getDefaultBufferMs());
    microphone->setKeyExtension(++_fileMicrophoneSequence);
    microphone->setInternalFormat(audio.internalRate, audio.internalChannels);
    microphone->setSampleRate(audio.internalRate);
    microphone->setChannels(audio.internalChannels);
    const bool schemed =
        uri.size() >= kFileSchemeLength && strncasecmp(uri.c_str(), kFileScheme, kFileSchemeLength) == 0;
    microphone->setPath(schemed ? uri.substr(kFileSchemeLength) : uri);
    // A WAVE file the resource cache holds is copied from there, read once
    // however often it is played.  Any other file the microphone reads on
    // its own thread: a file of hundreds of megabytes read here would hold
    // every group's 10 ms tick for as long as it takes.  A WAVE file read
    // so comes back to this queue for the cache.
    if (CachedAudioResource* cached = audioResourceCache().find(microphone->path()); cached != nullptr) {
        microphone->setSourceAudio(cached);
        cached->release();
    } else {
        microphone->setLoadedAudioSink([this, path = microphone->path()](CachedAudioResource* loaded) {
            _mainQ->submit("keepAudioResource",
                           [this, path, held = HeldReference<CachedAudioResource>::hold(loaded)] {
                               // A file another microphone brought first stays
                               // the one its users already share.
                               if (!audioResourceCache().contains(path)) {
                                   audioResourceCache().insert(path, held.get());
                               }
                           });
        });
    }
    microphone->setRepetition(repeatCount, repeatCount < 0);
    microphone->setStreamingIntervalMs(_policy.internals.uriStreamingIntervalMs);
    microphone->setDenoise(audio.denoiseInput);
    microphone->setDenoiserSettings(audio.denoiser.model.c_str(), audio.denoiser.mix, audio.denoiser.vadGate);
    if (audio.saveInputPcm) {
        saveDevicePcm(*microphone, true, "'" + uri + "'");
    }
    // Stored above the 32 bits of device and instance ids, so no count of
    // file microphones ever lands on a registry device's key.
    storeSharedDevice(_sharedMicrophones, static_cast<AudioInput*>(microphone), _fileMicrophoneSequence << 32);
    return microphone;
}

template <typename Device>
void Engine::removeSharedDevice(std::map<uint64_t, Device*>& table, Device* device)
{
    std::lock_guard<std::mutex> hold(_sharedDeviceLock);
    for (auto it = table.begin(); it != table.end();) {
        it = it->second == device ? table.erase(it) : std::next(it);
    }
}

void Engine::releaseAudioInput(AudioInput* input)
{
    if (input == nullptr) {
        return;
    }
    input->decrementUseCount();
    if (input->getUseCount() > 0) {
        return;
    }
    input->stop();
    if (AudioUtils::IAcousticEchoCanceller* canceller = input->getEchoCanceller(); canceller != nullptr) {
        input->setEchoCanceller(nullptr);
    }
    if (AudioUtils::Vad* vad = input->getVad(); vad != nullptr) {
        input->setVad(nullptr);
        vad->release();
    }
    removeSharedDevice(_sharedMicrophones, input);
    input->release();
}

void Engine::releaseAudioOutput(AudioOutput* output)
{
    if (output == nullptr) {
        return;
    }
    output->decrementUseCount();
    if (output->getUseCount() > 0) {
        return;
    }
    output->stop();
    removeSharedDevice(_sharedSpeakers, output);
    output->release();
}

AudioOutput* Engine::createAudioOutputByName(const std::string& name)
{
    int16_t deviceId = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(_audioDeviceLock);
        for (const auto& [id, entry] : _audioDevices) {
            if (entry->descriptor.direction == ConfigurationObjects::AudioDeviceDescriptor::dirOutput &&
                entry->descriptor.name == name) {
                deviceId = id;
                break;
            }
        }
    }
    if (deviceId == 0) {
        LOGE(kTag, "createAudioOutputByName could not find device id for %s", name.c_str());
        return nullptr;
    }
    // The lock is let go first: making the speaker calls into the host.
    return createAudioOutput(deviceId);
}

// The speakers are taken from the table under its lock and checked outside
// it: a speaker that stops drops its queued mixes, and host reads take the
// same lock.
template <typename Device>
std::vector<HeldReference<Device>> Engine::sharedDevicesSnapshot(const std::map<uint64_t, Device*>& table)
{
    std::vector<HeldReference<Device>> devices;
    std::lock_guard<std::mutex> hold(_sharedDeviceLock);
    devices.reserve(table.size());
    for (const auto& [key, device] : table) {
        devices.push_back(HeldReference<Device>::hold(device));
    }
    return devices;
}

void Engine::checkSharedSpeakersForInactivity()
{
    for (auto& speaker : sharedDevicesSnapshot(_sharedSpeakers)) {
        speaker->checkForInactivity();
    }
}

void Engine::audioSystemShutdown()
{
    LOGD(kTag, "audioSystemShutdown starting");
    LOGD(kTag, "shutting down speakers ..........");
    for (auto& speaker : sharedDevicesSnapshot(_sharedSpeakers)) {
        LOGD(kTag, "{%p} shutting down speaker device %d", static_cast<void*>(this),
             static_cast<int>(speaker->getDeviceId()));
        speaker->stop();
    }
    LOGD(kTag, "shutting down microphones ..........");
    for (auto& microphone : sharedDevicesSnapshot(_sharedMicrophones)) {
        LOGD(kTag, "{%p} shutting down microphone device %d", static_cast<void*>(this),
             static_cast<int>(microphone->getDeviceId()));
        microphone->stop();
    }
    LOGD(kTag, "audioSystemShutdown done");
}

size_t Engine::sharedMicrophoneCount()
{
    std::lock_guard<std::mutex> hold(_sharedDeviceLock);
    return _sharedMicrophones.size();
}

size_t Engine::sharedSpeakerCount()
{
    std::lock_guard<std::mutex> hold(_sharedDeviceLock);
    return _sharedSpeakers.size();
}

// ---- Host PCM (host threads) ----------------------------------------------------------------

int Engine::audioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples, size_t count)
{
    // A count without samples: the pool would hand out a buffer of that
    // length holding whatever it last carried, and the microphone would send
    // that stale audio to the group as if the host had spoken it.
    if (samples == nullptr && count > 0) {
        return -1;
    }
    ReferencedBuffer* buffer = allocateInputAudioBuffer(samples, count);
    if (buffer == nullptr) {
        return -1;
    }
    const uint64_t key = instanceKey(deviceId, instanceId);
    _mainQ->submit("audioDeviceWriteBuffer", [this, key, buffer = HeldBuffer(buffer)] {
        AudioInput* microphone = nullptr;
        {
            std::lock_guard<std::mutex> hold(_sharedDeviceLock);
            auto found = _sharedMicrophones.find(key);
            microphone = found != _sharedMicrophones.end() ? found->second : nullptr;
        }
        // Only the addressed instance: another instance of the same device
        // belongs to another stream, and the host's samples must not leak
        // into it.
        if (auto* application = dynamic_cast<ApplicationMicrophone*>(microphone); application != nullptr) {
            application->writeBuffer(reinterpret_cast<const int16_t*>(buffer->bytes()),
                                     static_cast<size_t>(buffer->size() / sizeof(int16_t)));
        }
    });
    return 0;
}

int Engine::audioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t count)
{
    bool present = false;
    ApplicationSpeaker* speaker =
        holdSharedInstance<ApplicationSpeaker>(_sharedDeviceLock, _sharedSpeakers, instanceKey(deviceId, instanceId),
                                               present);
    if (speaker == nullptr) {
        return present ? 0 : takeBackMicrophoneSamples(deviceId, instanceId, buffer, count);
    }
    // Bounded by the speaker's read wait: the main queue may be waiting on
    // this very host thread.
    int result = speaker->readBuffer(buffer, count);
    speaker->release();
    return result;
}

int Engine::takeBackMicrophoneSamples(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t count)
{
    // Reading a host-fed microphone gives back what its transmission did not
    // send (cut short by another talker, the maximum transmit time or a
    // leave), so the host can send it in the next one.
    bool present = false;
    ApplicationMicrophone* microphone = holdSharedInstance<ApplicationMicrophone>(
        _sharedDeviceLock, _sharedMicrophones, instanceKey(deviceId, instanceId), present);
    if (microphone == nullptr) {
        return -5;
    }
    const size_t taken = microphone->takeUntaken(buffer, count);
    microphone->release();
    return static_cast<int>(taken);
}

void Engine::releaseAllSharedDevices()
{
    std::map<uint64_t, AudioInput*> microphones;
    std::map<uint64_t, AudioOutput*> speakers;
    {
        std::lock_guard<std::mutex> hold(_sharedDeviceLock);
        microphones.swap(_sharedMicrophones);
        speakers.swap(_sharedSpeakers);
    }
    for (auto& [key, microphone] : microphones) {
        microphone->stop();
        if (AudioUtils::Vad* vad = microphone->getVad(); vad != nullptr) {
            microphone->setVad(nullptr);
            vad->release();
        }
        microphone->release();
    }
    for (auto& [key, speaker] : speakers) {
        speaker->stop();
        speaker->release();
    }
}
