#pragma once

// G.711 A-law and µ-law (both laws in one class each): 8000 Hz mono, one
// byte per sample, no library state.  Resampled from and to the engine's
// format when that is not 8000 Hz mono.  No loss concealment.

#include "engine/media/IDecoder.hpp"
#include "engine/media/IEncoder.hpp"

class G711Encoder : public IEncoder
{
public:
    // law: kAlaw or kUlaw.  Framing 20 ms, timestamp multiplier 8.
    static constexpr int32_t kUlaw = 0;
    static constexpr int32_t kAlaw = 1;
    explicit G711Encoder(int32_t law);
    ~G711Encoder() override;

    bool start() override;
    void stop() override;
    // One frame of framing ms: M bytes, and the M 8000 Hz samples they cover.
    size_t encode(uint8_t* output, uint64_t& samples) override;
    int32_t getCodecSampleRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }
    double getTxIntervalMs() override { return _framingMs; }
    size_t getMaxEncodedBytes() override;

private:
    void (*_convert)(int64_t, const int16_t*, uint8_t*);
};

class G711Decoder : public IDecoder
{
public:
    explicit G711Decoder(int32_t law);
    ~G711Decoder() override;

    bool start() override;
    void stop() override;
    // Every payload byte is one 8000 Hz sample.
    int64_t decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    int32_t getCodecSampleRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }
    // Each byte is one sample on its own.
    bool carriesState() const override { return false; }

private:
    const char* _logTag;
    void (*_convert)(int64_t, const uint8_t*, int16_t*);
};
