// A WAVE file played through a group comes from the engine's audio resource
// cache: two engines in one private network namespace, the talker
// transmitting the file named by an audio URI, the listener's host reading
// its application speaker.  After the first transmission the file is gone
// from the disk and the second transmission still carries it, read from the
// cache; the cache never holds more than its bound.
#include "tests/engine/core/TwoEngineTestSupport.hpp"

#include "engine/audio/CachedAudioResource.hpp"
#include "engine/audio/IAudioEntityNotification.hpp"
#include "engine/audio/RiffFile.hpp"
#include "engine/devices/FileMicrophone.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace
{

class AudioResourcePlaybackTest : public GroupTest::TwoEngineGroupTest
{
protected:
    // One transmission of the file; what the listener's host read meanwhile.
    std::vector<int16_t> transmit(const std::string& file)
    {
        const size_t ended = talker.count("onGroupTxEnded|{talker}");
        const std::string params =
            nlohmann::json{{"priority", 1}, {"audioUri", {{"uri", "file://" + file}, {"repeatCount", 0}}}}.dump();
        talker.engine->beginGroupTxAdvanced("{talker}", params.c_str(), false);
        std::atomic<bool> done{false};
        std::thread watcher([&] {
            NetTest::eventually([&] { return talker.count("onGroupTxEnded|{talker}") > ended; }, 30000);
            done = true;
        });
        auto got = listen(done);
        watcher.join();
        EXPECT_EQ(talker.count("onGroupTxEnded|{talker}"), ended + 1);
        return got;
    }
};

TEST_F(AudioResourcePlaybackTest, ACachedFilePlaysThroughAGroupAfterItLeftTheDisk)
{
    // The talker's own microphone stays silent: the group transmits the file.
    start(listener, 2, "{listener}", 7420);
    start(talker, 1, "{talker}", 7420, {{"internals", {{"uriStreamingIntervalMs", 20}}}});
    const std::string file = dir.file("prompt.wav");
    ASSERT_TRUE(RiffUtils::writeRiff(file.c_str(), 1, 8000, speech.data(), speech.size(), nullptr, nullptr));

    for (const char* pass : {"read from the file", "read from the cache"}) {
        SCOPED_TRACE(pass);
        const auto got = transmit(file);
        ASSERT_GT(got.size(), speech.size());
        const double snr = GroupTest::segmentalSnrDb(speech, got);
        EXPECT_GT(snr, 25.0);
        std::printf("%s through a group: segmental SNR %.1f dB\n", pass, snr);
        EXPECT_TRUE(GroupTest::onMainQueue(*talker.engine,
                                           [&] { return talker.engine->audioResourceCache().contains(file); }));
        ::unlink(file.c_str());
    }
}

TEST(AudioResourceEngineCacheTest, ReadsAFileOnceRetriesAFailureAndStaysWithinItsBound)
{
    TestSupport::TempDir dir;
    const auto speech = GroupTest::readRaw(TestSupport::sourceDir() + "/tests/engine/media/data/speech-8000.raw");
    ASSERT_GE(speech.size(), 8000u);
    Engine engine;
    engine.performInitialization();
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) {
        files.push_back(dir.file("tone-" + std::to_string(i) + ".wav"));
        ASSERT_TRUE(RiffUtils::writeRiff(files.back().c_str(), 1, 8000, speech.data(), 8000, nullptr, nullptr));
    }
    GroupTest::onMainQueue(engine, [&] {
        AudioResourceCache& cache = engine.audioResourceCache();
        EXPECT_EQ(cache.maxEntries(), AudioResourceCache::kDefaultMaxEntries);
        EXPECT_EQ(cache.maxBytes(), AudioResourceCache::kDefaultMaxBytes);
        cache.setLimits(2, 1u << 20);

        // The same object twice, the second time without the file.
        CachedAudioResource* first = engine.getAudioResource(files[0]);
        EXPECT_NE(first, nullptr);
        ::unlink(files[0].c_str());
        CachedAudioResource* again = engine.getAudioResource(files[0]);
        EXPECT_EQ(again, first);
        if (first != nullptr) {
            EXPECT_EQ(first->sampleCount(), 8000u);
            first->release();
            again->release();
        }

        // A file that does not load is not remembered: once it exists it loads.
        const std::string late = dir.file("late.wav");
        EXPECT_EQ(engine.getAudioResource(late), nullptr);
        EXPECT_TRUE(RiffUtils::writeRiff(late.c_str(), 1, 8000, speech.data(), 800, nullptr, nullptr));
        CachedAudioResource* loaded = engine.getAudioResource(late);
        EXPECT_NE(loaded, nullptr);
        if (loaded != nullptr)
            loaded->release();

        // Past the bound the least recently used go.
        for (size_t i = 1; i < files.size(); ++i) {
            CachedAudioResource* resource = engine.getAudioResource(files[i]);
            EXPECT_NE(resource, nullptr);
            if (resource != nullptr)
                resource->release();
            EXPECT_LE(cache.size(), 2u);
        }
        EXPECT_TRUE(cache.contains(files[2]));
        EXPECT_TRUE(cache.contains(files[3]));
        EXPECT_FALSE(cache.contains(files[0]));
        EXPECT_EQ(engine.getAudioResource(files[0]), nullptr) << "evicted, and its file is gone";
        return 0;
    });
    engine.performCleanup();
}

