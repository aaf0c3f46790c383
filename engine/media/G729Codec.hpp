#pragma once

// ITU-T G.729 Annex A over bcg729, voice activity detection off: 8000 Hz
// mono, 10 ms frames of 80 samples coded into 10 bytes, framing ÷ 10 frames
// back to back in one payload (20 bytes for the default 20 ms).  Resampled
// from and to the engine's format when that is not 8000 Hz mono.  No loss
// concealment.

#include "engine/media/IDecoder.hpp"
#include "engine/media/IEncoder.hpp"

#include <cstddef>
#include <cstdint>

namespace G729
{
constexpr size_t kFrameSamples = 80;
constexpr size_t kFrameBytes = 10;
} // namespace G729

class G729Encoder : public IEncoder
{
public:
    // Framing 20 ms, timestamp multiplier 8; library state made by start.
    G729Encoder();
    ~G729Encoder() override;

    // Opens the bcg729 encoder (false when it cannot), then the common start,
    // which refuses a framing that gives no frame.
    bool start() override;
    void stop() override;
    // Multiples of 20 ms (0 included) stay; anything else is logged and
    // becomes 20 ms.
    void setFramingMs(uint16_t ms) override;
    // framing ÷ 10 frames of 10 bytes; samples = frames × 80.
    size_t encode(uint8_t* output, uint64_t& samples) override;
    int32_t getCodecSampleRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }
    double getTxIntervalMs() override { return _framingMs; }
    size_t getMaxEncodedBytes() override { return (_framingMs / 10) * G729::kFrameBytes; }

private:
    void* _context = nullptr;  // bcg729 encoder channel, kept opaque
};

class G729Decoder : public IDecoder
{
public:
    G729Decoder();
    ~G729Decoder() override;

    bool start() override;
    void stop() override;
    // Every whole 10-byte frame becomes 80 samples at 8000 Hz; bytes after
    // the last whole frame (a 2-byte comfort-noise frame, say) are ignored.
    // A payload without a whole frame, or with more frames than the buffer
    // holds after conversion, is refused (0, status 1).
    int64_t decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    int32_t getCodecSampleRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }

private:
    void* _context = nullptr;  // bcg729 decoder channel, kept opaque
};
