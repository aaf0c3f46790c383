/*
 * Turns blocks of samples into a voice or no-voice verdict by a majority vote over fixed frames,
 * and keeps a voice state that lags behind the verdicts. A voiced block sets the state and cancels
 * the hang; the first unvoiced block after it starts the hang. Expiry is found lazily, when a
 * later block or query compares the clock with the start time. The private hang helpers take no
 * lock, so their callers must hold it.
 */
#include "engine/audio/Vad.hpp"

#include "engine/audio/fvad/fvad.h"

namespace AudioUtils
{

// fvad_new gives null when memory runs out; process then answers kNoVoice for every block.
Vad::Vad(TaskExecutor::Clock* clock)
    : _clock(clock != nullptr ? clock : &TaskExecutor::steadyClock()), _detector(fvad_new())
{
}

Vad::~Vad()
{
    fvad_free(_detector);
}

int64_t Vad::nowNs()
{
    return _clock->nowNs();
}

void Vad::configure(int32_t sampleRate, int32_t mode)
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    _configured = true;
    _sampleRate = sampleRate;
    _mode = mode;
    if (_detector != nullptr) {
        fvad_set_mode(_detector, mode);
        fvad_set_sample_rate(_detector, sampleRate);
    }
}

void Vad::startHang()
{
    _hangRunning = true;
    _hangStartNs = nowNs();
    _hangStopNs = 0;
}

void Vad::stopHang()
{
    _hangRunning = false;
    _hangStopNs = nowNs();
}

bool Vad::hangExpired()
{
    if (!_hangRunning) {
        return false;
    }
    const double elapsedMs = static_cast<double>(nowNs() - _hangStartNs) / 1000000.0;
    // At exactly 15000 ms the hang counts as expired; at 14999.9 ms voice is still active.
    if (elapsedMs < static_cast<double>(_hangMs)) {
        return false;
    }
    _voiceActive = false;
    stopHang();
    return true;
}

int Vad::process(const int16_t* samples, size_t count)
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    int voiced = 0;
    int unvoiced = 0;
    if (samples != nullptr && count >= kFrameSamples && _detector != nullptr) {
        for (size_t offset = 0; offset + kFrameSamples <= count; offset += kFrameSamples) {
            const int result = fvad_process(_detector, samples + offset, kFrameSamples);
            if (result == 1) {
                voiced += 1;
            } else if (result == 0) {
                // An error result (-1) counts for neither side.
                unvoiced += 1;
            }
        }
    }
    // A tie is no voice, and so is a null or too short block, which leaves both counts at 0.
    if (voiced > unvoiced) {
        _voiceActive = true;
        if (_hangRunning) {
            stopHang();
        }
        return kVoice;
    }
    // The order matters: expiry clears both flags, so testing it before _hangRunning keeps a hang
    // that has just ended from starting again.
    if (_voiceActive && !hangExpired() && !_hangRunning) {
        startHang();
    }
    return kNoVoice;
}

bool Vad::isVoiceActive()
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    if (!_voiceActive) {
        return false;
    }
    hangExpired();
    return _voiceActive;
}

void Vad::reset()
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    if (_detector != nullptr) {
        fvad_reset(_detector);
        // The detector's reset also returns it to mode 0 at 8000 Hz; the
        // input's audio has not changed, so its settings go back in.
        if (_configured) {
            fvad_set_mode(_detector, _mode);
            fvad_set_sample_rate(_detector, _sampleRate);
        }
    }
    _voiceActive = false;
    if (_hangRunning) {
        stopHang();
    }
}

} // namespace AudioUtils
