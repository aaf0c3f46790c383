/*
 * Turns 8000 Hz mono PCM into packed Codec 2 payloads and back through libcodec2. Both directions
 * get their library state and frame geometry from one helper, so the same bit rate selects the
 * same mode at each end. The encoder must be started before it codes: start derives the framing
 * from the block count and reserves packer room for one payload, which encode then fills frame by
 * frame from the buffered input. The decoder works out how many whole frames a payload holds,
 * decodes them one after another into the caller's buffer and converts the result there.
 */
#include "engine/media/Codec2Codec.hpp"

#include "runtime/Logger.hpp"

#include <codec2/codec2.h>

#include <cstring>

namespace
{

constexpr const char* kEncoderTag = "Codec2Encoder";
constexpr const char* kDecoderTag = "Codec2Decoder";

CODEC2* handle(void* state)
{
    return static_cast<CODEC2*>(state);
}

// Library state with its frame geometry, or null (logged by the caller) when
// the library refuses the mode or reports a frame the buffers cannot take.
void* createState(int32_t bitRate, int32_t& samplesPerFrame, int32_t& bitsPerFrame)
{
    CODEC2* state = codec2_create(Codec2Rates::modeForBitrate(bitRate));
    if (state == nullptr) {
        return nullptr;
    }
    samplesPerFrame = codec2_samples_per_frame(state);
    bitsPerFrame = codec2_bits_per_frame(state);
    // Both values serve as divisors in the decoder, so zero or negative geometry is refused here.
    // The upper bound is 64 bits, the size of the _frame array that the library writes to and
    // reads from; 3200 bit/s over 20 ms fills it exactly.
    if (samplesPerFrame <= 0 || bitsPerFrame <= 0 ||
        static_cast<size_t>(bitsPerFrame) > Codec2Encoder::kMaxFrameBytes * 8) {
        codec2_destroy(state);
        return nullptr;
    }
    return state;
}

} // namespace

int32_t Codec2Rates::modeForBitrate(int32_t bitRate)
{
    switch (bitRate) {
    case 3200:
        return CODEC2_MODE_3200;
    case 2400:
        return CODEC2_MODE_2400;
    case 1600:
        return CODEC2_MODE_1600;
    case 1400:
        return CODEC2_MODE_1400;
    case 1300:
        return CODEC2_MODE_1300;
    case 1200:
        return CODEC2_MODE_1200;
    case 700:
        return CODEC2_MODE_700C;
    case 450:
        return CODEC2_MODE_450;
    default:
        return CODEC2_MODE_2400;
    }
}

// Encoder start multiplies this by the block count to get the framing, while encode counts samples
// from the library's own geometry. The two must agree: 20 ms here goes with 160 samples at 8000
// Hz, 40 ms with 320.
int32_t Codec2Rates::frameMs(int32_t bitRate)
{
    switch (bitRate) {
    case 3200:
    case 2400:
        return 20;
    case 1600:
    case 1400:
    case 1300:
    case 1200:
    case 700:
    case 450:
        return 40;
    default:
        return 1;
    }
}

Codec2Encoder::Codec2Encoder(int32_t bitRate) : _bitRate(bitRate)
{
    _logTag = kEncoderTag;
    _framingMs = 0;
    _blockCount = kDefaultBlockCount;
    _rtpTsMultiplier = 8;
    setBufferMs(50);
}

Codec2Encoder::~Codec2Encoder()
{
    // The qualified name pins the call to this class's stop, which does nothing if the state has
    // already been released.
    Codec2Encoder::stop();
    _packer.release();
}

bool Codec2Encoder::framingGivesFrames()
{
    return _blockCount > 0 && _samplesPerFrame > 0;
}

bool Codec2Encoder::start()
{
    if (getSampleRate() != 8000 || getChannels() != 1 || getInternalRate() != 8000 || getInternalChannels() != 1) {
        // Without this the encoder would accept every block and send
        // nothing while its group reports a working transmitter.
        LOGE(kEncoderTag,
             "{%p} codec2 codes only 8000 Hz mono audio, the engine runs %d Hz with %d channels - encoder refused",
             this, getInternalRate(), getInternalChannels());
        return false;
    }
    // A state left from an earlier start is reused with its geometry, so starting twice does not
    // leak a library state.
    if (_state == nullptr) {
        _state = createState(_bitRate, _samplesPerFrame, _bitsPerFrame);
        if (_state == nullptr) {
            LOGE(kEncoderTag, "failed to create encoder");
            return false;
        }
    }
    if (_blockCount == 0) {
        _blockCount = kDefaultBlockCount;
    }
    // Four blocks at 1300 bit/s give 4 × 40 = 160 ms. The product is formed in 64 bits so that the
    // range check sees the true value: 3277 blocks of 20 ms make 65540, which a cast to uint16_t
    // would turn into 4.
    const int64_t framing = static_cast<int64_t>(_blockCount) * Codec2Rates::frameMs(_bitRate);
    if (framing > UINT16_MAX) {
        LOGE(kEncoderTag, "{%p} %u blocks of codec2 make a framing beyond %ums - encoder refused", this,
             static_cast<unsigned>(_blockCount), static_cast<unsigned>(UINT16_MAX));
        return false;
    }
    setFramingMs(static_cast<uint16_t>(framing));
    // Room for exactly one payload at the present block count, for example 4 × 52 = 208 bits or 26
    // bytes at 1300 bit/s. Encode relies on this size and drops the audio when packing fails.
    _packer.reserve(static_cast<uint64_t>(_blockCount) * static_cast<uint64_t>(_bitsPerFrame));
    LOGD(kEncoderTag, "{%p} created encoder r=%d, ns=%d, nb=%d, sbptx=%u", this, _bitRate, _samplesPerFrame,
         _bitsPerFrame, static_cast<unsigned>(_blockCount));
    return IEncoder::start();
}

