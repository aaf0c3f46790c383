#include "engine/audio/CachedAudioResource.hpp"

#include "engine/audio/AudioUtils.hpp"
#include "engine/audio/Resampler.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace
{

// Raw audio is read this many bytes at a time, so a stop is heard between
// steps rather than after the whole file.
constexpr size_t kReadBlockBytes = 1024 * 1024;

// Closes the file on every way out of the loader.
struct FileCloser
{
    void operator()(FILE* file) const
    {
        if (file != nullptr) {
            std::fclose(file);
        }
    }
};

// A RIFF/WAVE header, in either of its two size layouts.
bool isRiffWave(const int16_t* samples, size_t bytes)
{
    const auto* head = reinterpret_cast<const char*>(samples);
    return bytes >= 12 && (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0) &&
           std::memcmp(head + 8, "WAVE", 4) == 0;
}

} // namespace

bool CachedAudioResource::supported(int32_t rateHz, int32_t channels)
{
    return (channels == 1 || channels == 2) && rateHz >= kMinRateHz && rateHz <= kMaxRateHz;
}

bool CachedAudioResource::loadRiff(const char* path, const std::function<bool()>& keepGoing)
{
    int32_t channels = 0;
    int32_t rate = 0;
    std::vector<int16_t> samples;
    size_t count = 0;
    if (!RiffUtils::readRiff(path, &channels, &rate, &samples, &count, nullptr, nullptr, false, nullptr, nullptr,
                             keepGoing)) {
        return false;
    }
    _channels = channels;
    _sampleRate = rate;
    _samples.freeStorage();
    _samples.assign(samples.data(), count);
    _sampleCount = count;
    return true;
}

bool CachedAudioResource::loadRaw(const char* path, int32_t rateHz, int32_t channels,
                                  const std::function<bool()>& keepGoing)
{
    _sampleRate = rateHz;
    _channels = channels;
    // A FIFO or a device is refused before it is opened: opening a FIFO
    // waits for its writer for ever, and even an open that does not wait
    // shows a waiting writer a reader that is about to go away.
    struct stat info = {};
    const int fd = ::stat(path, &info) == 0 && S_ISREG(info.st_mode) ? Utils::openRegularFileForReading(path, nullptr)
                                                                      : -1;
    std::unique_ptr<FILE, FileCloser> file(fd >= 0 ? ::fdopen(fd, "rb") : nullptr);
    if (file == nullptr && fd >= 0) {
        ::close(fd);
    }
    if (file == nullptr) {
        LOGE(kTag, "cannot open file '%s'", path);
        return false;
    }
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
        LOGE(kTag, "fseek(SEEK_END) failed for file '%s'", path);
        return false;
    }
    const long size = std::ftell(file.get());
    if (size < 1) {
        LOGE(kTag, "ftell() failed or returned 0 for file '%s'", path);
        return false;
    }
    if (static_cast<uint64_t>(size) > RiffUtils::kMaxAudioBytes) {
        // The whole file is read into memory: its size must not decide how
        // much that is.
        LOGE(kTag, "file '%s' is too large (%ld bytes)", path, size);
        return false;
    }
    const uint64_t count = static_cast<uint64_t>(size) / sizeof(int16_t);
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
        LOGE(kTag, "fseek(SEEK_SET) failed for file '%s'", path);
        return false;
    }
    if (count == 0) {
        LOGE(kTag, "no samples in file '%s'", path);
        return false;
    }
    // Room for an odd trailing byte, which is read but not counted.
    if (_samples.capacity() < count + 2) {
        _samples.reserve(count + 2);
    }
    std::memset(_samples.data(), 0, (count + 1) * sizeof(int16_t));
    auto* at = reinterpret_cast<uint8_t*>(_samples.data());
    for (size_t done = 0; done < static_cast<size_t>(size);) {
        const bool stopped = keepGoing && !keepGoing();
        const size_t n = std::min(static_cast<size_t>(size) - done, kReadBlockBytes);
        if (stopped || std::fread(at + done, 1, n, file.get()) != n) {
            if (stopped) {
                LOGD(kTag, "stopped reading '%s' after %zu of its %ld bytes", path, done, size);
            } else {
                LOGE(kTag, "cannot read from file '%s'", path);
            }
            _samples.freeStorage();
            _sampleCount = 0;
            return false;
        }
        done += n;
    }
    if (isRiffWave(_samples.data(), static_cast<size_t>(size))) {
        // The RIFF reader refused it (its format or its sizes): its header
        // and samples read as raw 16-bit audio would be noise, or audio at
        // the wrong speed, sent out as if it were the file.
        LOGE(kTag, "'%s' is a RIFF/WAVE file that cannot be played", path);
        _samples.freeStorage();
        _sampleCount = 0;
        return false;
    }
    _samples.setLength(count);
    _sampleCount = count;
    return true;
}