// The events of one file microphone, in order.
class MicrophoneEvents : public IAudioEntityNotification
{
public:
    void onAudioEntityNotification(AudioEntity*, NotificationEvent_t event) override
    {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(event);
        changed.notify_all();
    }
    bool waitFor(NotificationEvent_t event)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(30), [&] {
            return std::find(events.begin(), events.end(), event) != events.end();
        });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<NotificationEvent_t> events;
};

// The engine's main queue runs every group's 10 ms tick: a WAVE file the
// cache does not hold yet is read by its microphone's own thread, not by
// the queue that makes the microphone, and reaches the cache from there for
// the transmissions after it.
TEST(AudioResourceEngineCacheTest, AnUncachedFileIsReadOffTheMainQueueAndThenKept)
{
    TestSupport::TempDir dir;
    std::vector<int16_t> audio(16000);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = static_cast<int16_t>(i % 3000);
    const std::string file = dir.file("prompt.wav");
    ASSERT_TRUE(RiffUtils::writeRiff(file.c_str(), 1, 8000, audio.data(), audio.size(), nullptr, nullptr));
    Engine engine;
    engine.performInitialization();
    MicrophoneEvents events;

    AudioInput* first = GroupTest::onMainQueue(engine, [&] {
        AudioInput* made = engine.createAudioInputFromUri("file://" + file, 0);
        // Nothing of the file was read while the queue made the microphone.
        EXPECT_FALSE(engine.audioResourceCache().contains(file));
        return made;
    });
    ASSERT_NE(first, nullptr);
    first->setNotificationTarget(&events);
    EXPECT_TRUE(GroupTest::onMainQueue(engine, [&] { return first->start(); }));
    ASSERT_TRUE(events.waitFor(IAudioEntityNotification::neStarted));

    // The file came back to the queue before the microphone said it started.
    EXPECT_TRUE(GroupTest::onMainQueue(engine, [&] {
        const AudioResourceCache& cache = engine.audioResourceCache();
        return cache.contains(file) && cache.bytes() == audio.size() * sizeof(int16_t);
    }));
    // As the file holds it, not as the microphone converted it.
    CachedAudioResource* kept = GroupTest::onMainQueue(engine, [&] { return engine.getAudioResource(file); });
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->sampleRate(), 8000);
    EXPECT_EQ(kept->channels(), 1);
    EXPECT_EQ(std::vector<int16_t>(kept->samples(), kept->samples() + kept->sampleCount()), audio);

    // The file gone, a restart of the microphone plays what it read, and
    // the next microphone of the file takes it from the cache.
    ::unlink(file.c_str());
    GroupTest::onMainQueue(engine, [&] {
        first->stop();
        return first->start();
    });
    ASSERT_TRUE(events.waitFor(IAudioEntityNotification::neStopped));
    {
        std::unique_lock<std::mutex> hold(events.lock);
        ASSERT_TRUE(events.changed.wait_for(hold, std::chrono::seconds(30), [&] { return events.events.size() >= 3; }));
        EXPECT_EQ(events.events, (std::vector<IAudioEntityNotification::NotificationEvent_t>{
                                     IAudioEntityNotification::neStarted, IAudioEntityNotification::neStopped,
                                     IAudioEntityNotification::neStarted}));
    }
    AudioInput* second =
        GroupTest::onMainQueue(engine, [&] { return engine.createAudioInputFromUri("file://" + file, 0); });
    ASSERT_NE(second, nullptr);
    MicrophoneEvents secondEvents;
    second->setNotificationTarget(&secondEvents);
    EXPECT_TRUE(GroupTest::onMainQueue(engine, [&] { return second->start(); }));
    ASSERT_TRUE(secondEvents.waitFor(IAudioEntityNotification::neStarted));
    EXPECT_EQ(static_cast<FileMicrophone*>(second)->cachedAudio().sampleCount(),
              static_cast<FileMicrophone*>(first)->cachedAudio().sampleCount());

    GroupTest::onMainQueue(engine, [&] {
        kept->release();
        engine.releaseAudioInput(first);
        engine.releaseAudioInput(second);
        return 0;
    });
    engine.performCleanup();
}

} // namespace
