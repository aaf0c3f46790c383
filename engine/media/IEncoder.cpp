#include "engine/media/IEncoder.hpp"

#include "engine/audio/Resampler.hpp"
#include "runtime/Logger.hpp"

IEncoder::IEncoder()
{
    _input.reserve(kInitialInputSamples - 1);
}

IEncoder::~IEncoder() = default;

bool IEncoder::start()
{
    if (inputFrameSamples() == 0 || codecFrameSamples() == 0) {
        // An encoder that can never take a frame would accept audio forever
        // and send nothing while its creator believes it is transmitting.
        LOGE(_logTag, "{%p} framing of %ums gives no whole frame to encode - encoder refused", this,
             static_cast<unsigned>(_framingMs));
        return false;
    }
    if (resampler() != nullptr) {
        return true;
    }
    if (getCodecSampleRate() == getInternalRate() && getCodecChannels() == getInternalChannels()) {
        return true;
    }
    createResampler(getInternalRate(), getInternalChannels(), getCodecSampleRate(), getCodecChannels());
    return true;
}

void IEncoder::reset()
{
    _input.clear();
    if (resampler() != nullptr) {
        resampler()->reset();
    }
}

void IEncoder::appendInput(const int16_t* samples, size_t count)
{
    _input.append(samples, count);
}

void IEncoder::setFramingMs(uint16_t ms)
{
    _framingMs = ms;
    setBufferMs(ms);
}

uint16_t IEncoder::getFramingMs()
{
    return _framingMs;
}

void IEncoder::setBlockCount(uint16_t count)
{
    _blockCount = count;
}

uint16_t IEncoder::getBlockCount()
{
    return _blockCount;
}

void IEncoder::setRtpTsMultiplier(uint16_t multiplier)
{
    _rtpTsMultiplier = multiplier;
}

uint16_t IEncoder::getRtpTsMultiplier()
{
    return _rtpTsMultiplier;
}

void IEncoder::consumeInput(size_t count)
{
    _input.consume(count);
}

size_t IEncoder::inputFrameSamples()
{
    const int32_t rate = getSampleRate();
    const int32_t channels = getChannels();
    if (rate <= 0 || channels <= 0) {
        return 0;
    }
    return static_cast<size_t>(rate / 100) * (_framingMs / 10) * static_cast<size_t>(channels);
}

size_t IEncoder::codecFrameSamples()
{
    const int32_t rate = getCodecSampleRate();
    const int32_t channels = getCodecChannels();
    if (rate <= 0 || channels <= 0) {
        return 0;
    }
    return static_cast<size_t>(rate / 100) * (_framingMs / 10) * static_cast<size_t>(channels);
}

const int16_t* IEncoder::resampleFrame(size_t inputSamples, size_t codecSamples)
{
    AudioUtils::Resampler* converter = resampler();
    int16_t* scratch = resampleBuffer();
    // The scratch holds twice the block the resampler was sized for.
    if (converter == nullptr || scratch == nullptr || inputSamples == 0 || codecSamples == 0 ||
        codecSamples > resampleBufferSize() * 2) {
        return nullptr;
    }
    while (converter->pending() < codecSamples && bufferedSamples() >= inputSamples) {
        if (!converter->push(_input.data(), inputSamples)) {
            LOGD(_logTag, "abandoned %zu samples due to resampling", inputSamples);
        }
        consumeInput(inputSamples);
    }
    return converter->take(scratch, codecSamples) == codecSamples ? scratch : nullptr;
}
