#pragma once

// Continuously variable slope delta modulation: one bit per sample at 8000 Hz
// mono, 8000 bit/s on the wire, no library.  Resampled from and to the
// engine's format when that is not 8000 Hz mono.  No loss concealment.
//
// Bit order on the wire: bit k of a payload is bit 7 - (k mod 8) of byte
// k div 8, so the first sample's bit is the most significant bit of byte 0;
// a payload of n bytes carries 8n samples.
//
// The arithmetic is single precision throughout and is compiled without
// floating-point contraction, so every product and sum rounds to float on its
// own, on every machine, as a reference written from the algorithm does.

#include "engine/media/IDecoder.hpp"
#include "engine/media/IEncoder.hpp"

#include <cstddef>
#include <cstdint>

// The modulator both ends run.  Its state is set by construction and never
// reset: it lives as long as its codec object, across talk spurts.
struct CvsdModulator
{
    float minStep = 50.0f;       // lower bound of the step
    float maxStep = 16000.0f;    // upper bound of the step
    float leak = 0.98f;          // applied to the integrator before each step is added
    float growth = 1.06f;        // applied to the step while a run lasts
    float decay = 0.98f;         // applied to the step when the bit changes
    int32_t runLength = 3;       // equal bits in a row from which the step grows
    float integrator = 0.0f;     // the reconstructed signal
    float step = 2000.0f;        // the current step size
    int32_t runCount = 0;        // equal bits in a row, the current one included
    uint32_t lastBit = 0;        // the previous bit

    // Updates the step from bit b; returns the step it had before.
    float adapt(uint32_t b);
    // Decodes one bit: integrator and step move, the sample is returned.
    int16_t decodeBit(uint32_t b);
    // Decodes every bit of count bytes into 8 × count samples.
    void decodeBytes(const uint8_t* bytes, size_t count, int16_t* samples);
    // The integrator as a sample: saturated, otherwise truncated toward zero.
    static int16_t toSample(float value);
};

class CVSDEncoder : public IEncoder
{
public:
    // Framing 20 ms, timestamp multiplier 8; the block count is not used.
    CVSDEncoder();
    ~CVSDEncoder() override;

    // The common start: a resampler when the engine is not 8000 Hz mono; a
    // framing under 10 ms (0 included) is refused, as it codes nothing.
    bool start() override;
    // Nothing to release.
    void stop() override;
    // One frame: M = 80 × (framing div 10) samples coded into M / 8 bytes;
    // samples = M.
    size_t encode(uint8_t* output, uint64_t& samples) override;
    int32_t getCodecSampleRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }
    double getTxIntervalMs() override { return _framingMs; }
    size_t getMaxEncodedBytes() override { return (codecFrameSamples() + 7) / 8; }

    // Codes count samples into ceil(count / 8) bytes (a last partial byte
    // left-aligned, zero bits below).
    void encodeSamples(const int16_t* samples, size_t count, uint8_t* bytes);
    const CvsdModulator& modulator() const { return _modulator; }

private:
    // One sample into one bit.
    uint32_t encodeSample(int16_t sample);

    CvsdModulator _modulator;
    float _inputFilter = 0.995f;    // weight of the previous input sample
    float _previousInput = 0.0f;
};

class CVSDDecoder : public IDecoder
{
public:
    CVSDDecoder();
    ~CVSDDecoder() override;

    // The common start: a resampler when the engine is not 8000 Hz mono.
    bool start() override;
    // Nothing to release.
    void stop() override;
    // Every payload bit becomes one 8000 Hz sample.  A payload whose samples
    // would not fit the capacity, before or after conversion to the engine
    // format, is refused whole (0, status 1), as is an empty one.
    int64_t decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    int32_t getCodecSampleRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }

    const CvsdModulator& modulator() const { return _modulator; }

private:
    CvsdModulator _modulator;
};
