/*
 * Runs bcg729 behind the encoder and decoder interfaces. Each object owns one channel context,
 * opened by start and closed by stop or the destructor; without it encode and decode return 0. The
 * encoder cuts one framing period into 10 ms frames and packs their output back to back, while the
 * decoder splits a payload into whole frames and then converts the result to the engine's format
 * in place.
 */
#include "engine/media/G729Codec.hpp"

#include "runtime/Logger.hpp"

// bcg729's headers declare C functions without C linkage of their own.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

namespace
{

// The header holds the context as void pointer, which keeps the bcg729 headers out of it; these
// casts restore the type.
bcg729EncoderChannelContextStruct* encoderChannel(void* context)
{
    return static_cast<bcg729EncoderChannelContextStruct*>(context);
}

bcg729DecoderChannelContextStruct* decoderChannel(void* context)
{
    return static_cast<bcg729DecoderChannelContextStruct*>(context);
}

} // namespace

G729Encoder::G729Encoder()
{
    _logTag = "G729Encoder";
    _framingMs = 20;
    setBufferMs(20);
    _rtpTsMultiplier = 8;
}

G729Encoder::~G729Encoder()
{
    // Named with its class because a virtual call in a destructor would not reach a further
    // derived class anyway. The null check in stop makes it harmless after an earlier stop.
    G729Encoder::stop();
}

bool G729Encoder::start()
{
    // A second start keeps the open context, so none is leaked and the codec's history continues.
    if (_context == nullptr) {
        _context = initBcg729EncoderChannel(0);
        if (_context == nullptr) {
            LOGE("G729Encoder", "failed to create encoder");
            return false;
        }
        LOGD("G729Encoder", "{%p} created encoder", this);
    }
    return IEncoder::start();
}

void G729Encoder::stop()
{
    if (_context != nullptr) {
        closeBcg729EncoderChannel(encoderChannel(_context));
        _context = nullptr;
        LOGD("G729Encoder", "{%p} destroyed encoder", this);
    }
}

void G729Encoder::setFramingMs(uint16_t ms)
{
    // 30 becomes 20, while 0 passes the test and leaves encode with no frames to produce.
    if (ms % 20 != 0) {
        LOGW("G729Encoder", "{%p} framingMs is not a multiple of 20 - defaulting to 20", this);
        ms = 20;
    }
    IEncoder::setFramingMs(ms);
}

size_t G729Encoder::encode(uint8_t* output, uint64_t& samples)
{
    samples = 0;
    const size_t n = inputFrameSamples();
    const size_t m = codecFrameSamples();
    // 40 ms gives 4 frames: 320 samples in, 40 bytes out.
    const size_t frames = _framingMs / 10;
    if (_context == nullptr || output == nullptr || n == 0 || frames == 0 || bufferedSamples() < n) {
        return 0;
    }
    const int16_t* pcm = nextCodecFrame(n, m);
    if (pcm == nullptr) {
        return 0;
    }
    size_t written = 0;
    for (size_t f = 0; f < frames; ++f) {
        uint8_t length = 0;
        bcg729Encoder(encoderChannel(_context), pcm + f * G729::kFrameSamples, output + written, &length);
        // Output advances by the length the library reports, so the frames stay contiguous
        // whatever each one's size.
        written += length;
    }
    // Runs only after the loop has finished reading pcm.
    finishCodecFrame(n);
    samples = frames * G729::kFrameSamples;
    return written;
}

G729Decoder::G729Decoder() = default;

G729Decoder::~G729Decoder()
{
    G729Decoder::stop();
}

bool G729Decoder::start()
{
    if (_context == nullptr) {
        _context = initBcg729DecoderChannel();
        if (_context == nullptr) {
            LOGE("G729Decoder", "failed to create decoder");
            return false;
        }
        LOGD("G729Decoder", "{%p} created decoder", this);
    }
    return IDecoder::start();
}

void G729Decoder::stop()
{
    if (_context != nullptr) {
        closeBcg729DecoderChannel(decoderChannel(_context));
        _context = nullptr;
        LOGD("G729Decoder", "{%p} destroyed decoder", this);
    }
}

int64_t G729Decoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _lastDecodeStatus = kStatusOk;
    // A null payload counts as no frames, so the check below refuses it too. 22 bytes give 2
    // frames and 160 samples.
    const size_t frames = payload != nullptr ? length / G729::kFrameBytes : 0;
    if (_context == nullptr || pcm == nullptr || frames == 0 || !fits(frames * G729::kFrameSamples, capacity)) {
        _lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    for (size_t f = 0; f < frames; ++f) {
        // The three zeros tell the library that the frame is not erased, not a silence descriptor
        // and not an RFC 3389 payload. Frames go in order because each one updates the context
        // used by the next.
        bcg729Decoder(decoderChannel(_context), payload + f * G729::kFrameBytes, G729::kFrameBytes, 0, 0, 0,
                      pcm + f * G729::kFrameSamples);
    }
    return convertInPlace(pcm, frames * G729::kFrameSamples, capacity);
}
