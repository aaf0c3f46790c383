// The file microphone and its cached audio: slices on the 10 ms tick, passes
// and loops, raw and RIFF files, conversion, and the start failures the
// owning group is told about.  Ticks are driven by hand on the main queue.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <system_error>
#include <vector>

#include "AudioDeviceTestSupport.hpp"
#include "engine/audio/CachedAudioResource.hpp"
#include "engine/audio/IAudioEntityNotification.hpp"
#include "engine/audio/Resampler.hpp"
#include "engine/audio/RiffFile.hpp"
#include "engine/devices/FileMicrophone.hpp"
#include "runtime/HeldReference.hpp"
#include "runtime/StartThread.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

using namespace AudioDeviceTest;

namespace
{

using Event = IAudioEntityNotification::NotificationEvent_t;

// Registrations come from the streaming thread, ticks from the test.
class TickingEngine : public TestEngine
{
public:
    using TestEngine::TestEngine;
    void registerForHighResolutionTimer(IHighResTimerNotification* target, uint64_t periodNs) override
    {
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(periodNs, FileMicrophone::kTickPeriodNs);
        if (registered.insert(target).second)
            target->addRefTarget();
        registrations += 1;
        changed.notify_all();
    }
    void unregisterFromHighResolutionTimer(IHighResTimerNotification* target, uint64_t) override
    {
        std::lock_guard<std::mutex> hold(lock);
        if (registered.erase(target) != 0)
            target->releaseTarget();
    }
    bool waitRegistered(IHighResTimerNotification* target)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(20), [&] { return registered.count(target) != 0; });
    }
    bool isRegistered(IHighResTimerNotification* target)
    {
        std::lock_guard<std::mutex> hold(lock);
        return registered.count(target) != 0;
    }
    // n ticks on the main queue, then the blocks they posted.
    void tick(IHighResTimerNotification* target, int n)
    {
        for (int i = 0; i < n; ++i) {
            onQueue([&] {
                if (isRegistered(target)) {
                    target->onHighResTimerPreTick(FileMicrophone::kTickPeriodNs, 0);
                    target->onHighResTimerTick(FileMicrophone::kTickPeriodNs, 0);
                    target->onHighResTimerPostTick(FileMicrophone::kTickPeriodNs, 0);
                }
            });
        }
        drain();
    }

    std::mutex lock;
    std::condition_variable changed;
    std::set<IHighResTimerNotification*> registered;
    int registrations = 0;
};

class EventLog : public IAudioEntityNotification
{
public:
    void onAudioEntityNotification(AudioEntity*, NotificationEvent_t event) override
    {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(event);
        changed.notify_all();
    }
    bool waitFor(Event event)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(20), [&] {
            return std::find(events.begin(), events.end(), event) != events.end();
        });
    }
    std::vector<Event> snapshot()
    {
        std::lock_guard<std::mutex> hold(lock);
        return events;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Event> events;
};

// The process logger while installed: once armed, it holds the thread that
// announces a conversion until released, so a test can act while that
// thread is inside the conversion.
class ConversionGate final : public ILogger
{
public:
    ConversionGate()
    {
        setLevel(4);
        enable();
        setProcessLogger(this);
    }
    ~ConversionGate() override { setProcessLogger(nullptr); }

    void d(const char*, const char*, ...) override {}
    void i(const char*, const char*, ...) override {}
    void e(const char*, const char*, ...) override {}
    void f(const char*, const char*, ...) override {}
    void w(const char* tag, const char*, ...) override
    {
        std::unique_lock<std::mutex> hold(_lock);
        if (!_armed || std::string(tag) != CachedAudioResource::kTag) {
            return;
        }
        _armed = false;
        _reached = true;
        _changed.notify_all();
        _changed.wait(hold, [this] { return _released; });
    }

