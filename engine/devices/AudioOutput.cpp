/*
 * Turns the audio of registered sources into playback blocks and tracks how much a device has
 * queued. The first source added starts the device. A poll either drains the pending output
 * directly or runs a mix on the engine's main queue, which goes through the output chain and ends
 * in onAudioPolled. Queue reports and restart requests from other threads are posted to that same
 * queue, so the state they touch needs no lock; only the pending output has one. Posted tasks hold
 * a reference to the speaker and carry it as their tag, which lets a stop drop them together.
 */
#include "engine/devices/AudioOutput.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config/Audio.hpp"
#include "engine/audio/Agc.hpp"
#include "engine/audio/AudioUtils.hpp"
#include "engine/audio/Denoiser.hpp"
#include "engine/audio/EchoCanceller.hpp"
#include "engine/devices/IAudioDeviceEngine.hpp"
#include "runtime/HeldReference.hpp"
#include "runtime/Logger.hpp"

namespace
{
const char* const kTag = "AudioOutput";

} // namespace

AudioOutput::AudioOutput() : _clock(&TaskExecutor::steadyClock())
{
    setChannels(2);
    setDirection(2);
}

AudioOutput::~AudioOutput() = default;

int64_t AudioOutput::nowMs()
{
    return _clock->nowNs() / 1000000;
}

void AudioOutput::setClock(TaskExecutor::Clock* clock)
{
    _clock = clock != nullptr ? clock : &TaskExecutor::steadyClock();
}

// Resets the counters and sizes the pending output, but does not touch the device: that starts
// with the first source.
bool AudioOutput::start()
{
    CORVEL_TRACK_OPERATION();
    _queuedSamples = 0;
    _queuedMs = 0;
    _startedAtMs = nowMs();
    const ConfigurationObjects::EnginePolicyAudio& policy = getAudioPolicy();
    {
        std::lock_guard<std::mutex> hold(_pendingLock);
        _pendingOutput.clear();
        // Half a second of the internal format: 16000 Hz mono gives 16000 * 1 / 2 = 8000 samples.
        // A negative product becomes 0 instead of wrapping to a huge unsigned bound.
        const int64_t maxPending = static_cast<int64_t>(policy.internalRate) * policy.internalChannels / 2;
        _maxPending = maxPending > 0 ? static_cast<uint64_t>(maxPending) : 0;
        if (_pendingOutput.capacity() < _maxPending) {
            _pendingOutput.reserve(_maxPending);
        }
    }
    faultTimeMs.store(0);
    started = true;
    return true;
}

void AudioOutput::stop()
{
    CORVEL_TRACK_OPERATION();
    if (!_sources.empty()) {
        LOGW(kTag, "stopping an audio output device that has registered sources");
    }
    internalStop();
}

void AudioOutput::internalStop()
{
    CORVEL_TRACK_OPERATION();
    // Queued mixes hold references and lent buffers: drop them before the
    // device goes, so none fills a buffer its reader has given up on.
    if (_engine != nullptr) {
        // The tag covers every task this class posts, so queue depth updates and a requested
        // restart that have not run yet are dropped along with the mixes.
        _engine->mainQueue().removeTasksWithTag(this);
    }
    stopDevice();
    _startedAtMs = 0;
    // Zero disarms the inactivity check, so housekeeping does not stop an already stopped device
    // again on each pass.
    _lastSourceChangeMs = 0;
    // Taken only after stopDevice has returned: a device thread may need this lock to finish its
    // last poll, and stopDevice may be waiting for that thread.
    std::lock_guard<std::mutex> hold(_pendingLock);
    _pendingOutput.clear();
}

void AudioOutput::mute()
{
    LOGF(kTag, "cannot call mute on this device!");
}

void AudioOutput::unmute()
{
    LOGF(kTag, "cannot call unmute on this device!");
}

void AudioOutput::checkForInactivity()
{
    CORVEL_TRACK_OPERATION();
    // Zero means that no source has left since the last stop. A source added again does not clear
    // the time, so the list itself must be empty too.
    if (_lastSourceChangeMs == 0 || !_sources.empty()) {
        return;
    }
    const auto idleMs = static_cast<uint64_t>(nowMs() - _lastSourceChangeMs);
    // Strictly greater: at exactly 5000 ms the device still runs, and the first check after that
    // stops it.
    if (idleMs > static_cast<uint64_t>(kInactivityStopMs)) {
        LOGD(kTag, "stopping audio output device %d due to inactivity", getDeviceId());
        internalStop();
    }
}

