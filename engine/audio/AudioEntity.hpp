#pragma once

// The common base of everything in the engine that carries audio in a fixed
// format: every audio device (through AudioInput and AudioOutput) and every
// codec (through IEncoder and IDecoder).
//
// It holds the device description, the engine's internal audio format, the
// block geometry, a use count and the optional per-entity processing members
// the subclasses drive: a resampler with its buffer, a noise suppressor, a
// gain control, a PCM dump file and a power meter.
//
// Not reference counted itself: device classes add ReferenceCountedObject as
// a second base; codecs are owned by whoever the registry gave them to.
//
// Thread safety: configuration, mixing and capture processing run on the
// engine's main queue; codecs run on their user's thread (see IEncoder,
// IDecoder).  Device threads touch only the fault time, which is atomic, and
// the subclass state their class names.  The use count is a plain integer
// changed only on the engine's main queue.

#include "config/DeviceDescriptors.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class IAudioEntityNotification;

namespace AudioUtils
{
class Resampler;
class Denoiser;
class Agc;
} // namespace AudioUtils

class AudioEntity
{
public:
    // Block geometry a subclass falls back to (setBufferMs / setBufferCount
    // below 1): three 50 ms blocks keep a device 150 ms ahead of its reader,
    // enough for a scheduler hiccup without audible delay.
    static constexpr int32_t kDefaultBufferCount = 3;
    static constexpr int32_t kDefaultBufferMs = 50;

    // A running mean of squared samples over the last `window` samples.
    struct PowerMeter
    {
        uint64_t window = 0;             // samples averaged over
        uint64_t filled = 0;             // samples held so far, at most window
        int64_t sumOfSquares = 0;        // of the samples held
        std::unique_ptr<int16_t[]> samples;  // ring of window samples
        uint64_t writeIndex = 0;         // next ring position
    };

    // Descriptor deviceId 0, samplingRate 16000 Hz, channels 2, direction 0,
    // boost 0; everything else zero, empty or absent; denoiser mix 1.0.
    AudioEntity();
    // Deletes the resampler and its buffer, the noise suppressor and the gain
    // control, closes the dump file and deletes the power meter.
    virtual ~AudioEntity();

    AudioEntity(const AudioEntity&) = delete;
    AudioEntity& operator=(const AudioEntity&) = delete;

    virtual void incrementUseCount();
    virtual void decrementUseCount();
    virtual int32_t getUseCount();

    // Subclass-defined: true when the entity is ready to deliver or take audio.
    virtual bool start() = 0;
    virtual void stop() = 0;

    // Hooks with no behaviour in the base.
    virtual void reservedA();
    virtual void reservedB();
    virtual void mute();
    virtual void unmute();
    virtual void reset();

    virtual int32_t getDefaultBufferCount();  // 3
    virtual int32_t getDefaultBufferMs();     // 50

    // Descriptor fields.  Setters store what they are given.
    virtual void setBoostPercentage(int32_t percent);
    virtual int32_t getBoostPercentage();
    virtual void setChannels(int32_t channels);
    virtual int32_t getChannels();
    virtual void setSampleRate(int32_t rateHz);
    virtual int32_t getSampleRate();

    // Block duration in ms; below 1 takes getDefaultBufferMs().
    virtual void setBufferMs(int32_t ms);
    virtual int32_t getBufferMs();
    // Blocks; below 1 takes getDefaultBufferCount().
    virtual void setBufferCount(int32_t count);
    virtual int32_t getBufferCount();

    // 1 input, 2 output (ConfigurationObjects::AudioDeviceDescriptor::Direction_t).
    virtual void setDirection(int32_t direction);
    virtual int32_t getDirection();
    // ORed by the engine into the registry key above device and instance id.
    virtual void setKeyExtension(uint64_t extension);
    virtual uint64_t getKeyExtension();
    virtual void setDeviceId(int32_t deviceId);
    virtual int32_t getDeviceId();
    virtual void setInstanceId(int32_t instanceId);
    virtual int32_t getInstanceId();
    // Copied; the getter returns the stored text (valid until the next set).
    virtual void setHardwareId(const char* hardwareId);
    virtual const char* getHardwareId();
    virtual void setDenoise(bool denoise);
    virtual bool getDenoise();
    // Stores mix, then the model path (null leaves it empty), then vadGate.
    virtual void setDenoiserSettings(const char* modelPath, float mix, float vadGate);

