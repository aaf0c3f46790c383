/*
 * Keeps the settings of one audio stream and builds, replaces and frees its optional processing
 * stages. Setters store values without touching a stage that already exists; a create method reads
 * them when it runs, so block duration and denoiser settings have to be set first. Each create
 * method destroys the previous stage before building, and a null member means the stage is absent.
 * Only the power meter does its arithmetic here: samples enter through updatePowerMeter and
 * getPowerLevel reads the result.
 */
#include "engine/audio/AudioEntity.hpp"

#include "engine/audio/Agc.hpp"
#include "engine/audio/AudioUtils.hpp"
#include "engine/audio/Denoiser.hpp"
#include "engine/audio/Resampler.hpp"

#include <cstring>

// Block duration and count are still 0 after this; the defaults come in only when setBufferMs or
// setBufferCount is called with a value below 1.
AudioEntity::AudioEntity()
{
    _descriptor.deviceId = 0;
    _descriptor.samplingRate = 16000;
    _descriptor.channels = 2;
    _descriptor.direction = ConfigurationObjects::AudioDeviceDescriptor::dirUnknown;
    _descriptor.boostPercentage = 0;
}

AudioEntity::~AudioEntity()
{
    // Non-virtual calls: a subclass's overrides are gone by now.
    AudioEntity::destroyResampler();
    AudioEntity::destroyDenoiser();
    AudioEntity::destroyAgc();
    // The dump file is a raw FILE pointer, so unlike the smart-pointer members it would stay open
    // without this call.
    AudioEntity::closePcmFile();
    AudioEntity::destroyPowerMeter();
}

void AudioEntity::incrementUseCount()
{
    _useCount += 1;
}

void AudioEntity::decrementUseCount()
{
    _useCount -= 1;
}

int32_t AudioEntity::getUseCount()
{
    return _useCount;
}

void AudioEntity::reservedA() {}
void AudioEntity::reservedB() {}
void AudioEntity::mute() {}
void AudioEntity::unmute() {}
void AudioEntity::reset() {}

int32_t AudioEntity::getDefaultBufferCount()
{
    return kDefaultBufferCount;
}

int32_t AudioEntity::getDefaultBufferMs()
{
    return kDefaultBufferMs;
}

void AudioEntity::setBoostPercentage(int32_t percent)
{
    _descriptor.boostPercentage = percent;
}

int32_t AudioEntity::getBoostPercentage()
{
    return _descriptor.boostPercentage;
}

void AudioEntity::setChannels(int32_t channels)
{
    _descriptor.channels = channels;
}

int32_t AudioEntity::getChannels()
{
    return _descriptor.channels;
}

void AudioEntity::setSampleRate(int32_t rateHz)
{
    _descriptor.samplingRate = rateHz;
}

int32_t AudioEntity::getSampleRate()
{
    return _descriptor.samplingRate;
}

void AudioEntity::setBufferMs(int32_t ms)
{
    // The test runs on the signed value before the cast, so -5 becomes the default instead of a
    // huge unsigned duration. The default is a virtual call, which lets a subclass supply its own.
    _bufferMs = static_cast<uint64_t>(ms < 1 ? getDefaultBufferMs() : ms);
}

int32_t AudioEntity::getBufferMs()
{
    return static_cast<int32_t>(_bufferMs);
}

void AudioEntity::setBufferCount(int32_t count)
{
    _bufferCount = static_cast<uint64_t>(count < 1 ? getDefaultBufferCount() : count);
}

int32_t AudioEntity::getBufferCount()
{
    return static_cast<int32_t>(_bufferCount);
}

void AudioEntity::setDirection(int32_t direction)
{
    _descriptor.direction = static_cast<ConfigurationObjects::AudioDeviceDescriptor::Direction_t>(direction);
}

int32_t AudioEntity::getDirection()
{
    return static_cast<int32_t>(_descriptor.direction);
}

void AudioEntity::setKeyExtension(uint64_t extension)
{
    _keyExtension = extension;
}

uint64_t AudioEntity::getKeyExtension()
{
    return _keyExtension;
}

void AudioEntity::setDeviceId(int32_t deviceId)
{
    _descriptor.deviceId = deviceId;
}

int32_t AudioEntity::getDeviceId()
{
    return _descriptor.deviceId;
}

void AudioEntity::setInstanceId(int32_t instanceId)
{
    _instanceId = instanceId;
}

int32_t AudioEntity::getInstanceId()
{
    return _instanceId;
}

void AudioEntity::setHardwareId(const char* hardwareId)
{
    // Null is stored as empty text, since a string cannot be assigned from a null pointer.
    _descriptor.hardwareId = hardwareId != nullptr ? hardwareId : "";
}

const char* AudioEntity::getHardwareId()
{
    return _descriptor.hardwareId.c_str();
}

void AudioEntity::setDenoise(bool denoise)
{
    _denoise = denoise;
}

bool AudioEntity::getDenoise()
{
    return _denoise;
}

