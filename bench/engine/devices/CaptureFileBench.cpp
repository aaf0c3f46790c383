// What the PCM capture files cost the block paths they tap: one 20 ms
// microphone block (8 kHz mono, 160 samples) through the capture chain to a
// PCM encoder, and one 10 ms speaker tick (16 kHz
// stereo, 320 samples) mixed from one talker, each with its capture file
// off and on, measured interleaved in the same run.  A bare fwrite of the
// same samples to a FILE is printed beside them: the floor the capture adds.
//
// Pinned to one core (CORVEL_BENCH_CPU, else the first allowed), best of
// several runs, wall and thread CPU time per block, load average printed.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/common/PinnedTiming.hpp"
#include "bench/engine/devices/BenchSpeakers.hpp"
#include "engine/devices/ApplicationMicrophone.hpp"
#include "engine/devices/IAudioCapturedNotification.hpp"
#include "engine/devices/IAudioDeviceEngine.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "runtime/TaskExecutor.hpp"
#include "config/Audio.hpp"

namespace
{

constexpr int kBlocksPerRun = 5000;
constexpr int kRuns = 7;
constexpr int32_t kPcmCodec = 5;  // the engine's PCM codec type

struct Figures
{
    double wallNs = 1e300;
    double cpuNs = 1e300;
};

// One run of count blocks; keeps the best per block in best.
void timeRun(Figures& best, const std::function<void()>& block)
{
    const double wall0 = PinnedTiming::nowNs(CLOCK_MONOTONIC);
    const double cpu0 = PinnedTiming::nowNs(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kBlocksPerRun; ++i) {
        block();
    }
    best.wallNs = std::min(best.wallNs, (PinnedTiming::nowNs(CLOCK_MONOTONIC) - wall0) / kBlocksPerRun);
    best.cpuNs = std::min(best.cpuNs, (PinnedTiming::nowNs(CLOCK_THREAD_CPUTIME_ID) - cpu0) / kBlocksPerRun);
}

std::vector<int16_t> speechLike(size_t count)
{
    std::vector<int16_t> samples(count);
    uint32_t state = 4242;
    for (int16_t& sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<int16_t>((static_cast<int32_t>(state >> 16) - 32768) / 4);
    }
    return samples;
}

// The engine as a microphone sees it: 8 kHz mono, PCM encoders.
class BenchEngine : public IAudioDeviceEngine
{
public:
    BenchEngine()
    {
        policy.internalRate = 8000;
        policy.internalChannels = 1;
        codecs.loadMap(RtpPayloadManager::builtInRtpMap());
        codecs.setAudioFormat(8000, 1);
    }
    TaskExecutor& mainQueue() override { return queue; }
    const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy() override { return policy; }
    ReferencedBuffer* allocateInputAudioBuffer(const int16_t*, size_t) override { return nullptr; }
    IEncoder* createEncoder(uint32_t codecKey, bool option) override
    {
        return codecs.createEncoder(static_cast<int32_t>(codecKey), option);
    }

    TaskExecutor queue;
    ConfigurationObjects::EnginePolicyAudio policy;
    RtpPayloadManager codecs{nullptr};
};

// A transmitter that takes every block and counts the frames.
class Transmitter : public IAudioCapturedNotification
{
public:
    explicit Transmitter(uint32_t key) : _key(key) {}
    bool onAudioCapturePreEncode(const int16_t*, size_t, int) override { return true; }
    void onAudioCaptureEncoded(const uint8_t*, size_t, size_t, int) override { frames += 1; }
    uint32_t getEncoderType() override { return _key; }
    int getFramingMs() override { return 20; }
    int getBlockCount() override { return 0; }
    bool getEncoderOption() override { return false; }
    void onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double) override { infoCalls += 1; }
    uint64_t frames = 0;
    uint64_t infoCalls = 0;  // the encoder's parameters, told once per registration

private:
    uint32_t _key;
};

// The microphone's main-queue half called directly: the block path the
// capture file taps, without the hand-over between threads.
class BenchMicrophone : public ApplicationMicrophone
{
public:
    using ApplicationMicrophone::processCaptured;
};

