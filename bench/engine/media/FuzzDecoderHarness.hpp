#pragma once

// The shared body of the decoder fuzz targets.  The first input byte picks
// the engine format (8000 or 16000 Hz, mono or stereo) and the size of the
// caller's buffer; the rest is the payload as it came off the network.
// Whatever the payload, the decoder must stay inside it, never write past
// the buffer it is lent, and never report more samples than the buffer holds;
// concealment after it must obey the same bound.

#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/media/IDecoder.hpp"
#include "engine/media/RtpPayloadManager.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace FuzzDecoderHarness
{

// 90 ms at 16000 Hz stereo: the longest frame of a codec at 8000 Hz (a
// MELPe 600 superframe) fits, converted, and several of the shorter ones.
inline constexpr size_t kFewFramesCapacity = 2880;

// make(rate, channels) gives the decoder under test for that engine format,
// set up as the registry would, not yet started.  One decoder per format
// (and variant, a caller's further choice such as a bit rate) is made and
// started once per process and then decodes every input of that format, as
// a talker's decoder takes payload after payload: making a codec's state
// costs far more than a decode.  A codec whose every frame is costly passes
// kFewFramesCapacity as largestCapacity, which bounds each decode's work the
// same way.
template <typename Make>
inline void runMade(const Make& make, const uint8_t* data, size_t size, int variant = 0,
                    size_t largestCapacity = SIZE_MAX)
{
    if (size < 1) {
        return;
    }
    const uint8_t selector = data[0];
    static const size_t kCapacities[4] = {40000, 960, 160, 7};
    const int32_t rate = (selector & 1) != 0 ? 16000 : 8000;
    const int32_t channels = (selector & 2) != 0 ? 2 : 1;
    size_t capacity = std::min(kCapacities[(selector >> 2) & 3], largestCapacity);

    static std::map<int, std::unique_ptr<IDecoder>> decoders;
    std::unique_ptr<IDecoder>& decoder = decoders[variant * 4 + (selector & 3)];
    if (decoder == nullptr) {
        decoder = make(rate, channels);
        FuzzChecks::check(decoder != nullptr);
        FuzzChecks::check(decoder->start());
    }
    // A codec rate other than the engine's sends every decoded sample
    // through the sinc resampler, which costs many times the decode: a
    // payload filling the largest buffer spent nearly all of each input
    // there, repeating the same paths.  The buffer bounds what a decode may
    // produce, so for such formats it holds a few frames at most (every
    // refusal and every conversion path stays reachable).
    if (decoder->getCodecSampleRate() != rate) {
        capacity = std::min(capacity, kFewFramesCapacity);
    }

    // The payload in a block of its own, so a read past it is caught.
    std::vector<uint8_t> payload(data + 1, data + size);
    constexpr size_t kGuard = 64;
    constexpr int16_t kSentinel = 0x2525;
    // One output buffer for the process; only its guard after the capacity
    // needs the sentinel.
    static std::vector<int16_t> pcm(kCapacities[0] + kGuard);
    std::fill(pcm.begin() + static_cast<std::ptrdiff_t>(capacity),
              pcm.begin() + static_cast<std::ptrdiff_t>(capacity + kGuard), kSentinel);
    for (int round = 0; round < 2; ++round) {
        const int64_t n = decoder->decode(payload.data(), payload.size(), pcm.data(), capacity);
        FuzzChecks::check(n <= static_cast<int64_t>(capacity));
        const int64_t concealed = decoder->generatePlc(pcm.data(), capacity);
        FuzzChecks::check(concealed >= 0 && concealed <= static_cast<int64_t>(capacity));
        for (size_t i = capacity; i < capacity + kGuard; ++i) {
            FuzzChecks::check(pcm[i] == kSentinel);
        }
    }
}

// The registry for an engine format, loaded once per process: loading the
// built-in map costs far more than a decode, and the registry keeps no state
// between the decoders it makes.
inline RtpPayloadManager& registryFor(int32_t rate, int32_t channels)
{
    static RtpPayloadManager* registries[4] = {};
    RtpPayloadManager*& registry = registries[(rate == 16000 ? 1 : 0) + (channels == 2 ? 2 : 0)];
    if (registry == nullptr) {
        registry = new RtpPayloadManager(nullptr);
        registry->loadMap(RtpPayloadManager::builtInRtpMap());
        registry->setAudioFormat(rate, channels);
    }
    return *registry;
}

// The registry's decoder for codecName, made once per engine format.  A
// target that picks among several names passes each its own variant: the
// decoders are kept by variant and format, not by name, so two names under
// one variant would share whichever decoder was made first.
inline void run(const char* codecName, const uint8_t* data, size_t size, int variant = 0)
{
    runMade(
        [codecName](int32_t rate, int32_t channels) {
            return std::unique_ptr<IDecoder>(registryFor(rate, channels).createDecoderByName(codecName));
        },
        data, size, variant);
}

} // namespace FuzzDecoderHarness
