// A group transmitting an audio file named by the audio URI of its advanced
// transmit parameters: the file plays through a file microphone, the
// transmission ends with status 2 when the file has played and with -10 when
// it cannot be played, and what goes on the wire is the file, as ffmpeg hears
// it in a private network namespace.
#include "engine/audio/RiffFile.hpp"
#include "engine/devices/FileMicrophone.hpp"
#include "tests/engine/groups/PeerReceiver.hpp"
#include "tests/engine/groups/TxTestSupport.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

using namespace GroupTest;

namespace
{

// The transmit engine with file microphones: made from the URI as the engine
// makes them, released as it releases them (stopped at the last use), their
// 10 ms timer kept apart from the group's smoothing tick.
class FileTxEngine : public TxEngine
{
public:
    ~FileTxEngine() override
    {
        stopTicking();
        shutDown();
    }
    AudioInput* createAudioInputFromUri(const std::string& uri, int32_t repeatCount) override
    {
        auto* file = new FileMicrophone();
        file->addRef();
        file->incrementUseCount();
        file->setEngine(this);
        file->setInternalFormat(kRate, 1);
        file->setSampleRate(kRate);
        file->setChannels(1);
        file->setPath(uri.rfind("file://", 0) == 0 ? uri.substr(7) : uri);
        file->setRepetition(repeatCount, repeatCount < 0);
        file->setStreamingIntervalMs(policy.internals.uriStreamingIntervalMs);
        ++filesMade;
        return file;
    }
    void releaseAudioInput(AudioInput* input) override
    {
        auto* file = dynamic_cast<FileMicrophone*>(input);
        if (file == nullptr)
            return;
        file->decrementUseCount();
        if (file->getUseCount() > 0)
            return;
        file->stop();
        file->release();
        ++filesReleased;
    }
    void registerForHighResolutionTimer(IHighResTimerNotification* target, uint64_t periodNs) override
    {
        if (dynamic_cast<FileMicrophone*>(target) == nullptr) {
            TxEngine::registerForHighResolutionTimer(target, periodNs);
            return;
        }
        std::lock_guard<std::mutex> hold(fileTimerLock);
        if (fileTimers.insert(target).second)
            target->addRefTarget();
    }
    void unregisterFromHighResolutionTimer(IHighResTimerNotification* target, uint64_t periodNs) override
    {
        if (dynamic_cast<FileMicrophone*>(target) == nullptr) {
            TxEngine::unregisterFromHighResolutionTimer(target, periodNs);
            return;
        }
        std::lock_guard<std::mutex> hold(fileTimerLock);
        if (fileTimers.erase(target) != 0)
            target->releaseTarget();
    }
    size_t fileTimerCount()
    {
        std::lock_guard<std::mutex> hold(fileTimerLock);
        return fileTimers.size();
    }

    // One 10 ms tick of the file microphones, and the group's smoothing tick
    // when its period falls due; posted, as the engine's timer thread posts.
    void postTick()
    {
        queue.submit("tick", [this] {
            std::vector<IHighResTimerNotification*> due;
            {
                std::lock_guard<std::mutex> hold(fileTimerLock);
                due.assign(fileTimers.begin(), fileTimers.end());
            }
            for (IHighResTimerNotification* file : due)
                file->onHighResTimerTick(FileMicrophone::kTickPeriodNs, fileTicks);
            ++fileTicks;
            if (timer != nullptr && timerPeriodNs > 0 &&
                fileTicks * FileMicrophone::kTickPeriodNs >= (ticks + 1) * timerPeriodNs)
                timer->onHighResTimerTick(timerPeriodNs, ticks++);
        });
    }

