// The Linux ALSA devices on a real ALSA code path: libasound bound at run
// time, playing into and capturing from the paced test device, behind the
// front speaker as the engine uses them; and the binding's refusal of a
// missing or incomplete library.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "AlsaTestDevice.hpp"
#include "AudioDeviceTestSupport.hpp"
#include "TickingEngine.hpp"
#include "engine/devices/AbstractedSpeaker.hpp"
#include "engine/devices/AlsaBinding.hpp"
#include "engine/devices/HardwareAudioDevices.hpp"
#include "engine/devices/LinuxMicrophone.hpp"
#include "engine/devices/LinuxSpeaker.hpp"
#include "runtime/HeldReference.hpp"
#include "runtime/Platform.hpp"
#include "runtime/StartThread.hpp"
#include "tests/runtime/TimerTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

using namespace AudioDeviceTest;
using namespace std::chrono_literals;

namespace
{

// Serves 1, 2, 3, ... (never 0, so played audio stands out from the
// silence a device plays while it waits); records what it served.
class CountingSource : public IAudioSource
{
public:
    bool getSettings(bool* muted, int32_t* left, int32_t* right, int32_t* gain) override
    {
        *muted = false;
        *left = 100;
        *right = 100;
        *gain = 0;
        return true;
    }
    size_t pollSourceAudio(int16_t* buffer, size_t count, bool) override
    {
        for (size_t i = 0; i < count; ++i) {
            buffer[i] = static_cast<int16_t>(1 + (served.size() % 30000));
            served.push_back(buffer[i]);
        }
        return count;
    }
    std::vector<int16_t> served;  // main queue
};

// Waits (bounded) until the condition holds; returns whether it did.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

size_t countLines(const std::vector<std::string>& lines, const std::string& prefix)
{
    size_t n = 0;
    for (const std::string& line : lines) {
        n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

// The device's report, a line each, for a failure's message.
std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

class AlsaDevicesTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { AlsaTest::installPacedDevice(); }

    void TearDown() override { AlsaBinding::setDefaultLibraryPath(nullptr); }

    std::string file(const std::string& name) { return _dir.file(name); }

    HeldReference<LinuxSpeaker> makeSpeaker(IAudioDeviceEngine& engine, const std::string& device, int rate,
                                            int channels)
    {
        auto speaker = HeldReference<LinuxSpeaker>::hold(new LinuxSpeaker());
        speaker->setEngine(&engine);
        speaker->setInternalFormat(rate, channels);
        speaker->setSampleRate(rate);
        speaker->setChannels(channels);
        speaker->setBufferCount(3);
        speaker->setBufferMs(50);
        speaker->setHardwareId(device.c_str());
        return speaker;
    }

    // The engine's front over `speaker` at 8000 Hz mono, wired as the
    // engine wires it: the front holds a reference of its own and takes the
    // speaker's output when it mixes.
    static HeldReference<AbstractedSpeaker> frontOver(IAudioDeviceEngine& engine, LinuxSpeaker& speaker)
    {
        auto front = HeldReference<AbstractedSpeaker>::hold(new AbstractedSpeaker());
        front->setEngine(&engine);
        front->setInternalFormat(8000, 1);
        front->setSampleRate(8000);
        front->setChannels(1);
        speaker.addRef();  // the front's, as the engine takes it
        speaker.setPendingOutputMode(true);
        front->setUnderlying(&speaker);
        return front;
    }

    HeldReference<LinuxMicrophone> makeMicrophone(IAudioDeviceEngine& engine, const std::string& device, int rate,
                                                  int internalRate, int internalChannels)
    {
        auto microphone = HeldReference<LinuxMicrophone>::hold(new LinuxMicrophone());
        microphone->setEngine(&engine);
        microphone->setInternalFormat(internalRate, internalChannels);
        microphone->setSampleRate(rate);
        microphone->setChannels(1);
        microphone->setBufferCount(3);
        microphone->setBufferMs(50);
        microphone->setHardwareId(device.c_str());
        return microphone;
    }

    TestSupport::TempDir _dir;
};

IEncoder* rawEncoder(uint32_t, bool)
{
    auto* encoder = new RawFrameEncoder(160);
    encoder->setInternalFormat(8000, 1);
    return encoder;
}

} // namespace

TEST(AlsaBindingTest, TheLibraryBindsAndOneLackingAnEntryPointIsRefusedByItsName)
{
    CapturingLogger log;
    {
        AlsaBinding real;
        EXPECT_TRUE(real.load(nullptr)) << "the machine's libasound.so.2";
        EXPECT_TRUE(real.isLoaded());
        EXPECT_NE(nullptr, real.snd_device_name_free_hint);
    }

    struct Case
    {
        const char* library;
        const char* named;  // the entry point refused, "" when the load succeeds
    };
    // Entry points are bound in a fixed order with snd_strerror after
    // snd_pcm_recover, so a library lacking both is named by the recover;
    // the last entry point is required although the devices never call it.
    const Case cases[] = {
        {"libstub_asound_lacking_none.so", ""},
        {"libstub_asound_lacking_snd_strerror.so", "snd_strerror"},
        {"libstub_asound_lacking_snd_pcm_recover_and_snd_strerror.so", "snd_pcm_recover"},
        {"libstub_asound_lacking_snd_device_name_free_hint.so", "snd_device_name_free_hint"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.library);
        log.clear();
        AlsaBinding binding;
        const bool loaded = binding.load((AlsaTest::pluginFolder() + "/" + row.library).c_str());
        EXPECT_EQ(row.named[0] == 0, loaded);
        EXPECT_EQ(loaded, binding.isLoaded());
        EXPECT_EQ(row.named[0] == 0 ? 0u : 1u, log.countContaining("AlsaBinding", "cannot load symbol"));
        if (row.named[0] != 0) {
            const std::string expected = std::string("cannot load symbol '") + row.named + "', errno=";
            ASSERT_EQ(1u, log.lines().size());
            EXPECT_EQ(ILogger::Level::fatal, log.lines()[0].level);
            EXPECT_EQ(0u, log.lines()[0].text.rfind(expected, 0)) << log.lines()[0].text;
        }
    }

    log.clear();
    AlsaBinding missing;
    EXPECT_FALSE(missing.load("/nonexistent/libasound.so.2"));
    EXPECT_FALSE(missing.isLoaded());
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ(ILogger::Level::warning, log.lines()[0].level);
    EXPECT_EQ(0u, log.lines()[0].text.rfind("dlopen() failed, errno=", 0));
}

// A machine without ALSA: both devices refuse to start, nothing is left
// running, and the speaker stamps the fault time its front restarts it by.
TEST_F(AlsaDevicesTest, WithoutTheLibraryBothDevicesFailToStart)
{
    CapturingLogger log;
    TestEngine engine(8000, 1);
    AlsaBinding::setDefaultLibraryPath("/nonexistent/libasound.so.2");
    const size_t threads = AlsaTest::countProcEntries("task");

    auto microphone = makeMicrophone(engine, "paced", 8000, 8000, 1);
    auto speaker = makeSpeaker(engine, "paced", 8000, 1);
    EXPECT_FALSE(microphone->start());
    EXPECT_FALSE(microphone->isRunning());
    EXPECT_FALSE(speaker->startDevice());
    EXPECT_FALSE(speaker->isStarted());
    EXPECT_NE(0, speaker->faultTimeMs.load());

    EXPECT_EQ(2u, log.countContaining("AlsaBinding", "dlopen() failed, errno="));
    EXPECT_EQ(1u, log.count(ILogger::Level::error, "LinuxMicrophone", "alsa binding failed"));
    EXPECT_EQ(1u, log.count(ILogger::Level::error, "LinuxSpeaker", "alsa binding failed"));
    EXPECT_EQ(threads, AlsaTest::countProcEntries("task"));
}

// Every block the speaker writes is one blocking write of blockSamples /
// channels frames, into a device buffer of block count x blockSamples frames
// (so a stereo speaker asks for twice the frames of a mono one).  ALSA hands
// a write to the device in pieces as room frees up, so the device sees the
// frames of whole blocks, not the blocks themselves.
TEST_F(AlsaDevicesTest, TheSpeakerAsksForItsBufferAndWritesWholeBlocks)
{
    struct Case
    {
        int rate;
        int channels;
        uint64_t blockSamples;
        const char* hwParams;
        unsigned long blockFrames;
    };
    const Case cases[] = {
        {8000, 1, 400, "hw_params rate=8000 channels=1 buffer=1200", 400},
        {16000, 2, 1600, "hw_params rate=16000 channels=2 buffer=4800", 800},
        {16000, 1, 800, "hw_params rate=16000 channels=1 buffer=2400", 800},
    };
    TestEngine engine(16000, 2);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.hwParams);
        const std::string report = file("report-" + std::to_string(row.rate) + "-" + std::to_string(row.channels));
        auto speaker = makeSpeaker(engine, "paced:REPORT=" + report, row.rate, row.channels);
        speaker->setPendingOutputMode(true);
        engine.onQueue([&] { EXPECT_TRUE(speaker->startDevice()); });
        EXPECT_EQ(row.blockSamples, speaker->blockSamples());
        // Three blocks fill the buffer and start the device; let it play a
        // few more.
        ASSERT_TRUE(eventually([&] { return countLines(AlsaTest::reportLines(report), "start") >= 1; }));
        std::this_thread::sleep_for(200ms);
        engine.onQueue([&] { speaker->stopDevice(); });

