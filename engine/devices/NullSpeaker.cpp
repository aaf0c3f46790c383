/*
 * Runs the speaker from the engine's high-resolution timer instead of a thread. startDevice raises
 * _running and registers, each tick then pulls one period through mixSources into a stack buffer,
 * and stopDevice or the destructor clears the flag and unregisters with the same period.
 */
#include "engine/devices/NullSpeaker.hpp"

#include "engine/devices/IAudioDeviceEngine.hpp"
#include "runtime/Logger.hpp"

#include <algorithm>

namespace
{
constexpr const char* kTag = "NullSpk";
} // namespace

NullSpeaker::NullSpeaker() = default;

NullSpeaker::~NullSpeaker()
{
    if (_running) {
        _running = false;
        if (IAudioDeviceEngine* engine = getEngine(); engine != nullptr) {
            engine->unregisterFromHighResolutionTimer(this, kTickPeriodNs);
        }
    }
}

void NullSpeaker::onAudioPolled(size_t, void*, void*) {}

bool NullSpeaker::startDevice()
{
    if (_running) {
        return true;
    }
    LOGD(kTag, "{%p} startDevice", static_cast<void*>(this));
    AudioOutput::start();
    // Raised before registering, so the first tick is not turned away by the check in
    // onHighResTimerTick. Without an engine the speaker counts as running but gets no ticks.
    _running = true;
    if (IAudioDeviceEngine* engine = getEngine(); engine != nullptr) {
        engine->registerForHighResolutionTimer(this, kTickPeriodNs);
    }
    return true;
}

void NullSpeaker::stopDevice()
{
    if (!_running) {
        return;
    }
    LOGD(kTag, "{%p} stopDevice", static_cast<void*>(this));
    _running = false;
    if (IAudioDeviceEngine* engine = getEngine(); engine != nullptr) {
        engine->unregisterFromHighResolutionTimer(this, kTickPeriodNs);
    }
}

void NullSpeaker::onHighResTimerPreTick(uint64_t, uint64_t) {}

void NullSpeaker::onHighResTimerTick(uint64_t, uint64_t)
{
    if (!_running) {
        return;
    }
    // 100 ms of the internal format, so talkers drain in real time at every
    // format (a fixed 800 samples would be a quarter of real time at 16 kHz
    // stereo and their queues would grow).
    int16_t scratch[kMaxTickSamples];
    // 16 kHz stereo gives 16000 * 2 / 10 = 3200 samples, exactly filling scratch; the cap keeps a
    // larger period from overrunning it.
    const size_t count = std::min(samplesPerPeriod(100), kMaxTickSamples);
    mixSources(scratch, count, nullptr, nullptr);
}

void NullSpeaker::onHighResTimerPostTick(uint64_t, uint64_t) {}

void NullSpeaker::addRefTarget()
{
    addRef();
}

void NullSpeaker::releaseTarget()
{
    release();
}
