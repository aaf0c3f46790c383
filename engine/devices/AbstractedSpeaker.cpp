/*
 * Mixes the sources added to it on a 100 ms timer and passes each block to the speaker behind it.
 * Starting adds this object to that speaker as a source and registers the timer; stopping undoes
 * both. The tick also watches the speaker's fault time, which decides between restarting it,
 * dropping the block and queueing it.
 */
#include "engine/devices/AbstractedSpeaker.hpp"

#include "engine/devices/IAudioDeviceEngine.hpp"
#include "runtime/Logger.hpp"

#include <algorithm>

namespace
{
constexpr const char* kTag = "AbsSpk";
} // namespace

AbstractedSpeaker::AbstractedSpeaker() = default;

AbstractedSpeaker::~AbstractedSpeaker()
{
    // Must come before the release, because stopDevice still calls into the hardware speaker.
    stopDevice();
    if (_underlying != nullptr) {
        _underlying->release();
        _underlying = nullptr;
    }
}

void AbstractedSpeaker::setUnderlying(AudioOutput* speaker)
{
    if (_underlying != nullptr && _underlying != speaker) {
        _underlying->release();
    }
    _underlying = speaker;
}

void AbstractedSpeaker::onAudioPolled(size_t, void*, void*) {}

bool AbstractedSpeaker::startDevice()
{
    // A repeated start must not add the source or register the timer twice.
    if (_running) {
        return true;
    }
    LOGD(kTag, "{%p} startDevice", static_cast<void*>(this));
    // The block holds 100 ms of at most 16 kHz stereo; the engine allows no
    // larger internal format, and a larger one must not write past it.
    _tickSamples = std::min<uint64_t>(static_cast<uint64_t>(samplesPerPeriod(100)), kBlockSamples);
    AudioOutput::start();
    _running = true;
    if (_underlying != nullptr) {
        _underlying->addSource(static_cast<IAudioSource*>(this));
        // The result is not checked: a speaker that fails here is left to the tick's restart.
        _underlying->startDevice();
    }
    started = false;
    if (IAudioDeviceEngine* engine = getEngine(); engine != nullptr) {
        engine->registerForHighResolutionTimer(this, kTickPeriodNs);
    }
    return true;
}

void AbstractedSpeaker::stopDevice()
{
    // Outside the _running test, so this also runs when the front never started or has already
    // stopped.
    if (_underlying != nullptr) {
        _underlying->removeSource(static_cast<IAudioSource*>(this));
        _underlying->stop();
    }
    if (_running) {
        LOGD(kTag, "{%p} stopDevice", static_cast<void*>(this));
        _running = false;
        if (IAudioDeviceEngine* engine = getEngine(); engine != nullptr) {
            engine->unregisterFromHighResolutionTimer(this, kTickPeriodNs);
        }
    }
}

void AbstractedSpeaker::onHighResTimerPreTick(uint64_t, uint64_t) {}

void AbstractedSpeaker::onHighResTimerTick(uint64_t, uint64_t)
{
    if (!_running) {
        LOGD(kTag, "{%p} not running", static_cast<void*>(this));
        return;
    }
    // Mixing comes before the null check, so sources are drained even with no speaker behind the
    // front.
    const size_t n = mixSources(_block, static_cast<size_t>(_tickSamples), nullptr, nullptr);
    if (_underlying == nullptr) {
        return;
    }
    const int64_t faultedAt = _underlying->faultTimeMs.load();
    // Zero means no fault. A fault at 1000 ms is left alone at 1500 and restarted at 1501.
    if (faultedAt != 0 && static_cast<uint64_t>(nowMs() - faultedAt) > kRestartAfterMs) {
        LOGD(kTag, "{%p} faulted, restarting", static_cast<void*>(this));
        _underlying->restartDevice();
    }
    // A block no source contributed to is padding only: handing it over
    // would fill the hardware speaker's pending output with silence ahead
    // of the next talker.
    if (n > 0 && lastMixProduced() > 0 && _underlying->faultTimeMs.load() == 0) {
        _underlying->appendPendingOutput(_block, n);
    }
}

void AbstractedSpeaker::onHighResTimerPostTick(uint64_t, uint64_t) {}

void AbstractedSpeaker::addRefTarget() {}

void AbstractedSpeaker::releaseTarget() {}

bool AbstractedSpeaker::getSettings(bool*, int32_t*, int32_t*, int32_t*)
{
    return false;
}

size_t AbstractedSpeaker::pollSourceAudio(int16_t*, size_t, bool)
{
    return 0;
}
