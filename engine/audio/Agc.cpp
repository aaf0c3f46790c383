#include "engine/audio/Agc.hpp"

#include <algorithm>
#include <cstring>

#include "engine/audio/WebRtcLegacy.h"

namespace AudioUtils
{

namespace
{
// A fresh, initialised and configured library instance; false with the
// instance still stored (the caller frees it) when a step is refused.
bool setUp(void*& instance, int32_t rate, int32_t mode, int32_t minLevel, int32_t maxLevel,
           const WebRtcAgcConfig& config)
{
    instance = WebRtcAgc_Create();
    if (instance == nullptr) {
        return false;
    }
    if (WebRtcAgc_Init(instance, minLevel, maxLevel, static_cast<int16_t>(mode), static_cast<uint32_t>(rate)) != 0) {
        return false;
    }
    return WebRtcAgc_set_config(instance, config) == 0;
}
} // namespace

Agc::Agc() = default;

Agc::~Agc()
{
    freeInstances();
}

void Agc::freeInstances()
{
    for (void*& instance : _instances) {
        if (instance != nullptr) {
            WebRtcAgc_Free(instance);
            instance = nullptr;
        }
    }
}

bool Agc::init(int32_t rate, int32_t channels, int32_t mode, int32_t minLevel, int32_t maxLevel,
               int32_t compressionGainDb, bool enableLimiter, int32_t targetLevelDb)
{
    freeInstances();
    _channels = channels;
    _frameSamples = rate == 8000 ? kFrameSamples8k : kFrameSamples;
    _pending[0].freeStorage();
    _pending[1].freeStorage();
    // Stereo blocks are levelled by the second instance; any other layout
    // would be split as stereo with no instance to take the right side.
    if (channels != 1 && channels != 2) {
        return false;
    }
    const WebRtcAgcConfig config{static_cast<int16_t>(targetLevelDb), static_cast<int16_t>(compressionGainDb),
                                 static_cast<uint8_t>(enableLimiter ? 1 : 0)};
    // A refused step leaves no instance behind: one the library would not
    // initialise or configure would otherwise go on levelling every block
    // from half-set state, or with settings other than the ones asked for.
    if (!setUp(_instances[0], rate, mode, minLevel, maxLevel, config) ||
        (channels == 2 && !setUp(_instances[1], rate, mode, minLevel, maxLevel, config))) {
        freeInstances();
        return false;
    }
    return true;
}

void Agc::process(const int16_t* samples, size_t count)
{
    if (samples == nullptr || count == 0 || _instances[0] == nullptr) {
        return;
    }
    const bool stereo = _channels != 1;
    if (!stereo) {
        _pending[0].append(samples, count);
    } else {
        const size_t frames = count / 2;
        if (frames == 0) {
            return;
        }
        if (_scratch.capacity() < 2 * frames) {
            _scratch.reserve(2 * frames);
        }
        int16_t* left = _scratch.data();
        int16_t* right = left + frames;
        for (size_t i = 0; i < frames; ++i) {
            left[i] = samples[2 * i];
            right[i] = samples[2 * i + 1];
        }
        _pending[0].append(left, frames);
        _pending[1].append(right, frames);
    }
    const uint64_t frameSamples = _frameSamples;
    const uint64_t blocks = _pending[0].length() / frameSamples;
    uint64_t done = 0;
    for (; done < blocks; ++done) {
        bool ok = true;
        for (int channel = 0; channel < (stereo ? 2 : 1) && ok; ++channel) {
            const int16_t* in = _pending[channel].data() + done * frameSamples;
            int16_t* out = _frameOut[channel];
            int32_t level = -1;
            uint8_t saturated = 1;
            ok = WebRtcAgc_Process(_instances[channel], &in, 1, frameSamples, &out, 0, &level, 0, &saturated) == 0;
        }
        if (!ok) {
            // The frame the library refused is dropped with the ones already
            // levelled: keeping it would have every later call retry it and
            // the pending input grow without end.
            done += 1;
            break;
        }
        if (!stereo) {
            _processed.append(_frameOut[0], frameSamples);
        } else {
            for (uint64_t i = 0; i < frameSamples; ++i) {
                _joined[2 * i] = _frameOut[0][i];
                _joined[2 * i + 1] = _frameOut[1][i];
            }
            _processed.append(_joined, 2 * frameSamples);
        }
    }
    _pending[0].consume(done * frameSamples);
    if (stereo) {
        _pending[1].consume(done * frameSamples);
    }
}

size_t Agc::takeProcessed(int16_t* destination, size_t maxCount)
{
    if (destination == nullptr || maxCount == 0 || _processed.length() == 0) {
        return 0;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(maxCount, _processed.length()));
    std::memcpy(destination, _processed.data(), n * sizeof(int16_t));
    _processed.consume(n);
    return n;
}

} // namespace AudioUtils
