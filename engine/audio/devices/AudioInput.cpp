/*
 * Fans captured PCM out to subscribed targets, with one encoder shared by targets that ask for the
 * same format. notifyTargets copies a block on the capturing thread and queues it; processCaptured
 * then runs on the engine's main queue, asks each target whether it wants the block, and feeds the
 * encoders only if at least one does. The encoder entries and the encoded-frame buffer have no
 * lock here, so registering and unregistering must not overlap with processCaptured. An engine has
 * to be set first: without one, blocks are dropped and no encoder can be created.
 */
#include "engine/audio/devices/AudioInput.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config/Audio.hpp"
#include "engine/audio/AudioUtils.hpp"
#include "engine/audio/devices/IAudioDeviceEngine.hpp"
#include "engine/media/IEncoder.hpp"
#include "runtime/HeldReference.hpp"
#include "runtime/Logger.hpp"
#include "runtime/ReferencedBuffer.hpp"
#include "runtime/TaskExecutor.hpp"

namespace
{
const char* const kTag = "AudioInput";
} // namespace

AudioInput::AudioInput() : _encodedFrame(kEncodedFrameBytes)
{
    setChannels(1);
    setDirection(1);
}

AudioInput::~AudioInput()
{
    unregisterAllNotificationTargets();
}

bool AudioInput::start()
{
    CORVEL_TRACK_OPERATION();
    LOGD(kTag, "starting: %s", descriptor().toString().c_str());
    const int internalRate = getInternalRate();
    const int internalChannels = getInternalChannels();
    if (getDenoise()) {
        createDenoiser(internalRate, internalChannels);
        LOGI(kTag, "denoising enabled for: %s", descriptor().toString().c_str());
    }
    // A device already in the internal format needs no resampler; a 48000 Hz mono device against
    // an internal 16000 Hz mono format gets one.
    if (getSampleRate() != internalRate || getChannels() != internalChannels) {
        createResampler(getSampleRate(), getChannels(), internalRate, internalChannels);
    }
    return true;
}

void AudioInput::stop()
{
    CORVEL_TRACK_OPERATION();
    resetPowerMeter();
}

void AudioInput::setEngine(IAudioDeviceEngine* engine)
{
    _engine = engine;
}

void AudioInput::setEchoCanceller(AudioUtils::IAcousticEchoCanceller* canceller)
{
    _echoCanceller = canceller;
}

AudioUtils::IAcousticEchoCanceller* AudioInput::getEchoCanceller()
{
    return _echoCanceller;
}

void AudioInput::setVad(AudioUtils::Vad* vad)
{
    _vad = vad;
}

AudioUtils::Vad* AudioInput::getVad()
{
    return _vad;
}

int64_t AudioInput::reservedQuery()
{
    return 0;
}

const ConfigurationObjects::EnginePolicyAudio& AudioInput::getAudioPolicy()
{
    return _engine != nullptr ? _engine->getAudioPolicy() : IAudioDeviceEngine::defaultAudioPolicy();
}