    // Replaces the resampler with one from (inRate, inChannels) to
    // (outRate, outChannels) and sizes the resample buffer at
    // AudioUtils::msToSamples(outRate, outChannels, block duration) samples,
    // allocating twice that many.
    virtual void createResampler(int32_t inRate, int32_t inChannels, int32_t outRate, int32_t outChannels);
    virtual void destroyResampler();
    // Replaces the noise suppressor with one for (rate, channels) and the
    // denoiser settings.
    virtual void createDenoiser(int32_t rate, int32_t channels);
    virtual void destroyDenoiser();
    // Replaces the gain control; one whose initialisation fails is dropped
    // and the entity runs without one (nothing is logged).
    virtual void createAgc(int32_t rate, int32_t channels, int32_t mode, int32_t minLevel, int32_t maxLevel,
                           int32_t compressionGainDb, bool enableLimiter, int32_t targetLevelDb);
    virtual void destroyAgc();
    // Opens (creates or truncates) the dump file; false when it cannot be
    // opened (the caller logs).  Subclasses write every processed block to it
    // as raw native-endian 16-bit samples.
    virtual bool openPcmFile(const char* path);
    virtual void closePcmFile();
    // Power meter over the last `window` samples (window 0: no meter).
    virtual void createPowerMeter(size_t window);
    virtual void destroyPowerMeter();
    virtual void resetPowerMeter();
    virtual void updatePowerMeter(const int16_t* samples, size_t count);
    // Mean square of the window (not its root, not in dB); 0.0 without a
    // meter or before its first sample.
    virtual double getPowerLevel();

    // Not virtual: the engine's internal format, copied in by the creator.
    void setInternalFormat(int32_t rateHz, int32_t channels)
    {
        _internalRate = rateHz;
        _internalChannels = channels;
    }
    int32_t getInternalRate() const { return _internalRate; }
    int32_t getInternalChannels() const { return _internalChannels; }

    // The owner assigns the target (a group assigns itself on a file
    // microphone it creates); no reference is held.
    void setNotificationTarget(IAudioEntityNotification* target) { _notificationTarget = target; }
    IAudioEntityNotification* getNotificationTarget() const { return _notificationTarget; }

    const ConfigurationObjects::AudioDeviceDescriptor& descriptor() const { return _descriptor; }
    ConfigurationObjects::AudioDeviceDescriptor& descriptor() { return _descriptor; }

    AudioUtils::Resampler* resampler() const { return _resampler.get(); }
    int16_t* resampleBuffer() const { return _resampleBuffer.get(); }
    // Samples the resample buffer is sized for (it holds twice this many).
    uint64_t resampleBufferSize() const { return _resampleBufferSize; }
    const PowerMeter* powerMeter() const { return _powerMeter.get(); }
    AudioUtils::Denoiser* denoiser() const { return _denoiser.get(); }
    AudioUtils::Agc* agc() const { return _agc.get(); }
    FILE* pcmFile() const { return _pcmFile; }
    const std::string& denoiserModelPath() const { return _denoiserModelPath; }
    float denoiserMix() const { return _denoiserMix; }
    float denoiserVadGate() const { return _denoiserVadGate; }

    // Steady-clock ms of the last failure to start; 0: not faulted.  Written
    // by device threads, cleared by AudioOutput's start.
    std::atomic<int64_t> faultTimeMs{0};
    // Consulted by the asynchronous restart tasks of inputs and outputs.
    bool restartable = false;
    // Set by AudioOutput's start; read by a device thread that keeps
    // playing while a start is in progress.
    std::atomic<bool> started{false};

protected:
    // Frames per ALSA read and samples per ALSA block; the ALSA devices keep
    // them (zero otherwise).
    uint64_t _framesPerRead = 0;
    uint64_t _blockSamples = 0;

private:
    // owned
    ConfigurationObjects::AudioDeviceDescriptor _descriptor;
    int32_t _instanceId = 0;
    std::unique_ptr<AudioUtils::Resampler> _resampler;
    std::unique_ptr<int16_t[]> _resampleBuffer;
    uint64_t _resampleBufferSize = 0;
    uint64_t _bufferMs = 0;
    uint64_t _bufferCount = 0;
    int32_t _internalRate = 0;
    int32_t _internalChannels = 0;
    int32_t _useCount = 0;
    std::unique_ptr<AudioUtils::Denoiser> _denoiser;
    std::unique_ptr<AudioUtils::Agc> _agc;
    bool _denoise = false;
    float _denoiserMix = 1.0f;
    std::string _denoiserModelPath;
    float _denoiserVadGate = 0.0f;
    uint64_t _keyExtension = 0;
    FILE* _pcmFile = nullptr;
    std::unique_ptr<PowerMeter> _powerMeter;
    // lent to us
    IAudioEntityNotification* _notificationTarget = nullptr;
};
