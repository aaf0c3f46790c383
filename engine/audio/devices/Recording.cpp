/*
 * Records a microphone by subscribing to it as a capture target and taking the raw samples from
 * the pre-encode question, never from encoded frames. start checks the limits, subscribes and
 * sizes a buffer in the engine's internal format; stop unsubscribes and writes the buffer out as a
 * RIFF file. The discard file name keeps the subscription and its power events but stores nothing.
 */
#include "engine/audio/devices/Recording.hpp"

#include "config/Audio.hpp"
#include "engine/audio/devices/AudioInput.hpp"
#include "engine/audio/devices/IRecordingEngine.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "runtime/Logger.hpp"

#include <nlohmann/json.hpp>

#include <utility>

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
    if (_fileName.empty()) {
        LOGE(kTag, "no file name specified for recording");
        return false;
    }
    if (_fileName == kDiscardFileName) {
        _discard = true;
    }
    // A length exactly at the limit is accepted. The check comes before subscribing, so a refused
    // recording leaves no registration behind.
    if (_maxMs > kMaxRecordingMs) {
        LOGE(kTag, "no more than 60 seconds of recording is allowed");
        return false;
    }
    if (!_microphone || !_engine.subscribeToAudioInput(_microphone.get(), this)) {
        LOGE(kTag, "subscribeToAudioInput failed");
        return false;
    }
    if (!_discard) {
        const ConfigurationObjects::EnginePolicyAudio& audio = _engine.getAudioPolicy();
        _buffer.setFormat(audio.internalRate, audio.internalChannels);
        _buffer.setFixedCapacityMs(_maxMs);
    }
    // Set last, so a block that arrives between the subscription and the sizing of the buffer is
    // not written.
    _started = true;
    LOGD(kTag, "started recording to '%s'", _fileName.c_str());
    return true;
}

void Recording::stop()
{
    // Unsubscribing comes before the buffer is finalised, saved and released, so that no new
    // blocks are requested into it. Since _started is cleared at the end, a second stop, such as
    // the destructor's, does not write the file again.
    if (_microphone) {
        _engine.unsubscribeFromAudioInput(_microphone.get(), this);
    }
    // Only a recording that started has a sized buffer in the engine's
    // format: a failed one would leave an empty file with a rate of 0.
    if (_started && !_discard && _buffer.isLive()) {
        _buffer.finalize();
        _buffer.saveAsRiff(_fileName.c_str(), nullptr, nullptr);
    }
    _buffer.releaseSamples();
    _started = false;
    LOGD(kTag, "ended recording to '%s'", _fileName.c_str());
}

bool Recording::onAudioCapturePreEncode(const int16_t* samples, size_t count, int vadResult)
{
    (void)vadResult;
    AudioInput* microphone = _microphone.get();
    // Without a power meter no event is sent, but the samples are still recorded. With one, each
    // block sends an event such as {"power":0.5}.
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
    // Declining means a recording alone never causes encoding; the encoders run only if another
    // target of the microphone accepts the block.
    return false;
}

void Recording::onAudioCaptureEncoded(const uint8_t* frame, size_t frameBytes, size_t samplesCovered, int vadResult)
{
    (void)frame;
    (void)frameBytes;
    (void)samplesCovered;
    (void)vadResult;
}

// Registration needs an encoder even though its output is ignored here, so the PCM payload's key
// is given. A missing manager or a key that is not positive gives 0.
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
    // With 0 here, the framing time above decides which encoder is shared.
    return 0;
}

bool Recording::getEncoderOption()
{
    return false;
}

void Recording::onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t rtpFramingSize,
                                           uint16_t blockCount, double smoothingTxMs)
{
    (void)rtpPayloadType;
    (void)rtpTsMultiplier;
    (void)rtpFramingSize;
    (void)blockCount;
    (void)smoothingTxMs;
}