// Returns the target count after the call, unchanged for a duplicate or a failure, so the flags
// tell these apart. A duplicate leaves both false; an encoder that cannot be created sets failed,
// so failed has to be read before added. Either pointer may be null.
size_t AudioInput::registerNotificationTarget(IAudioCapturedNotification* target, bool* added, bool* failed)
{
    if (failed != nullptr) {
        *failed = false;
    }
    for (const EncoderEntry& entry : _entries) {
        if (std::find(entry.targets.begin(), entry.targets.end(), target) != entry.targets.end()) {
            LOGF(kTag, "found %p already subscribed!", static_cast<void*>(target));
            if (added != nullptr) {
                *added = false;
            }
            return _targetCount;
        }
    }
    if (added != nullptr) {
        *added = true;
    }
    const uint32_t codecType = target->getEncoderType();
    const int blockCount = target->getBlockCount();
    // A block count fixes the payload on its own, so framing does not split
    // the sharing key then.
    const int framingMs = blockCount > 0 ? 0 : target->getFramingMs();
    const bool option = target->getEncoderOption();

    // Targets share an encoder when codec, framing and block count all match. With block count 0,
    // requests for 20 ms and 40 ms get separate encoders; with block count 2 both have framing 0
    // and share one. The encoder option is not part of the key, so the first target's option holds
    // for those that join later.
    auto entry = std::find_if(_entries.begin(), _entries.end(), [&](const EncoderEntry& e) {
        return e.codecType == codecType && e.framingMs == framingMs && e.blockCount == blockCount;
    });
    if (entry == _entries.end()) {
        IEncoder* encoder = _engine != nullptr ? _engine->createEncoder(codecType, option) : nullptr;
        if (encoder == nullptr) {
            LOGE(kTag, "cannot create encoder %u / %d", codecType, framingMs);
            if (failed != nullptr) {
                *failed = true;
            }
            return _targetCount;
        }
        encoder->setFramingMs(static_cast<uint16_t>(framingMs));
        encoder->setBlockCount(static_cast<uint16_t>(blockCount));
        encoder->start();
        // encode receives no buffer size, so the one shared buffer must fit the largest frame of
        // any registered encoder. It grows here and is not shrunk when encoders leave.
        if (encoder->getMaxEncodedBytes() > _encodedFrame.size()) {
            _encodedFrame.resize(encoder->getMaxEncodedBytes());
        }
        EncoderEntry created;
        created.codecType = codecType;
        created.framingMs = framingMs;
        created.blockCount = blockCount;
        created.encoder.reset(encoder);
        _entries.push_back(std::move(created));
        // Adding an element can invalidate the iterator the search returned, so it is taken again
        // from the end.
        entry = _entries.end() - 1;
        LOGD(kTag, "added encoder %u / %d / %p", codecType, framingMs, static_cast<void*>(encoder));
    }
    entry->targets.push_back(target);
    IEncoder& encoder = *entry->encoder;
    // The target is told what the encoder reports, which is what it will really receive, rather
    // than the values it asked for.
    target->onAudioCaptureProvidedInfo(encoder.getRtpPayloadType(), encoder.getRtpTsMultiplier(),
                                       encoder.getFramingMs(), encoder.getBlockCount(), encoder.getTxIntervalMs());
    _targetCount += 1;
    return _targetCount;
}

size_t AudioInput::unregisterNotificationTarget(IAudioCapturedNotification* target, bool* removed)
{
    if (removed != nullptr) {
        *removed = false;
    }
    for (auto entry = _entries.begin(); entry != _entries.end(); ++entry) {
        const auto found = std::find(entry->targets.begin(), entry->targets.end(), target);
        if (found == entry->targets.end()) {
            continue;
        }
        entry->targets.erase(found);
        _targetCount -= 1;
        if (removed != nullptr) {
            *removed = true;
        }
        // The last target to leave takes the encoder with it; a later registration with the same
        // key starts a fresh one. Erasing invalidates the loop's iterator, so the loop must end
        // right after.
        if (entry->targets.empty()) {
            LOGD(kTag, "deleting encoder %p", static_cast<void*>(entry->encoder.get()));
            entry->encoder->stop();
            _entries.erase(entry);
        }
        break;
    }
    return _targetCount;
}

void AudioInput::unregisterAllNotificationTargets()
{
    for (EncoderEntry& entry : _entries) {
        entry.encoder->stop();
    }
    _entries.clear();
    _targetCount = 0;
}

