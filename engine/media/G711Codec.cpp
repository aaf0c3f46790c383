/*
 * Adapts the G711 buffer converters to the encoder and decoder interfaces. Each constructor picks
 * the converter for its law and makes sure the tables are filled, so encode and decode just call
 * through the pointer. The encoder converts buffered input directly or goes through the resampler
 * first; the decoder writes codec-rate samples into the caller's buffer and converts them there.
 */
#include "engine/media/G711Codec.hpp"

#include "engine/media/G711.hpp"
#include "runtime/Logger.hpp"

// Any law other than kAlaw selects µ-law.
G711Encoder::G711Encoder(int32_t law)
    : _convert(law == kAlaw ? &G711::encodeAlaw : &G711::encodeUlaw)
{
    G711::ensureTables();
    _logTag = law == kAlaw ? "G711alawEncoder" : "G711ulawEncoder";
    _framingMs = 20;
    setBufferMs(20);
    _rtpTsMultiplier = 8;
}

G711Encoder::~G711Encoder()
{
    LOGD(_logTag, "{%p} destroyed encoder", this);
}

bool G711Encoder::start()
{
    LOGD(_logTag, "{%p} created encoder", this);
    return IEncoder::start();
}

// There is no library state to release, so a stopped encoder can still encode.
void G711Encoder::stop() {}

size_t G711Encoder::getMaxEncodedBytes()
{
    // One byte per 8000 Hz sample, so 20 ms needs 160 bytes.
    return codecFrameSamples();
}

size_t G711Encoder::encode(uint8_t* output, uint64_t& samples)
{
    samples = 0;
    const size_t n = inputFrameSamples();
    const size_t m = codecFrameSamples();
    if (n == 0 || m == 0 || output == nullptr || bufferedSamples() < n) {
        return 0;
    }
    if (resampler() == nullptr) {
        _convert(static_cast<int64_t>(n), _input.data(), output);
        // Comes after the conversion, which reads straight from the input buffer.
        consumeInput(n);
        samples = n;
        return n;
    }
    const int16_t* frame = resampleFrame(n, m);
    if (frame == nullptr) {
        return 0;
    }
    _convert(static_cast<int64_t>(m), frame, output);
    samples = m;
    return m;
}

G711Decoder::G711Decoder(int32_t law)
    : _logTag(law == G711Encoder::kAlaw ? "G711alawDecoder" : "G711ulawDecoder"),
      _convert(law == G711Encoder::kAlaw ? &G711::decodeAlaw : &G711::decodeUlaw)
{
    G711::ensureTables();
}

G711Decoder::~G711Decoder()
{
    LOGD(_logTag, "{%p} destroyed decoder", this);
}

bool G711Decoder::start()
{
    LOGD(_logTag, "{%p} created decoder", this);
    return IDecoder::start();
}

void G711Decoder::stop() {}

int64_t G711Decoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _lastDecodeStatus = kStatusOk;
    // The byte count is also the codec sample count, so the room check can run before anything is
    // written. With a 16000 Hz mono engine, 160 bytes need room for at least 322 samples.
    if (payload == nullptr || pcm == nullptr || length == 0 || !fits(length, capacity)) {
        // Nothing to decode, or more samples than the caller's buffer holds.
        _lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    _convert(static_cast<int64_t>(length), payload, pcm);
    return convertInPlace(pcm, length, capacity);
}
