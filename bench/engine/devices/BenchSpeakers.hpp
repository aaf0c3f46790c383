#pragma once

// What the speaker benchmarks share: a talker that serves one fixed buffer
// with neutral settings, as an inbound processor serves one, and a speaker
// whose device does nothing, so only the mixing and its taps are timed.

#include <cstring>
#include <vector>

#include "engine/audio/AudioUtils.hpp"
#include "engine/audio/IAudioSource.hpp"
#include "engine/devices/AudioOutput.hpp"

namespace BenchSpeakers
{

class BufferSource : public IAudioSource
{
public:
    explicit BufferSource(const std::vector<int16_t>& samples) : _samples(samples) {}
    bool getSettings(bool* muted, int32_t* left, int32_t* right, int32_t* gain) override
    {
        *muted = false;
        *left = 100;
        *right = 100;
        *gain = 0;
        return true;
    }
    size_t pollSourceAudio(int16_t* buffer, size_t count, bool mixInto) override
    {
        if (mixInto) {
            AudioUtils::mixSaturated(_samples.data(), buffer, count);
        } else {
            std::memcpy(buffer, _samples.data(), count * sizeof(int16_t));
        }
        return count;
    }

private:
    const std::vector<int16_t>& _samples;
};

class BenchSpeaker : public AudioOutput
{
public:
    bool startDevice() override { return true; }
    void stopDevice() override {}
    void onAudioPolled(size_t, void*, void*) override {}
};

} // namespace BenchSpeakers
