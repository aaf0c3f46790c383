#include "engine/media/IEncoder.hpp"

#include "engine/audio/Resampler.hpp"
#include "runtime/Logger.hpp"

#include <algorithm>
#include <vector>

IEncoder::IEncoder()
{
    _input.reserve(kInitialInputSamples - 1);
}

IEncoder::~IEncoder() = default;

bool IEncoder::framingGivesFrames()
{
    return inputFrameSamples() > 0 && codecFrameSamples() > 0;
}

bool IEncoder::start()
{
    if (!framingGivesFrames()) {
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
    if (codecFrameSamples() > 2 * resampleBufferSize()) {
        // The scratch is sized from the block duration: one set apart from
        // the framing could leave no room for a converted frame, and the
        // encoder would take audio and never send.
        LOGE(_logTag, "{%p} block of %dms cannot hold a %ums frame - encoder refused", this, getBufferMs(),
             static_cast<unsigned>(_framingMs));
        destroyResampler();
        return false;
    }
    return true;
}

void IEncoder::reset()
{
    _input.clear();
    if (resampler() != nullptr) {
        resampler()->reset();
    }
    _pushedFrames = 0;
    _takenFrames = 0;
    _owedFrames = 0;
    _draining = false;
    _drainFlushed = false;
}

bool IEncoder::drainInput()
{
    const size_t n = inputFrameSamples();
    if (n == 0) {
        return false;
    }
    const size_t partial = bufferedSamples() % n;
    if (partial != 0) {
        const std::vector<int16_t> silence(n - partial, 0);
        _input.append(silence.data(), silence.size());
    }
    if (resampler() == nullptr) {
        return bufferedSamples() >= n;
    }
    _owedFrames = _pushedFrames + bufferedSamples() / n;
    if (_takenFrames >= _owedFrames) {
        return false;
    }
    // The codecs look at the resampler's queue only with a whole input frame
    // buffered: one more of silence stands there and is never converted.
    const std::vector<int16_t> guard(n, 0);
    _input.append(guard.data(), guard.size());
    _draining = true;
    _drainFlushed = false;
    return true;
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

namespace
{

// (rate / 100) × (framing / 10) × channels in integers: framings count in
// whole 10 ms.
size_t frameSamples(int32_t rateHz, int32_t channels, uint16_t framingMs)
{
    if (rateHz <= 0 || channels <= 0) {
        return 0;
    }
    return static_cast<size_t>(rateHz / 100) * (framingMs / 10) * static_cast<size_t>(channels);
}

} // namespace

size_t IEncoder::inputFrameSamples()
{
    return frameSamples(getSampleRate(), getChannels(), _framingMs);
}

size_t IEncoder::codecFrameSamples()
{
    return frameSamples(getCodecSampleRate(), getCodecChannels(), _framingMs);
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
    while (converter->pending() < codecSamples && bufferedSamples() >= inputSamples &&
           (!_draining || _pushedFrames < _owedFrames)) {
        if (!converter->push(_input.data(), inputSamples)) {
            LOGD(_logTag, "abandoned %zu samples due to resampling", inputSamples);
        }
        consumeInput(inputSamples);
        _pushedFrames += 1;
    }
    if (_draining) {
        if (_takenFrames >= _owedFrames) {
            return nullptr;
        }
        if (converter->pending() < codecSamples && !_drainFlushed) {
            _drainFlushed = true;
            if (!converter->flush()) {
                LOGD(_logTag, "abandoned the resampler's last samples");
            }
        }
    }
    if (converter->take(scratch, codecSamples) == codecSamples) {
        _takenFrames += 1;
        return scratch;
    }
    const size_t left = converter->pending();
    if (!_draining || left == 0) {
        return nullptr;
    }
    // The stream's last frame: what the converter gave back, then silence.
    const size_t taken = converter->take(scratch, left);
    std::fill(scratch + taken, scratch + codecSamples, int16_t{0});
    _takenFrames += 1;
    return scratch;
}

int16_t* IEncoder::nextCodecFrame(size_t inputSamples, size_t codecSamples)
{
    if (resampler() == nullptr) {
        return bufferedSamples() >= inputSamples && inputSamples > 0 ? _input.data() : nullptr;
    }
    // The scratch is ours; resampleFrame lends it read-only only to keep
    // callers from mistaking it for input.
    return const_cast<int16_t*>(resampleFrame(inputSamples, codecSamples));
}

void IEncoder::finishCodecFrame(size_t inputSamples)
{
    if (resampler() == nullptr) {
        consumeInput(inputSamples);
    }
}
