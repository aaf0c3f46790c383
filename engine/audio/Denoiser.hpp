#pragma once

// Removes noise from signed 16-bit PCM at a device rate with the noise
// suppressor of rnnoise.h, which works on 480-sample frames at 48000 Hz.
// Each channel is lifted to 48000 Hz by its own resampler, denoised frame by
// frame, blended with the unprocessed frame by the mix factor and the frame's
// voice probability, and brought back to the device rate by a second
// resampler.  What comes back waits in a per-channel queue until a block asks
// for it, so every block is answered with as many samples as it brought.
// The queue starts with a fixed delay of silence, one 480-sample frame plus
// the reach of both resamplers, that no block size can outrun: the first
// blocks come out as silence, and from then on the output is the denoised
// stream without a gap, the same sample for sample whatever the block sizes.
//
// Every audio entity may own one (inputs denoise what they capture, outputs
// what they mix).  Thread safety: none; the owner drives it from one thread
// at a time, so it takes no lock.  Steady-state denoising allocates nothing:
// every buffer only grows and is reused from block to block.

#include "runtime/SmartBuffer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

struct DenoiseState;
struct RNNModel;

namespace AudioUtils
{

class Resampler;

class Denoiser
{
public:
    // One channel's path through the suppressor.
    struct ChannelState
    {
        ChannelState();
        ~ChannelState();
        ChannelState(const ChannelState&) = delete;
        ChannelState& operator=(const ChannelState&) = delete;

        DenoiseState* state = nullptr;                 // owned
        std::unique_ptr<Resampler> toModelRate;        // device rate -> 48000 Hz
        std::unique_ptr<Resampler> toDeviceRate;       // 48000 Hz -> device rate
        SmartBuffer<float> pending;                    // 48000 Hz samples waiting for a whole frame
        SmartBuffer<int16_t> processed;                // denoised samples at the device rate, not yet handed out
    };

    // rate: the device rate of the PCM given to process, Hz.  channels below
    // 1 become 1, above 2 become 2.  modelPath: a model file of the
    // suppressor's own format; null or empty for the built-in model.  A
    // model that cannot be opened, read or used is logged (tag "AudioUtils")
    // and the built-in model is used instead.  mix: the share of the denoised
    // signal (1: fully denoised); vadGate: the voice probability at and above
    // which the full mix applies (0: no gating); both clamped to [0, 1].
    Denoiser(int32_t rate, int32_t channels, const char* modelPath, float mix, float vadGate);
    virtual ~Denoiser();

    Denoiser(const Denoiser&) = delete;
    Denoiser& operator=(const Denoiser&) = delete;

    // Denoises count samples in place (interleaved when stereo) and returns
    // count; 0 for a null block, a count of 0 or a stereo block of a single
    // sample (left untouched).  A stereo block with an odd count leaves its
    // last sample untouched.
    size_t process(int16_t* samples, size_t count);

    // One channel: count samples in, count samples out (input and output may
    // be the same buffer).  Output that has not come back from the
    // suppressor (a resampler that failed) is zeros.
    void processChannel(ChannelState& channel, const int16_t* input, size_t count, int16_t* output);

    int32_t rate() const { return _rate; }
    int32_t channels() const { return _channels; }
    uint64_t frameSize() const { return _frameSize; }
    // The fixed delay of each channel, device samples: a frame at the device
    // rate (480 at 48000 Hz), and where the rate is converted, the reach of
    // both converters (150 samples each at the lower rate).
    uint64_t delay() const { return _delay; }
    float mix() const { return _mix; }
    float vadGate() const { return _vadGate; }
    // Whether a model file is in use (false: the built-in model).
    bool hasModel() const { return _model != nullptr; }

private:
    // owned
    int32_t _rate = 0;
    int32_t _channels = 1;
    uint64_t _frameSize = 0;
    uint64_t _delay = 0;
    float _mix = 1.0f;
    float _vadGate = 0.0f;
    RNNModel* _model = nullptr;
    ChannelState _channelStates[2];
    SmartBuffer<int16_t> _channelInput;
    SmartBuffer<int16_t> _channelOutput;
    SmartBuffer<int16_t> _modelRateSamples;
    SmartBuffer<int16_t> _deviceRateSamples;
    SmartBuffer<float> _wetFrame;
    SmartBuffer<float> _dryFrame;
};

} // namespace AudioUtils