        const std::vector<std::string> lines = AlsaTest::reportLines(report);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(1u, countLines(lines, row.hwParams)) << lines[0];
        unsigned long frames = 0;
        for (const std::string& line : lines) {
            if (line.rfind("transfer ", 0) == 0) {
                const unsigned long piece = std::stoul(line.substr(9));
                EXPECT_LE(piece, row.blockFrames);
                frames += piece;
            }
        }
        EXPECT_GE(frames, 3 * row.blockFrames) << "the whole buffer, before the device started";
        // A speaker thread held up past the buffer (a loaded machine) lets
        // the device underrun; the rest of that block is written after the
        // recovery, unless the stop comes first, so whole blocks are only
        // certain without one.
        if (countLines(lines, "xrun") == 0) {
            EXPECT_EQ(0u, frames % row.blockFrames) << frames;
        }
        EXPECT_EQ("close", lines.back());
    }
}

// As the engine plays: a group's talker on the front, the front mixing on
// its 100 ms tick into the pending output of the ALSA speaker behind it,
// whose thread writes it to the device in real time.  The device file holds
// the mix, in order, with only silence between (while nothing was pending),
// also across an underrun mid-stream: the write it cut short, or refused,
// is written again after the recovery, so no block of speech is lost.
TEST_F(AlsaDevicesTest, TheSpeakerBehindAFrontPlaysTheMixIntoTheDevice)
{
    struct Row
    {
        const char* name;
        const char* options;
        size_t xruns;  // at least, from the device's report
    };
    const Row rows[] = {{"steady", "", 0}, {"underrun", "XRUN=1000,", 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TickingEngine engine(8000, 1);
        const std::string played = file(std::string("played-") + row.name + ".raw");
        const std::string report = file(std::string("report-") + row.name);
        auto speaker = makeSpeaker(engine, std::string("paced:") + row.options + "OUT=" + played + ",REPORT=" + report,
                                   8000, 1);
        auto front = frontOver(engine, *speaker.get());

        CountingSource talker;
        engine.onQueue([&] { front->addSource(&talker); });
        ASSERT_TRUE(speaker->isStarted());
        auto next = std::chrono::steady_clock::now();
        for (int tick = 0; tick < 12; ++tick) {
            next += 100ms;
            std::this_thread::sleep_until(next);
            engine.tick(front.get());
        }
        std::this_thread::sleep_for(300ms);
        engine.onQueue([&] {
            front->removeSource(&talker);
            front->stop();
        });
        EXPECT_FALSE(speaker->isStarted());

        std::vector<int16_t> audible;
        for (int16_t sample : AlsaTest::readSamples(played)) {
            if (sample != 0) {
                audible.push_back(sample);
            }
        }
        std::vector<int16_t> mixed;
        engine.onQueue([&] { mixed = talker.served; });
        ASSERT_EQ(9600u, mixed.size()) << "12 ticks of 800 samples";
        // Under load the last ticks may still be pending at the stop; what
        // was played is the mix from its start, nothing lost or repeated.
        ASSERT_GE(audible.size(), mixed.size() / 2);
        ASSERT_LE(audible.size(), mixed.size());
        EXPECT_TRUE(std::equal(audible.begin(), audible.end(), mixed.begin()));
        const std::vector<std::string> lines = AlsaTest::reportLines(report);
        EXPECT_GE(countLines(lines, "xrun"), row.xruns);
        EXPECT_EQ(1u, countLines(lines, "hw_params rate=8000 channels=1 buffer=1200"));
    }
}

// A microphone asked for a rate the device lacks runs at the device's rate
// and keeps its read size; what it captures reaches the targets in the
// engine's channel layout, in order.
TEST_F(AlsaDevicesTest, TheMicrophoneTakesTheDevicesRateAndDeliversTheCapture)
{
    CapturingLogger log;
    TestEngine engine(16000, 2);
    engine.encoderFactory = rawEncoder;
    const std::string source = file("speech.raw");
    std::vector<int16_t> recorded(48000);
    for (size_t i = 0; i < recorded.size(); ++i) {
        recorded[i] = static_cast<int16_t>(i % 20000 + 1);
    }
    AlsaTest::writeSamples(source, recorded);
    const std::string report = file("report");
    auto microphone = makeMicrophone(engine, "paced:IN=" + source + ",RATE=48000,REPORT=" + report, 44100, 16000, 2);
    RecordingTarget target(1, 20);
    engine.onQueue([&] {
        microphone->registerNotificationTarget(&target, nullptr, nullptr);
        EXPECT_TRUE(microphone->start());
    });
    EXPECT_EQ(1u, log.count(ILogger::Level::warning, "LinuxMicrophone",
                            "the rate 44100 Hz is not supported by this hardware - using 48000 Hz instead"));
    EXPECT_EQ(48000, microphone->getSampleRate());
    EXPECT_EQ(2205u, microphone->framesPerRead());
    EXPECT_EQ(1u, countLines(AlsaTest::reportLines(report), "hw_params rate=48000 channels=1"));

    size_t blocks = 0;
    ASSERT_TRUE(eventually([&] {
        engine.onQueue([&] { blocks = target.blocks.size(); });
        return blocks >= 4;
    }));
    engine.onQueue([&] { microphone->stop(); });
    EXPECT_FALSE(microphone->isRunning());
    engine.drain();
    std::vector<int16_t> captured;
    for (const auto& block : target.blocks) {
        EXPECT_EQ(2u * 2205u, block.size()) << "one read, widened to stereo pairs";
        captured.insert(captured.end(), block.begin(), block.end());
    }
    for (size_t i = 0; i < captured.size() / 2 && i < recorded.size(); ++i) {
        ASSERT_EQ(recorded[i], captured[2 * i]) << i;
        ASSERT_EQ(recorded[i], captured[2 * i + 1]) << i;
    }
}

// An xrun on either side is recovered and the device goes on: the speaker
// logs the recovery and writes again, the microphone (whose reads would all
// fail until the PCM is prepared again) keeps capturing.
TEST_F(AlsaDevicesTest, UnderrunsAndOverrunsAreRecovered)
{
    CapturingLogger log;
    TestEngine engine(8000, 1);
    engine.encoderFactory = rawEncoder;
    const std::string speakerReport = file("speaker-report");
    const std::string microphoneReport = file("microphone-report");
    auto speaker = makeSpeaker(engine, "paced:XRUN=2000,REPORT=" + speakerReport, 8000, 1);
    speaker->setPendingOutputMode(true);
    auto microphone = makeMicrophone(engine, "paced:XRUN=2000,REPORT=" + microphoneReport, 8000, 8000, 1);
    RecordingTarget target(1, 20);
    engine.onQueue([&] {
        microphone->registerNotificationTarget(&target, nullptr, nullptr);
        EXPECT_TRUE(microphone->start());
        EXPECT_TRUE(speaker->startDevice());
    });

    const auto transfersAfterXrun = [](const std::string& report) {
        const std::vector<std::string> lines = AlsaTest::reportLines(report);
        const auto xrun = std::find(lines.begin(), lines.end(), "xrun");
        return xrun == lines.end() ? 0 : countLines(std::vector<std::string>(xrun, lines.end()), "transfer");
    };
    EXPECT_TRUE(eventually([&] { return transfersAfterXrun(speakerReport) >= 4; }));
    EXPECT_TRUE(eventually([&] { return transfersAfterXrun(microphoneReport) >= 4; }));
    engine.onQueue([&] {
        speaker->stopDevice();
        microphone->stop();
    });

    char recovered[64];
    std::snprintf(recovered, sizeof(recovered), "{%p} XRUN recovered from XRUN", static_cast<void*>(speaker.get()));
    EXPECT_EQ(1u, log.count(ILogger::Level::debug, "LinuxSpeaker", recovered));
    EXPECT_EQ(0u, log.countContaining("LinuxSpeaker", "recovery failed"));
    for (const std::string& report : {speakerReport, microphoneReport}) {
        const std::vector<std::string> lines = AlsaTest::reportLines(report);
        const auto xrun = std::find(lines.begin(), lines.end(), "xrun");
        ASSERT_NE(xrun, lines.end()) << report;
        EXPECT_EQ("prepare", *std::next(xrun)) << "recovery prepares the device again";
    }
}

// A capture device that stalls (a stuck card, an unplugged USB device that
// reports nothing) delivers nothing until it comes back: the microphone waits
// for it and then goes on, losing nothing and keeping whole blocks; a stop
// while the device stalls returns without waiting for it to come back.
TEST_F(AlsaDevicesTest, TheMicrophoneOutlastsAStalledDeviceAndStopsWhileItStalls)
{
    TestEngine engine(8000, 1);
    engine.encoderFactory = rawEncoder;
    const std::string source = file("speech.raw");
    std::vector<int16_t> recorded(80000);
    for (size_t i = 0; i < recorded.size(); ++i) {
        recorded[i] = static_cast<int16_t>(i % 20000 + 1);
    }
    AlsaTest::writeSamples(source, recorded);
    const std::string stall = file("stall");
    const std::string report = file("report");
    auto microphone = makeMicrophone(engine, "paced:IN=" + source + ",STALL=" + stall + ",REPORT=" + report, 8000,
                                     8000, 1);
    RecordingTarget target(1, 20);
    engine.onQueue([&] {
        microphone->registerNotificationTarget(&target, nullptr, nullptr);
        EXPECT_TRUE(microphone->start());
    });
    const auto blocks = [&] {
        size_t n = 0;
        engine.onQueue([&] { n = target.blocks.size(); });
        return n;
    };
    // The device notes each stall once it has seen the file, as the
    // microphone waits on it.
    const auto stallDevice = [&](size_t stalls) {
        TestSupport::writeFile(stall, "");
        return eventually([&] { return countLines(AlsaTest::reportLines(report), "stall") == stalls; });
    };

    ASSERT_TRUE(eventually([&] { return blocks() >= 2; }));
    ASSERT_TRUE(stallDevice(1));
    const size_t beforeRelease = blocks();
    std::filesystem::remove(stall);
    ASSERT_TRUE(eventually([&] { return blocks() >= beforeRelease + 2; }));

    ASSERT_TRUE(stallDevice(2));
    std::mutex orderLock;
    std::vector<std::string> order;
    const auto mark = [&](const char* step) {
        std::lock_guard<std::mutex> hold(orderLock);
        order.emplace_back(step);
    };
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        engine.onQueue([&] { microphone->stop(); });
        mark("stopped");
        stopped = true;
    });
    eventually([&] { return stopped.load(); }, 30s);
    // Releasing the device frees a stop that waits for it, so a failing
    // run still ends.
    mark("released");
    std::filesystem::remove(stall);
    stopper.join();
    EXPECT_EQ((std::vector<std::string>{"stopped", "released"}), order);
    EXPECT_FALSE(microphone->isRunning());

    engine.drain();
    std::vector<int16_t> captured;
    for (const auto& block : target.blocks) {
        ASSERT_EQ(400u, block.size()) << "one block of 50 ms";
        captured.insert(captured.end(), block.begin(), block.end());
    }
    ASSERT_LE(captured.size(), recorded.size());
    EXPECT_TRUE(std::equal(captured.begin(), captured.end(), recorded.begin()));
    const std::vector<std::string> lines = AlsaTest::reportLines(report);
    EXPECT_EQ(0u, countLines(lines, "xrun"));
    EXPECT_EQ("close", lines.back());
}