    void arm()
    {
        std::lock_guard<std::mutex> hold(_lock);
        _armed = true;
        _reached = false;
        _released = false;
    }
    bool waitReached()
    {
        std::unique_lock<std::mutex> hold(_lock);
        return _changed.wait_for(hold, std::chrono::seconds(20), [this] { return _reached; });
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(_lock);
        _released = true;
        _changed.notify_all();
    }

private:
    std::mutex _lock;
    std::condition_variable _changed;
    bool _armed = false;
    bool _reached = false;
    bool _released = false;
};

std::vector<int16_t> ramp(size_t count)
{
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<int16_t>(i % 30000 + 1);
    return out;
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

class FileMicrophoneTest : public ::testing::Test
{
protected:
    // One microphone on the engine, a capture target registered and the
    // events recorded.  Start is left to the test.
    struct Player
    {
        HeldReference<FileMicrophone> mic;
        EventLog events;
        RecordingTarget target{1, 20};
    };

    std::unique_ptr<Player> player(TickingEngine& engine, const std::string& path, int32_t repeats,
                                   int32_t intervalMs = 60)
    {
        engine.encoderFactory = [](uint32_t, bool) { return new RawFrameEncoder(1u << 20); };
        auto p = std::make_unique<Player>();
        p->mic = HeldReference<FileMicrophone>::hold(new FileMicrophone());
        FileMicrophone& mic = *p->mic.get();
        mic.setEngine(&engine);
        mic.setInternalFormat(engine.policy.internalRate, engine.policy.internalChannels);
        mic.setSampleRate(engine.policy.internalRate);
        mic.setChannels(engine.policy.internalChannels);
        mic.setPath(path);
        mic.setRepetition(repeats, repeats < 0);
        mic.setStreamingIntervalMs(intervalMs);
        mic.setNotificationTarget(&p->events);
        engine.onQueue([&] {
            bool added = false;
            mic.registerNotificationTarget(&p->target, &added, nullptr);
            EXPECT_TRUE(added);
        });
        return p;
    }
    // Starts and waits until the timer runs.
    void started(TickingEngine& engine, Player& p)
    {
        engine.onQueue([&] { EXPECT_TRUE(p.mic->start()); });
        ASSERT_TRUE(p.events.waitFor(IAudioEntityNotification::neStarted));
        ASSERT_TRUE(engine.waitRegistered(p.mic.get()));
    }
    void stop(TickingEngine& engine, Player& p)
    {
        engine.onQueue([&] { p.mic->stop(); });
        engine.drain();
    }

    CapturingLogger log;
    TestSupport::TempDir dir;
};

TEST_F(FileMicrophoneTest, SlicesFollowTheIntervalAndTheInternalFormat)
{
    struct Case
    {
        int rate;
        int channels;
        int32_t intervalMs;
        uint64_t ticksPerSlice;
        uint64_t slice;
    } cases[] = {
        {16000, 2, 60, 6, 1920},
        {8000, 1, 60, 6, 480},
        {16000, 1, 25, 2, 320},  // whole ticks: 25 ms counts as 20
        {8000, 2, 5, 1, 160},    // below one tick: one tick, said once
        {8000, 1, -40, 1, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels) + " every " +
                     std::to_string(c.intervalMs) + " ms");
        TickingEngine engine(c.rate, c.channels);
        const auto audio = ramp(c.slice * 3);
        const std::string path = dir.file("slices.wav");
        ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), c.channels, c.rate, audio.data(), audio.size(), nullptr,
                                         nullptr));
        auto p = player(engine, path, 0, c.intervalMs);
        started(engine, *p);
        EXPECT_EQ(p->mic->ticksPerSlice(), c.ticksPerSlice);
        EXPECT_EQ(p->mic->sliceSamples(), c.slice);

        // Nothing until the last tick of a slice, then exactly one slice.
        engine.tick(p->mic.get(), static_cast<int>(c.ticksPerSlice) - 1);
        EXPECT_TRUE(p->target.blocks.empty());
        engine.tick(p->mic.get(), 1);
        ASSERT_EQ(p->target.blocks.size(), 1u);
        engine.tick(p->mic.get(), static_cast<int>(c.ticksPerSlice) * 2);
        ASSERT_EQ(p->target.blocks.size(), 3u);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(p->target.blocks[i],
                      std::vector<int16_t>(audio.begin() + long(i * c.slice), audio.begin() + long((i + 1) * c.slice)));
        stop(engine, *p);
    }
    // The short interval is said once in the process, not per microphone
    // or per slice (a repeated run of the test has said it already).
    size_t said = 0;
    for (const std::string& text : log.texts(ILogger::Level::warning, FileMicrophone::kTag))
        said += text.find("uriStreamingIntervalMs") != std::string::npos ? 1 : 0;
    EXPECT_EQ(said, GTEST_FLAG_GET(repeat) == 1 ? 1u : said > 0 ? 1u : 0u);
}

