#pragma once

// Uncompressed PCM in the engine's own format (rate and channels), 2 bytes a
// sample in the machine's little-endian order, interleaved when stereo.
// Never resampled.  No loss concealment.

#include "engine/media/IDecoder.hpp"
#include "engine/media/IEncoder.hpp"

class PcmEncoder : public IEncoder
{
public:
    // Framing 20 ms, timestamp multiplier 8.
    PcmEncoder();
    ~PcmEncoder() override;

    void stop() override;
    // N samples as 2N bytes; samples = N.
    size_t encode(uint8_t* output, uint64_t& samples) override;
    int32_t getCodecSampleRate() override { return getInternalRate(); }
    int32_t getCodecChannels() override { return getInternalChannels(); }
    double getTxIntervalMs() override { return _framingMs; }
    size_t getMaxEncodedBytes() override { return 2 * inputFrameSamples(); }
};

class PcmDecoder : public IDecoder
{
public:
    PcmDecoder();
    ~PcmDecoder() override;

    void stop() override;
    // Copies the payload; returns the samples of the whole engine frames in
    // it (an odd last byte, or the part of a last frame, is copied but not
    // counted).
    int64_t decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    int32_t getCodecSampleRate() override { return getInternalRate(); }
    int32_t getCodecChannels() override { return getInternalChannels(); }
    // Each payload is its own samples.
    bool carriesState() const override { return false; }
};
