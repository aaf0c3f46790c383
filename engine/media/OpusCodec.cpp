/*
 * Turns buffered engine PCM into Opus packets and packets back into PCM, with one libopus state
 * per object that start creates and stop destroys. Encoding takes a frame from the input buffer,
 * through the resampler if there is one, into opus_encode. Decoding lets libopus write mono
 * samples into the caller's buffer and then expands them there to the engine's channels. The size
 * of the last decoded frame is remembered, because it sets the length of a concealment frame.
 * Framing has to be chosen before start, since the libopus settings are applied only when the
 * state is created.
 */
#include "engine/media/OpusCodec.hpp"

#include "runtime/Logger.hpp"

#include <opus/opus.h>

namespace
{

OpusEncoder* encoderState(void* state)
{
    return static_cast<OpusEncoder*>(state);
}

OpusDecoder* decoderState(void* state)
{
    return static_cast<OpusDecoder*>(state);
}

} // namespace

OpusCodecEncoder::OpusCodecEncoder(int32_t bitrate) : _bitrate(bitrate)
{
    _logTag = "OpusCodecEncoder";
    // Ticks per millisecond of the 48 kHz RTP clock, whatever rate the audio is coded at: a 20 ms
    // frame spans 960 ticks.
    _rtpTsMultiplier = 48;
}

OpusCodecEncoder::~OpusCodecEncoder()
{
    // Frees the libopus state if the owner never called stop; after a stop it does nothing. The
    // qualified name makes it plain that no further override runs from a destructor.
    OpusCodecEncoder::stop();
}

void OpusCodecEncoder::setFramingMs(uint16_t ms)
{
    // The base keeps the framing in milliseconds and _frameDuration the matching libopus constant.
    // Both must describe the same length, which is why the fallback below calls the base a second
    // time with 60.
    IEncoder::setFramingMs(ms);
    switch (ms) {
    case 20: _frameDuration = OPUS_FRAMESIZE_20_MS; break;
    case 40: _frameDuration = OPUS_FRAMESIZE_40_MS; break;
    case 60: _frameDuration = OPUS_FRAMESIZE_60_MS; break;
    case 80: _frameDuration = OPUS_FRAMESIZE_80_MS; break;
    case 100: _frameDuration = OPUS_FRAMESIZE_100_MS; break;
    case 120: _frameDuration = OPUS_FRAMESIZE_120_MS; break;
    default:
        LOGW("OpusCodecEncoder", "framing rate of %ums is not supported by Opus - selected 60ms",
             static_cast<unsigned>(ms));
        IEncoder::setFramingMs(60);
        _frameDuration = OPUS_FRAMESIZE_60_MS;
        break;
    }
}