void AudioOutput::setEngine(IAudioDeviceEngine* engine)
{
    _engine = engine;
}

IAudioDeviceEngine* AudioOutput::getEngine()
{
    return _engine;
}

void AudioOutput::setEchoCanceller(AudioUtils::IAcousticEchoCanceller* canceller)
{
    _echoCanceller = canceller;
    if (canceller != nullptr) {
        canceller->setSpeaker(this);
    }
}

AudioUtils::IAcousticEchoCanceller* AudioOutput::getEchoCanceller()
{
    return _echoCanceller;
}

void AudioOutput::addSource(IAudioSource* source)
{
    if (source == nullptr || std::find(_sources.begin(), _sources.end(), source) != _sources.end()) {
        return;
    }
    const bool wasEmpty = _sources.empty();
    _sources.push_back(source);
    // Only the change from empty to one source sets up and starts the device. A source that
    // returns before the inactivity stop takes this path again, so startDevice can be called on a
    // device that is still running.
    if (!wasEmpty) {
        return;
    }
    const int internalRate = getInternalRate();
    const int internalChannels = getInternalChannels();
    // Converts from the internal format to the device's own, and is needed only when rate or
    // channel count differ. It and the noise suppressor are created before startDevice, because a
    // started device may ask for audio at once.
    if (getSampleRate() != internalRate || getChannels() != internalChannels) {
        createResampler(internalRate, internalChannels, getSampleRate(), getChannels());
    }
    if (getDenoise()) {
        createDenoiser(internalRate, internalChannels);
        LOGI(kTag, "denoising enabled for: %s", descriptor().toString().c_str());
    }
    startDevice();
}

void AudioOutput::removeSource(IAudioSource* source)
{
    const auto found = std::find(_sources.begin(), _sources.end(), source);
    if (found == _sources.end()) {
        return;
    }
    _sources.erase(found);
    // Each removal stamps the time, so the idle period counts from the last source to leave.
    // Removing an unknown source returns earlier and does not prolong it.
    _lastSourceChangeMs = nowMs();
}

void AudioOutput::removeAllSources()
{
    if (_sources.empty()) {
        return;
    }
    _sources.clear();
    _lastSourceChangeMs = nowMs();
}

bool AudioOutput::setVolumeLevels(int /*leftPercent*/, int /*rightPercent*/)
{
    LOGF(kTag, "cannot set volume levels on this device!");
    return false;
}

void AudioOutput::setReservedFlag(bool flag)
{
    _reservedFlag = flag;
}

void AudioOutput::onAudioPolled(size_t /*count*/, void* /*context1*/, void* /*context2*/)
{
    LOGF(kTag, "override onAudioPolled!");
}

void AudioOutput::restartDevice()
{
    stopDevice();
    startDevice();
}

int AudioOutput::getQueuedSampleCount()
{
    return _queuedSamples;
}

int AudioOutput::getQueuedMs()
{
    return _queuedMs;
}

const ConfigurationObjects::EnginePolicyAudio& AudioOutput::getAudioPolicy()
{
    return _engine != nullptr ? _engine->getAudioPolicy() : IAudioDeviceEngine::defaultAudioPolicy();
}

size_t AudioOutput::samplesPerPeriod(int periodMs)
{
    // A negative period would turn into an enormous unsigned one in the cast below. For a valid
    // one, 20 ms at 16000 Hz mono gives 320 samples.
    if (periodMs <= 0) {
        return 0;
    }
    return static_cast<size_t>(AudioUtils::msToSamples(getInternalRate(), getInternalChannels(),
                                                       static_cast<uint64_t>(periodMs)));
}

