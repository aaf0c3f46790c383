// A real talker's spurts in a 16 kHz stereo engine (the engine's own
// format): GStreamer sends two PCMU tone bursts under one SSRC, the second
// opened by its marker, into a group whose speaker the host reads.  The
// talker's decoder converts 8 kHz to 16 kHz and its converter keeps the last
// 18 ms it was given; the second burst must open with its own tone, not with
// those 18 ms of the first.
#include "tests/engine/groups/GroupTestSupport.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

using namespace GroupTest;

namespace
{

constexpr int kWideRate = 16000;
constexpr int kWideChannels = 2;

// The test engine in the engine's default format, its speaker with it.
class WideEngine : public TestEngine
{
public:
    WideEngine()
    {
        policy.audio.internalRate = kWideRate;
        policy.audio.internalChannels = kWideChannels;
        codecs.setAudioFormat(kWideRate, kWideChannels);
    }
    ~WideEngine() override { shutDown(); }

    AudioOutput* createAudioOutput(int16_t deviceId) override
    {
        speakerRequests.push_back(deviceId);
        if (speakerMade == nullptr) {
            speakerMade = new ApplicationSpeaker();
            speakerMade->addRef();
            speakerMade->setEngine(this);
            speakerMade->setInternalFormat(kWideRate, kWideChannels);
            speakerMade->setSampleRate(kWideRate);
            speakerMade->setChannels(kWideChannels);
            speakerMade->setDeviceId(1);
            speakerMade->setInstanceId(1);
            speakerMade->setDeviceCtlFunc(&hostDeviceControl);
            speakerMade->setReadWaitMs(1000);
        }
        return speakerMade;
    }
};

class GroupRxTailPeerTest : public NetTest::PrivateNetworkTest
{
};

// A 300 ms PCMU tone burst from GStreamer (its payloader marks the first
// packet), paced in real time.
std::string burst(int hz, int port, uint16_t firstSequence, uint32_t firstTimestamp)
{
    return "gst-launch-1.0 -q audiotestsrc wave=sine freq=" + std::to_string(hz) +
           " volume=0.4 num-buffers=15 samplesperbuffer=160 ! audio/x-raw,rate=8000,channels=1,format=S16LE ! "
           "mulawenc ! rtppcmupay ssrc=4660 seqnum-offset=" +
           std::to_string(firstSequence) + " timestamp-offset=" + std::to_string(firstTimestamp) +
           " ! udpsink host=239.1.2.3 port=" + std::to_string(port) + " auto-multicast=true ttl-mc=1 sync=true 2>&1";
}

// Energy of one frequency in a run of samples (Goertzel), per sample.
double toneIn(const std::vector<int16_t>& s, size_t from, size_t count, double hz)
{
    return toneEnergy(std::vector<int16_t>(s.begin() + static_cast<std::ptrdiff_t>(from),
                                           s.begin() + static_cast<std::ptrdiff_t>(from + count)),
                      hz, kWideRate);
}

TEST_F(GroupRxTailPeerTest, GStreamersSecondSpurtOpensWithItsOwnAudio)
{
    CORVEL_REQUIRE_PROGRAM("gst-launch-1.0");
    auto engine = std::make_unique<WideEngine>();
    auto config = TestEngine::audioGroup(5140);
    // The talker outlives the pause between its bursts, so one processor
    // (and one decoder) hears both.
    config.rtpProfile.inboundProcessorInactivityMs = 5000;
    config.rtpProfile.signalledInboundProcessorInactivityMs = 5000;
    config.hasRtpProfile = true;
    auto group = engine->makeGroup(config);
    ASSERT_TRUE(group);
    engine->onQueue([&] { group->join(); });
    ASSERT_TRUE(NetTest::eventually([&] { return engine->count("onGroupConnected") >= 1; }));

    // The second burst starts well ahead of the first's numbers, marked.
    const std::string sender =
        burst(1000, 5140, 100, 8000) + " && sleep 0.3 && " + burst(600, 5140, 155, 8000 + 8000 + 15 * 160);
    auto* speaker = static_cast<ApplicationSpeaker*>(group->speaker());
    ASSERT_NE(speaker, nullptr);
    std::atomic<bool> done{false};
    int status = -1;
    std::string output;
    std::thread sending([&] {
        status = TestSupport::runCommand(sender, &output);
        done = true;
    });
    // Read as a host does, 10 ms at a time, the left channel kept.
    std::vector<int16_t> heard;
    std::vector<int16_t> block(kWideRate / 100 * kWideChannels);
    auto next = std::chrono::steady_clock::now();
    auto endAt = std::chrono::steady_clock::time_point::max();
    while (std::chrono::steady_clock::now() < endAt) {
        if (done && endAt == std::chrono::steady_clock::time_point::max()) {
            endAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        }
        const int n = speaker->readBuffer(block.data(), block.size());
        for (int i = 0; i + 1 < n; i += kWideChannels) {
            heard.push_back(block[static_cast<size_t>(i)]);
        }
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    sending.join();
    ASSERT_EQ(status, 0) << output;
    uint64_t packets = 0;
    engine->onQueue([&] { packets = group->rxTraffic().packets; });
    EXPECT_GE(packets, 30u);

    // The bursts as heard: runs of sound between stretches of silence of at
    // least 150 ms (the pause between them, 0.3 s and a sender's start, and
    // the reading before and after); a sender a busy machine holds up for a
    // few packets leaves a shorter hole inside a burst.
    const size_t quietRun = kWideRate * 3 / 20;
    std::vector<std::pair<size_t, size_t>> bursts;
    size_t quiet = quietRun;
    for (size_t i = 0; i < heard.size(); ++i) {
        if (std::abs(heard[i]) > 1500) {
            if (quiet >= quietRun) {
                bursts.emplace_back(i, i);
            }
            bursts.back().second = i;
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    ASSERT_EQ(bursts.size(), 2u) << "heard " << heard.size() << " samples";
    const size_t window = kWideRate * 16 / 1000;  // 16 ms
    for (size_t b = 0; b < 2; ++b) {
        SCOPED_TRACE(b == 0 ? "first burst" : "second burst");
        const auto [from, to] = bursts[b];
        ASSERT_GT(to - from, kWideRate / 4) << "a 300 ms burst";
        const double own = b == 0 ? 1000 : 600;
        const double other = b == 0 ? 600 : 1000;
        // Its opening, and its whole: its own tone, not the other's.
        EXPECT_GT(toneIn(heard, from, window, own), 20 * toneIn(heard, from, window, other)) << "its opening";
        EXPECT_GT(toneIn(heard, from, to - from, own), 20 * toneIn(heard, from, to - from, other));
    }
    group = {};
}

} // namespace