TEST_F(FileMicrophoneTest, PassesLoopsAndTheEndOfPlayback)
{
    TickingEngine engine(8000, 1);
    const auto audio = ramp(480 * 2 + 100);  // two slices and a tail, played as a third padded with silence
    const std::string path = dir.file("passes.wav");
    ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), 1, 8000, audio.data(), audio.size(), nullptr, nullptr));
    const std::string looped = "restarting looped streaming on '" + path + "', ";
    // Pass by pass, what the target must get: the two whole slices, then the
    // tail and silence.
    std::vector<std::vector<int16_t>> pass = {{audio.begin(), audio.begin() + 480},
                                              {audio.begin() + 480, audio.begin() + 960},
                                              {audio.begin() + 960, audio.end()}};
    pass[2].resize(480, 0);

    {
        SCOPED_TRACE("repeat count 2: three passes");
        auto p = player(engine, path, 2);
        started(engine, *p);
        engine.tick(p->mic.get(), 6 * 9);
        EXPECT_EQ(p->target.blocks.size(), 9u);
        EXPECT_TRUE(p->mic->isRunning());
        engine.tick(p->mic.get(), 6);
        EXPECT_FALSE(p->mic->isRunning());
        EXPECT_EQ(log.count(ILogger::Level::debug, FileMicrophone::kTag, looped + "1 repeats left"), 1u);
        EXPECT_EQ(log.count(ILogger::Level::debug, FileMicrophone::kTag, looped + "0 repeats left"), 1u);
        EXPECT_EQ(log.count(ILogger::Level::debug, FileMicrophone::kTag, "end of file on '" + path + "'"), 1u);
        EXPECT_EQ(p->events.snapshot(), (std::vector<Event>{IAudioEntityNotification::neStarted,
                                                            IAudioEntityNotification::nePlaybackCompleted}));
        // Later ticks deliver nothing more.
        engine.tick(p->mic.get(), 12);
        ASSERT_EQ(p->target.blocks.size(), 9u);
        for (size_t i = 0; i < 9; ++i)
            EXPECT_EQ(p->target.blocks[i], pass[i % 3]) << "block " << i;
        stop(engine, *p);
        EXPECT_EQ(p->events.snapshot().back(), IAudioEntityNotification::neStopped);
        EXPECT_EQ(log.count(ILogger::Level::debug, FileMicrophone::kTag, "ended streaming file '" + path + "'"), 1u);
    }
    {
        SCOPED_TRACE("negative count: loops until stop");
        auto p = player(engine, path, -1);
        started(engine, *p);
        engine.tick(p->mic.get(), 6 * 20);
        EXPECT_EQ(p->target.blocks.size(), 20u);
        EXPECT_TRUE(p->mic->isRunning());
        EXPECT_EQ(log.count(ILogger::Level::debug, FileMicrophone::kTag, "restarting infinite streaming on '" + path + "'"),
                  6u);
        stop(engine, *p);
        EXPECT_FALSE(engine.isRegistered(p->mic.get()));
        engine.tick(p->mic.get(), 12);
        EXPECT_EQ(p->target.blocks.size(), 20u);
        EXPECT_EQ(p->events.snapshot(),
                  (std::vector<Event>{IAudioEntityNotification::neStarted, IAudioEntityNotification::neStopped}));
    }
    {
        SCOPED_TRACE("a file shorter than one slice plays whole, padded with silence");
        const auto shortAudio = ramp(100);
        const std::string shortPath = dir.file("short.wav");
        ASSERT_TRUE(RiffUtils::writeRiff(shortPath.c_str(), 1, 8000, shortAudio.data(), shortAudio.size(), nullptr,
                                         nullptr));
        auto p = player(engine, shortPath, 1);
        started(engine, *p);
        engine.tick(p->mic.get(), 6 * 3);
        ASSERT_EQ(p->target.blocks.size(), 2u);
        std::vector<int16_t> expected = shortAudio;
        expected.resize(480, 0);
        EXPECT_EQ(p->target.blocks[0], expected);
        EXPECT_EQ(p->target.blocks[1], expected);
        EXPECT_EQ(p->events.snapshot().back(), IAudioEntityNotification::nePlaybackCompleted);
        stop(engine, *p);
    }
}

