#pragma once

// Codec 2 over libcodec2 at eight bit rates, 3200 down to 450 bit/s: 8000 Hz
// mono.  Several Codec 2 frames (the block count, 4 unless set) go into one
// payload, packed bit to bit with no gap by the wireline packer
// (WirelineBitPacker.hpp); a payload of n frames is ceil(n × bits per frame
// / 8) bytes.  No loss concealment.
//
// The encoder codes only an engine that runs at 8000 Hz mono: in any other
// format start refuses it, so its creator learns at set-up time that nothing
// would be sent.  The decoder converts to any engine format.

#include "engine/media/IDecoder.hpp"
#include "engine/media/IEncoder.hpp"
#include "engine/media/WirelineBitPacker.hpp"

#include <cstddef>
#include <cstdint>

// Bit rate to library mode and frame duration.
struct Codec2Rates
{
    // 3200 -> 0, 2400 -> 1, 1600 -> 2, 1400 -> 3, 1300 -> 4, 1200 -> 5,
    // 700 -> 8 (700C), 450 -> 10; any other rate -> 1 (2400).
    static int32_t modeForBitrate(int32_t bitRate);
    // 20 ms for 3200 and 2400, 40 ms for the six lower rates, 1 for any other.
    static int32_t frameMs(int32_t bitRate);
};

class Codec2Encoder : public IEncoder
{
public:
    // Frames of the library are at most this many bytes in the modes used.
    static constexpr size_t kMaxFrameBytes = 8;
    // The block count a count of 0 becomes at start.
    static constexpr uint16_t kDefaultBlockCount = 4;

    // bitRate: as in the codec name ("ctC23200" gives 3200).  Framing 0
    // until start, block count 4, timestamp multiplier 8.
    explicit Codec2Encoder(int32_t bitRate);
    ~Codec2Encoder() override;

    // Refuses (false, one error) an engine format other than 8000 Hz mono
    // and a library that gives no state.  Otherwise: frame geometry from the
    // library, a block count of 0 becomes 4, the framing becomes block count
    // × frame duration, the packer is sized for one payload.  The block count
    // must not grow between start and stop.
    bool start() override;
    // Releases the library state.
    void stop() override;
    // Block count × samples per frame samples into one payload; samples is
    // that count (8000 Hz samples).
    size_t encode(uint8_t* output, uint64_t& samples) override;
    int32_t getCodecSampleRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }
    double getTxIntervalMs() override { return _framingMs; }
    // One payload of the block count (before start: of 8-byte frames).
    size_t getMaxEncodedBytes() override;

    int32_t bitRate() const { return _bitRate; }
    int32_t samplesPerFrame() const { return _samplesPerFrame; }
    int32_t bitsPerFrame() const { return _bitsPerFrame; }

protected:
    // Payloads are sized by the block count, not the framing.
    bool framingGivesFrames() override;

private:
    int32_t _bitRate;
    void* _state = nullptr;  // struct CODEC2, kept opaque
    int32_t _samplesPerFrame = 0;
    int32_t _bitsPerFrame = 0;
    uint8_t _frame[kMaxFrameBytes] = {};
    WirelineBitPacker _packer;
};

class Codec2Decoder : public IDecoder
{
public:
    explicit Codec2Decoder(int32_t bitRate);
    ~Codec2Decoder() override;

    // Creates the library state (false when it cannot), then the common
    // start: a resampler when the engine is not 8000 Hz mono.
    bool start() override;
    void stop() override;
    // Every whole frame of the payload becomes samples per frame 8000 Hz
    // samples; trailing bits short of a frame are ignored.  Refused whole
    // (0, status 1): no state, no whole frame, or more samples than the
    // capacity holds before or after conversion to the engine format.
    int64_t decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    int32_t getCodecSampleRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }

    int32_t bitRate() const { return _bitRate; }
    int32_t samplesPerFrame() const { return _samplesPerFrame; }
    int32_t bitsPerFrame() const { return _bitsPerFrame; }

private:
    int32_t _bitRate;
    void* _state = nullptr;
    int32_t _samplesPerFrame = 0;
    int32_t _bitsPerFrame = 0;
    uint8_t _frame[Codec2Encoder::kMaxFrameBytes] = {};
    WirelineBitUnpacker _unpacker;
};
