#pragma once

// The acoustic echo canceller a microphone and a speaker share: the speaker's
// mixer hands every block it plays to bufferFarEnd, and the microphone's
// capture chain passes every captured block through process and continues
// with the canceller's output (getProcessedSamples / getProcessedCount).
// SpeexAec implements it with the speexdsp echo canceller followed by the
// speexdsp preprocessor.  The engine never creates one by itself; a holder
// attaches it through the devices' setEchoCanceller.
//
// Thread safety: bufferFarEnd, process, init and releaseStates hold the
// recursive lock for their whole work; setActive and isActive are plain
// (the devices switch them on the engine's main queue).

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "runtime/ReferenceCountedObject.hpp"
#include "runtime/SmartBuffer.hpp"

class AudioInput;
class AudioOutput;
struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace AudioUtils
{

class IAcousticEchoCanceller : public ReferenceCountedObject
{
public:
    IAcousticEchoCanceller() = default;
    ~IAcousticEchoCanceller() override = default;

    // sampleRate in Hz; the other three are kept and passed again when the
    // canceller sets itself up anew.
    virtual void init(int32_t sampleRate, int32_t second, bool flag, int32_t third) = 0;
    // The latest block the speaker played (count samples, internal format).
    virtual void bufferFarEnd(const int16_t* samples, size_t count) = 0;
    // Cancels the echo from count captured samples into the processed block.
    virtual void process(const int16_t* samples, int ignored, size_t count) = 0;

    // The output of the last process call; valid until the next one.
    virtual const int16_t* getProcessedSamples() { return _processed.data(); }
    virtual size_t getProcessedCount() { return static_cast<size_t>(_processed.length()); }
    virtual void lock() { _lock.lock(); }
    virtual void unlock() { _lock.unlock(); }
    // A change of state runs onActiveChanged first, then stores the value.
    virtual void setActive(bool active)
    {
        if (active != _active) {
            onActiveChanged(active);
        }
        _active = active;
    }
    virtual bool isActive() { return _active; }
    virtual void setMicrophone(AudioInput* microphone) { _microphone = microphone; }
    virtual AudioInput* getMicrophone() { return _microphone; }
    virtual void setSpeaker(AudioOutput* speaker) { _speaker = speaker; }
    virtual AudioOutput* getSpeaker() { return _speaker; }
    virtual void releaseStates() {}
    virtual void onActiveChanged(bool /*active*/) {}

    size_t farEndCount() const { return static_cast<size_t>(_farEnd.length()); }

protected:
    SmartBuffer<int16_t> _processed;
    std::recursive_mutex _lock;
    SmartBuffer<int16_t> _farEnd;
    bool _active = false;
    // Lent to us: the devices served.
    AudioInput* _microphone = nullptr;
    AudioOutput* _speaker = nullptr;
};

class SpeexAec : public IAcousticEchoCanceller
{
public:
    // Samples per cancellation frame, and the echo tail the adaptive filter
    // covers: 10 ms and 100 ms at 16000 Hz (20 ms and 200 ms at 8000 Hz),
    // room for a speaker and microphone a few metres apart.
    static constexpr int kFrameSamples = 160;
    static constexpr int kFilterSamples = 1600;

    SpeexAec();
    ~SpeexAec() override;

    void init(int32_t sampleRate, int32_t second, bool flag, int32_t third) override;
    void bufferFarEnd(const int16_t* samples, size_t count) override;
    void process(const int16_t* samples, int ignored, size_t count) override;
    void releaseStates() override;
    // Each activation and deactivation starts over with a fresh filter.
    void onActiveChanged(bool active) override;

    bool hasStates() const { return _echo != nullptr; }

private:
    // The init arguments, kept for the set-up after a change of state.
    int32_t _sampleRate = 0;
    int32_t _second = 0;
    bool _flag = false;
    int32_t _third = 0;
    // Owned speexdsp states.
    SpeexEchoState_* _echo = nullptr;
    SpeexPreprocessState_* _preprocess = nullptr;
};

} // namespace AudioUtils