TEST_F(FileMicrophoneTest, RawFilesAndConversion)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        bool loads;
        uint64_t samples;
        const char* error;
    } cases[] = {
        {"three bytes hold one sample", {0x34, 0x12, 0x7f}, true, 1, nullptr},
        {"one byte holds none", {0x34}, false, 0, "no samples in file '%s'"},
        {"an empty file", {}, false, 0, "ftell() failed or returned 0 for file '%s'"},
        {"four bytes", {1, 0, 2, 0}, true, 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("raw.pcm");
        writeBytes(path, c.bytes);
        CachedAudioResource audio;
        EXPECT_EQ(audio.loadRaw(path.c_str(), 8000, 1), c.loads);
        EXPECT_EQ(audio.sampleRate(), 8000);
        EXPECT_EQ(audio.sampleCount(), c.samples);
        if (c.loads) {
            EXPECT_EQ(audio.samples()[0], c.bytes[0] | c.bytes[1] << 8);
        }
        if (c.error != nullptr) {
            char text[512];
            std::snprintf(text, sizeof(text), c.error, path.c_str());
            EXPECT_EQ(log.count(ILogger::Level::error, CachedAudioResource::kTag, text), 1u);
        }
    }
    CachedAudioResource missing;
    EXPECT_FALSE(missing.loadRaw(dir.file("none").c_str(), 8000, 1));
    EXPECT_EQ(log.count(ILogger::Level::error, CachedAudioResource::kTag,
                        "cannot open file '" + dir.file("none") + "'"),
              1u);

    const std::string converting = "CachedAudioResource has incurred a performance hit by resampling source audio file";
    {
        SCOPED_TRACE("a RIFF file in the internal format is taken as it is");
        const auto audio = ramp(16000);
        const std::string path = dir.file("internal.wav");
        ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), 2, 16000, audio.data(), audio.size(), nullptr, nullptr));
        CachedAudioResource cached;
        ASSERT_TRUE(cached.loadRiff(path.c_str()));
        ASSERT_TRUE(cached.resampleTo(16000, 2));
        EXPECT_EQ(std::vector<int16_t>(cached.samples(), cached.samples() + cached.sampleCount()), audio);
        EXPECT_EQ(log.count(ILogger::Level::warning, CachedAudioResource::kTag, converting), 0u);
    }
    {
        SCOPED_TRACE("one second at 8 kHz mono becomes one second at 16 kHz stereo");
        std::vector<int16_t> tone(8000);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * double(i) / 8000.0));
        const std::string path = dir.file("tone.wav");
        ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), 1, 8000, tone.data(), tone.size(), nullptr, nullptr));
        CachedAudioResource cached;
        ASSERT_TRUE(cached.loadRiff(path.c_str()));
        ASSERT_TRUE(cached.resampleTo(16000, 2));
        EXPECT_EQ(cached.sampleRate(), 16000);
        EXPECT_EQ(cached.channels(), 2);
        EXPECT_EQ(cached.sampleCount() % 2, 0u);
        // The converter's delay keeps back a few ms of the end.
        EXPECT_GT(cached.sampleCount(), 2u * 16000u * 9u / 10u);
        EXPECT_LE(cached.sampleCount(), 2u * 16000u + 1u);
        EXPECT_EQ(log.count(ILogger::Level::warning, CachedAudioResource::kTag, converting), 1u);
        double energy = 0;
        for (uint64_t i = 2000; i < cached.sampleCount(); i += 2) {
            EXPECT_EQ(cached.samples()[i], cached.samples()[i + 1]);
            energy += double(cached.samples()[i]) * cached.samples()[i];
        }
        EXPECT_GT(energy / double(cached.sampleCount() / 2 - 1000), 8000.0 * 8000.0 / 2 * 0.8);
    }
    {
        SCOPED_TRACE("formats the converter cannot take are refused, the samples kept");
        const auto audio = ramp(300);
        for (auto [channels, rate] : {std::pair{3, 16000}, std::pair{1, 400}, std::pair{2, 400000}}) {
            const std::string path = dir.file("odd.wav");
            ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), channels, rate, audio.data(), audio.size(), nullptr, nullptr));
            CachedAudioResource cached;
            ASSERT_TRUE(cached.loadRiff(path.c_str()));
            EXPECT_FALSE(cached.resampleTo(16000, 2));
            EXPECT_EQ(cached.sampleCount(), audio.size());
            EXPECT_EQ(cached.channels(), channels);
        }
    }
}