// A playback device that stalls (a stuck card, an unplugged USB device that
// takes nothing and reports nothing) holds the speaker's block until it comes
// back: playback then goes on where it stood, nothing lost or repeated; a
// stop while it stalls returns without waiting for it to come back.
TEST_F(AlsaDevicesTest, TheSpeakerOutlastsAStalledDeviceAndStopsWhileItStalls)
{
    TickingEngine engine(8000, 1);
    const std::string played = file("played.raw");
    const std::string stall = file("stall");
    const std::string report = file("report");
    auto speaker = makeSpeaker(engine, "paced:OUT=" + played + ",STALL=" + stall + ",REPORT=" + report, 8000, 1);
    auto front = frontOver(engine, *speaker.get());

    CountingSource talker;
    engine.onQueue([&] { front->addSource(&talker); });
    ASSERT_TRUE(speaker->isStarted());
    // The front mixes only on these ticks, so nothing is mixed (and nothing
    // pending dropped) while the device stalls.
    size_t ticksPlayed = 0;
    const auto play = [&](int ticks) {
        auto next = std::chrono::steady_clock::now();
        for (int tick = 0; tick < ticks; ++tick) {
            next += 100ms;
            std::this_thread::sleep_until(next);
            engine.tick(front.get());
            ++ticksPlayed;
        }
    };
    const auto audible = [&] {
        std::vector<int16_t> samples;
        for (int16_t sample : AlsaTest::readSamples(played)) {
            if (sample != 0) {
                samples.push_back(sample);
            }
        }
        return samples;
    };
    // The device notes each stall once it has seen the file, as the speaker
    // writes or waits.  On a loaded machine a late tick lets the device run
    // dry first; it then waits for a whole buffer before it runs again, and
    // the speaker, with nothing to write, never shows it the file: a tick
    // more at a time brings that buffer.
    const auto stallDevice = [&](size_t stalls) {
        TestSupport::writeFile(stall, "");
        const auto noted = [&] { return countLines(AlsaTest::reportLines(report), "stall") == stalls; };
        for (int more = 0; more < 10; ++more) {
            if (eventually(noted, 1s)) {
                return true;
            }
            play(1);
        }
        return false;
    };

    play(4);
    ASSERT_TRUE(stallDevice(1)) << joined(AlsaTest::reportLines(report));
    const size_t beforeRelease = audible().size();
    std::filesystem::remove(stall);
    play(4);
    ASSERT_TRUE(eventually([&] { return audible().size() >= beforeRelease + 1600; }))
        << "playback goes on once the device is back";

    ASSERT_TRUE(stallDevice(2)) << joined(AlsaTest::reportLines(report));
    std::mutex orderLock;
    std::vector<std::string> order;
    const auto mark = [&](const char* step) {
        std::lock_guard<std::mutex> hold(orderLock);
        order.emplace_back(step);
    };
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        engine.onQueue([&] {
            front->removeSource(&talker);
            front->stop();
        });
        mark("stopped");
        stopped = true;
    });
    eventually([&] { return stopped.load(); }, 30s);
    // Releasing the device frees a stop that waits for it, so a failing
    // run still ends.
    mark("released");
    std::filesystem::remove(stall);
    stopper.join();
    EXPECT_EQ((std::vector<std::string>{"stopped", "released"}), order);
    EXPECT_FALSE(speaker->isStarted());

    std::vector<int16_t> mixed;
    engine.onQueue([&] { mixed = talker.served; });
    ASSERT_EQ(800u * ticksPlayed, mixed.size()) << "800 samples a tick";
    const std::vector<int16_t> heard = audible();
    ASSERT_GE(heard.size(), beforeRelease + 1600);
    ASSERT_LE(heard.size(), mixed.size());
    EXPECT_TRUE(std::equal(heard.begin(), heard.end(), mixed.begin())) << "the mix in order, from its start";
    const std::vector<std::string> lines = AlsaTest::reportLines(report);
    EXPECT_EQ(2u, countLines(lines, "stall"));
    EXPECT_EQ(1u, countLines(lines, "release")) << "closed while stalled the second time";
    EXPECT_EQ("close", lines.back());
}

