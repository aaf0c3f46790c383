#pragma once

// Free functions on signed 16-bit PCM shared by every audio and codec class:
// duration and sample-count conversions, gain and volume, saturating mixing,
// channel conversions, level statistics and a low-level noise generator.
//
// None of them keeps state, allocates or locks: they work in place or between
// caller-owned buffers and may be called from any thread on buffers that
// thread owns.  Counts are sample counts (all channels together) unless a
// function says frames; stereo blocks are interleaved, left first.
//
// Every sample written back is saturated: computed in single precision,
// clamped to -32768..32767 and otherwise truncated toward zero.

#include <cstddef>
#include <cstdint>

namespace AudioUtils
{

// Filled by computeLevels.
struct LevelStatistics
{
    const int16_t* samples = nullptr;  // the block examined (not owned)
    uint64_t count = 0;                // samples in it
    int16_t maximum = 0;               // largest sample, never below 0
    int16_t minimum = 0;               // smallest sample, never above 0
    double mean = 0.0;                 // sum of the samples / count
    double peak = 0.0;                 // maximum / 32767.0
    double peakDb = 0.0;               // 20 × log10(peak); minus infinity for a peak of 0
};

// The float value clamped to the 16-bit range, else truncated toward zero.
inline int16_t saturate(float value)
{
    if (value >= 32767.0f) {
        return 32767;
    }
    if (value <= -32768.0f) {
        return -32768;
    }
    return static_cast<int16_t>(value);
}

// (rate / 1000.0) × durationMs × channels in single precision, truncated.
// 8000 Hz, 1 channel, 20 ms -> 160; 22050 Hz, 1 channel, 10 ms -> 220.
uint64_t msToSamples(int32_t rateHz, int32_t channels, uint64_t durationMs);
// sampleCount × 1000.0 / (channels × rate) in single precision, truncated;
// 0 when channels × rate is not positive.
uint64_t samplesToMs(int32_t rateHz, int32_t channels, uint64_t sampleCount);

// Multiplies frames × channels samples by (gainPercent + 100) / 100: the gain
// is an increase over unity (0 unity, 100 doubles, -50 halves).  A gain of 0
// leaves the block untouched.
void applyGain(int16_t* samples, size_t frames, int32_t channels, int32_t gainPercent);

// Scales frames × channels samples by percentages (100 = unchanged).  Both 0
// silences the block; both 100 does nothing; with 2 channels left and right
// samples take their own factor; with any other channel count one factor,
// ((left + right) / 2 in integers) / 100, applies.  Null samples: nothing.
void applyVolume(int16_t* samples, size_t frames, int32_t channels, int32_t leftPercent,
                 int32_t rightPercent);

// destination[i] = saturate(source[i] + destination[i]) for i below count.
void mixSaturated(const int16_t* source, int16_t* destination, size_t count);
// The same; the entry point the group's transmit mixing calls.
void addSaturated(const int16_t* source, int16_t* destination, size_t count);
// The same over 2 × frames samples.
void mixSaturatedStereo(const int16_t* source, int16_t* destination, size_t frames);

// destination[2i] = destination[2i+1] = source[i]; destination holds 2 × count.
void monoToStereo(const int16_t* source, int16_t* destination, size_t count);
// The same inside one buffer with room for 2 × count, from the last sample back.
void monoToStereoInPlace(int16_t* samples, size_t count);
// destination[i] = (source[2i] + source[2i+1]) / 2, truncating toward zero,
// for i below count / 2 (an odd last sample is ignored).
void stereoToMono(const int16_t* source, size_t count, int16_t* destination);
// The same into the first half of the buffer.
void stereoToMonoInPlace(int16_t* samples, size_t count);
// left[i] = source[2i], right[i] = source[2i+1] for i below count / 2.
void deinterleaveStereo(const int16_t* source, size_t count, int16_t* left, int16_t* right);
// destination[2i] = left[i], destination[2i+1] = right[i] for i below frames.
void interleaveStereo(const int16_t* left, const int16_t* right, size_t frames, int16_t* destination);
// Float twins.
void monoToStereoInPlaceFloat(float* samples, size_t count);
// destination[i] = (source[2i] + source[2i+1]) × 0.5 for i below count / 2.
void stereoToMonoFloat(const float* source, size_t count, float* destination);
void stereoToMonoInPlaceFloat(float* samples, size_t count);

// Root of the mean square; 0 for count 0.
double computeRms(const int16_t* samples, size_t count);
// Fills the record (see LevelStatistics) and returns its peakDb.
double computeLevels(LevelStatistics& stats, const int16_t* samples, size_t count);
// frames × channels samples of noise whose magnitude never exceeds 65, drawn
// from the crypto layer's random source.
void generateNoise(int16_t* samples, size_t frames, int32_t channels);

} // namespace AudioUtils