void AudioOutput::pollIntoV2(int16_t* buffer, size_t count, void* context1, void* context2)
{
    CORVEL_TRACK_OPERATION();
    if (_pendingOutputMode.load(std::memory_order_acquire)) {
        // A partial take is handed over with its own smaller count and is not padded. Only when
        // nothing is pending does the device get a full block of silence.
        const size_t taken = takePendingOutput(buffer, count);
        if (taken > 0) {
            onAudioPolled(taken, context1, context2);
        } else {
            std::memset(buffer, 0, count * sizeof(int16_t));
            onAudioPolled(count, context1, context2);
        }
        return;
    }
    bool posted = false;
    if (_engine != nullptr) {
        // The reference keeps the speaker alive until the mix has run. The buffer is captured as a
        // bare pointer, so its lifetime stays the caller's duty.
        HeldReference<AudioOutput> self = HeldReference<AudioOutput>::hold(this);
        // The mix belongs to the main queue; while that queue sleeps the
        // reading thread mixes as the queue's own task, which spares two
        // thread wake-ups per block.  Safe from a host queue's worker too:
        // a mix never waits for another queue, and the host never reads
        // while it holds what the engine's tasks wait for.
        posted = _engine->mainQueue().submitOrRunIfIdle(
            "pollIntoV2",
            [self = std::move(self), buffer, count, context1, context2]() {
                self->mixSources(buffer, count, context1, context2);
            },
            this, TaskExecutor::InlineFrom::anyWorker);
    }
    // Also reached without an engine, so a poll outside pending-output mode is answered in that
    // case too.
    if (!posted) {
        // The closure (and the reference it held) is gone already; the caller
        // still gets a block, of silence.
        LOGE(kTag, "pollIntoV2 submission failure");
        std::memset(buffer, 0, count * sizeof(int16_t));
        onAudioPolled(count, context1, context2);
    }
}

size_t AudioOutput::mixSources(int16_t* buffer, size_t count, void* context1, void* context2)
{
    CORVEL_TRACK_OPERATION();
    std::memset(buffer, 0, count * sizeof(int16_t));
    size_t produced = 0;
    // One set of settings for the whole mix, not reset between sources:
    // every source fills all four, and one that leaves a setting alone is
    // mixed with the previous source's value rather than a default.
    bool muted = false;
    int left = 0;
    int right = 0;
    int gain = 0;
    const bool stereo = getInternalChannels() == 2;
    bool first = true;
    for (IAudioSource* source : _sources) {
        source->getSettings(&muted, &left, &right, &gain);
        size_t n = 0;
        // Neutral settings let the source write straight into the block without a copy. The last
        // argument tells it to add to what is there, which the first source must not do.
        if (!muted && left == 100 && right == 100 && gain == 0) {
            n = source->pollSourceAudio(buffer, count, !first);
        } else {
            if (_scratch.capacity() < count) {
                _scratch.reserve(2 * count);
            }
            int16_t* scratch = _scratch.data();
            // A muted source is polled as well: its samples are discarded, but their number still
            // counts as produced.
            n = source->pollSourceAudio(scratch, count, false);
            n = std::min(n, count);
            if (n > 0 && !muted) {
                if (gain != 0) {
                    AudioUtils::applyGain(scratch, n, 1, gain);
                }
                if (left != 100 || right != 100) {
                    if (stereo) {
                        // Volume works on left and right pairs, so 640 interleaved samples are
                        // passed as 320 frames of 2 channels. The gain above is the same for both
                        // sides and can treat them as one flat run.
                        AudioUtils::applyVolume(scratch, n / 2, 2, left, right);
                    } else {
                        AudioUtils::applyVolume(scratch, n, 1, left, right);
                    }
                }
                if (first) {
                    std::memcpy(buffer, scratch, n * sizeof(int16_t));
                } else {
                    AudioUtils::mixSaturated(scratch, buffer, n);
                }
            }
        }
        n = std::min(n, count);
        // The longest source decides: with 320 and 480 samples in a block of 640, 480 count as
        // produced and the last 160 are silence.
        produced = std::max(produced, n);
        if (first && n < count) {
            // The first source wrote its samples; whatever it left behind
            // must not carry the previous block into the later sources' sums.
            std::memset(buffer + n, 0, (count - n) * sizeof(int16_t));
        }
        first = false;
    }
    // Meter and dump see the plain mix, before noise suppression and gain control change it.
    updatePowerMeter(buffer, count);
    if (FILE* dump = pcmFile()) {
        std::fwrite(buffer, sizeof(int16_t), count, dump);
    }
    if (produced < count) {
        std::memset(buffer + produced, 0, (count - produced) * sizeof(int16_t));
    }
    _lastMixProduced = produced;
    size_t result = processOutput(buffer, count);
    onAudioPolled(result, context1, context2);
    return result;
}

