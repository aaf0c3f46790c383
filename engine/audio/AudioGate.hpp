#pragma once

// A noise gate: opens on voice (the voice detector at 8000 Hz, most
// aggressive mode) or on level (RMS thresholds), and once open stays open at
// least hangMs from the moment it opened.  No engine path creates one; it is
// a component for holders that want one.
//
// Thread safety: none; its owner drives it from one thread at a time.

#include <cstddef>
#include <cstdint>

#include "runtime/TaskExecutor.hpp"

struct Fvad;

namespace AudioUtils
{

class AudioGate
{
public:
    // Samples per classified frame in voice mode: 10 ms at 8000 Hz.
    static constexpr size_t kFrameSamples = 80;
    // Voice mode's detector settings: the most aggressive mode, so noise
    // keeps the gate shut; 8000 Hz, the rate the gate is fed at.
    static constexpr int kVadMode = 3;
    static constexpr int kVadRate = 8000;

    // useVad: voice mode, else energy mode on the two RMS thresholds.
    // hangMs: the least time the gate stays open.  clock: lent; null: steady.
    AudioGate(bool useVad, uint32_t openThreshold, uint32_t closeThreshold, uint64_t hangMs,
              TaskExecutor::Clock* clock = nullptr);
    virtual ~AudioGate();
    AudioGate(const AudioGate&) = delete;
    AudioGate& operator=(const AudioGate&) = delete;

    // Judges one block (mono, 8000 Hz in voice mode); true when the gate is
    // open after it.
    bool process(const int16_t* samples, size_t count);
    // Closed, no hold, the detector's history forgotten (its mode and rate
    // stay).
    void reset();

    bool isOpen() const { return _open; }
    uint64_t holdUntilMs() const { return _holdUntilMs; }

private:
    uint64_t nowMs();
    bool openStep();
    bool closeStep();
    void resetDetector();

    // Lent to us.
    TaskExecutor::Clock* _clock;

    // Settings.
    uint64_t _hangMs;
    uint32_t _openThreshold;
    uint32_t _closeThreshold;

    // State.
    bool _open = false;
    // Owned, voice mode only.
    Fvad* _detector = nullptr;
    uint64_t _holdUntilMs = 0;  // steady ms; 0 while closed
};

} // namespace AudioUtils