// Starts and stops in quick succession (stops landing anywhere in the
// device threads' loops) leave no thread and no descriptor behind, and
// never hang.
TEST_F(AlsaDevicesTest, StartAndStopAHundredTimesLeaveNothingOpen)
{
    TestEngine engine(8000, 1);
    const std::string report = file("report");
    auto speaker = makeSpeaker(engine, "paced:REPORT=" + report, 8000, 1);
    speaker->setPendingOutputMode(true);
    auto microphone = makeMicrophone(engine, "paced:REPORT=" + report, 8000, 8000, 1);
    const auto cycle = [&] {
        engine.onQueue([&] {
            EXPECT_TRUE(speaker->startDevice());
            EXPECT_TRUE(microphone->start());
            EXPECT_TRUE(speaker->startDevice()) << "started already: true, ALSA untouched";
            EXPECT_TRUE(microphone->start());
            speaker->stopDevice();
            microphone->stop();
            speaker->stopDevice();
            microphone->stop();
        });
    };
    // A cycle's device threads, joined by its stops, leave the kernel's list
    // of this process's threads a moment after their joins: both counts are
    // taken once they are off it.
    const auto deviceThreadsListed = [] {
        return TimerTestSupport::threadsNamed("linuxSpeaker") + TimerTestSupport::threadsNamed("linuxMicrophone");
    };
    cycle();  // libasound reads its configuration once
    eventually([&] { return deviceThreadsListed() == 0; });
    const size_t threads = AlsaTest::countProcEntries("task");
    const size_t descriptors = AlsaTest::countProcEntries("fd");
    for (int i = 0; i < 100; ++i) {
        cycle();
    }
    eventually([&] { return deviceThreadsListed() == 0; });
    EXPECT_EQ(threads, AlsaTest::countProcEntries("task"));
    EXPECT_EQ(descriptors, AlsaTest::countProcEntries("fd"));
    const std::vector<std::string> lines = AlsaTest::reportLines(report);
    EXPECT_EQ(2u * 101u, countLines(lines, "hw_params"));
    EXPECT_EQ(2u * 101u, countLines(lines, "close"));
}

