#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/audio/IAudioSource.hpp"
#include "engine/devices/AudioOutput.hpp"
#include "runtime/HighResolutionTimer.hpp"

// The front the engine puts before every speaker that is not
// application-defined.  Groups add their talkers to the front; every 100 ms
// tick (engine's main queue) the front mixes them and hands the block to the
// hardware speaker behind it through that speaker's pending output, which the
// hardware thread drains.  A hardware speaker that failed to start is
// restarted at the first tick more than 500 ms after its failure; audio mixed
// while it is faulted is dropped, never queued.
//
// The front's own source face produces nothing: added to the hardware
// speaker, it keeps that speaker's source list non-empty, which starts it and
// keeps its inactivity stop away.
//
// Threads: everything on the engine's main queue; the hardware speaker's
// thread shares only its pending output and fault time.
class AbstractedSpeaker : public AudioOutput, public IHighResTimerNotification, public IAudioSource
{
public:
    static constexpr uint64_t kTickPeriodNs = 100000000;
    // A hardware speaker's failure this old (ms) or older earns a restart.
    static constexpr uint64_t kRestartAfterMs = 500;
    // 100 ms of the largest internal format (16 kHz stereo).
    static constexpr size_t kBlockSamples = 3200;

    AbstractedSpeaker();
    // Runs the stop steps, then gives back the reference on the hardware
    // speaker.
    ~AbstractedSpeaker() override;

    // The hardware speaker behind the front; the front takes over one
    // reference the caller holds on it (the engine's, at creation).
    void setUnderlying(AudioOutput* speaker);
    AudioOutput* underlying() const { return _underlying; }

    void onAudioPolled(size_t count, void* context1, void* context2) override;
    bool startDevice() override;
    void stopDevice() override;

    void onHighResTimerPreTick(uint64_t periodNs, uint64_t value) override;
    void onHighResTimerTick(uint64_t periodNs, uint64_t value) override;
    void onHighResTimerPostTick(uint64_t periodNs, uint64_t value) override;
    // The timer's registration does not hold the front alive.
    void addRefTarget() override;
    void releaseTarget() override;

    bool getSettings(bool* muted, int32_t* leftPercent, int32_t* rightPercent, int32_t* gainPercent) override;
    size_t pollSourceAudio(int16_t* buffer, size_t count, bool mixInto) override;

    bool isRunning() const { return _running; }
    uint64_t tickSamples() const { return _tickSamples; }

private:
    bool _running = false;
    AudioOutput* _underlying = nullptr;  // one reference held
    int16_t _block[kBlockSamples] = {};
    uint64_t _tickSamples = 0;
};
