#pragma once

// MELPe at 2400, 1200 and 600 bit/s behind the codec interfaces: 8000 Hz
// mono.  The core (engine/codecs/melpe, reached through MelpeWrapperCore)
// codes one "core frame" per call: a 180-sample frame at 2400 bit/s, a
// superframe of three (540 samples) at 1200 and of four (720 samples) at
// 600.  A payload holds the block count's worth of core frames back to back,
// each in its whole bytes (7, 11 or 7).  No loss concealment.
//
// Both classes convert between the engine's format and 8000 Hz mono.  A
// rate other than the three is refused at start (false, one error line):
// without a core state nothing is encoded or decoded.

#include "engine/media/IDecoder.hpp"
#include "engine/media/IEncoder.hpp"
#include "engine/media/MelpeWrapperCore.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

// The rate table; any other rate gives 0 in every column.
struct MelpeRates
{
    // 22.5, 67.5 or 90.0 ms per core frame.
    static double frameMs(int32_t bitRate);
    // 180, 540 or 720 samples at 8000 Hz per core frame.
    static int32_t samplesPerFrame(int32_t bitRate);
    // 7, 11 or 7 bytes per core frame (the last byte padded).
    static int32_t bytesPerFrame(int32_t bitRate);
    // 54, 81 or 54 bits of a core frame.
    static int32_t bitsPerFrame(int32_t bitRate);
};

class MelpeEncoder : public IEncoder
{
public:
    // bitRate as in the codec name ("ctMelpe2400" gives 2400); core: the
    // calls to make (the real core unless a test says otherwise; it must
    // outlive the encoder).  Framing 0 until start, block count 1, timestamp
    // multiplier 8.
    explicit MelpeEncoder(int32_t bitRate, const MelpeCoreCalls& core = melpeCore());
    ~MelpeEncoder() override;

    // Refuses (false, one error) a rate the table lacks and a core that
    // cannot encode.  Otherwise allocates and initialises a core state when
    // none is held, a block count of 0 becomes 1, the framing becomes block
    // count × frame duration in whole ms, and an engine format other than
    // 8000 Hz mono gets a fresh resampler.  The block count is read here:
    // payloads keep that many core frames until the next start.
    bool start() override;
    // Frees the core state; the next start initialises a new one.
    void stop() override;
    // One payload of block count core frames once enough input is buffered;
    // samples becomes the 8000 Hz samples it covers (block count × samples
    // per frame), what the transmitter advances the RTP timestamp with.
    // The core works on the encoder's own copy of the input.
    size_t encode(uint8_t* output, uint64_t& samples) override;
    int32_t getCodecSampleRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }
    // Frame duration × block count: 22.5, 67.5 or 90.0 ms per block.
    double getTxIntervalMs() override;
    // Block count × bytes per core frame.
    size_t getMaxEncodedBytes() override;

    int32_t bitRate() const { return _bitRate; }

protected:
    // Payloads are sized by the block count, not the framing.
    bool framingGivesFrames() override;

private:
    // lent to us
    const MelpeCoreCalls& _core;
    // owned
    std::unique_ptr<std::max_align_t[]> _state;
    // state
    int32_t _bitRate;
    uint16_t _payloadBlocks = 0;  // core frames per payload, fixed by start
};

class MelpeDecoder : public IDecoder
{
public:
    explicit MelpeDecoder(int32_t bitRate, const MelpeCoreCalls& core = melpeCore());
    ~MelpeDecoder() override;

    // Refuses (false, one error) a rate the table lacks and a core that
    // cannot run; otherwise a core state when none is held, then the common
    // start (a resampler when the engine is not 8000 Hz mono).
    bool start() override;
    void stop() override;
    // Every whole core frame of the payload becomes samples per frame 8000 Hz
    // samples; bytes after the last whole frame are ignored.  Refused whole
    // (0, status 1): no state, no whole frame, or more samples than the
    // capacity holds before or after conversion to the engine format.
    int64_t decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    int32_t getCodecSampleRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }

    int32_t bitRate() const { return _bitRate; }

private:
    // lent to us
    const MelpeCoreCalls& _core;
    // owned
    std::unique_ptr<std::max_align_t[]> _state;
    // state
    int32_t _bitRate;
};