// A device whose thread the system refuses fails its start with the device
// closed again, and starts at the next try.
TEST_F(AlsaDevicesTest, ARefusedThreadFailsTheStartWithTheDeviceClosed)
{
    CapturingLogger log;
    TestEngine engine(8000, 1);
    const std::string report = file("report");
    auto speaker = makeSpeaker(engine, "paced:REPORT=" + report, 8000, 1);
    speaker->setPendingOutputMode(true);
    auto microphone = makeMicrophone(engine, "paced:REPORT=" + report, 8000, 8000, 1);
    engine.onQueue([&] {
        StartThreadTesting::refuse("linuxSpeaker");
        EXPECT_FALSE(speaker->startDevice());
        EXPECT_FALSE(speaker->isStarted());
        EXPECT_NE(0, speaker->faultTimeMs.load());
        StartThreadTesting::refuse("linuxMicrophone");
        EXPECT_FALSE(microphone->start());
        EXPECT_FALSE(microphone->isRunning());
        StartThreadTesting::clear();
    });
    std::vector<std::string> lines = AlsaTest::reportLines(report);
    EXPECT_EQ(2u, countLines(lines, "hw_params"));
    EXPECT_EQ(2u, countLines(lines, "close")) << "a refused start left its device open";
    for (const char* thread : {"linuxSpeaker", "linuxMicrophone"}) {
        EXPECT_EQ(1u, log.count(ILogger::Level::error, "StartThread",
                                std::string("cannot start thread \"") + thread + "\": " +
                                    std::generic_category().message(EAGAIN)));
    }
    engine.onQueue([&] {
        EXPECT_TRUE(speaker->startDevice());
        EXPECT_TRUE(microphone->start());
        speaker->stopDevice();
        microphone->stop();
    });
    lines = AlsaTest::reportLines(report);
    EXPECT_EQ(4u, countLines(lines, "close"));
}

