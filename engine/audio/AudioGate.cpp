/*
 * Decides block by block whether a stream carries audio, either with the voice detector or by
 * comparing the block's RMS with two thresholds. Both ways end in openStep or closeStep, which
 * share the open flag and the hold deadline and log only when the state changes.
 */
#include "engine/audio/AudioGate.hpp"

#include "engine/audio/AudioUtils.hpp"
#include "engine/audio/fvad/fvad.h"
#include "runtime/Logger.hpp"

namespace AudioUtils
{

namespace
{
const char* const kTag = "AudioGate";
}

AudioGate::AudioGate(bool useVad, uint32_t openThreshold, uint32_t closeThreshold, uint64_t hangMs,
                     TaskExecutor::Clock* clock)
    : _clock(clock != nullptr ? clock : &TaskExecutor::steadyClock()),
      _hangMs(hangMs),
      _openThreshold(openThreshold),
      _closeThreshold(closeThreshold)
{
    if (useVad) {
        // Should this return null, process falls back to the RMS thresholds.
        _detector = fvad_new();
        resetDetector();
    }
}

AudioGate::~AudioGate()
{
    fvad_free(_detector);
}

uint64_t AudioGate::nowMs()
{
    return static_cast<uint64_t>(_clock->nowNs() / 1000000);
}

void AudioGate::resetDetector()
{
    if (_detector == nullptr) {
        return;
    }
    // A detector reset also returns it to mode 0 at 8000 Hz: the gate's own
    // settings go back in after it, or the gate would open on noise.
    fvad_reset(_detector);
    fvad_set_mode(_detector, kVadMode);
    fvad_set_sample_rate(_detector, kVadRate);
}

bool AudioGate::openStep()
{
    if (_open) {
        return true;
    }
    LOGD(kTag, "audio detected");
    _open = true;
    // The deadline is fixed at opening and later active blocks do not move it. With a hang of 300
    // ms and opening at 1000, an inactive block at 1200 leaves the gate open and one at 1300
    // closes it.
    _holdUntilMs = nowMs() + _hangMs;
    return true;
}

bool AudioGate::closeStep()
{
    if (!_open) {
        return false;
    }
    if (_holdUntilMs > nowMs()) {
        return true;
    }
    LOGD(kTag, "audio undetected");
    _open = false;
    _holdUntilMs = 0;
    return false;
}

bool AudioGate::process(const int16_t* samples, size_t count)
{
    if (_detector != nullptr) {
        if (samples == nullptr || count < kFrameSamples) {
            return _open;
        }
        int last = 0;
        for (size_t offset = 0; offset + kFrameSamples <= count; offset += kFrameSamples) {
            last = fvad_process(_detector, samples + offset, kFrameSamples);
            if (last == 1) {
                return openStep();
            }
        }
        // Reached when no whole frame was voiced; leftover samples short of a frame are not
        // judged. An error on the last frame keeps the current state.
        return last == -1 ? _open : closeStep();
    }
    if (samples == nullptr || count == 0) {
        return _open;
    }
    const double rms = computeRms(samples, count);
    if (rms >= static_cast<double>(_openThreshold)) {
        return openStep();
    }
    // A level between the thresholds changes nothing: with 500 and 300, an RMS of 400 keeps the
    // gate as it was, which prevents flutter.
    if (rms <= static_cast<double>(_closeThreshold)) {
        return closeStep();
    }
    return _open;
}

void AudioGate::reset()
{
    _open = false;
    _holdUntilMs = 0;
    resetDetector();
}

} // namespace AudioUtils
