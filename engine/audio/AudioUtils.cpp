/*
 * Gain, volume and mixing compute in float and store through saturate, so an overload clips
 * instead of wrapping round. The channel conversions copy or average, and an average of two
 * samples always fits, so they need no clamp. The in-place forms depend on loop direction:
 * widening runs from the end, narrowing from the front. The measuring functions accumulate in
 * wider types and leave the samples unchanged, while noise generation takes two random draws per
 * sample.
 */
#include "engine/audio/AudioUtils.hpp"

#include "crypto/Digests.hpp"

#include <cmath>

namespace AudioUtils
{

uint64_t msToSamples(int32_t rateHz, int32_t channels, uint64_t durationMs)
{
    // The order of operations is the contract: 22050 Hz for 10 ms is 220
    // samples, not 221, because the fraction is cut once at the end.
    const float samples = (static_cast<float>(rateHz) / 1000.0f) * static_cast<float>(durationMs) *
                          static_cast<float>(channels);
    // Converting a negative float to an unsigned type is undefined, so a negative product becomes
    // 0 here.
    return samples > 0.0f ? static_cast<uint64_t>(samples) : 0;
}

uint64_t samplesToMs(int32_t rateHz, int32_t channels, uint64_t sampleCount)
{
    // Both factors are converted before multiplying, so a large rate times channels cannot
    // overflow an int32_t.
    const float divisor = static_cast<float>(channels) * static_cast<float>(rateHz);
    if (divisor <= 0.0f) {
        return 0;
    }
    // 160 samples at 8000 Hz mono give 160000 / 8000 = 20 ms. Floats hold whole numbers exactly up
    // to 16777216; larger counts are rounded first.
    const float ms = static_cast<float>(sampleCount) * 1000.0f / divisor;
    return static_cast<uint64_t>(ms);
}

void applyGain(int16_t* samples, size_t frames, int32_t channels, int32_t gainPercent)
{
    if (gainPercent == 0 || samples == nullptr || channels <= 0) {
        return;
    }
    // A gain of 50 gives 1.5, so a sample of 30000 becomes 45000 and is stored as 32767. A gain of
    // -100 gives 0 and silences the block.
    const float factor = (static_cast<float>(gainPercent) + 100.0f) / 100.0f;
    const size_t count = frames * static_cast<size_t>(channels);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = saturate(static_cast<float>(samples[i]) * factor);
    }
}

void applyVolume(int16_t* samples, size_t frames, int32_t channels, int32_t leftPercent, int32_t rightPercent)
{
    if (samples == nullptr || channels <= 0) {
        return;
    }
    const size_t count = frames * static_cast<size_t>(channels);
    // Tested before the channel split, so silence is written for every layout without any float
    // work.
    if (leftPercent == 0 && rightPercent == 0) {
        for (size_t i = 0; i < count; ++i) {
            samples[i] = 0;
        }
        return;
    }
    if (leftPercent == 100 && rightPercent == 100) {
        return;
    }
    if (channels == 2) {
        const float left = static_cast<float>(leftPercent) / 100.0f;
        const float right = static_cast<float>(rightPercent) / 100.0f;
        for (size_t i = 0; i + 1 < count; i += 2) {
            samples[i] = saturate(static_cast<float>(samples[i]) * left);
            samples[i + 1] = saturate(static_cast<float>(samples[i + 1]) * right);
        }
        return;
    }
    // The halving is done in integers: 75 and 50 give 125 / 2 = 62, hence a factor of 0.62.
    const float factor = static_cast<float>((leftPercent + rightPercent) / 2) / 100.0f;
    for (size_t i = 0; i < count; ++i) {
        samples[i] = saturate(static_cast<float>(samples[i]) * factor);
    }
}

void mixSaturated(const int16_t* source, int16_t* destination, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        // The float sum of two 16-bit values is exact, so this is the clamped
        // integer sum.
        destination[i] = saturate(static_cast<float>(source[i]) + static_cast<float>(destination[i]));
    }
}

void addSaturated(const int16_t* source, int16_t* destination, size_t count)
{
    mixSaturated(source, destination, count);
}

void mixSaturatedStereo(const int16_t* source, int16_t* destination, size_t frames)
{
    mixSaturated(source, destination, frames * 2);
}

void monoToStereo(const int16_t* source, int16_t* destination, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        destination[2 * i] = source[i];
        destination[2 * i + 1] = source[i];
    }
}

