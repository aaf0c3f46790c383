/*
 * Encodes and decodes Speex narrowband through libspeex, with one library state and one bit buffer
 * per codec object. start builds both and stop frees them, so encode and decode yield nothing
 * outside that span. Sending appends whole 160-sample frames to the bit buffer and writes them as
 * one payload. Receiving loads a payload into the bit buffer and pulls frames until the library
 * finds no more, then hands them to the base class for conversion.
 */
#include "engine/media/SpeexNbCodec.hpp"

#include "runtime/Logger.hpp"

#include <speex/speex.h>

SpeexNbEncoder::SpeexNbEncoder(bool dtx, bool vbr, int32_t bitrate)
    : _bitrate(bitrate), _vbr(vbr ? 1 : 0), _dtx(dtx ? 1 : 0)
{
    _logTag = "SpeexNbEncoder";
    _framingMs = 20;
    setBufferMs(20);
    // 8000 Hz is 8 ticks per millisecond, so a 20 ms frame advances the timestamp by 160, the same
    // as its sample count.
    _rtpTsMultiplier = 8;
}

SpeexNbEncoder::~SpeexNbEncoder()
{
    // Frees the library's memory when the owner did not call stop; after an earlier stop this does
    // nothing.
    SpeexNbEncoder::stop();
}

// An existing state is kept, so a second start without a stop goes on with the same encoder
// history and settings.
bool SpeexNbEncoder::start()
{
    if (_state == nullptr) {
        speex_bits_init(&_bits);
        _bitsReady = true;
        _state = speex_encoder_init(&speex_nb_mode);
        if (_state == nullptr) {
            // speex_bits_init has allocated memory by now. It is given back here and the flag
            // lowered, so that a later stop does not destroy the bits twice.
            speex_bits_destroy(&_bits);
            _bitsReady = false;
            LOGE("SpeexNbEncoder", "failed to create encoder");
            return false;
        }
        // speex_encoder_ctl reads a 32-bit integer through an untyped pointer, so the one-byte
        // switches must be widened into locals first.
        spx_int32_t rate = 8000;
        spx_int32_t bitrate = _bitrate;
        spx_int32_t vbr = _vbr;
        spx_int32_t dtx = _dtx;
        speex_encoder_ctl(_state, SPEEX_SET_SAMPLING_RATE, &rate);
        speex_encoder_ctl(_state, SPEEX_SET_BITRATE, &bitrate);
        speex_encoder_ctl(_state, SPEEX_SET_VBR, &vbr);
        speex_encoder_ctl(_state, SPEEX_SET_DTX, &dtx);
        // The values are read back because the library may settle on another bitrate than the one
        // asked for; the log shows what is in force.
        spx_int32_t complexity = 0;
        speex_encoder_ctl(_state, SPEEX_GET_SAMPLING_RATE, &rate);
        speex_encoder_ctl(_state, SPEEX_GET_BITRATE, &bitrate);
        speex_encoder_ctl(_state, SPEEX_GET_VBR, &vbr);
        speex_encoder_ctl(_state, SPEEX_GET_DTX, &dtx);
        speex_encoder_ctl(_state, SPEEX_GET_COMPLEXITY, &complexity);
        LOGD("SpeexNbEncoder", "{%p} created encoder sr=%d, br=%d, vbr=%d, dtx=%d, cx=%d", this,
             static_cast<int>(rate), static_cast<int>(bitrate), static_cast<int>(vbr), static_cast<int>(dtx),
             static_cast<int>(complexity));
    }
    // Checked on every start, outside the creation block, so a framing changed since the state was
    // made is measured too. A refusal leaves the state in place for stop to free.
    if (payloadBytesAtBitrate() > SpeexNb::kMaxPayloadBytes) {
        // The bit packer writes at most 512 bytes: the frames past that would
        // go out cut, and the far end would decode noise or lose the rest.
        LOGE("SpeexNbEncoder", "{%p} %u ms of frames need %zu bytes, more than a payload of %zu - encoder refused",
             this, static_cast<unsigned>(_framingMs), payloadBytesAtBitrate(), SpeexNb::kMaxPayloadBytes);
        return false;
    }
    return IEncoder::start();
}

// Rounds the bits of all frames up to whole bytes. At 24600 bit/s a frame has 492 bits: 160 ms
// gives 8 × 492 = 3936 bits or 492 bytes, which fits, while 180 ms gives 4428 bits or 554 bytes,
// which start refuses.
size_t SpeexNbEncoder::payloadBytesAtBitrate()
{
    spx_int32_t bitrate = _bitrate;
    if (_state != nullptr) {
        speex_encoder_ctl(_state, SPEEX_GET_BITRATE, &bitrate);
    }
    // One frame is 20 ms: bitrate ÷ 50 bits.
    const size_t frameBits = bitrate > 0 ? static_cast<size_t>(bitrate) / 50 : 0;
    return ((_framingMs / 20) * frameBits + 7) / 8;
}

void SpeexNbEncoder::stop()
{
    if (_state != nullptr) {
        speex_encoder_destroy(_state);
        _state = nullptr;
        LOGD("SpeexNbEncoder", "{%p} destroyed encoder", this);
    }
    // Tested apart from the state, since the bit buffer has its own lifetime flag.
    if (_bitsReady) {
        speex_bits_destroy(&_bits);
        _bitsReady = false;
    }
}

