// CPU the ALSA speaker's playback loop costs per second of audio (16 kHz
// stereo, 50 ms blocks, three blocks of device buffer, fed through its
// pending output every 100 ms as the front speaker feeds it), beside a bare
// snd_pcm_writei loop of the same blocks into the same paced device with the
// same buffer and start threshold, measured in the same run.  The paced
// device plays in real time (there is no sound card here), so each run
// takes its audio's length in wall time and the figure is CPU per second.
//
// Pinned to one core (CORVEL_BENCH_CPU, else the first allowed); every
// thread the runs start inherits the pin.  Subject and reference alternate,
// best of several runs each, process CPU beside wall time, load average
// printed.

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/PinnedTiming.hpp"
#include "engine/devices/AlsaBinding.hpp"
#include "engine/devices/LinuxSpeaker.hpp"
#include "runtime/HeldReference.hpp"
#include "tests/engine/devices/alsa-plugin/PacedDeviceConfig.hpp"

namespace
{

constexpr int kRate = 16000;
constexpr int kChannels = 2;
constexpr int kBlockMs = 50;
constexpr int kBlocks = 3;
constexpr int kSeconds = 2;
constexpr int kRuns = 4;
constexpr size_t kTickSamples = kRate * kChannels / 10;  // the front's 100 ms

struct Figures
{
    double wallSeconds = 0;
    double cpuSeconds = 0;
};

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<int16_t> tone(size_t samples)
{
    std::vector<int16_t> out(samples);
    for (size_t i = 0; i < samples; ++i) {
        out[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i / kChannels) / kRate));
    }
    return out;
}

// The speaker on its own thread, fed a tick's audio every 100 ms by this
// thread as the front does.
Figures runSpeaker(const std::vector<int16_t>& audio)
{
    auto speaker = HeldReference<LinuxSpeaker>::hold(new LinuxSpeaker());
    speaker->setInternalFormat(kRate, kChannels);
    speaker->setSampleRate(kRate);
    speaker->setChannels(kChannels);
    speaker->setBufferCount(kBlocks);
    speaker->setBufferMs(kBlockMs);
    speaker->setHardwareId("paced");
    speaker->setPendingOutputMode(true);
    const double wall0 = wallSeconds();
    const double cpu0 = processCpuSeconds();
    if (!speaker->startDevice()) {
        std::fprintf(stderr, "the speaker did not start\n");
        std::exit(1);
    }
    auto next = std::chrono::steady_clock::now();
    for (int tick = 0; tick < kSeconds * 10; ++tick) {
        speaker->appendPendingOutput(audio.data() + static_cast<size_t>(tick % 10) * kTickSamples, kTickSamples);
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
    }
    speaker->stopDevice();
    return {wallSeconds() - wall0, processCpuSeconds() - cpu0};
}

// The floor: open, the same parameters, and writei of whole blocks on a
// thread of its own, nothing else.
Figures runBareLoop(AlsaBinding& alsa, const std::vector<int16_t>& audio)
{
    const double wall0 = wallSeconds();
    const double cpu0 = processCpuSeconds();
    std::thread player([&] {
        snd_pcm_t* pcm = nullptr;
        if (alsa.snd_pcm_open(&pcm, "paced", SND_PCM_STREAM_PLAYBACK, 0) < 0) {
            std::fprintf(stderr, "the paced device did not open\n");
            std::exit(1);
        }
        const snd_pcm_uframes_t blockFrames = kRate * kBlockMs / 1000;
        snd_pcm_hw_params_t* hw = nullptr;
        alsa.snd_pcm_hw_params_malloc(&hw);
        alsa.snd_pcm_hw_params_any(pcm, hw);
        alsa.snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
        alsa.snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
        alsa.snd_pcm_hw_params_set_channels(pcm, hw, kChannels);
        unsigned int rate = kRate;
        alsa.snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr);
        snd_pcm_uframes_t buffer = kBlocks * blockFrames * kChannels;
        alsa.snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
        alsa.snd_pcm_hw_params(pcm, hw);
        alsa.snd_pcm_hw_params_free(hw);
        snd_pcm_sw_params_t* sw = nullptr;
        alsa.snd_pcm_sw_params_malloc(&sw);
        alsa.snd_pcm_sw_params_current(pcm, sw);
        alsa.snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer);
        alsa.snd_pcm_sw_params(pcm, sw);
        alsa.snd_pcm_sw_params_free(sw);
        const size_t blocks = static_cast<size_t>(kSeconds) * 1000 / kBlockMs;
        for (size_t i = 0; i < blocks; ++i) {
            const int16_t* block = audio.data() + (i % (1000 / kBlockMs)) * blockFrames * kChannels;
            if (alsa.snd_pcm_writei(pcm, block, blockFrames) < 0) {
                alsa.snd_pcm_prepare(pcm);
            }
        }
        alsa.snd_pcm_drop(pcm);
        alsa.snd_pcm_close(pcm);
    });
    player.join();
    return {wallSeconds() - wall0, processCpuSeconds() - cpu0};
}

std::string pluginPath()
{
    char exe[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/')) + "/alsa-plugin/libasound_module_pcm_corvelpaced.so";
}

} // namespace

int main()
{
    char home[] = "/tmp/corvel-alsa-bench-XXXXXX";
    if (::mkdtemp(home) == nullptr) {
        return 1;
    }
    {
        std::ofstream rc(std::string(home) + "/.asoundrc");
        rc << AlsaTest::pacedDeviceConfig(pluginPath());
    }
    ::setenv("HOME", home, 1);

    const int core = PinnedTiming::pinToCoreIndex(0);
    PinnedTiming::printLoadAverage("before");
    std::printf("ALSA playback, %d Hz x %d, %d ms blocks, %d s of audio per run, pinned to core %d\n", kRate,
                kChannels, kBlockMs, kSeconds, core);

    AlsaBinding alsa;
    if (!alsa.load(nullptr)) {
        std::fprintf(stderr, "libasound.so.2 did not load\n");
        return 1;
    }
    const std::vector<int16_t> audio = tone(static_cast<size_t>(kRate) * kChannels);
    Figures bestSpeaker{0, 1e9};
    Figures bestBare{0, 1e9};
    for (int run = 0; run < kRuns; ++run) {
        const Figures speaker = runSpeaker(audio);
        const Figures bare = runBareLoop(alsa, audio);
        std::printf("  run %d: speaker %.2f ms CPU in %.3f s, bare writei %.2f ms CPU in %.3f s\n", run,
                    speaker.cpuSeconds * 1e3, speaker.wallSeconds, bare.cpuSeconds * 1e3, bare.wallSeconds);
        bestSpeaker = speaker.cpuSeconds < bestSpeaker.cpuSeconds ? speaker : bestSpeaker;
        bestBare = bare.cpuSeconds < bestBare.cpuSeconds ? bare : bestBare;
    }
    const double speakerPerSecond = bestSpeaker.cpuSeconds * 1e3 / kSeconds;
    const double barePerSecond = bestBare.cpuSeconds * 1e3 / kSeconds;
    std::printf("best: speaker %.3f ms CPU per s of audio (wall %.3f s), bare writei loop %.3f ms (wall %.3f s)\n",
                speakerPerSecond, bestSpeaker.wallSeconds, barePerSecond, bestBare.wallSeconds);
    std::printf("ratio speaker / bare writei: %.2f\n", barePerSecond > 0 ? speakerPerSecond / barePerSecond : 0.0);
    PinnedTiming::printLoadAverage("after");
    std::string cleanup = std::string(home) + "/.asoundrc";
    ::unlink(cleanup.c_str());
    ::rmdir(home);
    return 0;
}