// The front restarts a real speaker whose device fails to open at the first
// tick more than 500 ms after each failure, and drops what it mixes while
// the speaker is faulted.
TEST_F(AlsaDevicesTest, TheFrontRetriesAFailingDeviceAfterHalfASecond)
{
    CapturingLogger log;
    TickingEngine engine(8000, 1);
    ManualClock clock;
    auto speaker = makeSpeaker(engine, "paced:FAIL=-19", 8000, 1);
    speaker->setClock(&clock);
    auto front = HeldReference<AbstractedSpeaker>::hold(new AbstractedSpeaker());
    front->setEngine(&engine);
    front->setClock(&clock);
    front->setInternalFormat(8000, 1);
    speaker->addRef();
    speaker->setPendingOutputMode(true);
    front->setUnderlying(speaker.get());
    const std::string refused = "failed to set hardware id 'paced:FAIL=-19' for speaker [rc=-19, No such device]";

    CountingSource talker;
    const int64_t failedAt = clock.nowMs;
    engine.onQueue([&] { front->addSource(&talker); });
    // Its first source starts the speaker and so does the front: two tries.
    const size_t tries = log.count(ILogger::Level::error, "LinuxSpeaker", refused);
    EXPECT_EQ(2u, tries);
    EXPECT_EQ(failedAt, speaker->faultTimeMs.load());
    EXPECT_FALSE(speaker->isStarted());

    clock.nowMs = failedAt + 500;
    engine.tick(front.get());
    EXPECT_EQ(tries, log.count(ILogger::Level::error, "LinuxSpeaker", refused)) << "500 ms is not yet more than 500";
    clock.nowMs = failedAt + 501;
    engine.tick(front.get());
    EXPECT_EQ(tries + 1, log.count(ILogger::Level::error, "LinuxSpeaker", refused));
    EXPECT_EQ(failedAt + 501, speaker->faultTimeMs.load());

    std::vector<int16_t> pending(4000);
    EXPECT_EQ(0u, speaker->takePendingOutput(pending.data(), pending.size())) << "mixed while faulted: dropped";
    engine.onQueue([&] {
        front->removeSource(&talker);
        front->stop();
    });
}