bool OpusCodecEncoder::start()
{
    // A state that already exists is kept with its settings, so a new framing reaches libopus only
    // after stop and another start.
    if (_state == nullptr) {
        int error = OPUS_OK;
        // libopus takes only certain sample rates, 8000 and 16000 Hz among them; any other makes
        // the creation fail here. The 1 is the channel count: stereo input is mixed down before it
        // gets this far.
        OpusEncoder* encoder =
            opus_encoder_create(getCodecSampleRate(), 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
        if (encoder == nullptr || error != OPUS_OK) {
            LOGE("OpusCodecEncoder", "failed to create encoder err=%d, (%s)", error, opus_strerror(error));
            if (encoder != nullptr) {
                opus_encoder_destroy(encoder);
            }
            return false;
        }
        _state = encoder;
        error = opus_encoder_ctl(encoder, OPUS_SET_APPLICATION(OPUS_APPLICATION_RESTRICTED_LOWDELAY));
        if (error != OPUS_OK) {
            LOGF("OpusCodecEncoder", "OPUS_SET_APPLICATION failed, err=%d, (%s)", error, opus_strerror(error));
        }
        error = opus_encoder_ctl(encoder, OPUS_SET_BITRATE(_bitrate));
        if (error != OPUS_OK) {
            // The encoder keeps libopus's default bitrate; every bitrate of
            // the codec table is accepted, so this is a configured oddity.
            LOGE("OpusCodecEncoder", "failed to create encoder - OPUS_SET_BITRATE failed err=%d, (%s)", error,
                 opus_strerror(error));
        } else {
            // With a fixed duration libopus refuses a call that offers fewer samples than that
            // duration, so this setting has to agree with the frame length encode passes.
            opus_encoder_ctl(encoder, OPUS_SET_EXPERT_FRAME_DURATION(_frameDuration));
            error = opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
            if (error != OPUS_OK) {
                LOGW("OpusCodecEncoder", "opus_encoder_ctl(OPUS_SET_SIGNAL) failed err=%d, (%s)", error,
                     opus_strerror(error));
            }
        }
        LOGD("OpusCodecEncoder", "{%p} created encoder", this);
    }
    return IEncoder::start();
}

void OpusCodecEncoder::stop()
{
    if (_state != nullptr) {
        opus_encoder_destroy(encoderState(_state));
        _state = nullptr;
        LOGD("OpusCodecEncoder", "{%p} destroyed encoder", this);
    }
}

// Codes one frame or nothing: with less than a full frame buffered it returns 0 and leaves the
// input alone. n counts engine samples over all channels and m the mono samples libopus gets, so
// 20 ms in a 16 kHz stereo engine is n = 640 and m = 320.
size_t OpusCodecEncoder::encode(uint8_t* output, uint64_t& samples)
{
    samples = 0;
    const size_t n = inputFrameSamples();
    const size_t m = codecFrameSamples();
    if (_state == nullptr || n == 0 || m == 0 || output == nullptr || bufferedSamples() < n) {
        return 0;
    }
    const int16_t* pcm = _input.data();
    if (resampler() != nullptr) {
        pcm = resampleFrame(n, m);
        if (pcm == nullptr) {
            return 0;
        }
    }
    // The limit given to libopus is the constant, not the size of the caller's buffer, so output
    // must have room for getMaxEncodedBytes() bytes.
    const opus_int32 result = opus_encode(encoderState(_state), pcm, static_cast<int>(m), output,
                                          static_cast<opus_int32>(kMaxPacketBytes));
    if (result < 0) {
        // Drop everything buffered so one broken frame does not block later
        // audio.
        reset();
        LOGW("OpusCodecEncoder", "encoder error %d", static_cast<int>(result));
        return 0;
    }
    if (result == 0) {
        LOGW("OpusCodecEncoder", "encoder error %d", static_cast<int>(result));
        return 0;
    }
    // Without a resampler pcm points straight into _input, so the frame may be consumed only after
    // opus_encode has read it.
    if (resampler() == nullptr) {
        consumeInput(n);
    }
    samples = n;
    return static_cast<size_t>(result);
}

OpusCodecDecoder::OpusCodecDecoder() = default;

OpusCodecDecoder::~OpusCodecDecoder()
{
    OpusCodecDecoder::stop();
}

bool OpusCodecDecoder::start()
{
    // Cleared even when the decoder already exists: after any start, concealment yields nothing
    // until a packet has been decoded.
    _lastFrameSize = 0;
    if (_state == nullptr) {
        int error = OPUS_OK;
        OpusDecoder* decoder = opus_decoder_create(getCodecSampleRate(), 1, &error);
        if (decoder == nullptr || error != OPUS_OK) {
            LOGE("OpusCodecDecoder", "failed to create decoder");
            if (decoder != nullptr) {
                opus_decoder_destroy(decoder);
            }
            return false;
        }
        _state = decoder;
        LOGD("OpusCodecDecoder", "{%p} created decoder", this);
    }
    return IDecoder::start();
}

void OpusCodecDecoder::stop()
{
    if (_state != nullptr) {
        opus_decoder_destroy(decoderState(_state));
        _state = nullptr;
        LOGD("OpusCodecDecoder", "{%p} destroyed decoder", this);
    }
    _lastFrameSize = 0;
}

int32_t OpusCodecDecoder::frameLimit(size_t capacity)
{
    // Mono output later doubles in place for a stereo engine, so only half the buffer may be
    // filled: a capacity of 1920 allows 960 samples. The limit is compared as size_t before the
    // cast, so a huge capacity becomes kMaxFrameSamples instead of wrapping.
    const size_t expansion = getInternalChannels() == 2 ? 2 : 1;
    const size_t limit = capacity / expansion;
    return limit < static_cast<size_t>(kMaxFrameSamples) ? static_cast<int32_t>(limit) : kMaxFrameSamples;
}

int64_t OpusCodecDecoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _lastDecodeStatus = kStatusOk;
    // A decoder that is not started returns 0 with the status still ok; a bad argument or a
    // libopus failure sets kStatusCodecFailed.
    if (_state == nullptr) {
        return 0;
    }
    if (payload == nullptr || length == 0 || pcm == nullptr) {
        // An empty payload would make libopus conceal instead of decode.
        _lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    // libopus refuses (OPUS_BUFFER_TOO_SMALL) a packet longer than the
    // limit instead of writing past it.
    const int result = opus_decode(decoderState(_state), payload, static_cast<opus_int32>(length), pcm,
                                   frameLimit(capacity), 0);
    if (result <= 0) {
        _lastDecodeStatus = kStatusCodecFailed;
        return result;
    }
    // Kept in mono codec samples, before the conversion to the engine's channels, because
    // generatePlc hands it back to libopus as a frame size.
    _lastFrameSize = result;
    return convertInPlace(pcm, static_cast<size_t>(result), capacity);
}

int64_t OpusCodecDecoder::generatePlc(int16_t* pcm, size_t capacity)
{
    _lastDecodeStatus = kStatusOk;
    if (_state == nullptr || _lastFrameSize <= 0 || pcm == nullptr) {
        return 0;
    }
    // A buffer too small for the whole frame is refused rather than given a shorter one, so
    // concealed audio always covers the same time as the last good frame.
    if (frameLimit(capacity) < _lastFrameSize) {
        LOGW("OpusCodecDecoder", "PLC frame size %d exceeds output capacity %zu", _lastFrameSize, capacity);
        return 0;
    }
    // A null payload asks libopus to conceal, and the frame size then says how much audio is
    // missing. _lastFrameSize is not changed, so several losses in a row each get a frame of the
    // same length.
    const int result = opus_decode(decoderState(_state), nullptr, 0, pcm, _lastFrameSize, 0);
    if (result <= 0) {
        _lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    return convertInPlace(pcm, static_cast<size_t>(result), capacity);
}
