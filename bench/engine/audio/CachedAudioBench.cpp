// Cost of loading a 60 s audio file for a transmission, beside the least
// that job takes, measured in the same run:
//  - CachedAudioResource::loadRiff + resampleTo: a 60 s RIFF/WAVE file at
//    8000 Hz mono read, checked and converted to the engine's default 16000 Hz
//    stereo, as the file microphone does before it plays;
//  - the reference: the same bytes read with fread, lifted to floats and
//    converted by one src_simple call (best-quality sinc, one channel), the
//    libsamplerate work the conversion cannot avoid.
// Also a file already in the internal format (no conversion) beside fread
// alone.  Pinned to one core (CORVEL_BENCH_CPU, else the first allowed),
// subject and reference interleaved, best of several runs, wall and thread
// CPU time, load average printed.

#include <samplerate.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common/PinnedTiming.hpp"
#include "bench/common/SpeechLikeSignal.hpp"
#include "engine/audio/CachedAudioResource.hpp"
#include "engine/audio/RiffFile.hpp"

namespace
{

constexpr int kSeconds = 60;
// Bytes before the samples in a file the RIFF writer makes without a
// description: the RIFF header, "fmt " and the "data" chunk header.
constexpr size_t kRiffHeaderBytes = 44;

using PinnedTiming::Figures;

std::vector<uint8_t> readAll(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return bytes;
    }
    std::fseek(file, 0, SEEK_END);
    bytes.resize(static_cast<size_t>(std::ftell(file)));
    std::fseek(file, 0, SEEK_SET);
    if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        bytes.clear();
    }
    std::fclose(file);
    return bytes;
}

volatile uint64_t gSink = 0;

} // namespace

int main()
{
    PinnedTiming::pinAndReport();
    const int runs = PinnedTiming::runs(5);
    char folder[] = "/tmp/bench_cached_audio_XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return 1;
    }
    const std::string narrow = std::string(folder) + "/narrow.wav";
    const std::string internal = std::string(folder) + "/internal.wav";
    const auto speech = SpeechLikeSignal::make(static_cast<size_t>(8000 * kSeconds), 8000, 7, 300.0);
    std::vector<int16_t> stereo(speech.size() * 4);
    for (size_t i = 0; i < stereo.size(); ++i) {
        stereo[i] = speech[(i / 2) % speech.size()];
    }
    if (!RiffUtils::writeRiff(narrow.c_str(), 1, 8000, speech.data(), speech.size(), nullptr, nullptr) ||
        !RiffUtils::writeRiff(internal.c_str(), 2, 16000, stereo.data(), stereo.size(), nullptr, nullptr)) {
        return 1;
    }

    auto subject = [&](const std::string& path) {
        return [path] {
            return PinnedTiming::timeOnce([&] {
                CachedAudioResource audio;
                if (audio.loadRiff(path.c_str()) && audio.resampleTo(16000, 2)) {
                    gSink = gSink + audio.sampleCount();
                }
            });
        };
    };
    auto freadAndConvert = [&] {
        return PinnedTiming::timeOnce([&] {
            const std::vector<uint8_t> bytes = readAll(narrow);
            const size_t frames = (bytes.size() - kRiffHeaderBytes) / 2;
            std::vector<float> in(frames);
            src_short_to_float_array(reinterpret_cast<const short*>(bytes.data() + kRiffHeaderBytes), in.data(),
                                     static_cast<int>(frames));
            std::vector<float> out(frames * 2 + 64);
            SRC_DATA request{};
            request.data_in = in.data();
            request.data_out = out.data();
            request.input_frames = static_cast<long>(frames);
            request.output_frames = static_cast<long>(out.size());
            request.src_ratio = 2.0;
            if (src_simple(&request, SRC_SINC_BEST_QUALITY, 1) == 0) {
                gSink = gSink + static_cast<uint64_t>(request.output_frames_gen);
            }
        });
    };
    auto freadOnly = [&] {
        return PinnedTiming::timeOnce([&] { gSink = gSink + readAll(internal).size(); });
    };

    const auto converting = PinnedTiming::bestOfInterleaved(runs, {subject(narrow), freadAndConvert});
    const auto plain = PinnedTiming::bestOfInterleaved(runs * 4, {subject(internal), freadOnly});
    std::printf("cached audio, one %d s file (subject / reference):\n", kSeconds);
    PinnedTiming::printRatio("8 kHz mono -> 16 kHz stereo vs fread + src_simple", converting[0], converting[1]);
    PinnedTiming::printRatio("16 kHz stereo, no conversion vs fread", plain[0], plain[1]);
    PinnedTiming::printLoadAverage("after");
    std::remove(narrow.c_str());
    std::remove(internal.c_str());
    rmdir(folder);
    return 0;
}
