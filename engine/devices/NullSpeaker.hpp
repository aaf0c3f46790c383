#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/devices/AudioOutput.hpp"
#include "runtime/HighResolutionTimer.hpp"

// A speaker without a device: every 100 ms tick (engine's main queue) it
// mixes 100 ms of its sources in the internal format and discards the
// result, so groups can run their receive path where no sound hardware is
// wanted, their talkers drained in real time.
class NullSpeaker : public AudioOutput, public IHighResTimerNotification
{
public:
    static constexpr uint64_t kTickPeriodNs = 100000000;
    // 100 ms of the largest internal format (16 kHz stereo).
    static constexpr size_t kMaxTickSamples = 3200;

    NullSpeaker();
    // Leaves the timer when running.
    ~NullSpeaker() override;

    void onAudioPolled(size_t count, void* context1, void* context2) override;
    bool startDevice() override;
    void stopDevice() override;

    void onHighResTimerPreTick(uint64_t periodNs, uint64_t value) override;
    void onHighResTimerTick(uint64_t periodNs, uint64_t value) override;
    void onHighResTimerPostTick(uint64_t periodNs, uint64_t value) override;
    // The timer's registration holds a reference on the speaker.
    void addRefTarget() override;
    void releaseTarget() override;

    bool isRunning() const { return _running; }

private:
    bool _running = false;
};
