#include "engine/devices/AudioInput.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config/Audio.hpp"
#include "engine/audio/Agc.hpp"
#include "engine/audio/AudioUtils.hpp"
#include "engine/audio/Denoiser.hpp"
#include "engine/audio/EchoCanceller.hpp"
#include "engine/audio/Vad.hpp"
#include "engine/devices/IAudioDeviceEngine.hpp"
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
    if (getSampleRate() != internalRate || getChannels() != internalChannels) {
        createResampler(getSampleRate(), getChannels(), internalRate, internalChannels);
    }
    if (_echoCanceller != nullptr) {
        _echoCanceller->setActive(true);
    }
    return true;
}

void AudioInput::stop()
{
    CORVEL_TRACK_OPERATION();
    if (_echoCanceller != nullptr) {
        _echoCanceller->setActive(false);
    }
    resetPowerMeter();
}

void AudioInput::setEngine(IAudioDeviceEngine* engine)
{
    _engine = engine;
}

void AudioInput::setEchoCanceller(AudioUtils::IAcousticEchoCanceller* canceller)
{
    _echoCanceller = canceller;
    if (canceller != nullptr) {
        canceller->setMicrophone(this);
    }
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
        if (!encoder->start()) {
            // An encoder that did not start cannot encode this input's
            // audio: the target is refused as if the codec were unknown,
            // instead of registering and then never receiving a frame.
            LOGE(kTag, "cannot create encoder %u / %d", codecType, framingMs);
            delete encoder;
            if (failed != nullptr) {
                *failed = true;
            }
            return _targetCount;
        }
        if (encoder->getMaxEncodedBytes() > _encodedFrame.size()) {
            _encodedFrame.resize(encoder->getMaxEncodedBytes());
        }
        EncoderEntry created;
        created.codecType = codecType;
        created.framingMs = framingMs;
        created.blockCount = blockCount;
        created.encoder.reset(encoder);
        _entries.push_back(std::move(created));
        entry = _entries.end() - 1;
        LOGD(kTag, "added encoder %u / %d / %p", codecType, framingMs, static_cast<void*>(encoder));
    }
    entry->targets.push_back(target);
    IEncoder& encoder = *entry->encoder;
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
        if (entry->targets.empty()) {
            LOGD(kTag, "deleting encoder %p", static_cast<void*>(entry->encoder.get()));
            if (_entries.size() == 1) {
                // The last encoder: nothing else sends what it holds.
                keepEncoderInput(*entry->encoder);
            }
            entry->encoder->stop();
            _entries.erase(entry);
        }
        break;
    }
    return _targetCount;
}

void AudioInput::finishTarget(IAudioCapturedNotification* target)
{
    for (EncoderEntry& entry : _entries) {
        if (std::find(entry.targets.begin(), entry.targets.end(), target) == entry.targets.end()) {
            continue;
        }
        if (entry.targets.size() != 1 || !entry.encoder->drainInput()) {
            return;
        }
        for (;;) {
            uint64_t samplesCovered = 0;
            const size_t frameBytes = entry.encoder->encode(_encodedFrame.data(), samplesCovered);
            if (frameBytes == 0) {
                break;
            }
            target->onAudioCaptureEncoded(_encodedFrame.data(), frameBytes, samplesCovered, 0);
        }
        // Sent, so nothing of it is kept for the host to take back.
        entry.encoder->reset();
        return;
    }
}

void AudioInput::unregisterAllNotificationTargets()
{
    // Encoders of one input hold the newest samples of one stream: the
    // longest part-frame holds every shorter one.
    IEncoder* longest = nullptr;
    for (EncoderEntry& entry : _entries) {
        if (longest == nullptr || entry.encoder->bufferedSamples() > longest->bufferedSamples()) {
            longest = entry.encoder.get();
        }
    }
    if (longest != nullptr) {
        keepEncoderInput(*longest);
    }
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
    ReferencedBuffer* copy = _engine->allocateInputAudioBuffer(samples, count);
    if (copy == nullptr) {
        return;
    }
    // Both references go back whether the task runs or is destroyed unrun.
    HeldReference<ReferencedBuffer> block = HeldReference<ReferencedBuffer>::adopt(copy);
    HeldReference<AudioInput> self = HeldReference<AudioInput>::hold(this);
    _engine->mainQueue().submit("notifyTargets", [self = std::move(self), block = std::move(block)]() {
        self->processCaptured(reinterpret_cast<int16_t*>(block->bytes()),
                              static_cast<size_t>(block->size() / sizeof(int16_t)));
    });
}