// A long file is converted a second at a time; the steps together give the
// audio one pass of the resampler gives, and a caller can end them between
// two steps with the held samples untouched.
TEST_F(FileMicrophoneTest, ConversionRunsASecondAtATimeAndCanBeEnded)
{
    struct Case
    {
        int fromRate;
        int fromChannels;
        int toRate;
        int toChannels;
    } cases[] = {
        {8000, 1, 16000, 2},
        {44100, 2, 16000, 1},
        {22050, 2, 8000, 2},
        {16000, 1, 16000, 2},  // layout only: no rate converter
        {16000, 2, 16000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fromRate) + "/" + std::to_string(c.fromChannels) + " to " +
                     std::to_string(c.toRate) + "/" + std::to_string(c.toChannels));
        // Three and a half seconds: three whole steps and a part.
        std::vector<int16_t> audio(size_t(c.fromRate) * size_t(c.fromChannels) * 7 / 2);
        for (size_t i = 0; i < audio.size(); ++i) {
            const double t = double(i / size_t(c.fromChannels)) / c.fromRate;
            audio[i] = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 300.0 * t));
        }
        const std::string path = dir.file("long.wav");
        ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), c.fromChannels, c.fromRate, audio.data(), audio.size(), nullptr,
                                         nullptr));

        // One pass over the whole file, drained at its end, as long as the
        // file lasts at the new rate.
        std::vector<int16_t> onePass(audio.size() * 4 + 1);
        AudioUtils::Resampler resampler(c.fromRate, c.fromChannels, c.toRate, c.toChannels);
        const size_t length = size_t(c.toRate) * size_t(c.toChannels) * 7 / 2;
        size_t n = resampler.process(audio.data(), audio.size(), onePass.data(), length);
        ASSERT_TRUE(resampler.flush());
        n += resampler.take(onePass.data() + n, std::min(resampler.pending(), length - n));
        EXPECT_EQ(n, length);
        onePass.resize(n);

        CachedAudioResource cached;
        ASSERT_TRUE(cached.loadRiff(path.c_str()));
        int asked = 0;
        ASSERT_TRUE(cached.resampleTo(c.toRate, c.toChannels, [&] { return ++asked > 0; }));
        EXPECT_EQ(asked, 4);
        EXPECT_EQ(std::vector<int16_t>(cached.samples(), cached.samples() + cached.sampleCount()), onePass);

        CachedAudioResource ended;
        ASSERT_TRUE(ended.loadRiff(path.c_str()));
        asked = 0;
        EXPECT_FALSE(ended.resampleTo(c.toRate, c.toChannels, [&] { return ++asked < 3; }));
        EXPECT_EQ(asked, 3);
        EXPECT_EQ(ended.sampleRate(), c.fromRate);
        EXPECT_EQ(ended.channels(), c.fromChannels);
        EXPECT_EQ(std::vector<int16_t>(ended.samples(), ended.samples() + ended.sampleCount()), audio);
    }
}