    // Ticks in real time on a thread of its own until stopped.
    void startTicking()
    {
        ticking = true;
        ticker = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            while (ticking) {
                postTick();
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
    }
    void stopTicking()
    {
        ticking = false;
        if (ticker.joinable())
            ticker.join();
        drain();
    }

    int32_t lastEndStatus()
    {
        const auto ended = payloads("onGroupTxEnded");
        if (ended.empty())
            return 0;
        const auto j = nlohmann::json::parse(ended.back(), nullptr, false);
        return j.is_object() && j.contains("groupTxDetail") ? j["groupTxDetail"].value("status", 0) : 0;
    }

    std::mutex fileTimerLock;
    std::set<IHighResTimerNotification*> fileTimers;  // guarded by fileTimerLock
    uint64_t fileTicks = 0;                            // main queue
    std::atomic<int> filesMade{0};
    std::atomic<int> filesReleased{0};
    std::atomic<bool> ticking{false};
    std::thread ticker;
};

std::string uriParams(const std::string& uri, int32_t repeatCount)
{
    return nlohmann::json{{"priority", 1}, {"audioUri", {{"uri", uri}, {"repeatCount", repeatCount}}}}.dump();
}

class GroupFileTxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        speech = readRaw(TestSupport::sourceDir() + "/tests/engine/media/data/speech-8000.raw");
        ASSERT_FALSE(speech.empty());
        // Half a second of the speech, written as the engine's own format.
        ASSERT_TRUE(RiffUtils::writeRiff(dir.file("half.wav").c_str(), 1, TestEngine::kRate, speech.data() + 4000,
                                         4000, nullptr, nullptr));
    }
    void TearDown() override
    {
        if (engine)
            engine->stopTicking();
        engine.reset();
    }

    std::unique_ptr<FileTxEngine> engine = std::make_unique<FileTxEngine>();
    TestSupport::TempDir dir;
    std::vector<int16_t> speech;
};