void AudioInput::notifyTargetsInOrder(const int16_t* samples, size_t count)
{
    if (_engine == nullptr || samples == nullptr || count == 0) {
        return;
    }
    if (TaskExecutor::current() != &_engine->mainQueue()) {
        notifyTargets(samples, count);
        return;
    }
    // The chain works in place: on a copy, never on the caller's samples.
    ReferencedBuffer* copy = _engine->allocateInputAudioBuffer(samples, count);
    if (copy == nullptr) {
        return;
    }
    HeldReference<ReferencedBuffer> block = HeldReference<ReferencedBuffer>::adopt(copy);
    processCaptured(reinterpret_cast<int16_t*>(block->bytes()), static_cast<size_t>(block->size() / sizeof(int16_t)));
}

void AudioInput::processCaptured(int16_t* samples, size_t count)
{
    CORVEL_TRACK_OPERATION();
    int vadResult = 0;
    count = processInput(samples, count, vadResult);
    if (count == 0) {
        return;
    }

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
        keepUntaken(samples, count, false);
        return;
    }
    if (_keepsUntaken) {
        // Blocks left untaken before this one were a pause of the
        // transmission (a mute), not its cut end: nothing to take back.
        std::lock_guard<std::mutex> hold(_untakenLock);
        _untaken.clear();
    }
    if (FILE* dump = pcmFile()) {
        std::fwrite(samples, sizeof(int16_t), count, dump);
    }
    // Every encoder is fed, even one whose own targets declined the block:
    // its stream stays continuous for when they want it again.
    for (EncoderEntry& entry : _entries) {
        entry.encoder->appendInput(samples, count);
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

void AudioInput::keepUntaken(const int16_t* samples, size_t count, bool older)
{
    if (!_keepsUntaken || samples == nullptr || count == 0) {
        return;
    }
    std::lock_guard<std::mutex> hold(_untakenLock);
    _untaken.insert(older ? _untaken.begin() : _untaken.end(), samples, samples + count);
    if (_untaken.size() > kMaxUntakenSamples) {
        _untaken.erase(_untaken.begin(), _untaken.end() - static_cast<std::ptrdiff_t>(kMaxUntakenSamples));
    }
}

void AudioInput::keepEncoderInput(IEncoder& encoder)
{
    // Only what waits in the encoder's own buffer, in the input's format: a
    // codec module or a resampler may hold more, which stays lost.  The
    // encoder took it before any block kept since (a taken block empties the
    // list), so it goes in front.
    const SmartBuffer<int16_t>& input = encoder.inputBuffer();
    keepUntaken(input.data(), static_cast<size_t>(input.length()), true);
}

size_t AudioInput::takeUntaken(int16_t* out, size_t count)
{
    if (out == nullptr || count == 0) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(_untakenLock);
    const size_t taken = std::min(count, _untaken.size());
    std::copy_n(_untaken.begin(), taken, out);
    _untaken.erase(_untaken.begin(), _untaken.begin() + static_cast<std::ptrdiff_t>(taken));
    return taken;
}

size_t AudioInput::processInput(int16_t* samples, size_t count, int& vadResult)
{
    if (_echoCanceller != nullptr) {
        _echoCanceller->process(samples, 0, count);
        // The canceller passes on whole frames only, so its output is never
        // longer than the block and goes back into the block's own storage.
        count = std::min(count, _echoCanceller->getProcessedCount());
        if (count > 0) {
            std::memmove(samples, _echoCanceller->getProcessedSamples(), count * sizeof(int16_t));
        }
    }
    if (AudioUtils::Denoiser* suppressor = denoiser()) {
        count = suppressor->process(samples, count);
    }
    vadResult = 0;
    if (_vad != nullptr) {
        vadResult = classify(samples, count);
    }
    if (AudioUtils::Agc* gainControl = agc()) {
        gainControl->process(samples, count);
        count = gainControl->takeProcessed(samples, count);
    }
    return count;
}

int AudioInput::classify(const int16_t* samples, size_t count)
{
    if (getInternalChannels() != 2) {
        return _vad->process(samples, count);
    }
    // The detector is set up for the internal rate as one channel: a stereo
    // block is judged on its left channel, not on interleaved pairs that it
    // would take for audio at twice the rate.
    const size_t frames = count / 2;
    if (_vadScratch.capacity() < frames) {
        _vadScratch.reserve(frames);
    }
    int16_t* left = _vadScratch.data();
    for (size_t i = 0; i < frames; ++i) {
        left[i] = samples[2 * i];
    }
    return _vad->process(left, frames);
}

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
            if (self->restartable) {
                self->stop();
                self->start();
            }
        },
        0, this);
}
