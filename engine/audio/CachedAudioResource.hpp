#pragma once

// A whole audio file held in memory: loaded once from a RIFF/WAVE file or a
// file of raw native-endian 16-bit samples, converted once to the format it
// is played in, then read slice by slice by the file microphone.
//
// Files are outside input.  The loaders refuse more audio than
// RiffUtils::kMaxAudioBytes, and the converter refuses formats it cannot
// convert (other than 1 or 2 channels, rates outside kMinRateHz..kMaxRateHz)
// and results larger than kMaxSamples, so a size field or a made-up rate
// never decides how much memory is taken.
//
// Thread safety: none.  The file microphone's streaming thread loads and
// converts it before the timer that reads it is started.  Messages carry the
// tag "CachedAudioResource" and name the file.

#include "engine/audio/RiffFile.hpp"
#include "runtime/ReferenceCountedObject.hpp"
#include "runtime/SmartBuffer.hpp"

#include <cstdint>

class CachedAudioResource : public ReferenceCountedObject
{
public:
    static constexpr const char* kTag = "CachedAudioResource";
    // Most samples held, before and after conversion (all channels).
    static constexpr uint64_t kMaxSamples = RiffUtils::kMaxAudioBytes / sizeof(int16_t);
    // Rates the converter takes, Hz: telephone band to studio rates.  Below
    // and above, a rate is a corrupt header rather than audio anyone plays.
    static constexpr int32_t kMinRateHz = 1000;
    static constexpr int32_t kMaxRateHz = 192000;

    CachedAudioResource() = default;
    ~CachedAudioResource() override = default;

    // Reads a RIFF/WAVE file; on success the file's format and samples
    // replace what was held.  False (logged by the reader) otherwise, with
    // the held samples kept.
    bool loadRiff(const char* path);
    // Reads a file of raw native-endian 16-bit samples in the given format;
    // an odd trailing byte is read but not counted.  False, logged, when the
    // file cannot be opened, sized or read, holds no whole sample or is
    // larger than RiffUtils::kMaxAudioBytes.  The format is stored even on
    // failure.
    bool loadRaw(const char* path, int32_t rateHz, int32_t channels);
    // Converts the held samples to the format (warning once per conversion:
    // the cost is paid once per file).  True when nothing needed converting
    // or the conversion produced samples; false, with the held samples
    // kept, when the held or the wanted format is unsupported or nothing
    // came out.
    bool resampleTo(int32_t rateHz, int32_t channels);
    // Appends silence until at least count samples are held (a file shorter
    // than one slice of its player still plays whole).
    void padTo(uint64_t count);

    int32_t channels() const { return _channels; }
    int32_t sampleRate() const { return _sampleRate; }
    uint64_t sampleCount() const { return _sampleCount; }
    const int16_t* samples() const { return _samples.data(); }

private:
    static bool supported(int32_t rateHz, int32_t channels);

    int32_t _channels = 0;
    int32_t _sampleRate = 0;
    SmartBuffer<int16_t> _samples;
    uint64_t _sampleCount = 0;
};
