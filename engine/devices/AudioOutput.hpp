#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/audio/AudioEntity.hpp"
#include "engine/audio/IAudioSource.hpp"
#include "runtime/ReferenceCountedObject.hpp"
#include "runtime/SmartBuffer.hpp"
#include "runtime/TaskExecutor.hpp"

class IAudioDeviceEngine;

namespace ConfigurationObjects
{
class EnginePolicyAudio;
}

namespace AudioUtils
{
class IAcousticEchoCanceller;
}

// The base of every speaker.  It keeps the sources that play on it (one
// inbound processor per talker of each group), mixes them on request into one
// block of the engine's internal format, runs the output chain (power meter,
// dump file, noise suppression, echo-canceller far end, gain control) and
// hands the block to the device class through onAudioPolled.  Device classes
// supply startDevice and stopDevice.
//
// Mixing saturates: sources are added with 16-bit clamping, so full-scale
// talkers clip instead of wrapping into noise.
//
// Threads: the source list, the mix, start and stop belong to the engine's
// main queue.  pollIntoV2 may be called from any thread (a host or device
// thread); the pending output is guarded by its own mutex and is the only
// state shared across threads besides the entity's atomic fault time.
class AudioOutput : public AudioEntity, public ReferenceCountedObject
{
public:
    // A source list left empty this long (ms, steady clock) stops the device:
    // five housekeeping periods, so a talker re-keying after a pause finds
    // the device still running.
    static constexpr int64_t kInactivityStopMs = 5000;

    AudioOutput();
    ~AudioOutput() override;

    // Entity operations.  start always returns true.
    bool start() override;
    void stop() override;
    void mute() override;
    void unmute() override;

    // Called by the engine's housekeeping for every speaker.
    virtual void checkForInactivity();
    virtual void setEngine(IAudioDeviceEngine* engine);
    virtual IAudioDeviceEngine* getEngine();
    // Lent, or null; a canceller is told this speaker is its far end.
    virtual void setEchoCanceller(AudioUtils::IAcousticEchoCanceller* canceller);
    virtual AudioUtils::IAcousticEchoCanceller* getEchoCanceller();
    // Sources are lent: the caller removes a source before it goes.  The first
    // source starts the device; adding one twice changes nothing.
    virtual void addSource(IAudioSource* source);
    virtual void removeSource(IAudioSource* source);
    virtual void removeAllSources();
    // No speaker of this system has volume controls: logs and returns false.
    virtual bool setVolumeLevels(int leftPercent, int rightPercent);
    virtual void setReservedFlag(bool flag);
    // The finished block of count samples; context values as given to the poll.
    virtual void onAudioPolled(size_t count, void* context1, void* context2);
    virtual bool startDevice() = 0;
    virtual void stopDevice() = 0;
    virtual void restartDevice();
    virtual int getQueuedSampleCount();
    virtual int getQueuedMs();
    virtual const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy();
    // Fills buffer with count samples: at once from the pending output in
    // pending-output mode, otherwise later, by a mix posted to the engine's
    // main queue.  Either way the device learns of it through onAudioPolled.
    // The buffer must stay valid until then.
    virtual void pollIntoV2(int16_t* buffer, size_t count, void* context1, void* context2);
    // Mixes the sources into count samples of buffer and runs the output
    // chain; returns how many samples are ready (count, or fewer when a gain
    // control holds some back).  Main queue only.
    virtual size_t mixSources(int16_t* buffer, size_t count, void* context1, void* context2);

    // Pending output (front-speaker hand-over), any thread.
    void appendPendingOutput(const int16_t* samples, size_t count);
    size_t takePendingOutput(int16_t* buffer, size_t count);
    void setPendingOutputMode(bool on) { _pendingOutputMode.store(on, std::memory_order_release); }
    bool isPendingOutputMode() const { return _pendingOutputMode.load(std::memory_order_acquire); }

    // Queue depth a device reports, applied on the main queue.
    void setQueuedSampleCount(int samples);
    void onBufferSubmitted(size_t samples);
    void onBufferReturned(size_t samples);
    void requestAsyncDeviceRestart();

    // Samples of the internal format in one period of periodMs: rate x
    // channels x period.  Timer-paced speakers take their per-tick block size
    // from it, so a tick carries real time at every internal format.
    size_t samplesPerPeriod(int periodMs);

    // Time as checkForInactivity and start see it (steady ms).  Lent; null
    // restores the steady clock.  Set before the speaker is used.
    void setClock(TaskExecutor::Clock* clock);

    size_t sourceCount() const { return _sources.size(); }
    // Samples the sources of the last mix produced (0: the block was only
    // silence padding).  Main queue.
    size_t lastMixProduced() const { return _lastMixProduced; }

protected:
    // Stops without the warning about registered sources: tasks tagged with
    // this speaker are dropped, the device stops and the pending output empties.
    void internalStop();
    int64_t nowMs();

private:
    // Noise suppression, echo-canceller far end and gain control over a mixed
    // block; returns the samples ready.
    size_t processOutput(int16_t* buffer, size_t count);
    void postQueueTask(const char* name, int kind, int64_t value);
    void applyQueuedSamples(int kind, int64_t value);

    // Lent to us.
    IAudioDeviceEngine* _engine = nullptr;
    AudioUtils::IAcousticEchoCanceller* _echoCanceller = nullptr;
    TaskExecutor::Clock* _clock;

    // Owned.
    std::vector<IAudioSource*> _sources;  // mixing order
    SmartBuffer<int16_t> _scratch;        // sources with non-neutral settings poll here

    // State (main queue unless noted).
    bool _reservedFlag = false;
    int64_t _startedAtMs = 0;
    int64_t _lastSourceChangeMs = 0;
    int _queuedSamples = 0;
    size_t _lastMixProduced = 0;
    int _queuedMs = 0;
    std::atomic<bool> _pendingOutputMode{false};  // set by the engine at creation, read by any poller
    std::mutex _pendingLock;
    SmartBuffer<int16_t> _pendingOutput;  // guarded by _pendingLock
    uint64_t _maxPending = 0;             // guarded by _pendingLock
};
