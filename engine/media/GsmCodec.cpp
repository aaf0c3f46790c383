/*
 * Runs libgsm behind the encoder and decoder interfaces. Each object owns one gsm state, created
 * by start and destroyed by stop or the destructor, and the state carries history from frame to
 * frame. Encoding turns one framing period into fixed-size frames laid back to back; decoding
 * walks the whole frames of a payload, stops at the first rejected one, and converts what it has
 * to the engine's format.
 */
#include "engine/media/GsmCodec.hpp"

#include "runtime/Logger.hpp"

#include <gsm/gsm.h>

namespace
{

gsm handle(void* state)
{
    return static_cast<gsm>(state);
}

} // namespace

GsmEncoder::GsmEncoder()
{
    _logTag = "GsmEncoder";
    _framingMs = 20;
    setBufferMs(20);
    _rtpTsMultiplier = 8;
}

GsmEncoder::~GsmEncoder()
{
    // Releases the state if the owner never called stop; after a stop the pointer is null and
    // nothing happens.
    GsmEncoder::stop();
}

bool GsmEncoder::start()
{
    // Starting again without a stop reuses the existing state instead of leaking it.
    if (_state == nullptr) {
        _state = gsm_create();
        if (_state == nullptr) {
            LOGE("GsmEncoder", "failed to create encoder");
            return false;
        }
        LOGD("GsmEncoder", "{%p} created encoder", this);
    }
    return IEncoder::start();
}

void GsmEncoder::stop()
{
    if (_state != nullptr) {
        gsm_destroy(handle(_state));
        _state = nullptr;
        LOGD("GsmEncoder", "{%p} destroyed encoder", this);
    }
}

void GsmEncoder::setFramingMs(uint16_t ms)
{
    // 30 becomes 20 without a log line. 0 is accepted as a multiple and makes encode return 0.
    if (ms % 20 != 0) {
        ms = 20;
    }
    IEncoder::setFramingMs(ms);
}

size_t GsmEncoder::encode(uint8_t* output, uint64_t& samples)
{
    samples = 0;
    const size_t n = inputFrameSamples();
    const size_t m = codecFrameSamples();
    // 40 ms gives 2 frames: 320 samples in, 66 bytes out.
    const size_t frames = _framingMs / 20;
    if (_state == nullptr || n == 0 || frames == 0 || output == nullptr || bufferedSamples() < n) {
        return 0;
    }
    const int16_t* pcm = nextCodecFrame(n, m);
    if (pcm == nullptr) {
        return 0;
    }
    for (size_t f = 0; f < frames; ++f) {
        // libgsm takes a non-const frame but only reads it.
        gsm_encode(handle(_state), const_cast<gsm_signal*>(pcm + f * kFrameSamples), output + f * kFrameBytes);
    }
    // Must follow the loop, which reads pcm up to its last frame.
    finishCodecFrame(n);
    samples = frames * kFrameSamples;
    return frames * kFrameBytes;
}

GsmDecoder::GsmDecoder() = default;

GsmDecoder::~GsmDecoder()
{
    GsmDecoder::stop();
}

bool GsmDecoder::start()
{
    if (_state == nullptr) {
        _state = gsm_create();
        if (_state == nullptr) {
            LOGE("GsmDecoder", "failed to create decoder");
            return false;
        }
        LOGD("GsmDecoder", "{%p} created decoder", this);
    }
    return IDecoder::start();
}

void GsmDecoder::stop()
{
    if (_state != nullptr) {
        gsm_destroy(handle(_state));
        _state = nullptr;
        LOGD("GsmDecoder", "{%p} destroyed decoder", this);
    }
}

int64_t GsmDecoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _lastDecodeStatus = kStatusOk;
    // Integer division drops a partial frame: 70 bytes give 2 frames. A null payload gives none
    // and is refused below.
    const size_t frames = payload != nullptr ? length / GsmEncoder::kFrameBytes : 0;
    // Room is checked for all the frames up front, so the loop can write without testing capacity
    // again.
    if (_state == nullptr || pcm == nullptr || frames == 0 ||
        !fits(frames * GsmEncoder::kFrameSamples, capacity)) {
        _lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    // Counts accepted frames only. If the third of 3 frames is rejected, decoded is 2 and 320
    // samples go on to conversion.
    size_t decoded = 0;
    for (; decoded < frames; ++decoded) {
        // libgsm takes a non-const frame but only reads it.
        if (gsm_decode(handle(_state), const_cast<gsm_byte*>(payload + decoded * GsmEncoder::kFrameBytes),
                       pcm + decoded * GsmEncoder::kFrameSamples) != 0) {
            _lastDecodeStatus = kStatusCodecFailed;
            break;
        }
    }
    // With the first frame rejected there is nothing to convert, so the resampler is left
    // untouched and status 1 stands.
    if (decoded == 0) {
        return 0;
    }
    // A rejected frame keeps status 1 while the frames before it count.
    return convertInPlace(pcm, decoded * GsmEncoder::kFrameSamples, capacity);
}