void AudioEntity::setDenoiserSettings(const char* modelPath, float mix, float vadGate)
{
    _denoiserMix = mix;
    _denoiserModelPath.clear();
    if (modelPath != nullptr) {
        _denoiserModelPath = modelPath;
    }
    _denoiserVadGate = vadGate;
}

// Sizes the buffer from the block duration in force now. A later setBufferMs does not resize it,
// so the resampler has to be created again after such a change.
void AudioEntity::createResampler(int32_t inRate, int32_t inChannels, int32_t outRate, int32_t outChannels)
{
    destroyResampler();
    _resampler = std::make_unique<AudioUtils::Resampler>(inRate, inChannels, outRate, outChannels);
    _resampleBufferSize = AudioUtils::msToSamples(outRate, outChannels, _bufferMs);
    // Twice the block: a block that straddles the converter's latency can
    // come out a little longer than its nominal size.
    _resampleBuffer = std::make_unique<int16_t[]>(_resampleBufferSize * 2);
}

void AudioEntity::destroyResampler()
{
    _resampler.reset();
    _resampleBuffer.reset();
    _resampleBufferSize = 0;
}

void AudioEntity::createDenoiser(int32_t rate, int32_t channels)
{
    destroyDenoiser();
    _denoiser = std::make_unique<AudioUtils::Denoiser>(
        rate, channels, _denoiserModelPath.empty() ? nullptr : _denoiserModelPath.c_str(), _denoiserMix,
        _denoiserVadGate);
}

void AudioEntity::destroyDenoiser()
{
    _denoiser.reset();
}

// Returns nothing, so a caller learns of a refusal by finding agc() null afterwards.
void AudioEntity::createAgc(int32_t rate, int32_t channels, int32_t mode, int32_t minLevel, int32_t maxLevel,
                            int32_t compressionGainDb, bool enableLimiter, int32_t targetLevelDb)
{
    destroyAgc();
    _agc = std::make_unique<AudioUtils::Agc>();
    if (!_agc->init(rate, channels, mode, minLevel, maxLevel, compressionGainDb, enableLimiter, targetLevelDb)) {
        // A gain control the library refused would level nothing: the entity
        // runs without one.
        destroyAgc();
    }
}

void AudioEntity::destroyAgc()
{
    _agc.reset();
}

bool AudioEntity::openPcmFile(const char* path)
{
    // Closing comes before the null check, so a null path or a failed open leaves no file open,
    // not the earlier one.
    closePcmFile();
    if (path == nullptr) {
        return false;
    }
    _pcmFile = std::fopen(path, "wbe");
    return _pcmFile != nullptr;
}

void AudioEntity::closePcmFile()
{
    if (_pcmFile != nullptr) {
        std::fclose(_pcmFile);
        _pcmFile = nullptr;
    }
}

void AudioEntity::createPowerMeter(size_t window)
{
    destroyPowerMeter();
    if (window == 0) {
        // A window of nothing could never be averaged (and the ring index
        // would divide by zero): no meter.
        return;
    }
    auto meter = std::make_unique<PowerMeter>();
    meter->window = window;
    meter->samples = std::make_unique<int16_t[]>(window);  // value-initialised: zero
    _powerMeter = std::move(meter);
}

void AudioEntity::destroyPowerMeter()
{
    _powerMeter.reset();
}

void AudioEntity::resetPowerMeter()
{
    if (!_powerMeter) {
        return;
    }
    // With filled at 0, updatePowerMeter only adds until the window is full again, so no sample
    // from before the reset is subtracted. The window and its allocation are kept.
    _powerMeter->filled = 0;
    _powerMeter->sumOfSquares = 0;
    _powerMeter->writeIndex = 0;
    std::memset(_powerMeter->samples.get(), 0, _powerMeter->window * sizeof(int16_t));
}

// Keeps the sum current at constant cost per sample, without rescanning the window. With window 3,
// samples 1, 2, 3 give 1 + 4 + 9 = 14; a following 4 replaces the 1, giving 14 + 16 - 1 = 29.
void AudioEntity::updatePowerMeter(const int16_t* samples, size_t count)
{
    if (!_powerMeter || samples == nullptr || count == 0) {
        return;
    }
    PowerMeter& m = *_powerMeter;
    for (size_t i = 0; i < count; ++i) {
        const int64_t s = samples[i];
        if (m.filled < m.window) {
            m.filled += 1;
            m.sumOfSquares += s * s;
        } else {
            // Once the ring is full, the write position holds the oldest sample. It must be read
            // before the store below overwrites it, or the sum drifts from the ring's contents.
            const int64_t old = m.samples[m.writeIndex];
            m.sumOfSquares += s * s - old * old;
        }
        m.samples[m.writeIndex] = samples[i];
        m.writeIndex = (m.writeIndex + 1) % m.window;
    }
}

double AudioEntity::getPowerLevel()
{
    if (!_powerMeter || _powerMeter->filled == 0) {
        return 0.0;
    }
    // Divides by the samples held, not the window, so a meter still filling is not biased low: 3
    // and 4 in a window of 100 give 12.5.
    return static_cast<double>(_powerMeter->sumOfSquares) / static_cast<double>(_powerMeter->filled);
}
