/*
 * Holds what decoders share: resampler set-up, the room check, conversion inside the caller's
 * buffer and the draining of leftover samples. A decoder calls fits before writing, decodes at its
 * own rate into pcm, then calls convertInPlace. That call also marks the resampler as holding
 * samples, which is what lets drainResampler act when a stream ends.
 */
#include "engine/media/IDecoder.hpp"

#include "engine/audio/Resampler.hpp"

#include <algorithm>

IDecoder::IDecoder() = default;

IDecoder::~IDecoder() = default;

bool IDecoder::start()
{
    if (getCodecSampleRate() == getInternalRate() && getCodecChannels() == getInternalChannels()) {
        return true;
    }
    createResampler(getCodecSampleRate(), getCodecChannels(), getInternalRate(), getInternalChannels());
    return true;
}

bool IDecoder::supportsPlc()
{
    return false;
}

bool IDecoder::carriesState() const
{
    return true;
}

int64_t IDecoder::generatePlc(int16_t* /*pcm*/, size_t /*capacity*/)
{
    // The default conceals nothing, and reports that as success with no samples.
    _lastDecodeStatus = kStatusOk;
    return 0;
}

size_t IDecoder::engineSamplesFor(size_t codecSamples)
{
    const AudioUtils::Resampler* converter = resampler();
    if (converter == nullptr) {
        return codecSamples;
    }
    // Any channel count other than 2 is treated as mono.
    const size_t inChannels = converter->inChannels() == 2 ? 2 : 1;
    const size_t outChannels = converter->outChannels() == 2 ? 2 : 1;
    const size_t frames = codecSamples / inChannels;
    if (converter->inRate() == converter->outRate()) {
        return frames * outChannels;
    }
    const auto outRate = static_cast<uint64_t>(converter->outRate() > 0 ? converter->outRate() : 0);
    const auto inRate = static_cast<uint64_t>(converter->inRate() > 0 ? converter->inRate() : 1);
    // Rounded up, plus a frame either side for the converter's wander.
    const uint64_t outFrames = (frames * outRate + inRate - 1) / inRate + 2;
    return static_cast<size_t>(outFrames) * outChannels + converter->pending();
}

bool IDecoder::fits(size_t codecSamples, size_t capacity)
{
    // Both sizes matter because the codec output lands in the same buffer first. Going from 48000
    // to 16000 Hz mono, 960 samples shrink to about 322 but still need room for 960.
    return codecSamples <= capacity && engineSamplesFor(codecSamples) <= capacity;
}

int64_t IDecoder::convertInPlace(int16_t* pcm, size_t count, size_t capacity)
{
    AudioUtils::Resampler* converter = resampler();
    if (converter == nullptr) {
        return static_cast<int64_t>(count);
    }
    // Set even if no samples come out, since the converter may have kept the input.
    _resamplerHolds = true;
    const size_t converted = converter->process(pcm, count, pcm, capacity);
    if (converted == 0) {
        _lastDecodeStatus = kStatusResamplerEmpty;
    }
    return static_cast<int64_t>(converted);
}

size_t IDecoder::drainResampler(int16_t* pcm, size_t capacity)
{
    AudioUtils::Resampler* converter = resampler();
    if (converter == nullptr || !_resamplerHolds) {
        return 0;
    }
    // Cleared before the flush, so a second drain returns 0 until convertInPlace runs again.
    _resamplerHolds = false;
    if (!converter->flush()) {
        converter->reset();
        return 0;
    }
    const size_t channels = converter->outChannels() == 2 ? 2 : 1;
    size_t count = std::min(converter->pending(), pcm != nullptr ? capacity : 0);
    // Trims to whole frames: 37 samples of room in stereo yield 36. A null pcm counts as no room.
    count -= count % channels;
    const size_t taken = converter->take(pcm, count);
    // What does not fit the caller's room would only come out at the start
    // of the next stream.
    converter->reset();
    return taken;
}