// The machine's default devices are listed whether or not ALSA is there,
// under the names the environment gave the platform.  (Each test runs in a
// process of its own, so this PlatformInitialize is the process's first.)
TEST_F(AlsaDevicesTest, TheDeviceListNamesTheDefaultDevicesEvenWithoutAlsa)
{
    ::setenv("CORVEL_ALSA_AUDIO_OUTPUT_DEVICE_NAME", "plughw:3,0", 1);
    ::unsetenv("CORVEL_ALSA_AUDIO_INPUT_DEVICE_NAME");
    PlatformInitialize();
    ::unsetenv("CORVEL_ALSA_AUDIO_OUTPUT_DEVICE_NAME");

    for (const char* library : {static_cast<const char*>(nullptr), "/nonexistent/libasound.so.2"}) {
        SCOPED_TRACE(library != nullptr ? library : "the machine's library");
        AlsaBinding::setDefaultLibraryPath(library);
        std::vector<AudioUtils::HardwareAudioDevice> list;
        EXPECT_TRUE(AudioUtils::enumerateHardwareDevices(false, list));
        EXPECT_TRUE(AudioUtils::enumerateHardwareDevices(true, list));
        ASSERT_EQ(2u, list.size());
        EXPECT_EQ("linux_default_input", list[0].name);
        EXPECT_EQ("default", list[0].hardwareId);
        EXPECT_EQ("linux_default_output", list[1].name);
        EXPECT_EQ("plughw:3,0", list[1].hardwareId);
        for (const auto& entry : list) {
            EXPECT_TRUE(entry.isDefault);
            EXPECT_EQ("", entry.manufacturer + entry.model + entry.serialNumber + entry.type + entry.extra);
        }
    }
    PlatformDeinitialize();
}
