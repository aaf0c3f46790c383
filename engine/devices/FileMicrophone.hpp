#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "engine/audio/CachedAudioResource.hpp"
#include "engine/audio/IAudioEntityNotification.hpp"
#include "engine/devices/AudioInput.hpp"
#include "runtime/HeldReference.hpp"
#include "runtime/HighResolutionTimer.hpp"

// A microphone that plays an audio file: the transmission of a group that
// names an audio URI.  On start its thread ("fileMicrophone") loads the whole
// file (RIFF/WAVE, else raw 16-bit samples in the internal format) and
// converts it once to the internal format; the microphone then hands one
// slice of the file to its targets every uriStreamingIntervalMs, counted in
// 10 ms high-resolution ticks on the engine's main queue, playing the file
// 1 + repeat count times or for ever.
//
// Events go to the notification target (the group that made it): neStartFailed
// and neStarted from the streaming thread, nePlaybackCompleted from the tick
// (main queue), neStopped from stop (its caller's thread).
//
// Slices: the tail of the file shorter than a slice is not played; a file
// shorter than one slice is padded with silence to one slice, so it is heard
// whole on every pass instead of never.
//
// Threads: set-up, start and stop on the owner's thread (the engine's main
// queue); the tick on the main queue.  stop wakes and joins the streaming
// thread at once: it never sleeps in steps, a load under way ends before its
// next megabyte and a conversion before its next second of audio.
class FileMicrophone : public AudioInput, public IHighResTimerNotification
{
public:
    static constexpr const char* kTag = "FileMicrophone";
    // The timer the slices are counted in.
    static constexpr uint64_t kTickPeriodNs = 10000000;
    static constexpr int32_t kTickMs = 10;

    FileMicrophone();
    // Stops when running; joins a streaming thread that ended by itself.
    ~FileMicrophone() override;

    // ---- Set-up (before start) ---------------------------------------------
    void setPath(const std::string& path) { _path = path; }
    const std::string& path() const { return _path; }
    // repeatCount: extra passes after the first; infinite: loop until stop
    // (the count is then not used).
    void setRepetition(int32_t repeatCount, bool infinite)
    {
        _repeatCount = repeatCount;
        _repeatsLeft = repeatCount;
        _infinite = infinite;
    }
    // The file's audio as the engine's resource cache already holds it
    // (shared, read-only; a reference is taken): the streaming thread copies
    // it instead of reading the file.  Null: the thread reads the file.
    void setSourceAudio(CachedAudioResource* resource)
    {
        _sourceAudio = HeldReference<CachedAudioResource>::hold(resource);
    }
    // Where a RIFF/WAVE file the streaming thread reads itself is offered
    // for keeping: called on that thread once the file is read, before it
    // is converted, with a separate copy of the file's audio as it is in the
    // file (one reference lent for the call; take one to keep it).  Not
    // called for a raw file, a copied source or a load that failed or was
    // stopped.  The copy is then this microphone's source audio for its
    // later starts.
    void setLoadedAudioSink(std::function<void(CachedAudioResource*)> sink) { _loadedAudioSink = std::move(sink); }
    // The policy's uriStreamingIntervalMs: one slice per this many ms,
    // counted in whole 10 ms ticks; below 10 ms one tick (logged once per
    // process).
    void setStreamingIntervalMs(int32_t intervalMs) { _streamingIntervalMs = intervalMs; }
    int32_t streamingIntervalMs() const { return _streamingIntervalMs; }
    // Passes still to come after the current one (main queue, or before start).
    int32_t repeatsLeft() const { return _repeatsLeft; }
    bool isInfinite() const { return _infinite; }

    // ---- Entity -------------------------------------------------------------
    // True when running afterwards; neStartFailed and false when the input
    // base refuses.  Loading happens on the streaming thread.
    bool start() override;
    // Leaves the timer, ends the streaming thread, sends neStopped.
    void stop() override;
    void reservedA() override {}
    void reservedB() override {}
    void mute() override {}
    void unmute() override {}

    // ---- Timer (main queue) ---------------------------------------------------
    void onHighResTimerPreTick(uint64_t periodNs, uint64_t value) override;
    void onHighResTimerTick(uint64_t periodNs, uint64_t value) override;
    void onHighResTimerPostTick(uint64_t periodNs, uint64_t value) override;
    // The timer's registration holds a reference on the microphone.
    void addRefTarget() override;
    void releaseTarget() override;

    bool isRunning() const { return _running.load(); }
    // Valid once neStarted was sent.
    uint64_t ticksPerSlice() const { return _ticksPerSlice; }
    uint64_t sliceSamples() const { return _sliceSamples; }
    const CachedAudioResource& cachedAudio() const { return _cachedAudio; }

private:
    void stream();
    void notify(IAudioEntityNotification::NotificationEvent_t event);

    // Owned.
    std::thread _streamingThread;
    std::atomic<bool> _running{false};
    std::string _path;
    // Written by the streaming thread before it registers for the timer,
    // then only by the tick.
    uint64_t _ticksPerSlice = 0;
    uint64_t _countdown = 0;
    uint64_t _sliceSamples = 0;
    uint64_t _position = 0;
    // As set up, and what the current playback has still to play.
    int32_t _repeatCount = 0;
    int32_t _repeatsLeft = 0;
    bool _infinite = false;
    int32_t _streamingIntervalMs = 60;
    CachedAudioResource _cachedAudio;
    HeldReference<CachedAudioResource> _sourceAudio;
    std::function<void(CachedAudioResource*)> _loadedAudioSink;

    // Wakes the streaming thread when running turns false.  Lock order: the
    // engine's timer lock, then this one (the tick takes it); the thread never
    // holds it while it calls the engine.
    std::mutex _wakeLock;
    std::condition_variable _wake;
};
