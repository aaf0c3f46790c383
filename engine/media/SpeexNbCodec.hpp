#pragma once

// Speex narrowband over libspeex: 8000 Hz mono, 20 ms frames of 160 samples,
// framing ÷ 20 frames packed back to back into one payload of at most 512
// bytes.  Resampled from and to the engine's format when that is not 8000 Hz
// mono.  No loss concealment.

#include "engine/media/IDecoder.hpp"
#include "engine/media/IEncoder.hpp"

#include <speex/speex_bits.h>

#include <cstddef>
#include <cstdint>

namespace SpeexNb
{
constexpr size_t kFrameSamples = 160;
// The bit packer's output limit per payload.
constexpr size_t kMaxPayloadBytes = 512;
} // namespace SpeexNb

class SpeexNbEncoder : public IEncoder
{
public:
    // bitrate in bit/s (the library picks the nearest mode at or below it);
    // vbr and dtx are the library's switches.  Framing 20 ms, timestamp
    // multiplier 8.
    SpeexNbEncoder(bool dtx, bool vbr, int32_t bitrate);
    ~SpeexNbEncoder() override;

    // Creates and configures the library state, logs what the library
    // reports, then the common start.  False when the state cannot be made,
    // for a framing that gives no frame, and for one whose frames would not
    // fit the 512-byte payload (the last frame would be cut).
    bool start() override;
    void stop() override;
    // Multiples of 20 ms (0 included) stay; anything else becomes 20 ms.
    void setFramingMs(uint16_t ms) override;
    // framing ÷ 20 frames into one payload; samples = frames × 160.  Waits,
    // keeping the input, until the resampler has a whole payload's worth.
    size_t encode(uint8_t* output, uint64_t& samples) override;
    int32_t getCodecSampleRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }
    double getTxIntervalMs() override { return _framingMs; }
    size_t getMaxEncodedBytes() override { return SpeexNb::kMaxPayloadBytes; }

private:
    // Bytes of framing ÷ 20 frames at the bitrate the library reports.
    size_t payloadBytesAtBitrate();

    void* _state = nullptr;  // speex encoder, kept opaque
    int32_t _bitrate = 0;
    uint8_t _vbr = 0;
    uint8_t _dtx = 0;
    SpeexBits _bits{};
    bool _bitsReady = false;
};

class SpeexNbDecoder : public IDecoder
{
public:
    SpeexNbDecoder();
    ~SpeexNbDecoder() override;

    // Creates the library state with perceptual enhancement on, then the
    // common start.
    bool start() override;
    void stop() override;
    // Every frame of the payload, 160 samples each at 8000 Hz, until the
    // bits run out or the library refuses a frame (earlier frames stay, the
    // status stays 0; no frame at all is status 1).  A
    // payload with more frames than the buffer holds
    // after conversion is refused whole (0, status 1).
    int64_t decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    int32_t getCodecSampleRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }

private:
    void* _state = nullptr;  // speex decoder, kept opaque
    SpeexBits _bits{};
    bool _bitsReady = false;
    // Where a frame past the caller's buffer is decoded to be refused.
    int16_t _overflowFrame[SpeexNb::kFrameSamples] = {};
};