// A file of hundreds of megabytes takes a while to read, and the group may
// stop its transmission meanwhile: the load asks before each megabyte
// whether to go on, and a no ends it there instead of reading the rest.
TEST_F(FileMicrophoneTest, ALoadReadsAMegabyteAtATimeAndCanBeEnded)
{
    // Three and a half megabytes: three whole blocks and a part.
    const std::vector<int16_t> audio = ramp(7u << 18);
    const std::vector<int16_t> earlier = ramp(100);
    const std::string wav = dir.file("long.wav");
    const std::string raw = dir.file("long.pcm");
    ASSERT_TRUE(RiffUtils::writeRiff(wav.c_str(), 1, 16000, audio.data(), audio.size(), nullptr, nullptr));
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size() * 2));
    const std::string small = dir.file("small.wav");
    ASSERT_TRUE(RiffUtils::writeRiff(small.c_str(), 1, 16000, earlier.data(), earlier.size(), nullptr, nullptr));

    struct Case
    {
        const char* name;
        bool riff;
        // What an ended load leaves held: a RIFF load keeps what was there.
        std::vector<int16_t> heldAfterEnd;
    } cases[] = {
        {"RIFF/WAVE", true, earlier},
        {"raw samples", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto load = [&](CachedAudioResource& into, const std::function<bool()>& keepGoing) {
            return c.riff ? into.loadRiff(wav.c_str(), keepGoing) : into.loadRaw(raw.c_str(), 16000, 1, keepGoing);
        };
        CachedAudioResource whole;
        int asked = 0;
        ASSERT_TRUE(load(whole, [&] { return ++asked > 0; }));
        EXPECT_EQ(asked, 4);
        EXPECT_EQ(std::vector<int16_t>(whole.samples(), whole.samples() + whole.sampleCount()), audio);

        CachedAudioResource ended;
        ASSERT_TRUE(ended.loadRiff(small.c_str()));
        asked = 0;
        EXPECT_FALSE(load(ended, [&] { return ++asked < 3; }));
        EXPECT_EQ(asked, 3);
        EXPECT_EQ(std::vector<int16_t>(ended.samples(), ended.samples() + ended.sampleCount()), c.heldAfterEnd);
    }
    // A stop is no fault of the file.
    for (const auto& line : log.lines())
        EXPECT_NE(line.level, ILogger::Level::error) << line.tag << ": " << line.text;
}

// A raw file is named by the host: a FIFO there would keep the loader
// waiting in its open for a writer that may never come, and the stop of
// its microphone waiting for the loader.  It is refused without being
// opened, so a writer waiting on it never sees a reader.
TEST_F(FileMicrophoneTest, ARawLoadRefusesAFifoWithoutWaitingForAWriter)
{
    const std::string fifo = dir.file("audio.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> loaded{false};
    bool result = true;
    std::thread loader([&] {
        CachedAudioResource audio;
        result = audio.loadRaw(fifo.c_str(), 16000, 1);
        loaded.store(true);
    });
    // A writer's open that does not wait succeeds only while a reader has
    // the FIFO open: a loader stuck in its open is found, and let go.
    bool readerWaited = false;
    while (!loaded.load() && !readerWaited) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            readerWaited = true;
            ::close(fd);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    loader.join();
    EXPECT_FALSE(readerWaited);
    EXPECT_FALSE(result);
    EXPECT_EQ(log.count(ILogger::Level::error, CachedAudioResource::kTag, "cannot open file '" + fifo + "'"), 1u);
}

// The group stops a transmission while its file is still being converted:
// the stop ends the conversion instead of waiting for the whole file, and
// the owner hears of the stop alone.
TEST_F(FileMicrophoneTest, AStopDuringConversionEndsIt)
{
    TickingEngine engine(16000, 1);
    const std::vector<int16_t> audio = ramp(8000 * 20);
    const std::string path = dir.file("speech.wav");
    ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), 1, 8000, audio.data(), audio.size(), nullptr, nullptr));
    auto p = player(engine, path, 0);
    ConversionGate gate;
    gate.arm();
    engine.onQueue([&] { EXPECT_TRUE(p->mic->start()); });
    ASSERT_TRUE(gate.waitReached());
    std::thread stopper([&] { stop(engine, *p); });
    while (p->mic->isRunning())
        std::this_thread::yield();
    gate.release();
    stopper.join();

    EXPECT_EQ(p->mic->cachedAudio().sampleRate(), 8000);
    EXPECT_EQ(p->mic->cachedAudio().sampleCount(), audio.size());
    EXPECT_EQ(p->events.snapshot(), (std::vector<Event>{IAudioEntityNotification::neStopped}));
    EXPECT_FALSE(engine.isRegistered(p->mic.get()));
    EXPECT_EQ(engine.registrations, 0);
}

