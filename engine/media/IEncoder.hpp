#pragma once

// The encoder half of the codec interface.  Every codec is one encoder class
// derived from IEncoder and one decoder class derived from IDecoder; both are
// audio entities, so an encoder has the engine's sample rate and channel
// count (the PCM it is fed) and an optional resampler to its own format.
//
// Life: the codec registry constructs the encoder and sets its payload type,
// sample rate, channel count and the engine's internal format; the creator
// calls setFramingMs, setBlockCount, then start, and reads back
// getRtpPayloadType, getRtpTsMultiplier, getFramingMs, getBlockCount and
// getTxIntervalMs for its transmitter; then any number of appendInput and
// encode calls; stop; destruction.  The creator owns the object.
//
// Thread safety: none.  One thread at a time: an audio input's capture chain
// or a group's bridging transmitter.
//
// Frame arithmetic for a framing of F ms (F counts in whole 10 ms):
//   input frame N = (sample rate / 100) × (F / 10) × channels  (engine side)
//   codec frame M = (codec rate / 100) × (F / 10) × codec channels
// An encode call takes no less than N buffered samples.

#include "engine/audio/AudioEntity.hpp"
#include "runtime/SmartBuffer.hpp"

#include <cstddef>
#include <cstdint>

class IEncoder : public AudioEntity
{
public:
    // Room the input buffer is created with, in samples: 250 ms of 16 kHz
    // stereo, so no framing the engine uses makes it grow.
    static constexpr uint64_t kInitialInputSamples = 4001;

    IEncoder();
    // Releases the input buffer and everything the entity owns.  A codec's
    // own destructor releases its library state first.
    ~IEncoder() override;

    // Resampler set-up: a resampler already present stays; a codec whose
    // rate and channels equal the engine's internal format gets none;
    // otherwise one from the internal format to the codec's, with a scratch
    // buffer sized for one block (AudioEntity::createResampler).  Returns
    // true; codecs that create library state return false when they cannot,
    // and every codec returns false for a framing that gives it no whole
    // frame to encode (it would report success and never send).
    bool start() override;
    // Empties the input buffer (unless attached) and forgets audio the
    // resampler holds, so the next frame starts from fresh input.
    void reset() override;

    // Buffers count samples of engine-format PCM (interleaved when stereo).
    // Samples given with count 0: nothing.  Null with count 0 frees the
    // buffer; null with a count reserves room.  Nothing when attached.
    virtual void appendInput(const int16_t* samples, size_t count);

    // Encodes one frame from the buffered input into output when a whole
    // frame is buffered.  Returns the bytes written (0: nothing produced) and
    // sets samples to what the transmitter advances the RTP timestamp with:
    // for an 8000 Hz codec the 8000 Hz samples the payload covers; for Opus
    // the engine-rate input samples (all channels) the frame took.
    // output must hold getMaxEncodedBytes() bytes.  Callers that want
    // everything encoded call encode until it returns 0.
    virtual size_t encode(uint8_t* output, uint64_t& samples) = 0;

    // framingMs = ms and the block duration follows it (0 gives the block
    // duration the entity's default of 50 ms).  Codecs correct values they
    // cannot use.
    virtual void setFramingMs(uint16_t ms);
    virtual uint16_t getFramingMs();
    // Codec frames per payload, for codecs that pack several into one.
    virtual void setBlockCount(uint16_t count);
    virtual uint16_t getBlockCount();
    // RTP timestamp units per millisecond of audio (8 for 8000 Hz codecs,
    // 48 for Opus).
    virtual void setRtpTsMultiplier(uint16_t multiplier);
    virtual uint16_t getRtpTsMultiplier();
    // Drops up to count samples from the front of the input buffer.
    virtual void consumeInput(size_t count);
    // The stream ends: the part-frame waiting in the input is padded with
    // silence to a whole frame, and the samples a resampler still holds (its
    // filter's reach) are let out, so the encode calls that follow code the
    // stream's last samples instead of leaving them behind.  True when there
    // is such a frame to encode; encode until it returns 0, then reset.
    // Codecs whose framing gives no input frame (block counts) keep theirs.
    bool drainInput();
    // The codec's own format.
    virtual int32_t getCodecSampleRate() = 0;
    virtual int32_t getCodecChannels() = 0;
    // The transmitter's smoothing interval, ms.
    virtual double getTxIntervalMs() = 0;
    // The most bytes one encode call writes with the current framing and
    // block count; callers size their output buffer from it.
    virtual size_t getMaxEncodedBytes() = 0;

    void setRtpPayloadType(uint16_t payloadType) { _rtpPayloadType = payloadType; }
    uint16_t getRtpPayloadType() const { return _rtpPayloadType; }

    // N for the current framing, from the entity's sample rate and channels.
    size_t inputFrameSamples();
    // M for the current framing, from the codec's rate and channels.
    size_t codecFrameSamples();
    // Samples waiting to be encoded.
    size_t bufferedSamples() const { return static_cast<size_t>(_input.length()); }
    const SmartBuffer<int16_t>& inputBuffer() const { return _input; }

protected:
    // True when the current framing gives whole frames to encode; start
    // refuses the encoder otherwise.  The default asks for N and M above 0;
    // codecs that size their payloads by block count instead override it.
    virtual bool framingGivesFrames();

    // One codec frame converted by the resampler into its scratch buffer.
    // Whole input frames of inputSamples are fed to the resampler (and
    // consumed) until it holds codecSamples converted samples or the input
    // runs short; then exactly codecSamples are taken.  Returns the scratch,
    // or null when not enough has been converted yet.  A sample is never fed
    // to the converter twice, and converted samples wait in the resampler's
    // queue, so nothing is lost or repeated across calls.  A block the
    // converter refuses is abandoned (logged at debug level).  Codecs call it
    // only when a resampler exists.
    const int16_t* resampleFrame(size_t inputSamples, size_t codecSamples);

    // The codec frame to code next, for codecs that code whole frames of
    // the codec format: without a resampler the first inputSamples buffered
    // samples, with one codecSamples samples from resampleFrame.  Null when
    // there is none yet.  Once it is coded, finishCodecFrame(inputSamples)
    // consumes the input that the resampler has not taken already.  The
    // frame is the encoder's own memory, so a library that writes into its
    // input may be given it.
    int16_t* nextCodecFrame(size_t inputSamples, size_t codecSamples);
    void finishCodecFrame(size_t inputSamples);

    // Tag of the codec's log lines (its class name unless it says otherwise).
    const char* _logTag = "IEncoder";

    uint16_t _rtpPayloadType = 0;
    uint16_t _framingMs = 0;
    uint16_t _blockCount = 0;
    SmartBuffer<int16_t> _input;
    uint16_t _rtpTsMultiplier = 0;

private:
    // Input frames handed to the resampler and codec frames taken from it
    // since the stream began: a draining stream owes as many frames as it
    // took in, no more (the converter's flush rounds to a sample either way).
    uint64_t _pushedFrames = 0;
    uint64_t _takenFrames = 0;
    uint64_t _owedFrames = 0;
    bool _draining = false;
    bool _drainFlushed = false;
};
