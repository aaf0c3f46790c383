/*
 * Codes speech at one bit per sample with an adaptive step, and rebuilds it with the same
 * modulator. The encoder compares each filtered sample with the modulator's running estimate,
 * sends the result as a bit and moves the estimate by it; the decoder makes the same moves from
 * the received bits. The two ends stay in step only while they process the same bits in the same
 * order from the same initial state, as nothing in the payload carries the step or the estimate.
 */
#include "engine/media/CvsdCodec.hpp"

#include "runtime/Logger.hpp"

#include <limits>

// From the initial state, three 0 bits make a run of 3 and raise the step from 2000 to 2120. A
// first bit of 1 differs from lastBit, so it lowers the step to 1960 and starts a new run at 1.
float CvsdModulator::adapt(uint32_t b)
{
    const float before = step;
    if (b == lastBit) {
        ++runCount;
        if (runCount >= runLength) {
            const float grown = step * growth;
            step = grown < maxStep ? grown : maxStep;
        }
    } else {
        lastBit = b;
        runCount = 1;
        const float shrunk = step * decay;
        step = shrunk > minStep ? shrunk : minStep;
    }
    return before;
}

int16_t CvsdModulator::toSample(float value)
{
    // The negated comparison also catches NaN, which would otherwise reach a cast with undefined
    // behaviour, as would any value out of range.
    if (!(value < 32767.0f)) {
        return std::numeric_limits<int16_t>::max();
    }
    if (!(value > -32768.0f)) {
        return std::numeric_limits<int16_t>::min();
    }
    return static_cast<int16_t>(value);
}

int16_t CvsdModulator::decodeBit(uint32_t b)
{
    const float leaked = integrator * leak;
    // Uses the step from before adapt, just as the encoder does. From the initial state a 1 bit
    // gives 2000, and a following 0 bit gives 2000 × 0.98 - 1960, about 0.
    integrator = leaked + (b == 1 ? step : -step);
    adapt(b);
    return toSample(integrator);
}

void CvsdModulator::decodeBytes(const uint8_t* bytes, size_t count, int16_t* samples)
{
    for (size_t i = 0; i < count; ++i) {
        const uint8_t byte = bytes[i];
        for (int bit = 7; bit >= 0; --bit) {
            *samples++ = decodeBit((byte >> bit) & 1u);
        }
    }
}

CVSDEncoder::CVSDEncoder()
{
    _logTag = "CVSDEncoder";
    _framingMs = 20;
    setBufferMs(20);
    _rtpTsMultiplier = 8;
}

CVSDEncoder::~CVSDEncoder()
{
    LOGD("CVSDEncoder", "{%p} destroyed encoder", this);
}

bool CVSDEncoder::start()
{
    LOGD("CVSDEncoder", "{%p} created encoder", this);
    return IEncoder::start();
}

// The modulator and the previous input sample are kept, so a restarted encoder continues from its
// adapted state.
void CVSDEncoder::stop() {}

uint32_t CVSDEncoder::encodeSample(int16_t sample)
{
    const auto x = static_cast<float>(sample);
    const float difference = x - _previousInput;
    const float carried = _inputFilter * _previousInput;
    const float v = difference + carried;
    // A tie codes as 1. With a first sample of 1000, v is 1000 against an estimate of 0, so the
    // bit is 1 and the estimate becomes 2000; a second 1000 gives v = 995 and the bit 0.
    const uint32_t b = v >= _modulator.integrator ? 1u : 0u;
    const float before = _modulator.adapt(b);
    const float leaked = _modulator.integrator * _modulator.leak;
    _modulator.integrator = leaked + (b == 1 ? before : -before);
    _previousInput = x;
    return b;
}

void CVSDEncoder::encodeSamples(const int16_t* samples, size_t count, uint8_t* bytes)
{
    for (size_t at = 0; at < count; at += 8) {
        uint8_t byte = 0;
        const size_t end = at + 8 < count ? at + 8 : count;
        for (size_t i = at; i < end; ++i) {
            byte = static_cast<uint8_t>(byte | (encodeSample(samples[i]) << (7 - (i - at))));
        }
        bytes[at / 8] = byte;
    }
}

size_t CVSDEncoder::encode(uint8_t* output, uint64_t& samples)
{
    samples = 0;
    const size_t n = inputFrameSamples();
    const size_t m = codecFrameSamples();
    if (n == 0 || m == 0 || output == nullptr || bufferedSamples() < n) {
        return 0;
    }
    const int16_t* pcm = nextCodecFrame(n, m);
    if (pcm == nullptr) {
        return 0;
    }
    encodeSamples(pcm, m, output);
    finishCodecFrame(n);
    samples = m;
    // At 20 ms framing m is 160, which makes 20 bytes.
    const size_t bytes = (m + 7) / 8;
    // Every frame, 50 a second per stream: debug level only.
    LOGD("CVSDEncoder", "produced %zu bytes", bytes);
    return bytes;
}

CVSDDecoder::CVSDDecoder() = default;

CVSDDecoder::~CVSDDecoder()
{
    LOGD("CVSDDecoder", "{%p} destroyed decoder", this);
}

bool CVSDDecoder::start()
{
    LOGD("CVSDDecoder", "{%p} created decoder", this);
    return IDecoder::start();
}

void CVSDDecoder::stop() {}

int64_t CVSDDecoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _lastDecodeStatus = kStatusOk;
    // Eight samples per byte: a payload longer than the buffer can hold
    // (or than a size can count) is refused before anything is written.
    if (payload == nullptr || pcm == nullptr || length == 0 || length > capacity / 8 || !fits(length * 8, capacity)) {
        _lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    _modulator.decodeBytes(payload, length, pcm);
    return convertInPlace(pcm, length * 8, capacity);
}