// The group transmits the same file again after it played to its end.  The
// ended playback's tick must not run on into the new one while the new
// one's thread is still converting the file.
TEST_F(FileMicrophoneTest, ARestartAfterTheEndOfPlaybackCancelsTheOldTimer)
{
    TickingEngine engine(16000, 1);
    const std::vector<int16_t> audio = ramp(2000);
    const std::string path = dir.file("prompt.wav");
    ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), 1, 8000, audio.data(), audio.size(), nullptr, nullptr));
    ConversionGate gate;
    auto p = player(engine, path, 0);
    started(engine, *p);
    for (int slice = 0; slice < 20 && p->mic->isRunning(); ++slice)
        engine.tick(p->mic.get(), 6);
    ASSERT_FALSE(p->mic->isRunning());
    const std::vector<std::vector<int16_t>> firstPass = p->target.blocks;
    ASSERT_FALSE(firstPass.empty());

    gate.arm();
    engine.onQueue([&] { EXPECT_TRUE(p->mic->start()); });
    ASSERT_TRUE(gate.waitReached());
    // While the file is converted again, ticks reach nothing.
    engine.tick(p->mic.get(), 12);
    EXPECT_EQ(p->target.blocks.size(), firstPass.size());
    EXPECT_TRUE(p->mic->isRunning());
    gate.release();
    ASSERT_TRUE(engine.waitRegistered(p->mic.get()));

    // The new playback starts at the start of the file.
    engine.tick(p->mic.get(), 6);
    ASSERT_EQ(p->target.blocks.size(), firstPass.size() + 1);
    EXPECT_EQ(p->target.blocks.back(), firstPass.front());
    EXPECT_EQ(p->events.snapshot(),
              (std::vector<Event>{IAudioEntityNotification::neStarted, IAudioEntityNotification::nePlaybackCompleted,
                                  IAudioEntityNotification::neStarted}));
    stop(engine, *p);
}

// The engine stops a file microphone when its last target leaves and starts
// it again when a target joins: every start plays the file as often as it
// was asked to.
TEST_F(FileMicrophoneTest, EveryStartPlaysAllItsPasses)
{
    TickingEngine engine(8000, 1);
    const auto audio = ramp(480 * 2);
    const std::string path = dir.file("twice.wav");
    ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), 1, 8000, audio.data(), audio.size(), nullptr, nullptr));
    auto p = player(engine, path, 1);
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        p->events.events.clear();
        p->target.blocks.clear();
        started(engine, *p);
        EXPECT_EQ(p->mic->repeatsLeft(), 1);
        for (int slice = 0; slice < 10 && p->mic->isRunning(); ++slice)
            engine.tick(p->mic.get(), 6);
        EXPECT_EQ(p->target.blocks.size(), 4u);
        EXPECT_EQ(p->events.snapshot(), (std::vector<Event>{IAudioEntityNotification::neStarted,
                                                            IAudioEntityNotification::nePlaybackCompleted}));
        stop(engine, *p);
    }
}