size_t AudioOutput::processOutput(int16_t* buffer, size_t count)
{
    if (AudioUtils::Denoiser* suppressor = denoiser()) {
        // The mix keeps its full count whatever the suppressor returns.
        suppressor->process(buffer, count);
    }
    if (_echoCanceller != nullptr) {
        // The canceller's reference is the full block after noise suppression but before gain
        // control, which may hold samples back.
        _echoCanceller->bufferFarEnd(buffer, count);
    }
    AudioUtils::Agc* gainControl = agc();
    if (gainControl == nullptr) {
        return count;
    }
    // The gain control levels whole 10 ms frames: what it hands back lags
    // what went in, and can be less than the block (0 included).
    gainControl->process(buffer, count);
    return gainControl->takeProcessed(buffer, count);
}

void AudioOutput::appendPendingOutput(const int16_t* samples, size_t count)
{
    CORVEL_TRACK_OPERATION();
    std::lock_guard<std::mutex> hold(_pendingLock);
    const uint64_t pending = _pendingOutput.length();
    if (pending + count > _maxPending) {
        // Drops the oldest samples to make room. With a bound of 8000, 7900 pending and 320
        // arriving, 220 go and exactly 8000 remain.
        _pendingOutput.consume(pending + count - _maxPending);
    }
    _pendingOutput.append(samples, count);
}

size_t AudioOutput::takePendingOutput(int16_t* buffer, size_t count)
{
    CORVEL_TRACK_OPERATION();
    std::lock_guard<std::mutex> hold(_pendingLock);
    const size_t taken = static_cast<size_t>(std::min<uint64_t>(count, _pendingOutput.length()));
    if (taken == 0) {
        return 0;
    }
    std::memcpy(buffer, _pendingOutput.data(), taken * sizeof(int16_t));
    _pendingOutput.consume(taken);
    return taken;
}

void AudioOutput::setQueuedSampleCount(int samples)
{
    postQueueTask("setQueuedSampleCount", 0, samples);
}

void AudioOutput::onBufferSubmitted(size_t samples)
{
    postQueueTask("onBufferSubmitted", 1, static_cast<int64_t>(samples));
}

void AudioOutput::onBufferReturned(size_t samples)
{
    postQueueTask("onBufferReturned", 2, static_cast<int64_t>(samples));
}

void AudioOutput::postQueueTask(const char* name, int kind, int64_t value)
{
    if (_engine == nullptr) {
        return;
    }
    HeldReference<AudioOutput> self = HeldReference<AudioOutput>::hold(this);
    _engine->mainQueue().submit(
        name, [self = std::move(self), kind, value]() { self->applyQueuedSamples(kind, value); }, 0, this);
}

void AudioOutput::applyQueuedSamples(int kind, int64_t value)
{
    int64_t samples = value;
    // Kind 1 adds a submitted buffer, kind 2 subtracts a returned one, and any other kind sets the
    // value as reported. The sum is formed in 64 bits and anything below 1 becomes 0, so returning
    // more than was counted cannot leave a negative depth.
    if (kind == 1) {
        samples = static_cast<int64_t>(_queuedSamples) + value;
    } else if (kind == 2) {
        samples = static_cast<int64_t>(_queuedSamples) - value;
    }
    if (samples < 1) {
        _queuedSamples = 0;
        _queuedMs = 0;
        return;
    }
    _queuedSamples = static_cast<int>(samples);
    // A device described with a rate below 1 kHz has no whole samples per ms.
    const int64_t samplesPerMs = static_cast<int64_t>(getSampleRate() / 1000) * getChannels();
    // Uses the device's format, not the internal one: 960 samples at 48000 Hz stereo are 960 / (48
    // * 2) = 10 ms.
    _queuedMs = samplesPerMs > 0 ? static_cast<int>(samples / samplesPerMs) : 0;
}

void AudioOutput::requestAsyncDeviceRestart()
{
    if (_engine == nullptr) {
        return;
    }
    HeldReference<AudioOutput> self = HeldReference<AudioOutput>::hold(this);
    _engine->mainQueue().submit(
        "requestAsyncDeviceRestart",
        [self = std::move(self)]() {
            // Checked when the task runs, not when it was requested, so a change made in between
            // counts.
            if (self->restartable) {
                self->stopDevice();
                self->startDevice();
            }
        },
        0, this);
}
