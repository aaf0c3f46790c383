#include "engine/media/PcmCodec.hpp"

#include "runtime/Logger.hpp"

#include <algorithm>
#include <cstring>

PcmEncoder::PcmEncoder()
{
    _logTag = "PcmEncoder";
    _framingMs = 20;
    setBufferMs(20);
    _rtpTsMultiplier = 8;
    LOGD("PcmEncoder", "{%p} created pcm encoder", this);
}

PcmEncoder::~PcmEncoder()
{
    LOGD("PcmEncoder", "{%p} destroyed encoder", this);
}

void PcmEncoder::stop() {}

size_t PcmEncoder::encode(uint8_t* output, uint64_t& samples)
{
    samples = 0;
    const size_t n = inputFrameSamples();
    if (n == 0 || output == nullptr || bufferedSamples() < n) {
        return 0;
    }
    std::memcpy(output, _input.data(), n * sizeof(int16_t));
    consumeInput(n);
    samples = n;
    return 2 * n;
}

PcmDecoder::PcmDecoder()
{
    LOGD("PcmDecoder", "{%p} created pcm decoder", this);
}

PcmDecoder::~PcmDecoder()
{
    LOGD("PcmDecoder", "{%p} destroyed decoder", this);
}

void PcmDecoder::stop() {}

int64_t PcmDecoder::decode(const uint8_t* payload, size_t length, int16_t* pcm, size_t capacity)
{
    _lastDecodeStatus = kStatusOk;
    // The odd last byte is copied too, so the room needed is rounded up.
    if (payload == nullptr || pcm == nullptr || length < 2 || (length + 1) / 2 > capacity) {
        _lastDecodeStatus = kStatusCodecFailed;
        return 0;
    }
    std::memcpy(pcm, payload, length);
    // Only whole engine frames are reported: a stereo payload cut in the
    // middle of a frame would otherwise leave the consumer one sample out of
    // step, swapping left and right in everything it plays after it.
    const size_t channels = static_cast<size_t>(std::max<int32_t>(getInternalChannels(), 1));
    const size_t samples = length / 2;
    return static_cast<int64_t>(samples - samples % channels);
}
