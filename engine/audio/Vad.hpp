#pragma once

// Voice activity detection with a hang: each block is classified as voice or
// no voice, and a voice-active state outlives the last voiced block by the
// hang time (15 s).  Audio inputs classify captured blocks with it and hand
// the verdict to their targets.
//
// Shared by reference count (the engine keeps one reference, the input it is
// attached to borrows it).  Thread safety: every operation takes the
// detector's recursive mutex.

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "runtime/ReferenceCountedObject.hpp"
#include "runtime/TaskExecutor.hpp"

struct Fvad;

namespace AudioUtils
{

class Vad : public ReferenceCountedObject
{
public:
    // Verdicts of process.  0 (no detector) is what an input passes itself.
    static constexpr int kNoDetector = 0;
    static constexpr int kVoice = 2;
    static constexpr int kNoVoice = 3;
    // Samples per classified frame: 10 ms at 16000 Hz, 20 ms at 8000 Hz.
    static constexpr size_t kFrameSamples = 160;
    // How long voice-active outlives the last voiced block, ms: long enough
    // to bridge the pauses of a whole spoken sentence.
    static constexpr uint64_t kHangMs = 15000;

    // clock: time of the hang timer (lent; null: the steady clock).
    explicit Vad(TaskExecutor::Clock* clock = nullptr);
    ~Vad() override;

    // Mode (aggressiveness 0..3) and rate (Hz, mono) of the classified audio;
    // kept, so that reset can apply them again.
    void configure(int32_t sampleRate, int32_t mode);
    // Classifies count mono samples in frames of 160 (a shorter tail is
    // ignored): kVoice when more frames were voiced than unvoiced, else
    // kNoVoice.  Also moves the hang state.
    int process(const int16_t* samples, size_t count);
    // True until the hang has run out after the last voiced block.
    bool isVoiceActive();
    // Forgets the voice state and the detector's history; the configured
    // mode and rate stay in force.
    void reset();

    bool hasDetector() const { return _detector != nullptr; }

private:
    int64_t nowNs();
    void startHang();
    void stopHang();
    // True (and voice-active cleared) when the running hang has expired.
    bool hangExpired();

    // Lent to us.
    TaskExecutor::Clock* _clock;

    // Owned.
    Fvad* _detector = nullptr;

    // State, guarded by _lock.
    std::recursive_mutex _lock;
    uint64_t _hangMs = kHangMs;
    bool _voiceActive = false;
    // The hang timer: runs from the first block without voice after voice
    // until the hang expires or voice returns.
    bool _hangRunning = false;
    int64_t _hangStartNs = 0;
    int64_t _hangStopNs = 0;
    bool _configured = false;
    int32_t _sampleRate = 8000;
    int32_t _mode = 0;
};

} // namespace AudioUtils
