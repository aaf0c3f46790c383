// audio_check: raw signed 16-bit native-endian PCM in and out through the
// engine's audio toolbox, for comparison with sox and ffmpeg.
//
//   audio_check resample IN_RATE IN_CH OUT_RATE OUT_CH PIECES < in.raw > out.raw
//       PIECES: comma-separated piece sizes in input samples, used in turn
//       (e.g. 161,159,163): the stream is fed in pieces of odd sizes, and
//       drained at its end.
//   audio_check riff-read FILE > out.raw        prints "channels rate count" on stderr
//   audio_check riff-write FILE RATE CH [JSON] < in.raw
//   audio_check cached FILE RATE CH > out.raw   loads (RIFF, else raw at RATE/CH) and converts to RATE/CH
//   audio_check cached-from FILE RAW_RATE RAW_CH RATE CH > out.raw
//   audio_check agc RATE CH < in.raw > out.raw
//   audio_check denoise RATE CH [BLOCK] < in.raw > out.raw   (BLOCK: samples per call, default 20 ms)
//   audio_check vad RATE CH < in.raw           prints one verdict per 20 ms block
#include "engine/audio/Agc.hpp"
#include "engine/audio/CachedAudioResource.hpp"
#include "engine/audio/Denoiser.hpp"
#include "engine/audio/Resampler.hpp"
#include "engine/audio/RiffFile.hpp"
#include "engine/audio/Vad.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace
{

std::vector<int16_t> readAll()
{
    std::vector<char> bytes((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

void writeAll(const int16_t* samples, size_t count)
{
    std::fwrite(samples, 2, count, stdout);
}

std::vector<size_t> pieces(const char* text)
{
    std::vector<size_t> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        out.push_back(std::strtoul(item.c_str(), nullptr, 10));
    }
    return out;
}

int resample(int inRate, int inChannels, int outRate, int outChannels, const char* pieceText)
{
    const std::vector<int16_t> in = readAll();
    const std::vector<size_t> sizes = pieces(pieceText);
    AudioUtils::Resampler resampler(inRate, inChannels, outRate, outChannels);
    std::vector<int16_t> out(1 << 16);
    size_t at = 0;
    for (size_t turn = 0; at < in.size(); ++turn) {
        size_t n = std::min(sizes[turn % sizes.size()], in.size() - at);
        size_t got = resampler.process(in.data() + at, n, out.data(), out.size());
        writeAll(out.data(), got);
        at += n;
    }
    // The end of the stream: what the converter still holds comes out.
    resampler.flush();
    size_t rest = std::min(resampler.pending(), out.size());
    rest = resampler.take(out.data(), rest);
    writeAll(out.data(), rest);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: see the source\n");
        return 2;
    }
    const std::string command = argv[1];
    if (command == "resample" && argc == 7) {
        return resample(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), argv[6]);
    }
    if (command == "riff-read" && argc == 3) {
        int32_t channels = 0;
        int32_t rate = 0;
        std::vector<int16_t> samples;
        size_t count = 0;
        bool ok = RiffUtils::readRiff(argv[2], &channels, &rate, &samples, &count, nullptr, nullptr, false, nullptr,
                                      nullptr, nullptr);
        std::fprintf(stderr, "%s %d %d %zu\n", ok ? "ok" : "refused", channels, rate, count);
        if (ok) {
            writeAll(samples.data(), samples.size());
        }
        return ok ? 0 : 1;
    }
    if (command == "riff-write" && (argc == 5 || argc == 6)) {
        const std::vector<int16_t> in = readAll();
        return RiffUtils::writeRiff(argv[2], std::atoi(argv[4]), std::atoi(argv[3]), in.data(), in.size(),
                                    argc == 6 ? argv[5] : nullptr, nullptr)
                   ? 0
                   : 1;
    }
    if ((command == "cached" && argc == 5) || (command == "cached-from" && argc == 7)) {
        const bool from = command == "cached-from";
        const int rawRate = std::atoi(argv[3]);
        const int rawChannels = std::atoi(argv[4]);
        const int rate = std::atoi(argv[from ? 5 : 3]);
        const int channels = std::atoi(argv[from ? 6 : 4]);
        CachedAudioResource resource;
        if (!resource.loadRiff(argv[2]) && !resource.loadRaw(argv[2], rawRate, rawChannels)) {
            std::fprintf(stderr, "load failed\n");
            return 1;
        }
        std::fprintf(stderr, "loaded %d %d %lu\n", resource.channels(), resource.sampleRate(),
                     static_cast<unsigned long>(resource.sampleCount()));
        if (!resource.resampleTo(rate, channels)) {
            std::fprintf(stderr, "convert failed\n");
            return 1;
        }
        std::fprintf(stderr, "converted %d %d %lu\n", resource.channels(), resource.sampleRate(),
                     static_cast<unsigned long>(resource.sampleCount()));
        writeAll(resource.samples(), resource.sampleCount());
        return 0;
    }
    if (command == "agc" && argc == 4) {
        const int rate = std::atoi(argv[2]);
        const int channels = std::atoi(argv[3]);
        const std::vector<int16_t> in = readAll();
        AudioUtils::Agc agc;
        if (!agc.init(rate, channels, 2, 0, 255, 9, true, 3)) {
            return 1;
        }
        const size_t block = static_cast<size_t>(rate / 50 * channels);
        std::vector<int16_t> out(block);
        for (size_t at = 0; at + block <= in.size(); at += block) {
            agc.process(in.data() + at, block);
            size_t got = agc.takeProcessed(out.data(), block);
            writeAll(out.data(), got);
        }
        return 0;
    }
    if (command == "denoise" && (argc == 4 || argc == 5)) {
        const int rate = std::atoi(argv[2]);
        const int channels = std::atoi(argv[3]);
        std::vector<int16_t> in = readAll();
        AudioUtils::Denoiser denoiser(rate, channels, nullptr, 1.0f, 0.0f);
        const size_t block = argc == 5 ? std::strtoul(argv[4], nullptr, 10) : static_cast<size_t>(rate / 50 * channels);
        for (size_t at = 0; at + block <= in.size(); at += block) {
            size_t got = denoiser.process(in.data() + at, block);
            writeAll(in.data() + at, got);
        }
        return 0;
    }
    if (command == "vad" && argc == 4) {
        const int rate = std::atoi(argv[2]);
        const int channels = std::atoi(argv[3]);
        const std::vector<int16_t> in = readAll();
        AudioUtils::Vad vad;
        vad.configure(rate, 3);
        const size_t block = static_cast<size_t>(rate / 50 * channels);
        for (size_t at = 0; at + block <= in.size(); at += block) {
            std::printf("%d", vad.process(in.data() + at, block));
        }
        std::printf("\n");
        return 0;
    }
    std::fprintf(stderr, "usage: see the source\n");
    return 2;
}