struct OffOn
{
    Figures off;
    Figures on;
    Figures bare;
};

// The block with the device's capture file off and on, and a bare fwrite of
// samples, interleaved run by run so all three share the machine's load.
OffOn measureCapture(AudioEntity& device, const std::function<void()>& block, const std::vector<int16_t>& samples,
                     const std::string& file, const std::string& bareFile)
{
    OffOn figures;
    for (int run = 0; run < kRuns; ++run) {
        device.closePcmFile();
        timeRun(figures.off, block);
        device.openPcmFile(file.c_str());
        timeRun(figures.on, block);
        FILE* bare = std::fopen(bareFile.c_str(), "wb");
        timeRun(figures.bare, [&] { std::fwrite(samples.data(), sizeof(int16_t), samples.size(), bare); });
        std::fclose(bare);
    }
    device.closePcmFile();
    return figures;
}

void printRow(const char* path, const OffOn& f)
{
    std::printf("%-11s %11.1f %11.1f %11.1f %11.1f %11.1f %11.1f %8.2f %10.1f\n", path, f.off.wallNs, f.off.cpuNs,
                f.on.wallNs, f.on.cpuNs, f.bare.wallNs, f.bare.cpuNs, f.on.cpuNs / f.off.cpuNs, f.on.cpuNs - f.off.cpuNs);
}

} // namespace

int main()
{
    const int cpu = PinnedTiming::pinToCore();
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    char folder[] = "/tmp/corvel-capture-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string file = std::string(folder) + "/capture.pcm";
    const std::string bareFile = std::string(folder) + "/bare.pcm";
    std::printf("capture file off and on per block; pinned to cpu %d; best of %d runs of %d blocks\n", cpu, kRuns,
                kBlocksPerRun);
    std::printf("load average: %.2f %.2f %.2f\n\n", load[0], load[1], load[2]);
    std::printf("%-11s %11s %11s %11s %11s %11s %11s %8s %10s\n", "path", "off wall", "off cpu", "on wall", "on cpu",
                "fwrite wall", "fwrite cpu", "on/off", "added cpu");

    // The microphone: a host block through the chain to a PCM encoder.
    BenchEngine engine;
    const std::vector<int16_t> block = speechLike(160);
    std::vector<int16_t> scratch = block;
    auto* microphone = new BenchMicrophone();
    microphone->addRef();
    microphone->setEngine(&engine);
    microphone->setInternalFormat(8000, 1);
    microphone->setSampleRate(8000);
    microphone->setChannels(1);
    Transmitter transmitter(static_cast<uint32_t>(engine.codecs.resolveKey(kPcmCodec, "")));
    bool added = false;
    bool failed = false;
    microphone->registerNotificationTarget(&transmitter, &added, &failed);
    if (failed) {
        std::printf("the microphone could not make its encoder\n");
        return 1;
    }
    printRow("microphone", measureCapture(
                               *microphone, [&] { microphone->processCaptured(scratch.data(), scratch.size()); }, block, file,
                               bareFile));
    const uint64_t frames = transmitter.frames;
    microphone->unregisterNotificationTarget(&transmitter, nullptr);
    microphone->release();

    // The speaker: one talker mixed per 10 ms tick.
    const std::vector<int16_t> talk = speechLike(320);
    BenchSpeakers::BufferSource talker(talk);
    auto* speaker = new BenchSpeakers::BenchSpeaker();
    speaker->addRef();
    speaker->setInternalFormat(16000, 2);
    speaker->setSampleRate(16000);
    speaker->setChannels(2);
    speaker->addSource(&talker);
    std::vector<int16_t> out(320);
    const auto tick = [&] {
        speaker->mixSources(out.data(), out.size(), nullptr, nullptr);
        asm volatile("" : : "r"(out.data()) : "memory");
    };
    printRow("speaker", measureCapture(*speaker, tick, talk, file, bareFile));
    speaker->removeAllSources();
    speaker->release();

    std::remove(file.c_str());
    std::remove(bareFile.c_str());
    rmdir(folder);
    std::printf("\n%llu PCM frames encoded on the microphone path\n", static_cast<unsigned long long>(frames));
    return frames > 0 ? 0 : 1;
}