void AudioInput::notifyTargets(const int16_t* samples, size_t count)
{
    if (_engine == nullptr || samples == nullptr || count == 0) {
        return;
    }
    // The caller may reuse its buffer as soon as this returns, as a capture loop does, so the
    // queued task needs its own copy. Its size is in bytes: 160 samples come back as 320 bytes and
    // are divided by 2 again in the task.
    ReferencedBuffer* copy = _engine->allocateInputAudioBuffer(samples, count);
    if (copy == nullptr) {
        return;
    }
    // Both references go back whether the task runs or is destroyed unrun.
    HeldReference<ReferencedBuffer> block = HeldReference<ReferencedBuffer>::adopt(copy);
    // Keeps this input alive until the queued task is done, even if its other holders let go
    // meanwhile.
    HeldReference<AudioInput> self = HeldReference<AudioInput>::hold(this);
    _engine->mainQueue().submit("notifyTargets", [self = std::move(self), block = std::move(block)]() {
        self->processCaptured(reinterpret_cast<int16_t*>(block->bytes()),
                              static_cast<size_t>(block->size() / sizeof(int16_t)));
    });
}

void AudioInput::processCaptured(int16_t* samples, size_t count)
{
    CORVEL_TRACK_OPERATION();
    count = processInput(samples, count);
    if (count == 0) {
        return;
    }
    // The detector's verdict (2 voice, 3 no voice); 0 without a detector.
    const int vadResult = 0;

    // Every target is asked, whatever the others answer: each uses the
    // question to follow its own transmit state.
    bool wanted = false;
    for (EncoderEntry& entry : _entries) {
        for (IAudioCapturedNotification* target : entry.targets) {
            if (target->onAudioCapturePreEncode(samples, count, vadResult)) {
                wanted = true;
            }
        }
    }
    if (!wanted) {
        return;
    }
    // The dump gets raw samples after processInput, and only blocks that some target wanted, so
    // declined stretches are absent from it.
    if (FILE* dump = pcmFile()) {
        std::fwrite(samples, sizeof(int16_t), count, dump);
    }
    // Every encoder is fed, even one whose own targets declined the block:
    // its stream stays continuous for when they want it again.
    for (EncoderEntry& entry : _entries) {
        entry.encoder->appendInput(samples, count);
        // A block need not match the encoder's framing, so frames are drawn until encode returns
        // 0. A 20 ms block gives a 10 ms encoder two frames, while a 40 ms encoder yields one only
        // on every second block. Each frame must be delivered before the next encode overwrites
        // the shared buffer.
        for (;;) {
            uint64_t samplesCovered = 0;
            const size_t frameBytes = entry.encoder->encode(_encodedFrame.data(), samplesCovered);
            if (frameBytes == 0) {
                break;
            }
            for (IAudioCapturedNotification* target : entry.targets) {
                target->onAudioCaptureEncoded(_encodedFrame.data(), frameBytes, samplesCovered, vadResult);
            }
        }
    }
}

size_t AudioInput::processInput(int16_t* /*samples*/, size_t count)
{
    // The echo canceller's near end, noise suppression, the detector's
    // verdict and gain control run here, in that order, once their
    // processing classes exist.  Until then the entity can hold none of them
    // and the block passes whole.
    return count;
}

// One channel returns the caller's own pointer and leaves the count alone; any other value yields
// stereo, so 160 samples become 320. The stereo result lives in a scratch buffer that the next
// call overwrites, so it must be used or copied before then.
const int16_t* AudioInput::convertToInternalChannels(int channels, const int16_t* samples, size_t* count)
{
    if (channels == 1) {
        return samples;
    }
    const size_t frames = *count;
    if (_stereoScratch.capacity() < 2 * frames) {
        _stereoScratch.reserve(2 * frames);
    }
    AudioUtils::monoToStereo(samples, _stereoScratch.data(), frames);
    *count = 2 * frames;
    return _stereoScratch.data();
}

void AudioInput::requestAsyncDeviceRestart()
{
    if (_engine == nullptr) {
        return;
    }
    HeldReference<AudioInput> self = HeldReference<AudioInput>::hold(this);
    _engine->mainQueue().submit(
        "requestAsyncDeviceRestart",
        [self = std::move(self)]() {
            // Checked when the task runs, not when it was requested, so a device that stops being
            // restartable while the task waits is left alone. Going through the queue also lets a
            // capture thread ask for a restart without having to join itself in stop.
            if (self->restartable) {
                self->stop();
                self->start();
            }
        },
        0, this);
}
