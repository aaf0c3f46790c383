#pragma once

// The decoder half of the codec interface (see IEncoder for the family).
// A decoder takes one payload and writes PCM at the engine's rate and channel
// count into the caller's buffer, converting from the codec's format in place;
// a decoder that supports loss concealment can also synthesise one frame
// without a payload.
//
// Life: construction by the registry (payload type, sample rate, channels and
// internal format set), start, then decode per received payload and, where
// supportsPlc is true, generatePlc per missing frame; stop; destruction.  The
// creator owns the object.
//
// Thread safety: none.  Used under its inbound processor's lock.
//
// Output bound: every decoder checks what it would write against the
// capacity it is given, at the codec rate and after conversion to the engine
// rate, before it writes anything, and refuses a payload that would not fit
// (result 0, lastDecodeStatus 1).  A payload is never written past the end
// of the caller's buffer, whatever its length.

#include "engine/audio/AudioEntity.hpp"

#include <cstddef>
#include <cstdint>

class IDecoder : public AudioEntity
{
public:
    // lastDecodeStatus values.
    static constexpr int32_t kStatusOk = 0;
    // The codec failed, has no state, or the payload was refused.
    static constexpr int32_t kStatusCodecFailed = 1;
    // The resampler returned no samples.
    static constexpr int32_t kStatusResamplerEmpty = 2;

    IDecoder();
    ~IDecoder() override;

    // Resampler set-up: a codec whose rate and channels equal the engine's
    // internal format gets none; otherwise one from the codec's format to the
    // internal format.  Returns true; codecs that create library state return
    // false when they cannot.
    bool start() override;

    // Decodes one payload of length bytes into pcm, which holds capacity
    // samples.  Returns the samples written at the engine rate (all channels
    // counted); 0 or negative: nothing written (a negative value is the
    // codec library's error code).  Sets lastDecodeStatus.
    virtual int64_t decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity) = 0;
    // True when generatePlc can conceal a lost frame.
    virtual bool supportsPlc();
    // True (the default) when decoding one payload changes how the next is
    // decoded (AMR-NB, Speex, GSM, G.729, Opus, MELPe and the like): such a
    // decoder must be given its payloads in sequence order, so a payload
    // that later ones overtook is better dropped than decoded, which would
    // garble it and the speech after it.  False for codecs that decode each
    // payload on its own (PCM, G.711): a late payload still has its place.
    virtual bool carriesState() const;
    // Writes one concealment frame into pcm; returns the samples written
    // (0: none).  Sets lastDecodeStatus.
    virtual int64_t generatePlc(int16_t* pcm, size_t capacity);
    virtual int32_t getCodecSampleRate() = 0;
    virtual int32_t getCodecChannels() = 0;

    // The talker's stream ends (end of a transmission or of a talk spurt,
    // or before the first packet of the next one): a rate converter holds
    // the last samples it was given until more input pushes them through,
    // some 18 ms at 16 kHz for a best-quality sinc filter, which would
    // otherwise open the next spurt as a stale fragment of this one.  They
    // are let out into pcm (at most capacity samples, whole frames) as if
    // silence followed, and the converter starts a new stream.  Returns the
    // samples written; 0 at once when nothing was converted since the last
    // time (or there is no converter).
    size_t drainResampler(int16_t* pcm, size_t capacity);

    void setRtpPayloadType(uint16_t payloadType) { _rtpPayloadType = payloadType; }
    uint16_t getRtpPayloadType() const { return _rtpPayloadType; }
    // Outcome of the last decode or generatePlc (kStatus...).
    int32_t getLastDecodeStatus() const { return _lastDecodeStatus; }

protected:
    // The most engine-rate samples `codecSamples` codec-rate samples can turn
    // into (the resampler's queued surplus included).
    size_t engineSamplesFor(size_t codecSamples);
    // True when codecSamples fit the capacity both before and after the
    // conversion to the engine's format.
    bool fits(size_t codecSamples, size_t capacity);
    // Converts count codec-rate samples at pcm in place; returns the count
    // to report (sets status 2 when the resampler gives none).  Without a
    // resampler returns count unchanged.
    int64_t convertInPlace(int16_t* pcm, size_t count, size_t capacity);

    uint16_t _rtpPayloadType = 0;
    int32_t _lastDecodeStatus = kStatusOk;

private:
    // The converter has taken samples since it last let out what it holds.
    bool _resamplerHolds = false;
};
