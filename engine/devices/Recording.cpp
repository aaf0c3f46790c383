#include "engine/devices/Recording.hpp"

#include "config/Audio.hpp"
#include "engine/devices/AudioInput.hpp"
#include "engine/devices/IRecordingEngine.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "runtime/Logger.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace
{

// Whether a file of this name can be created or replaced: its folder exists
// and is writable, and the name is not a folder itself.  Checked when the
// recording starts, so a host learns of a bad name then and not only when
// a minute of audio fails to save.
bool canCreateFile(const std::string& name)
{
    if (name.back() == '/') {
        return false;
    }
    struct stat info = {};
    if (::stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return false;
    }
    const size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

} // namespace

Recording::Recording(IRecordingEngine& engine, AudioInput* microphone, std::string fileName, uint64_t maxMs)
    : _engine(engine), _microphone(HeldReference<AudioInput>::hold(microphone)), _fileName(std::move(fileName)),
      _maxMs(maxMs)
{
}

Recording::~Recording()
{
    stop();
}

bool Recording::start()
{
    _failureReason.clear();
    if (_fileName.empty()) {
        LOGE(kTag, "no file name specified for recording");
        _failureReason = "no file name specified for recording";
        return false;
    }
    if (_fileName == kDiscardFileName) {
        _discard = true;
    }
    if (_maxMs > kMaxRecordingMs) {
        LOGE(kTag, "no more than 60 seconds of recording is allowed");
        _failureReason = "no more than 60 seconds of recording is allowed";
        return false;
    }
    if (!_discard && !canCreateFile(_fileName)) {
        LOGE(kTag, "cannot create recording file '%s'", _fileName.c_str());
        _failureReason = "cannot create recording file";
        return false;
    }
    if (!_microphone || !_engine.subscribeToAudioInput(_microphone.get(), this)) {
        LOGE(kTag, "subscribeToAudioInput failed");
        _failureReason = "subscribeToAudioInput failed";
        return false;
    }
    if (!_discard) {
        const ConfigurationObjects::EnginePolicyAudio& audio = _engine.getAudioPolicy();
        _buffer.setFormat(audio.internalRate, audio.internalChannels);
        _buffer.setFixedCapacityMs(_maxMs);
    }
    _started = true;
    LOGD(kTag, "started recording to '%s'", _fileName.c_str());
    return true;
}

bool Recording::stop()
{
    if (_microphone) {
        _engine.unsubscribeFromAudioInput(_microphone.get(), this);
    }
    // Only a recording that started has a sized buffer in the engine's
    // format: a failed one would leave an empty file with a rate of 0.
    bool saved = true;
    if (_started && !_discard && _buffer.isLive()) {
        _buffer.finalize();
        saved = _buffer.saveAsRiff(_fileName.c_str(), nullptr, nullptr);
        if (!saved) {
            _failureReason = "cannot write recording file";
        }
    }
    _buffer.releaseSamples();
    _started = false;
    LOGD(kTag, "ended recording to '%s'", _fileName.c_str());
    return saved;
}

// The voice state does not gate a recording: it keeps silence as well.
bool Recording::onAudioCapturePreEncode(const int16_t* samples, size_t count, int /*vadResult*/)
{
    AudioInput* microphone = _microphone.get();
    if (microphone != nullptr && microphone->powerMeter() != nullptr) {
        microphone->updatePowerMeter(samples, count);
        const double level = microphone->getPowerLevel();
        LOGD(kTag, "received %zu samples, last power=%f", count, level);
        const std::string event = nlohmann::json{{"power", level}}.dump();
        _engine.onEngineAudioDeviceEvent(event.c_str());
    }
    // Blocks reach a recording only between a successful start and its
    // stop; the check keeps a target left registered by a failed start from
    // filling a buffer that was never sized.
    if (_started && !_discard) {
        _buffer.write(samples, count);
    }
    return false;
}

// A recording stores each block before encoding and answers that it takes no
// encoded audio, so encoded frames and the encoder's RTP parameters have no
// use here.
void Recording::onAudioCaptureEncoded(const uint8_t*, size_t, size_t, int) {}

uint32_t Recording::getEncoderType()
{
    const RtpPayloadManager* manager = _engine.getRtpPayloadManager();
    if (manager == nullptr) {
        return 0;
    }
    const int32_t key = manager->getKeyForCorvelType(RtpPayloadManager::ctPcm);
    return key > 0 ? static_cast<uint32_t>(key) : 0;
}

int Recording::getFramingMs()
{
    return kFramingMs;
}

int Recording::getBlockCount()
{
    return 0;
}

bool Recording::getEncoderOption()
{
    return false;
}

void Recording::onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double) {}