void Codec2Encoder::stop()
{
    if (_state != nullptr) {
        codec2_destroy(handle(_state));
        _state = nullptr;
        LOGD(kEncoderTag, "{%p} destroyed encoder", this);
    }
}

size_t Codec2Encoder::getMaxEncodedBytes()
{
    if (_state != nullptr) {
        return static_cast<size_t>(_packer.length());
    }
    // Without a state the real frame size is unknown, so the largest one is assumed: the default
    // of four blocks gives 4 × 8 = 32 bytes.
    const size_t blocks = _blockCount > 0 ? _blockCount : kDefaultBlockCount;
    return blocks * kMaxFrameBytes;
}

size_t Codec2Encoder::encode(uint8_t* output, uint64_t& samples)
{
    samples = 0;
    // Only a started encoder has state, and start refused every engine
    // format but 8000 Hz mono: the buffered samples are the codec's own.
    if (_state == nullptr || output == nullptr || _blockCount == 0) {
        return 0;
    }
    const size_t frameSamples = static_cast<size_t>(_samplesPerFrame);
    const size_t n = static_cast<size_t>(_blockCount) * frameSamples;
    // Too little audio is not an error: the samples stay buffered and a later call can complete
    // the payload.
    if (bufferedSamples() < n) {
        return 0;
    }
    // The packer is reused between payloads, so bits of the previous one, or of one abandoned
    // halfway, must go first.
    _packer.clear();
    // libcodec2 takes its input non-const but only reads it.
    auto* pcm = const_cast<int16_t*>(_input.data());
    for (size_t block = 0; block < _blockCount; ++block) {
        // The library writes one frame into _frame, which is packed before the next block
        // overwrites it. Frames must be coded in order because the codec state carries over from
        // one to the next.
        codec2_encode(handle(_state), _frame, pcm + block * frameSamples);
        if (!_packer.pack(_frame, static_cast<uint64_t>(_bitsPerFrame))) {
            // The block count grew after start: the payload would not fit
            // the packer, so the audio is dropped rather than piling up.
            LOGE(kEncoderTag, "{%p} %u blocks do not fit the %llu bits reserved at start - frame dropped", this,
                 static_cast<unsigned>(_blockCount), static_cast<unsigned long long>(_packer.reservedBits()));
            consumeInput(n);
            return 0;
        }
    }
    const auto bytes = static_cast<size_t>(_packer.bytesUsed());
    std::memcpy(output, _packer.data(), bytes);
    // The input is released only after the loop, since pcm points straight into the buffered
    // samples.
    consumeInput(n);
    samples = n;
    return bytes;
}

Codec2Decoder::Codec2Decoder(int32_t bitRate) : _bitRate(bitRate) {}

Codec2Decoder::~Codec2Decoder()
{
    Codec2Decoder::stop();
    _unpacker.release();
}

bool Codec2Decoder::start()
{
    if (_state == nullptr) {
        _state = createState(_bitRate, _samplesPerFrame, _bitsPerFrame);
        if (_state == nullptr) {
            LOGE(kDecoderTag, "failed to create decoder");
            return false;
        }
        LOGD(kDecoderTag, "{%p} created decoder", this);
    }
    return IDecoder::start();
}

void Codec2Decoder::stop()
{
    if (_state != nullptr) {
        codec2_destroy(handle(_state));
        _state = nullptr;
        LOGD(kDecoderTag, "{%p} destroyed decoder", this);
    }
}

int64_t Codec2Decoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _lastDecodeStatus = kStatusOk;
    if (_state == nullptr || payload == nullptr || pcm == nullptr || length == 0) {
        _lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    const size_t frameSamples = static_cast<size_t>(_samplesPerFrame);
    // Integer division drops a trailing partial frame: 27 bytes are 216 bits, which at 52 bits a
    // frame gives 4 frames and 8 ignored bits. The divisor is positive because createState refuses
    // any other geometry.
    const uint64_t frames = static_cast<uint64_t>(length) * 8 / static_cast<uint64_t>(_bitsPerFrame);
    // The frame count is checked against the capacity before it is
    // multiplied, so a huge payload cannot wrap the sample count.
    if (frames == 0 || frames > capacity / frameSamples || !fits(frames * frameSamples, capacity)) {
        _lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    _unpacker.attach(payload, length);
    size_t total = 0;
    // Reads until less than one whole frame is left, which matches the frame count checked above,
    // so total stays within the capacity.
    while (_unpacker.read(_frame, static_cast<uint64_t>(_bitsPerFrame))) {
        codec2_decode(handle(_state), pcm + total, _frame);
        total += frameSamples;
    }
    return convertInPlace(pcm, total, capacity);
}