TEST_F(GroupFileTxTest, TheEndOfTheFileOrItsFailureEndsTheTransmission)
{
    auto group = engine->joinedTalkGroup(engine->talkGroup(6100, "{file-tx}"));
    ASSERT_TRUE(group);
    struct Case
    {
        const char* name;
        std::string uri;
        int32_t repeatCount;
        int32_t endStatus;
        bool sendsAudio;
    } cases[] = {
        {"a missing file", "file://" + dir.file("missing.wav"), 0, -10, false},
        {"a file played to its end", "file://" + dir.file("half.wav"), 0, 2, true},
        {"a file played twice", "file://" + dir.file("half.wav"), 1, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t ended = engine->count("onGroupTxEnded");
        const int released = engine->filesReleased;
        engine->takeSent();
        bool began = false;
        engine->onQueue([&] { began = group->beginTxAdvanced(uriParams(c.uri, c.repeatCount), false); });
        ASSERT_TRUE(began);
        engine->startTicking();
        ASSERT_TRUE(NetTest::eventually([&] { return engine->count("onGroupTxEnded") > ended; }));
        engine->stopTicking();
        EXPECT_EQ(engine->count("onGroupTxEnded"), ended + 1);
        EXPECT_EQ(engine->lastEndStatus(), c.endStatus);
        EXPECT_FALSE(group->isTransmitting());
        EXPECT_EQ(engine->filesReleased, released + 1);
        EXPECT_EQ(engine->fileTimerCount(), 0u);
        size_t audioPackets = 0;
        for (const Sent& s : parseSent(engine->takeSent()))
            audioPackets += s.isRtp && s.rtp.payloadType == 0 && !s.payload.empty() ? 1 : 0;
        // 60 ms slices of 20 ms frames: every slice played is three packets,
        // the file's last part slice among them.
        if (c.sendsAudio)
            EXPECT_EQ(audioPackets, size_t(3 * ((4000 + 479) / 480) * (c.repeatCount + 1)));
        else
            EXPECT_EQ(audioPackets, 0u);
    }
}

TEST_F(GroupFileTxTest, EventsOfAMicrophoneLetGoNeverEndTheNextTransmission)
{
    // The host ends a file transmission and at once begins another: the
    // first microphone's stop must not end the second transmission.
    auto group = engine->joinedTalkGroup(engine->talkGroup(6102, "{file-tx-again}"));
    ASSERT_TRUE(group);
    const std::string uri = dir.file("half.wav");
    engine->onQueue([&] { ASSERT_TRUE(group->beginTxAdvanced(uriParams(uri, -1), false)); });
    ASSERT_TRUE(NetTest::eventually([&] { return engine->fileTimerCount() == 1; }));
    engine->onQueue([&] {
        group->endTx(2);
        ASSERT_TRUE(group->beginTxAdvanced(uriParams(uri, -1), false));
    });
    ASSERT_TRUE(NetTest::eventually([&] { return engine->fileTimerCount() == 1; }));
    engine->drain();
    EXPECT_TRUE(group->isTransmitting());
    EXPECT_EQ(engine->count("onGroupTxEnded"), 1u);
    EXPECT_EQ(engine->filesMade, 2);
    EXPECT_EQ(engine->filesReleased, 1);
    engine->onQueue([&] { group->endTx(2); });
    engine->drain();
    EXPECT_EQ(engine->count("onGroupTxEnded"), 2u);
    EXPECT_EQ(engine->filesReleased, 2);
}

class GroupFileTxPeerTest : public NetTest::PrivateNetworkTest
{
};

TEST_F(GroupFileTxPeerTest, FfmpegHearsTheFileAndTheGroupReportsItsEnd)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    CORVEL_REQUIRE_PROGRAM("sox");
    TestSupport::TempDir dir;
    auto engine = std::make_unique<FileTxEngine>();
    const std::string raw = TestSupport::sourceDir() + "/tests/engine/media/data/speech-8000.raw";
    const auto speech = readRaw(raw);
    ASSERT_FALSE(speech.empty());
    // A 16 kHz WAV with half a second of silence before and after, so the
    // microphone converts it and the receiver misses none of the speech.
    ASSERT_EQ(TestSupport::runCommand("sox -t raw -r 8000 -e signed -b 16 -c 1 " + raw + " -r 16000 " +
                                      dir.file("speech.wav") + " pad 0.5 0.5"),
              0);

    const int port = 6104;
    auto group = engine->joinedTalkGroup(engine->talkGroup(port, "{file-tx-peer}", 1, true));
    ASSERT_TRUE(group);
    ASSERT_TRUE(NetTest::eventually([&] { return engine->count("onGroupConnected") >= 1; }));
    std::ofstream(dir.file("talk.sdp")) << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=talk\nc=IN IP4 239.1.2.3/1\nt=0 0\n"
                                        << "m=audio " << port << " RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";
    const std::string ffmpeg = "ffmpeg -hide_banner -loglevel error -protocol_whitelist file,udp,rtp -i talk.sdp -ar "
                               "8000 -ac 1 -f s16le -y out.raw";
    const std::string output = runReceiverBeside(dir, ffmpeg, port, [&] {
        engine->onQueue([&] { group->beginTxAdvanced(uriParams("file://" + dir.file("speech.wav"), 0), false); });
        engine->startTicking();
        EXPECT_TRUE(NetTest::eventually([&] { return engine->count("onGroupTxEnded") >= 1; }));
        engine->stopTicking();
    }, ReceiverEnd::rtcpBye);
    EXPECT_EQ(engine->lastEndStatus(), 2);
    EXPECT_EQ(engine->filesReleased, 1);

    const auto got = readRaw(dir.file("out.raw"));
    ASSERT_GT(got.size(), speech.size()) << output;
    const double snr = segmentalSnrDb(speech, got);
    EXPECT_GT(snr, 20.0) << output;
    std::printf("file transmission heard by ffmpeg: segmental SNR %.1f dB over %zu samples\n", snr, got.size());
    engine->onQueue([&] { group->leave(false); });
}

} // namespace
