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
// Thread safety: none for the loaders and converters.  The file
// microphone's streaming thread loads and converts its own copy before the
// timer that reads it is started.  A resource held by the engine's
// AudioResourceCache is shared and read-only from then on: its users copy it
// (copyFrom) rather than convert it in place.  Messages carry the tag
// "CachedAudioResource" and name the file.

#include "engine/audio/RiffFile.hpp"
#include "runtime/ReferenceCountedObject.hpp"
#include "runtime/SmartBuffer.hpp"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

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
    // the held samples kept.  keepGoing, when given, is asked before each
    // megabyte of audio is read: false ends the load there, the held
    // samples kept, and the result is false.
    bool loadRiff(const char* path, const std::function<bool()>& keepGoing = nullptr);
    // Reads a regular file of raw native-endian 16-bit samples in the given
    // format; an odd trailing byte is read but not counted.  False, logged,
    // when the file is not a regular file, cannot be opened, sized or read,
    // holds no whole sample, is larger than RiffUtils::kMaxAudioBytes, or
    // begins with a RIFF/WAVE header (a file loadRiff refused is no raw
    // audio: its bytes would play as noise or at the wrong speed).  The
    // format is stored even on failure.  keepGoing as for loadRiff, except
    // that a load it ends (like a failed read) leaves no samples held.
    bool loadRaw(const char* path, int32_t rateHz, int32_t channels,
                 const std::function<bool()>& keepGoing = nullptr);
    // Converts the held samples to the format (warning once per conversion:
    // the cost is paid once per file).  Every whole frame is converted and
    // a change of rate is drained at the end, so the file keeps its end and
    // its length (its frame count at the new rate, to within a frame).  True when nothing needed converting
    // or the conversion produced samples; false, with the held samples
    // kept, when the held or the wanted format is unsupported or nothing
    // came out.  keepGoing, when given, is asked before each second of
    // input is converted: false ends the conversion there, the held samples
    // kept, and the result is false.
    bool resampleTo(int32_t rateHz, int32_t channels, const std::function<bool()>& keepGoing = nullptr);
    // Appends silence until at least count samples are held (a file shorter
    // than one slice of its player still plays whole).
    void padTo(uint64_t count);

    // Replaces what is held with a copy of other's format and samples (a
    // private copy of a shared, cached resource).
    void copyFrom(const CachedAudioResource& other);

    int32_t channels() const { return _channels; }
    int32_t sampleRate() const { return _sampleRate; }
    uint64_t sampleCount() const { return _sampleCount; }
    const int16_t* samples() const { return _samples.data(); }
    // Memory the samples take, bytes.
    uint64_t byteSize() const { return _sampleCount * sizeof(int16_t); }

private:
    static bool supported(int32_t rateHz, int32_t channels);

    int32_t _channels = 0;
    int32_t _sampleRate = 0;
    SmartBuffer<int16_t> _samples;
    uint64_t _sampleCount = 0;
};

// The engine's cache of loaded audio files, keyed by file name (compared
// byte-wise), so a file asked for again is not read again.  Bounded by the
// number of resources and the bytes of their samples: storing past either
// bound evicts the least recently used resources first.  The cache holds one
// reference on each resource; an evicted resource lives on for as long as a
// user still holds it.
//
// Thread safety: none.  The engine uses it on its main queue only.
class AudioResourceCache
{
public:
    // A handful of prompts and tones is what hosts play; 32 files or 64 MB
    // (about 35 minutes of 16 kHz mono) keeps them all without letting a
    // host that names ever new files grow the engine without end.
    static constexpr size_t kDefaultMaxEntries = 32;
    static constexpr uint64_t kDefaultMaxBytes = 64ull << 20;

    AudioResourceCache() = default;
    ~AudioResourceCache();
    AudioResourceCache(const AudioResourceCache&) = delete;
    AudioResourceCache& operator=(const AudioResourceCache&) = delete;

    // The resource stored under name with one reference for the caller,
    // now the most recently used; null when none is stored.
    CachedAudioResource* find(const std::string& name);
    // Stores resource under name with the cache's own reference, replacing
    // an earlier one, then evicts down to the bounds.  A resource larger
    // than the byte bound on its own is not stored: false.
    bool insert(const std::string& name, CachedAudioResource* resource);
    // New bounds (0 entries or 0 bytes keep nothing), applied at once.
    void setLimits(size_t maxEntries, uint64_t maxBytes);
    // Releases every resource.
    void clear();

    size_t size() const { return _order.size(); }
    uint64_t bytes() const { return _bytes; }
    size_t maxEntries() const { return _maxEntries; }
    uint64_t maxBytes() const { return _maxBytes; }
    bool contains(const std::string& name) const { return _index.count(name) != 0; }

private:
    struct Entry
    {
        std::string name;
        CachedAudioResource* resource = nullptr;  // one reference held
        uint64_t bytes = 0;                        // counted when stored
    };
    using Order = std::list<Entry>;

    void erase(Order::iterator entry);
    void evictToBounds();

    size_t _maxEntries = kDefaultMaxEntries;
    uint64_t _maxBytes = kDefaultMaxBytes;
    // Most recently used first.
    Order _order;
    std::map<std::string, Order::iterator> _index;
    uint64_t _bytes = 0;
};
