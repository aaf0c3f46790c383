#pragma once

// AMR-NB over opencore-amr's encoder and decoder interface: 8000 Hz mono,
// one 20 ms frame of 160 samples per payload, resampled from and to the
// engine's format when that is not 8000 Hz mono.  No loss concealment.
//
// Payload: the octet-aligned single-frame form of RFC 4867, a mode-request
// byte 0xF0 (no request) followed by the frame in the storage layout (a
// header byte with the frame type and the quality bit, then the speech bits):
// 14 bytes at 4.75 kbit/s up to 33 bytes at 12.2 kbit/s; under discontinuous
// transmission 7 bytes for a silence descriptor and 2 for no data.  Peers may
// send several frames a payload in the same form, which the decoder plays.

#include "engine/media/IDecoder.hpp"
#include "engine/media/IEncoder.hpp"

#include <cstddef>
#include <cstdint>

namespace AmrNb
{
// The mode-request byte that opens every payload we send: no request.
constexpr uint8_t kNoModeRequest = 0xF0;
constexpr size_t kFrameSamples = 160;
// The largest payload: the mode-request byte and a 12.2 kbit/s frame.
constexpr size_t kMaxPayloadBytes = 33;
// Bytes of a frame of this type in the storage layout, its header byte
// included: 13 to 32 for the speech modes 0-7, 6 for a silence descriptor,
// 1 for no data; 0 for the reserved types, which no decoder may trust.
size_t storageFrameBytes(unsigned frameType);
} // namespace AmrNb

class AmrNbEncoder : public IEncoder
{
public:
    // mode 0 to 7 (4.75 to 12.2 kbit/s); dtx switches discontinuous
    // transmission on.  Framing 20 ms, timestamp multiplier 8.
    AmrNbEncoder(bool dtx, int32_t mode);
    ~AmrNbEncoder() override;

    // Creates the library state (false when it cannot), then the common start.
    bool start() override;
    void stop() override;
    // AMR-NB sends one 20 ms frame per payload: any value gives 20 ms.
    void setFramingMs(uint16_t ms) override;
    // One frame: 0xF0, then the library's frame; samples = 160.
    size_t encode(uint8_t* output, uint64_t& samples) override;
    int32_t getCodecSampleRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }
    double getTxIntervalMs() override { return _framingMs; }
    size_t getMaxEncodedBytes() override { return AmrNb::kMaxPayloadBytes; }

    int32_t mode() const { return _mode; }
    bool dtx() const { return _dtx; }

private:
    void* _state = nullptr;  // opencore encoder, kept opaque
    int32_t _mode = 7;
    bool _dtx = false;
};

class AmrNbDecoder : public IDecoder
{
public:
    AmrNbDecoder();
    ~AmrNbDecoder() override;

    bool start() override;
    void stop() override;
    // Each frame of the payload into 160 samples at 8000 Hz, with or without
    // the leading mode request (0xF0, or a peer's request for mode 0-7): our
    // own single frame, or a peer's table of contents followed by the frames
    // it lists.  A payload shorter than its frame
    // types' sizes, a reserved frame type or frames that do not fit the
    // buffer are refused whole (0, status 1): the library reads as many
    // bytes as a header announces.
    int64_t decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    int32_t getCodecSampleRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }

private:
    void* _state = nullptr;  // opencore decoder, kept opaque
};
