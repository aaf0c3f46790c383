#pragma once

// Encoder and decoder over an external codec module (LoadableModule): each
// instance holds one codec handle of the module and passes every operation
// through the module's function table.  Audio goes to and comes from the
// module at the engine's rate and channel count, unconverted; the module's
// descriptor gives the rate, channels and RTP timestamp multiplier reported
// to the rest of the engine.
//
// The module's results are checked, not trusted: a byte count above the
// encoder's output buffer or a sample count above the decoder's capacity is a
// module fault, logged once per instance; the frame is discarded (encode
// returns 0; decode returns 0 with lastDecodeStatus 1), so no caller reads
// past its buffer on the module's word.
//
// Thread safety: none; one user thread per instance (see IEncoder, IDecoder).

#include "engine/media/IDecoder.hpp"
#include "engine/media/IEncoder.hpp"

#include <cstdint>

class LoadableModule;

class ExternalEncoder : public IEncoder
{
public:
    // The encoder's output buffer, bytes: the most one UDP datagram carries,
    // since a frame that does not fit one could not be sent anyway.
    static constexpr size_t kMaxEncodedBytes = 65507;

    // module: lent; it outlives the encoder (the engine keeps it loaded until
    // its stop, after every group is gone).
    explicit ExternalEncoder(LoadableModule& module);
    // Destroys the codec handle when one is still held.
    ~ExternalEncoder() override;

    // createCodec {"type":"encoder"}, the descriptor's timestamp multiplier,
    // setCodecFramingMs with the current framing, startCodec.  False when the
    // module is not loaded or gives no handle.
    bool start() override;
    // destroyCodec once; a second stop does nothing.
    void stop() override;
    // resetCodec, then the common reset of the input buffer.
    void reset() override;
    // Straight to appendCodecInput; nothing before start.
    void appendInput(const int16_t* samples, size_t count) override;
    // encodeCodecFrame; 0 while no whole frame is buffered or on a fault.
    size_t encode(uint8_t* output, uint64_t& samples) override;
    // The descriptor's "samplingRate" / "channels" (-1 without one).
    int32_t getCodecSampleRate() override;
    int32_t getCodecChannels() override;
    double getTxIntervalMs() override { return 0.0; }
    size_t getMaxEncodedBytes() override { return kMaxEncodedBytes; }

    uint64_t handle() const { return _handle; }

private:
    // lent to us
    LoadableModule& _module;
    // state
    uint64_t _handle = 0;
    bool _faultLogged = false;
};

class ExternalDecoder : public IDecoder
{
public:
    explicit ExternalDecoder(LoadableModule& module);
    ~ExternalDecoder() override;

    // createCodec {"type":"decoder"}, startCodec.  False when the module is
    // not loaded or gives no handle.
    bool start() override;
    void stop() override;
    void reset() override;
    // decodeCodecFrame with the same arguments; its result unchanged unless
    // it claims more than capacity samples (then 0, status 1).  0 with
    // status 1 before start.
    int64_t decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) override;
    int32_t getCodecSampleRate() override;
    int32_t getCodecChannels() override;

    uint64_t handle() const { return _handle; }

private:
    // lent to us
    LoadableModule& _module;
    // state
    uint64_t _handle = 0;
    bool _faultLogged = false;
};
