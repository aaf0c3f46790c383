#include "engine/audio/Denoiser.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/audio/AudioUtils.hpp"
#include "engine/audio/Resampler.hpp"
#include "engine/audio/rnnoise/rnnoise.h"
#include "runtime/Logger.hpp"
#include "runtime/utils/Files.hpp"

#include <unistd.h>

namespace AudioUtils
{

namespace
{

constexpr const char* kTag = "AudioUtils";
constexpr int32_t kModelRate = 48000;

float clampUnit(float value)
{
    // NaN is not in [0, 1] either: it becomes 0.
    return value >= 0.0f ? std::min(value, 1.0f) : 0.0f;
}

// How far a best-quality sinc converter's output may lag its input at any
// point of the stream, in samples at the lower of its two rates: the reach
// of its filter (144 measured, whatever the ratio), and a little more.
constexpr uint64_t kConverterReach = 150;

// The channel's fixed delay in device samples: no block, of whatever size,
// asks for a sample before it has come back.  A block's last sample may be
// the last of a frame that has barely begun (a frame's wait), which has to
// pass the up-converter, and whose samples then have to pass the
// down-converter.
uint64_t fixedDelay(int32_t rate, uint64_t frameSize)
{
    if (rate <= 0) {
        return 0;
    }
    const auto device = static_cast<uint64_t>(rate);
    const uint64_t frame = (frameSize * device + kModelRate - 1) / kModelRate;
    if (rate == kModelRate) {
        return frame;
    }
    const uint64_t reach = (kConverterReach * std::max<uint64_t>(device, kModelRate) + kModelRate - 1) / kModelRate;
    return frame + 2 * reach;
}

// Makes room for n elements; what the buffer held is not kept.
template <typename T>
T* ensure(SmartBuffer<T>& buffer, uint64_t n)
{
    if (buffer.capacity() < n) {
        buffer.reserve(n);
    }
    return buffer.data();
}

} // namespace

Denoiser::ChannelState::ChannelState() = default;

Denoiser::ChannelState::~ChannelState()
{
    rnnoise_destroy(state);
}

Denoiser::Denoiser(int32_t rate, int32_t channels, const char* modelPath, float mix, float vadGate)
    : _rate(rate),
      _channels(std::clamp(channels, 1, 2)),
      _frameSize(static_cast<uint64_t>(rnnoise_get_frame_size())),
      _mix(clampUnit(mix)),
      _vadGate(clampUnit(vadGate))
{
    if (modelPath != nullptr && modelPath[0] != '\0') {
        // Opened without blocking and only as a regular file: a FIFO named
        // here would otherwise wait for a writer and hold up the device that
        // is being set up, and a device or directory is no model either.
        const int probe = Utils::openRegularFileForReading(modelPath, nullptr);
        if (probe >= 0) {
            ::close(probe);
            _model = rnnoise_model_from_filename(modelPath);
            if (_model != nullptr) {
                LOGI(kTag, "Denoiser: loaded model '%s'", modelPath);
            } else {
                LOGW(kTag, "Denoiser: failed to load model '%s'; using built-in", modelPath);
            }
        } else {
            LOGW(kTag, "Denoiser: cannot open model '%s'; using built-in", modelPath);
        }
        if (_model != nullptr) {
            DenoiseState* trial = rnnoise_create(_model);
            if (trial == nullptr) {
                LOGW(kTag, "Denoiser: rnnoise_create with custom model failed; falling back to built-in ('%s')",
                     modelPath);
                rnnoise_model_free(_model);
                _model = nullptr;
            }
            rnnoise_destroy(trial);
        }
    }
    // The output starts with the fixed delay's silence: what comes back
    // from the suppressor then follows it without a gap, whatever the block
    // sizes.  Handing out what has come back as soon as there is any made
    // the delay depend on the blocks: a block that outran the suppressor
    // was made up with zeros, lost audio in the middle of the stream.
    _delay = fixedDelay(rate, _frameSize);
    const std::vector<int16_t> silence(static_cast<size_t>(_delay), 0);
    for (int32_t c = 0; c < _channels; ++c) {
        ChannelState& channel = _channelStates[c];
        channel.state = rnnoise_create(_model);
        channel.toModelRate = std::make_unique<Resampler>(rate, 1, kModelRate, 1);
        channel.toDeviceRate = std::make_unique<Resampler>(kModelRate, 1, rate, 1);
        channel.processed.append(silence.data(), silence.size());
    }
    // The frames are always whole; grown here so the first block does not.
    ensure(_wetFrame, _frameSize);
    ensure(_dryFrame, _frameSize);
}

Denoiser::~Denoiser()
{
    // States first: RNNoise's own states refer to their model, so the model
    // must outlive them.
    for (ChannelState& channel : _channelStates) {
        rnnoise_destroy(channel.state);
        channel.state = nullptr;
        channel.toModelRate.reset();
        channel.toDeviceRate.reset();
    }
    rnnoise_model_free(_model);
}

size_t Denoiser::process(int16_t* samples, size_t count)
{
    if (samples == nullptr || count == 0 || (_channels == 2 && count < 2)) {
        return 0;
    }
    if (_channels == 1) {
        processChannel(_channelStates[0], samples, count, samples);
        return count;
    }
    const size_t frames = count / 2;
    int16_t* in = ensure(_channelInput, frames);
    int16_t* out = ensure(_channelOutput, frames);
    for (size_t side = 0; side < 2; ++side) {
        for (size_t i = 0; i < frames; ++i) {
            in[i] = samples[2 * i + side];
        }
        processChannel(_channelStates[side], in, frames, out);
        for (size_t i = 0; i < frames; ++i) {
            samples[2 * i + side] = out[i];
        }
    }
    return count;
}

void Denoiser::processChannel(ChannelState& channel, const int16_t* input, size_t count, int16_t* output)
{
    // Up to 48000 Hz.  A rate that is not positive cannot be converted: no
    // samples come up, and the output is padded with zeros below.
    const uint64_t factor = _rate > 0 ? static_cast<uint64_t>(kModelRate / _rate) : 0;
    const uint64_t room = std::max(_frameSize + count * (factor + 2), 2 * _frameSize);
    int16_t* modelRate = ensure(_modelRateSamples, room);
    const size_t n = channel.toModelRate->process(input, count, modelRate, room);

    float* wet = ensure(_wetFrame, std::max<uint64_t>({n, 1, _frameSize}));
    for (size_t i = 0; i < n; ++i) {
        wet[i] = static_cast<float>(modelRate[i]);
    }
    channel.pending.append(wet, n);

    float* dry = ensure(_dryFrame, _frameSize);
    const uint64_t deviceRoom = _frameSize * static_cast<uint64_t>(std::max(_rate, 0)) / kModelRate + 8;
    while (channel.pending.length() >= _frameSize) {
        std::memcpy(wet, channel.pending.data(), _frameSize * sizeof(float));
        std::memcpy(dry, wet, _frameSize * sizeof(float));
        const float p = rnnoise_process_frame(channel.state, wet, wet);

        float w = _mix;
        if (_vadGate > 0.0f) {
            const float r = p / _vadGate;
            if (!(r > 1.0f)) {
                w = r < 0.0f ? 0.0f : _mix * r;
            }
        }
        for (uint64_t i = 0; i < _frameSize; ++i) {
            modelRate[i] = w < 1.0f ? saturate(wet[i] * w + dry[i] * (1.0f - w)) : saturate(wet[i]);
        }

        int16_t* deviceRate = ensure(_deviceRateSamples, deviceRoom);
        const size_t back = channel.toDeviceRate->process(modelRate, _frameSize, deviceRate, deviceRoom);
        channel.processed.append(deviceRate, back);
        channel.pending.consume(_frameSize);
    }

    const size_t ready = static_cast<size_t>(channel.processed.length());
    const size_t k = std::min(ready, count);
    if (k > 0) {
        std::memcpy(output, channel.processed.data(), k * sizeof(int16_t));
        channel.processed.consume(k);
    }
    if (k < count) {
        std::memset(output + k, 0, (count - k) * sizeof(int16_t));
    }
}

} // namespace AudioUtils