bool CachedAudioResource::resampleTo(int32_t rateHz, int32_t channels, const std::function<bool()>& keepGoing)
{
    if (rateHz == _sampleRate && channels == _channels && supported(rateHz, channels)) {
        return true;
    }
    if (!supported(_sampleRate, _channels) || !supported(rateHz, channels)) {
        return false;
    }
    LOGW(kTag, "CachedAudioResource has incurred a performance hit by resampling source audio file");
    // Every whole frame of the file is converted, its last partial
    // millisecond included; an odd last sample of a stereo file is half a
    // frame and goes.
    const auto fromChannels = static_cast<uint64_t>(_channels);
    const uint64_t inputFrames = _sampleCount / fromChannels;
    const uint64_t inputCount = inputFrames * fromChannels;
    // The file lasts as long after the conversion: its frame count at the
    // new rate, rounded (at least one frame, so a file of a few samples
    // still plays).
    uint64_t outputFrames = inputFrames;
    if (rateHz != _sampleRate) {
        const auto from = static_cast<uint64_t>(_sampleRate);
        outputFrames = std::max<uint64_t>((inputFrames * static_cast<uint64_t>(rateHz) + from / 2) / from,
                                          inputFrames > 0 ? 1 : 0);
    }
    const uint64_t room = outputFrames * static_cast<uint64_t>(channels);
    if (room > kMaxSamples) {
        return false;
    }
    AudioUtils::Resampler resampler(_sampleRate, _channels, rateHz, channels);
    SmartBuffer<int16_t> converted;
    converted.reserve(room + 1);
    // A second of input per step: a long file takes a while, and its owner
    // may be told to stop meanwhile.  The resampler carries its history
    // from step to step, so the steps give what one pass would.
    const uint64_t step = static_cast<uint64_t>(_sampleRate) * fromChannels;
    uint64_t produced = 0;
    for (uint64_t done = 0; done < inputCount; done += step) {
        if (keepGoing && !keepGoing()) {
            return false;
        }
        const uint64_t take = std::min(step, inputCount - done);
        produced += resampler.process(_samples.data() + done, static_cast<size_t>(take), converted.data() + produced,
                                      static_cast<size_t>(room - produced));
    }
    // A change of rate holds back the file's last stretch (the converter's
    // filter reach, 9 ms at 16 kHz) until it hears that the input has ended:
    // drained, the file keeps its end, and one shorter than the reach
    // converts at all.  What comes past the file's length is the filter's
    // ring into the silence after it, and is left out.
    if (rateHz != _sampleRate && resampler.flush()) {
        const size_t more = std::min(resampler.pending(), static_cast<size_t>(room - produced));
        produced += resampler.take(converted.data() + produced, more);
    }
    if (produced == 0) {
        return false;
    }
    _samples.freeStorage();
    _samples.assign(converted.data(), static_cast<size_t>(produced));
    _sampleCount = produced;
    _sampleRate = rateHz;
    _channels = channels;
    return true;
}

void CachedAudioResource::padTo(uint64_t count)
{
    if (_sampleCount >= count) {
        return;
    }
    const std::vector<int16_t> silence(static_cast<size_t>(count - _sampleCount), 0);
    _samples.setLength(_sampleCount);
    _samples.append(silence.data(), silence.size());
    _sampleCount = count;
}

void CachedAudioResource::copyFrom(const CachedAudioResource& other)
{
    _channels = other._channels;
    _sampleRate = other._sampleRate;
    _samples.freeStorage();
    _samples.assign(other.samples(), static_cast<size_t>(other._sampleCount));
    _sampleCount = other._sampleCount;
}

// ---- AudioResourceCache ----------------------------------------------------------------------

AudioResourceCache::~AudioResourceCache()
{
    clear();
}

CachedAudioResource* AudioResourceCache::find(const std::string& name)
{
    auto found = _index.find(name);
    if (found == _index.end()) {
        return nullptr;
    }
    _order.splice(_order.begin(), _order, found->second);
    CachedAudioResource* resource = found->second->resource;
    resource->addRef();
    return resource;
}

bool AudioResourceCache::insert(const std::string& name, CachedAudioResource* resource)
{
    if (resource == nullptr) {
        return false;
    }
    if (auto found = _index.find(name); found != _index.end()) {
        erase(found->second);
    }
    const uint64_t bytes = resource->byteSize();
    if (_maxEntries == 0 || bytes > _maxBytes) {
        return false;
    }
    resource->addRef();
    _order.push_front(Entry{name, resource, bytes});
    _index[name] = _order.begin();
    _bytes += bytes;
    evictToBounds();
    return true;
}

void AudioResourceCache::setLimits(size_t maxEntries, uint64_t maxBytes)
{
    _maxEntries = maxEntries;
    _maxBytes = maxBytes;
    evictToBounds();
}

void AudioResourceCache::clear()
{
    while (!_order.empty()) {
        erase(std::prev(_order.end()));
    }
}

void AudioResourceCache::erase(Order::iterator entry)
{
    _bytes -= entry->bytes;
    _index.erase(entry->name);
    CachedAudioResource* resource = entry->resource;
    _order.erase(entry);
    resource->release();
}

void AudioResourceCache::evictToBounds()
{
    while (!_order.empty() && (_order.size() > _maxEntries || _bytes > _maxBytes)) {
        LOGD(CachedAudioResource::kTag, "evicting '%s' (%lu bytes) from the audio resource cache",
             _order.back().name.c_str(), static_cast<unsigned long>(_order.back().bytes));
        erase(std::prev(_order.end()));
    }
}