// With three samples, index 2 fills slots 4 and 5, then index 1 fills 2 and 3. Going forwards,
// index 0 would overwrite slot 1 before it was read.
void monoToStereoInPlace(int16_t* samples, size_t count)
{
    // Backwards, so no sample is overwritten before it is read.
    for (size_t i = count; i-- > 0;) {
        const int16_t s = samples[i];
        samples[2 * i] = s;
        samples[2 * i + 1] = s;
    }
}

void stereoToMono(const int16_t* source, size_t count, int16_t* destination)
{
    for (size_t i = 0; i < count / 2; ++i) {
        // The sum is formed in 32 bits: 30000 + 30000 would not fit 16, but its half does. A pair
        // of -3 and 0 gives -1.
        destination[i] = static_cast<int16_t>((static_cast<int32_t>(source[2 * i]) + source[2 * i + 1]) / 2);
    }
}

void stereoToMonoInPlace(int16_t* samples, size_t count)
{
    // Sharing one buffer works because slot i is written after slots 2i and 2i + 1 are read, and
    // later pairs lie beyond it. The second half keeps its old contents.
    stereoToMono(samples, count, samples);
}

void deinterleaveStereo(const int16_t* source, size_t count, int16_t* left, int16_t* right)
{
    for (size_t i = 0; i < count / 2; ++i) {
        left[i] = source[2 * i];
        right[i] = source[2 * i + 1];
    }
}

void interleaveStereo(const int16_t* left, const int16_t* right, size_t frames, int16_t* destination)
{
    for (size_t i = 0; i < frames; ++i) {
        destination[2 * i] = left[i];
        destination[2 * i + 1] = right[i];
    }
}

void monoToStereoInPlaceFloat(float* samples, size_t count)
{
    for (size_t i = count; i-- > 0;) {
        const float s = samples[i];
        samples[2 * i] = s;
        samples[2 * i + 1] = s;
    }
}

void stereoToMonoFloat(const float* source, size_t count, float* destination)
{
    for (size_t i = 0; i < count / 2; ++i) {
        // No clamp is applied, so values beyond the nominal float range pass through averaged.
        destination[i] = (source[2 * i] + source[2 * i + 1]) * 0.5f;
    }
}

void stereoToMonoInPlaceFloat(float* samples, size_t count)
{
    stereoToMonoFloat(samples, count, samples);
}

double computeRms(const int16_t* samples, size_t count)
{
    if (samples == nullptr || count == 0) {
        return 0.0;
    }
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        // Full-scale squares are 2^30, so the double sum stays exact for at least 8388608 samples.
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    return std::sqrt(sum / static_cast<double>(count));
}

double computeLevels(LevelStatistics& stats, const int16_t* samples, size_t count)
{
    // A reused record starts afresh. Both extremes start at 0, so an all-negative block reports a
    // maximum of 0.
    stats = LevelStatistics{};
    stats.samples = samples;
    stats.count = count;
    int64_t sum = 0;
    // Null samples skip the loop, leaving a zero sum and extremes while the record keeps the given
    // count.
    for (size_t i = 0; samples != nullptr && i < count; ++i) {
        stats.maximum = samples[i] > stats.maximum ? samples[i] : stats.maximum;
        stats.minimum = samples[i] < stats.minimum ? samples[i] : stats.minimum;
        sum += samples[i];
    }
    stats.mean = count > 0 ? static_cast<double>(sum) / static_cast<double>(count) : 0.0;
    stats.peak = static_cast<double>(stats.maximum) / 32767.0;
    // A maximum of 16384 gives about -6.02 dB. The peak comes from the positive side alone,
    // whatever the minimum is.
    stats.peakDb = 20.0 * std::log10(stats.peak);
    return stats.peakDb;
}

void generateNoise(int16_t* samples, size_t frames, int32_t channels)
{
    if (samples == nullptr || channels <= 0) {
        return;
    }
    const size_t count = frames * static_cast<size_t>(channels);
    for (size_t i = 0; i < count; ++i) {
        // The remainder is at most 16382, and 16382 / 250 truncates to 65, the largest magnitude.
        const auto magnitude = static_cast<int16_t>((Crypto::randomU16() % 16383) / 250);
        // A second draw picks the sign: remainders 51 to 99 keep it positive, 0 to 50 negate it.
        samples[i] = Crypto::randomU16() % 100 > 50 ? magnitude : static_cast<int16_t>(-magnitude);
    }
}

} // namespace AudioUtils
