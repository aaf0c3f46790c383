// Takes arbitrary bytes as the file a transmission names by its audio URI,
// and loads it as the file microphone does: as a RIFF/WAVE file, else as raw
// samples (unless it begins with a RIFF/WAVE header), then converted to one
// of the engine's formats (the first byte picks it).  Whatever the bytes, loading and converting never read outside
// them, never hold more than they promise, and leave either the wanted format
// with samples in it or a refusal that keeps what was held.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/audio/CachedAudioResource.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{
using FuzzChecks::check;

// One in-memory file for every run, named by its descriptor's path.
const std::string& imagePath(const uint8_t* data, size_t size)
{
    static const int fd = memfd_create("fuzz_cached_audio", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    check(fd >= 0);
    check(ftruncate(fd, 0) == 0);
    check(size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
    return path;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t choice = size > 0 ? data[0] : 0;
    const int32_t rate = (choice & 1) != 0 ? 16000 : 8000;
    const int32_t channels = (choice & 2) != 0 ? 2 : 1;
    const std::string& path = imagePath(data, size);

    CachedAudioResource audio;
    bool loaded = audio.loadRiff(path.c_str());
    if (loaded) {
        check(audio.sampleCount() * 2 <= size && audio.channels() > 0 && audio.sampleRate() > 0);
    } else {
        loaded = audio.loadRaw(path.c_str(), rate, channels);
        // A RIFF/WAVE header the reader refused is not taken for samples.
        const bool riffWave = size >= 12 &&
                              (std::memcmp(data, "RIFF", 4) == 0 || std::memcmp(data, "RF64", 4) == 0) &&
                              std::memcmp(data + 8, "WAVE", 4) == 0;
        check(loaded == (size >= 2 && !riffWave));
        check(audio.sampleCount() == (loaded ? size / 2 : 0));
    }
    if (!loaded) {
        return 0;
    }
    const uint64_t held = audio.sampleCount();
    const int32_t heldRate = audio.sampleRate();
    const int32_t heldChannels = audio.channels();
    if (audio.resampleTo(rate, channels)) {
        check(audio.sampleRate() == rate && audio.channels() == channels);
        check(audio.sampleCount() > 0 && audio.sampleCount() <= CachedAudioResource::kMaxSamples);
        audio.padTo(960);
        check(audio.sampleCount() >= 960);
        int64_t sum = 0;
        for (uint64_t i = 0; i < audio.sampleCount(); ++i) {
            sum += audio.samples()[i];
        }
        check(sum >= INT64_MIN / 2);
    } else {
        check(audio.sampleCount() == held && audio.sampleRate() == heldRate && audio.channels() == heldChannels);
    }
    return 0;
}