TEST_F(FileMicrophoneTest, StartFailuresReachTheOwnerAndStopStillReports)
{
    TickingEngine engine(16000, 2);
    struct Case
    {
        const char* name;
        std::string path;
        const char* tag;
        const char* error;
    } cases[] = {
        {"a missing file", dir.file("missing.wav"), CachedAudioResource::kTag, "cannot open file '%s'"},
        {"a RIFF file of three channels", dir.file("three.wav"), FileMicrophone::kTag, "unsupported format for '%s'"},
    };
    const auto audio = ramp(960);
    ASSERT_TRUE(RiffUtils::writeRiff(cases[1].path.c_str(), 3, 16000, audio.data(), audio.size(), nullptr, nullptr));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = player(engine, c.path, 0);
        engine.onQueue([&] { EXPECT_TRUE(p->mic->start()); });
        ASSERT_TRUE(p->events.waitFor(IAudioEntityNotification::neStartFailed));
        // Marked running without a timer until stopped.
        EXPECT_TRUE(p->mic->isRunning());
        EXPECT_FALSE(engine.isRegistered(p->mic.get()));
        stop(engine, *p);
        // The thread is joined now, its last line written.
        char text[512];
        std::snprintf(text, sizeof(text), c.error, c.path.c_str());
        EXPECT_EQ(log.count(ILogger::Level::error, c.tag, text), 1u);
        EXPECT_EQ(p->events.snapshot(), (std::vector<Event>{IAudioEntityNotification::neStartFailed,
                                                            IAudioEntityNotification::neStopped}));
        EXPECT_TRUE(p->target.blocks.empty());
    }
}

// A streaming thread the system refuses is a start that failed at once: the
// owner hears it, the microphone is stopped, and the next start plays.
TEST_F(FileMicrophoneTest, ARefusedThreadFailsTheStartAndTheNextStartPlays)
{
    TickingEngine engine(8000, 1);
    const auto audio = ramp(480 * 2);
    const std::string path = dir.file("refused.wav");
    ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), 1, 8000, audio.data(), audio.size(), nullptr, nullptr));
    auto p = player(engine, path, 1);
    engine.onQueue([&] {
        StartThreadTesting::refuse("fileMicrophone");
        EXPECT_FALSE(p->mic->start());
        StartThreadTesting::clear();
    });
    EXPECT_FALSE(p->mic->isRunning());
    EXPECT_FALSE(engine.isRegistered(p->mic.get()));
    EXPECT_EQ(p->events.snapshot(), (std::vector<Event>{IAudioEntityNotification::neStartFailed}));
    EXPECT_EQ(log.count(ILogger::Level::error, "StartThread",
                        "cannot start thread \"fileMicrophone\": " + std::generic_category().message(EAGAIN)),
              1u);

    p->events.events.clear();
    started(engine, *p);
    for (int slice = 0; slice < 10 && p->mic->isRunning(); ++slice)
        engine.tick(p->mic.get(), 6);
    EXPECT_EQ(p->target.blocks.size(), 4u);
    stop(engine, *p);
}

TEST_F(FileMicrophoneTest, AStopWhileStartingLeavesNoTimerBehind)
{
    // Start and stop at once, many times: whichever side wins the race, the
    // microphone ends unregistered with its thread gone and one neStopped.
    TickingEngine engine(8000, 1);
    const auto audio = ramp(4800);
    const std::string path = dir.file("race.wav");
    ASSERT_TRUE(RiffUtils::writeRiff(path.c_str(), 1, 8000, audio.data(), audio.size(), nullptr, nullptr));
    for (int i = 0; i < 50; ++i) {
        auto p = player(engine, path, -1);
        engine.onQueue([&] {
            p->mic->start();
            p->mic->stop();
        });
        EXPECT_FALSE(engine.isRegistered(p->mic.get()));
        const auto events = p->events.snapshot();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), IAudioEntityNotification::neStopped);
        EXPECT_EQ(std::count(events.begin(), events.end(), IAudioEntityNotification::neStopped), 1);
    }
}

} // namespace
