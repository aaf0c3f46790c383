#include "engine/media/MelpeWrapper.hpp"

#include "runtime/Logger.hpp"

#include <string>

namespace
{

constexpr const char* kEncoderTag = "MelpeEncoder";
constexpr const char* kDecoderTag = "MelpeDecoder";

struct RateRow
{
    int32_t bitRate;
    double frameMs;
    int32_t samples;
    int32_t bytes;
    int32_t bits;
};

// One core frame per rate: a frame of 180 samples at 2400 bit/s, a
// superframe of three at 1200 and of four at 600.
constexpr RateRow kRates[] = {
    {2400, 22.5, 180, 7, 54},
    {1200, 67.5, 540, 11, 81},
    {600, 90.0, 720, 7, 54},
};

const RateRow* rateRow(int32_t bitRate)
{
    for (const RateRow& row : kRates) {
        if (row.bitRate == bitRate) {
            return &row;
        }
    }
    return nullptr;
}

// A column of the rate's row; 0 for a rate without one.
template <typename T>
T column(int32_t bitRate, T RateRow::*member)
{
    const RateRow* row = rateRow(bitRate);
    return row != nullptr ? row->*member : T{};
}

// Far above either state; a larger report is a broken core, not a state.
constexpr int32_t kMaxStateBytes = 1 << 20;

// Whether a wrapper may start on this core at this rate; logs the one reason
// when not.
bool usable(const MelpeCoreCalls& core, int32_t bitRate, bool encoder, const void* self)
{
    const char* tag = encoder ? kEncoderTag : kDecoderTag;
    const char* what = encoder ? "encoder" : "decoder";
    if (MelpeRates::samplesPerFrame(bitRate) == 0) {
        // Frames of 0 samples would make the encoder take audio for ever and
        // send nothing, and leave the decoder nothing to divide a payload by.
        LOGE(tag, "{%p} MELPe has no %d bit/s rate (2400, 1200 or 600) - %s refused", self, bitRate, what);
        return false;
    }
    if (encoder && core.encode == nullptr) {
        LOGE(tag, "{%p} the MELPe core cannot encode yet - encoder refused", self);
        return false;
    }
    std::string error;
    if (core.ready != nullptr && !core.ready(&error)) {
        LOGE(tag, "{%p} the MELPe core cannot run (%s) - %s refused", self, error.c_str(), what);
        return false;
    }
    return true;
}

// Storage of the size the core reports, aligned for any type and
// initialised by the core; null (logged) when the size is no size.
std::unique_ptr<std::max_align_t[]> newState(void (*sizeOf)(int32_t*), void (*init)(void*), const char* tag,
                                             const char* what, const void* self)
{
    int32_t bytes = 0;
    sizeOf(&bytes);
    if (bytes <= 0 || bytes > kMaxStateBytes) {
        LOGE(tag, "{%p} the MELPe core reports a state of %d bytes - %s refused", self, bytes, what);
        return nullptr;
    }
    const size_t units = (static_cast<size_t>(bytes) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    auto state = std::make_unique<std::max_align_t[]>(units);
    init(state.get());
    return state;
}

} // namespace

double MelpeRates::frameMs(int32_t bitRate)
{
    return column(bitRate, &RateRow::frameMs);
}

int32_t MelpeRates::samplesPerFrame(int32_t bitRate)
{
    return column(bitRate, &RateRow::samples);
}

int32_t MelpeRates::bytesPerFrame(int32_t bitRate)
{
    return column(bitRate, &RateRow::bytes);
}

int32_t MelpeRates::bitsPerFrame(int32_t bitRate)
{
    return column(bitRate, &RateRow::bits);
}

MelpeEncoder::MelpeEncoder(int32_t bitRate, const MelpeCoreCalls& core) : _core(core), _bitRate(bitRate)
{
    _logTag = kEncoderTag;
    _framingMs = 0;
    _blockCount = 1;
    _rtpTsMultiplier = 8;
    setBufferMs(50);
}

MelpeEncoder::~MelpeEncoder()
{
    MelpeEncoder::stop();
}

bool MelpeEncoder::framingGivesFrames()
{
    return _blockCount > 0 && MelpeRates::samplesPerFrame(_bitRate) > 0;
}

bool MelpeEncoder::start()
{
    if (!usable(_core, _bitRate, true, this)) {
        return false;
    }
    if (_blockCount == 0) {
        _blockCount = 1;
    }
    const auto framing = static_cast<int64_t>(_blockCount * MelpeRates::frameMs(_bitRate));
    if (framing > UINT16_MAX) {
        LOGE(kEncoderTag, "{%p} %u blocks of MELPe make a framing beyond %ums - encoder refused", this,
             static_cast<unsigned>(_blockCount), static_cast<unsigned>(UINT16_MAX));
        return false;
    }
    if (_state == nullptr) {
        _state = newState(_core.encoderStateSize, _core.encoderInit, kEncoderTag, "encoder", this);
        if (_state == nullptr) {
            return false;
        }
        LOGD(kEncoderTag, "{%p} created encoder", this);
    }
    setFramingMs(static_cast<uint16_t>(framing));
    _payloadBlocks = _blockCount;
    // The scratch follows the framing, which follows the block count: a
    // resampler kept from an earlier start could be too small for it.
    destroyResampler();
    if (!IEncoder::start()) {
        stop();
        return false;
    }
    return true;
}

void MelpeEncoder::stop()
{
    _state.reset();
}

double MelpeEncoder::getTxIntervalMs()
{
    return MelpeRates::frameMs(_bitRate) * (_state != nullptr ? _payloadBlocks : _blockCount);
}

size_t MelpeEncoder::getMaxEncodedBytes()
{
    const size_t blocks = _state != nullptr ? _payloadBlocks : (_blockCount > 0 ? _blockCount : 1);
    return blocks * static_cast<size_t>(MelpeRates::bytesPerFrame(_bitRate));
}

size_t MelpeEncoder::encode(uint8_t* output, uint64_t& samples)
{
    samples = 0;
    if (_state == nullptr || output == nullptr) {
        return 0;
    }
    const auto frameSamples = static_cast<size_t>(MelpeRates::samplesPerFrame(_bitRate));
    const auto frameBytes = static_cast<size_t>(MelpeRates::bytesPerFrame(_bitRate));
    const size_t codecSamples = _payloadBlocks * frameSamples;
    // The engine-format input one payload takes.
    const uint64_t inputSamples = static_cast<uint64_t>(codecSamples) * static_cast<uint64_t>(getChannels()) *
                                  static_cast<uint64_t>(getSampleRate()) / 8000;
    if (inputSamples == 0 || (resampler() == nullptr && inputSamples != codecSamples)) {
        return 0;
    }
    // The encoder's own input buffer or resampler output: the core rewrites
    // the samples in place while it pre-processes them.
    int16_t* frame = nextCodecFrame(static_cast<size_t>(inputSamples), codecSamples);
    if (frame == nullptr) {
        return 0;
    }
    for (size_t i = 0; i < _payloadBlocks; ++i) {
        _core.encode(_state.get(), frame + i * frameSamples, 0, static_cast<int16_t>(_bitRate),
                     output + i * frameBytes);
    }
    finishCodecFrame(static_cast<size_t>(inputSamples));
    samples = codecSamples;
    return _payloadBlocks * frameBytes;
}

MelpeDecoder::MelpeDecoder(int32_t bitRate, const MelpeCoreCalls& core) : _core(core), _bitRate(bitRate) {}

MelpeDecoder::~MelpeDecoder()
{
    MelpeDecoder::stop();
}

bool MelpeDecoder::start()
{
    if (!usable(_core, _bitRate, false, this)) {
        return false;
    }
    if (_state == nullptr) {
        _state = newState(_core.decoderStateSize, _core.decoderInit, kDecoderTag, "decoder", this);
        if (_state == nullptr) {
            return false;
        }
        LOGD(kDecoderTag, "{%p} created decoder", this);
    }
    return IDecoder::start();
}

void MelpeDecoder::stop()
{
    if (_state != nullptr) {
        _state.reset();
        LOGD(kDecoderTag, "{%p} destroyed decoder", this);
    }
}

int64_t MelpeDecoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _lastDecodeStatus = kStatusOk;
    if (_state == nullptr || payload == nullptr || pcm == nullptr) {
        _lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    // Only a started decoder has state, and start refused any rate without
    // frames: neither size is 0 here.
    const auto frameSamples = static_cast<size_t>(MelpeRates::samplesPerFrame(_bitRate));
    const auto frameBytes = static_cast<size_t>(MelpeRates::bytesPerFrame(_bitRate));
    const size_t frames = length / frameBytes;
    // The frame count is checked against the capacity before it is
    // multiplied, so a huge payload cannot wrap the sample count; the bound
    // holds after conversion to the engine format too.
    if (frames == 0 || frames > capacity / frameSamples || !fits(frames * frameSamples, capacity)) {
        _lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    for (size_t i = 0; i < frames; ++i) {
        _core.decode(_state.get(), pcm + i * frameSamples, 0, static_cast<int>(frameSamples),
                     static_cast<int16_t>(_bitRate), payload + i * frameBytes);
    }
    return convertInPlace(pcm, frames * frameSamples, capacity);
}
