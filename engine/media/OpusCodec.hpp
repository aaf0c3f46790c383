#pragma once

// Opus through libopus: runs at the engine's own rate (8000 or 16000 Hz),
// always mono, and stamps its RTP with a 48 kHz clock.  A resampler exists
// only in a stereo engine, and then only converts channels.  The decoder
// conceals lost frames.

#include "engine/media/IDecoder.hpp"
#include "engine/media/IEncoder.hpp"

class OpusCodecEncoder : public IEncoder
{
public:
    // libopus writes at most this many bytes per frame.
    static constexpr size_t kMaxPacketBytes = 2048;

    // bitrate in bit/s.  Timestamp multiplier 48; framing is the creator's
    // to set (before start), the frame duration setting starts at 60 ms.
    explicit OpusCodecEncoder(int32_t bitrate);
    ~OpusCodecEncoder() override;

    // Creates and configures the libopus state (false when it cannot be
    // created), then the common start.
    bool start() override;
    void stop() override;
    // 20, 40, 60, 80, 100 and 120 ms; anything else becomes 60 ms (warned).
    void setFramingMs(uint16_t ms) override;
    // One frame: the bytes of the Opus packet; samples = N, the engine-rate
    // input samples (all channels) it took.
    size_t encode(uint8_t* output, uint64_t& samples) override;
    int32_t getCodecSampleRate() override { return getInternalRate(); }
    int32_t getCodecChannels() override { return 1; }
    double getTxIntervalMs() override { return _framingMs; }
    size_t getMaxEncodedBytes() override { return kMaxPacketBytes; }

    int32_t bitrate() const { return _bitrate; }
    // OPUS_FRAMESIZE_* value matching the framing.
    int32_t frameDurationSetting() const { return _frameDuration; }

private:
    void* _state = nullptr;  // OpusEncoder, kept opaque
    int32_t _bitrate = 0;
    int32_t _frameDuration = 5006;
};

class OpusCodecDecoder : public IDecoder
{
public:
    // Largest frame libopus is asked to write per decode, samples.
    static constexpr int32_t kMaxFrameSamples = 40000;

    OpusCodecDecoder();
    ~OpusCodecDecoder() override;

    bool start() override;
    void stop() override;
    // One Opus packet; a negative result is libopus's error code.
    int64_t decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    bool supportsPlc() override { return true; }
    // One concealment frame of the size of the last good frame (0 before
    // the first good frame since start).
    int64_t generatePlc(int16_t* pcm, size_t capacity) override;
    int32_t getCodecSampleRate() override { return getInternalRate(); }
    int32_t getCodecChannels() override { return 1; }

    int32_t lastFrameSize() const { return _lastFrameSize; }

private:
    // The most codec-rate samples libopus may write into capacity samples
    // of the caller's buffer, leaving room for the conversion to stereo.
    int32_t frameLimit(size_t capacity);

    void* _state = nullptr;  // OpusDecoder, kept opaque
    int32_t _lastFrameSize = 0;
};
