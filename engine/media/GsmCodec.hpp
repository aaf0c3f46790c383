#pragma once

// GSM 06.10 full rate over libgsm (default options): 8000 Hz mono, 160
// samples into one 33-byte frame every 20 ms.  Resampled from and to the
// engine's format when that is not 8000 Hz mono.  No loss concealment.

#include "engine/media/IDecoder.hpp"
#include "engine/media/IEncoder.hpp"

class GsmEncoder : public IEncoder
{
public:
    static constexpr size_t kFrameBytes = 33;
    static constexpr size_t kFrameSamples = 160;

    // Framing 20 ms, timestamp multiplier 8; library state made by start.
    GsmEncoder();
    ~GsmEncoder() override;

    // Creates the libgsm state (false when it cannot), then the common start.
    bool start() override;
    // Releases the state.
    void stop() override;
    // Multiples of 20 ms only; anything else becomes 20 ms.
    void setFramingMs(uint16_t ms) override;
    // framing / 20 frames of 33 bytes; samples = frames × 160.
    size_t encode(uint8_t* output, uint64_t& samples) override;
    int32_t getCodecSampleRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }
    double getTxIntervalMs() override { return _framingMs; }
    size_t getMaxEncodedBytes() override { return (_framingMs / 20) * kFrameBytes; }

private:
    void* _state = nullptr;  // gsm, kept opaque
};

class GsmDecoder : public IDecoder
{
public:
    GsmDecoder();
    ~GsmDecoder() override;

    bool start() override;
    void stop() override;
    // Every whole 33-byte frame becomes 160 samples at 8000 Hz; bytes after
    // the last whole frame are ignored.  A frame libgsm rejects ends the
    // payload with status 1 (frames already decoded stay).
    int64_t decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    int32_t getCodecSampleRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }

private:
    void* _state = nullptr;
};
