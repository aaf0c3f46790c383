#include "engine/audio/Resampler.hpp"

#include "engine/audio/AudioUtils.hpp"

#include <samplerate.h>

#include <cstring>

namespace AudioUtils
{

namespace
{

SRC_STATE* state(void* converter)
{
    return static_cast<SRC_STATE*>(converter);
}

// Frames of output room per pass beyond the exact ratio: the sinc converter
// may release a few more frames than the ratio says when its history is full.
constexpr size_t kOutputSlackFrames = 64;

} // namespace

Resampler::Resampler(int32_t inRate, int32_t inChannels, int32_t outRate, int32_t outChannels)
    : _ratio(inRate > 0 ? static_cast<float>(outRate) / static_cast<float>(inRate) : 0.0f),
      _inRate(inRate),
      _inChannels(inChannels),
      _outChannels(outChannels),
      _outRate(outRate)
{
    if (inRate != outRate) {
        int error = 0;
        SRC_STATE* converter = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
        if (converter != nullptr) {
            src_set_ratio(converter, static_cast<double>(_ratio));
        }
        _converter = converter;
    }
}

Resampler::~Resampler()
{
    if (_converter != nullptr) {
        src_delete(state(_converter));
    }
}

size_t Resampler::process(const int16_t* input, size_t inputCount, int16_t* output, size_t outputCapacity)
{
    if (input == nullptr || output == nullptr) {
        return 0;
    }
    if (_inRate == _outRate) {
        return convertChannelsOnly(input, inputCount, output, outputCapacity);
    }
    if (!convertIntoQueue(input, inputCount)) {
        return 0;
    }
    const size_t channels = _outChannels == 2 ? 2 : 1;
    size_t n = pending() < outputCapacity ? pending() : outputCapacity;
    n -= n % channels;
    if (n > 0) {
        std::memcpy(output, _queue.data(), n * sizeof(int16_t));
        _queue.consume(n);
    }
    return n;
}

bool Resampler::push(const int16_t* input, size_t inputCount)
{
    if (input == nullptr) {
        return inputCount == 0;
    }
    if (_inRate != _outRate) {
        return convertIntoQueue(input, inputCount);
    }
    // Equal rates: only the layout changes, with no latency.
    const size_t room = _outChannels > _inChannels ? 2 * inputCount : inputCount;
    if (_converted.capacity() < room) {
        _converted.reserve(room);
    }
    const size_t n = convertChannelsOnly(input, inputCount, _converted.data(), room);
    _queue.append(_converted.data(), n);
    return n > 0 || inputCount == 0;
}

size_t Resampler::take(int16_t* output, size_t count)
{
    const size_t channels = _outChannels == 2 ? 2 : 1;
    count -= count % channels;
    if (output == nullptr || count == 0 || pending() < count) {
        return 0;
    }
    std::memcpy(output, _queue.data(), count * sizeof(int16_t));
    _queue.consume(count);
    return count;
}

bool Resampler::flush()
{
    if (_converter == nullptr) {
        return _inRate == _outRate;
    }
    // The converter needs an input pointer even for no frames.
    if (_inputFloats.capacity() < 1) {
        _inputFloats.reserve(1);
    }
    const size_t outChannels = _outChannels == 2 ? 2 : 1;
    const size_t outFrames = kOutputSlackFrames * 4;
    if (_outputFloats.capacity() < outFrames * outChannels) {
        _outputFloats.reserve(outFrames * outChannels);
    }
    if (_converted.capacity() < outFrames * outChannels) {
        _converted.reserve(outFrames * outChannels);
    }
    // Told that the input has ended, the converter pads it with silence and
    // releases what it held, as much as the room allows per call.
    bool ok = true;
    for (;;) {
        SRC_DATA request{};
        request.data_in = _inputFloats.data();
        request.data_out = _outputFloats.data();
        request.input_frames = 0;
        request.output_frames = static_cast<long>(outFrames);
        request.end_of_input = 1;
        request.src_ratio = static_cast<double>(_ratio);
        if (src_process(state(_converter), &request) != 0) {
            ok = false;
            break;
        }
        const auto generated = static_cast<size_t>(request.output_frames_gen);
        if (generated == 0) {
            break;
        }
        queueGenerated(generated);
    }
    // An ended converter takes no more input until it is reset.
    src_reset(state(_converter));
    return ok;
}

void Resampler::reset()
{
    _queue.clear();
    if (_converter != nullptr) {
        src_reset(state(_converter));
    }
}

size_t Resampler::convertChannelsOnly(const int16_t* input, size_t inputCount, int16_t* output,
                                      size_t outputCapacity)
{
    if (_inChannels == 1 && _outChannels == 2) {
        // The caller gives room for 2 × inputCount.
        if (output == input) {
            AudioUtils::monoToStereoInPlace(output, inputCount);
        } else {
            AudioUtils::monoToStereo(input, output, inputCount);
        }
        return 2 * inputCount;
    }
    if (_inChannels == 2 && _outChannels == 1) {
        // Forward, so input and output may be one buffer.
        AudioUtils::stereoToMono(input, inputCount, output);
        return inputCount / 2;
    }
    if (_inChannels == _outChannels && outputCapacity >= inputCount) {
        if (output != input) {
            std::memmove(output, input, inputCount * sizeof(int16_t));
        }
        return inputCount;
    }
    return 0;
}

void Resampler::queueGenerated(size_t generated)
{
    const size_t outChannels = _outChannels == 2 ? 2 : 1;
    float* out = _outputFloats.data();
    if (outChannels == 2) {
        AudioUtils::monoToStereoInPlaceFloat(out, generated);
    }
    const size_t samples = generated * outChannels;
    src_float_to_short_array(out, _converted.data(), static_cast<int>(samples));
    _queue.append(_converted.data(), samples);
}

bool Resampler::convertIntoQueue(const int16_t* input, size_t inputCount)
{
    if (_converter == nullptr || inputCount == 0) {
        return _converter != nullptr;
    }
    if (_inputFloats.capacity() < inputCount) {
        _inputFloats.reserve(inputCount);
    }
    float* in = _inputFloats.data();
    src_short_to_float_array(input, in, static_cast<int>(inputCount));
    size_t frames = inputCount;
    if (_inChannels == 2) {
        AudioUtils::stereoToMonoInPlaceFloat(in, inputCount);
        frames = inputCount / 2;
    }

    // Room for the whole block's output at the exact ratio plus slack, twice
    // over for a stereo output (frames are duplicated in place).
    const size_t outFrames = static_cast<size_t>(static_cast<double>(frames) * _ratio) + kOutputSlackFrames;
    const size_t outChannels = _outChannels == 2 ? 2 : 1;
    if (_outputFloats.capacity() < outFrames * outChannels) {
        _outputFloats.reserve(outFrames * outChannels * 16 / 10 + 1);
    }
    if (_converted.capacity() < outFrames * outChannels) {
        _converted.reserve(outFrames * outChannels * 16 / 10 + 1);
    }

    // The converter may stop short of the input when its output room runs
    // out: go round until every input frame is used, so none is lost.
    size_t used = 0;
    while (used < frames) {
        SRC_DATA request{};
        request.data_in = in + used;
        request.data_out = _outputFloats.data();
        request.input_frames = static_cast<long>(frames - used);
        request.output_frames = static_cast<long>(outFrames);
        request.end_of_input = 0;
        request.src_ratio = static_cast<double>(_ratio);
        if (src_process(state(_converter), &request) != 0) {
            return false;
        }
        used += static_cast<size_t>(request.input_frames_used);
        const auto generated = static_cast<size_t>(request.output_frames_gen);
        if (generated > 0) {
            queueGenerated(generated);
        } else if (request.input_frames_used == 0) {
            // Neither progress nor output: the converter is stuck; give up
            // on the block rather than spin.
            return false;
        }
    }
    return true;
}

} // namespace AudioUtils
