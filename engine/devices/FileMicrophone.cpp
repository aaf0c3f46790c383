#include "engine/devices/FileMicrophone.hpp"

#include "engine/audio/IAudioEntityNotification.hpp"
#include "engine/devices/IAudioDeviceEngine.hpp"
#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/StartThread.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

FileMicrophone::FileMicrophone() = default;

FileMicrophone::~FileMicrophone()
{
    // Not virtual dispatch: the object is already down to this class.
    if (_running.load()) {
        FileMicrophone::stop();
    }
    if (_streamingThread.joinable()) {
        _streamingThread.join();
    }
}

void FileMicrophone::notify(IAudioEntityNotification::NotificationEvent_t event)
{
    if (IAudioEntityNotification* target = getNotificationTarget(); target != nullptr) {
        target->onAudioEntityNotification(this, event);
    }
}

bool FileMicrophone::start()
{
    if (_running.load()) {
        return true;
    }
    if (!AudioInput::start()) {
        notify(IAudioEntityNotification::neStartFailed);
        return false;
    }
    // A thread that ended by itself (a failed load, the end of playback)
    // is collected before a new one takes its place.
    if (_streamingThread.joinable()) {
        _streamingThread.join();
    }
    // A playback that ran to its end is still registered for the tick.  Left
    // there, that tick would go on with the old position and countdown
    // while the new thread reloads the audio it reads, and deliver or end
    // the new playback before it has started.
    if (IAudioDeviceEngine* engine = getEngine(); engine != nullptr) {
        engine->unregisterFromHighResolutionTimer(this, kTickPeriodNs);
    }
    _running.store(true);
    if (!startThread(_streamingThread, "fileMicrophone", [this] { stream(); })) {
        _running.store(false);
        AudioInput::stop();
        notify(IAudioEntityNotification::neStartFailed);
        return false;
    }
    return true;
}

void FileMicrophone::stop()
{
    {
        std::lock_guard<std::mutex> hold(_wakeLock);
        _running.store(false);
    }
    _wake.notify_all();
    if (IAudioDeviceEngine* engine = getEngine(); engine != nullptr) {
        engine->unregisterFromHighResolutionTimer(this, kTickPeriodNs);
    }
    if (_streamingThread.joinable()) {
        _streamingThread.join();
    }
    AudioInput::stop();
    notify(IAudioEntityNotification::neStopped);
}

void FileMicrophone::stream()
{
    PlatformSetThreadName("fileMicrophone");
    const int32_t rate = getInternalRate();
    const int32_t channels = getInternalChannels();
    const char* path = _path.c_str();
    // A stop ends a long load or conversion between its steps instead of
    // waiting for the whole file; that is a stop, not a failure to report.
    bool stopped = false;
    const std::function<bool()> keepGoing = [this, &stopped] {
        stopped = !_running.load();
        return !stopped;
    };
    if (_sourceAudio) {
        _cachedAudio.copyFrom(*_sourceAudio.get());
    } else if (_cachedAudio.loadRiff(path, keepGoing)) {
        if (_loadedAudioSink) {
            // A copy of its own: ours is converted in place below.
            auto loaded = HeldReference<CachedAudioResource>::hold(new CachedAudioResource());
            loaded->copyFrom(_cachedAudio);
            _loadedAudioSink(loaded.get());
            // Later starts of this microphone play what this one read, as
            // they would from the cache, rather than read the file again.
            _sourceAudio = std::move(loaded);
        }
    } else if (stopped || !_cachedAudio.loadRaw(path, rate, channels, keepGoing)) {
        if (!stopped) {
            notify(IAudioEntityNotification::neStartFailed);
        }
        return;
    }
    const bool converted = _cachedAudio.resampleTo(rate, channels, keepGoing);
    if (!converted && !stopped) {
        notify(IAudioEntityNotification::neStartFailed);
        LOGE(kTag, "unsupported format for '%s'", path);
        return;
    }
    if (converted && _running.load()) {
        uint64_t ticks = static_cast<uint64_t>(_streamingIntervalMs > 0 ? _streamingIntervalMs : 0) / kTickMs;
        if (ticks == 0) {
            // Zero ticks would never count down to a slice: the file would
            // play nothing and say nothing.
            static std::once_flag said;
            std::call_once(said, [this] {
                LOGW(kTag, "uriStreamingIntervalMs of %d is below %d ms, streaming one slice per %d ms",
                     _streamingIntervalMs, kTickMs, kTickMs);
            });
            ticks = 1;
        }
        // Each start plays every pass it was set up for, not what an
        // earlier playback left over.
        _position = 0;
        _repeatsLeft = _repeatCount;
        _ticksPerSlice = ticks;
        _countdown = ticks;
        _sliceSamples = static_cast<uint64_t>(rate * channels / 1000) * ticks * kTickMs;
        if (_cachedAudio.sampleCount() < _sliceSamples) {
            LOGD(kTag, "'%s' is shorter than one slice, padded with silence", path);
        }
        // Slices are whole: a file's last part slice is played padded with
        // silence, not dropped with the end of its last word.
        const uint64_t slices = (_cachedAudio.sampleCount() + _sliceSamples - 1) / _sliceSamples;
        _cachedAudio.padTo(std::max<uint64_t>(slices, 1) * _sliceSamples);
        notify(IAudioEntityNotification::neStarted);
        if (IAudioDeviceEngine* engine = getEngine(); engine != nullptr) {
            engine->registerForHighResolutionTimer(this, kTickPeriodNs);
            // A stop that came while registering has already left the
            // timer; this registration must not outlive it.
            if (!_running.load()) {
                engine->unregisterFromHighResolutionTimer(this, kTickPeriodNs);
            }
        }
        std::unique_lock<std::mutex> hold(_wakeLock);
        _wake.wait(hold, [this] { return !_running.load(); });
    }
    LOGD(kTag, "ended streaming file '%s'", path);
}

void FileMicrophone::onHighResTimerPreTick(uint64_t, uint64_t) {}

void FileMicrophone::onHighResTimerTick(uint64_t, uint64_t)
{
    if (!_running.load() || _ticksPerSlice == 0) {
        return;
    }
    if (--_countdown != 0) {
        return;
    }
    _countdown = _ticksPerSlice;
    if (_position + _sliceSamples > _cachedAudio.sampleCount()) {
        if (_infinite) {
            LOGD(kTag, "restarting infinite streaming on '%s'", _path.c_str());
            _position = 0;
        } else if (_repeatsLeft <= 0) {
            {
                std::lock_guard<std::mutex> hold(_wakeLock);
                _running.store(false);
            }
            _wake.notify_all();
            LOGD(kTag, "end of file on '%s'", _path.c_str());
            notify(IAudioEntityNotification::nePlaybackCompleted);
            return;
        } else {
            _position = 0;
            _repeatsLeft -= 1;
            LOGD(kTag, "restarting looped streaming on '%s', %d repeats left", _path.c_str(), _repeatsLeft);
        }
    }
    notifyTargets(_cachedAudio.samples() + _position, static_cast<size_t>(_sliceSamples));
    _position += _sliceSamples;
}

void FileMicrophone::onHighResTimerPostTick(uint64_t, uint64_t) {}

void FileMicrophone::addRefTarget()
{
    addRef();
}

void FileMicrophone::releaseTarget()
{
    release();
}