void SpeexNbEncoder::setFramingMs(uint16_t ms)
{
    // 30 becomes 20, 40 stays, and 0 passes as a multiple.
    if (ms % 20 != 0) {
        ms = 20;
    }
    IEncoder::setFramingMs(ms);
}

size_t SpeexNbEncoder::encode(uint8_t* output, uint64_t& samples)
{
    // Cleared first, so each early return reports no samples along with no bytes.
    samples = 0;
    const size_t n = inputFrameSamples();
    const size_t m = codecFrameSamples();
    const size_t frames = _framingMs / 20;
    if (_state == nullptr || output == nullptr || n == 0 || frames == 0 || bufferedSamples() < n) {
        return 0;
    }
    const int16_t* pcm = nextCodecFrame(n, m);
    if (pcm == nullptr) {
        return 0;
    }
    // Drops the previous payload's bits; without this the new frames would be appended to them.
    speex_bits_reset(&_bits);
    for (size_t f = 0; f < frames; ++f) {
        // libspeex takes a non-const frame but only reads it.
        speex_encode_int(_state, const_cast<spx_int16_t*>(pcm + f * SpeexNb::kFrameSamples), &_bits);
    }
    const int written = speex_bits_write(&_bits, reinterpret_cast<char*>(output),
                                         static_cast<int>(SpeexNb::kMaxPayloadBytes));
    // Runs even when the write gave nothing, unlike the null return above, which leaves the input
    // for a later call.
    finishCodecFrame(n);
    if (written <= 0) {
        return 0;
    }
    // Counted at the codec's 8000 Hz, not at the engine's rate: 60 ms is 3 frames, so 480.
    samples = frames * SpeexNb::kFrameSamples;
    return static_cast<size_t>(written);
}

SpeexNbDecoder::SpeexNbDecoder() = default;

SpeexNbDecoder::~SpeexNbDecoder()
{
    SpeexNbDecoder::stop();
}

bool SpeexNbDecoder::start()
{
    if (_state == nullptr) {
        speex_bits_init(&_bits);
        _bitsReady = true;
        _state = speex_decoder_init(&speex_nb_mode);
        // Same undo as in the encoder: the bits go back and the flag drops before the failure is
        // reported.
        if (_state == nullptr) {
            speex_bits_destroy(&_bits);
            _bitsReady = false;
            LOGE("SpeexNbDecoder", "failed to create decoder");
            return false;
        }
        spx_int32_t rate = 8000;
        spx_int32_t enhance = 1;
        speex_decoder_ctl(_state, SPEEX_SET_SAMPLING_RATE, &rate);
        speex_decoder_ctl(_state, SPEEX_SET_ENH, &enhance);
        LOGD("SpeexNbDecoder", "{%p} created decoder", this);
    }
    return IDecoder::start();
}

// The decoder's history goes with the state, so the next start begins as if no speech had been
// heard.
void SpeexNbDecoder::stop()
{
    if (_state != nullptr) {
        speex_decoder_destroy(_state);
        _state = nullptr;
        LOGD("SpeexNbDecoder", "{%p} destroyed decoder", this);
    }
    if (_bitsReady) {
        speex_bits_destroy(&_bits);
        _bitsReady = false;
    }
}

int64_t SpeexNbDecoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _lastDecodeStatus = kStatusOk;
    // The upper bound on length keeps the cast to int below from overflowing.
    if (_state == nullptr || payload == nullptr || pcm == nullptr || length == 0 ||
        length > static_cast<size_t>(INT32_MAX)) {
        _lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    // speex_bits_read_from takes a non-const buffer but copies it.
    speex_bits_read_from(&_bits, const_cast<char*>(reinterpret_cast<const char*>(payload)),
                         static_cast<int>(length));
    size_t frames = 0;
    // Bits can remain after the last frame. One frame at 15000 bit/s is 300 bits in 38 bytes,
    // which leaves 4; the second round tries them, the library returns a negative value and the
    // loop ends with one frame.
    while (speex_bits_remaining(&_bits) > 0) {
        // The frame count is known only as the frames are read, and the bits
        // after the last frame are the packer's terminator: a frame that
        // would not fit the buffer, converted size included, goes to a
        // scratch frame of our own, and only a real one refuses the payload.
        const bool fitsBuffer = fits((frames + 1) * SpeexNb::kFrameSamples, capacity);
        int16_t* target = fitsBuffer ? pcm + frames * SpeexNb::kFrameSamples : _overflowFrame;
        if (speex_decode_int(_state, &_bits, target) < 0) {
            break;
        }
        // Reached only after a successful decode, so leftover bits alone do not refuse a payload
        // that exactly fills the buffer. Frames already in pcm are given up, as the return is 0.
        if (!fitsBuffer) {
            _lastDecodeStatus = kStatusCodecFailed;
            return 0;
        }
        ++frames;
    }
    if (frames == 0) {
        _lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    return convertInPlace(pcm, frames * SpeexNb::kFrameSamples, capacity);
}
