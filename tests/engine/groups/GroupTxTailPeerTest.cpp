// The end of a transmission as GStreamer plays it: the host writes a tone
// burst in the daemon's 10 ms blocks, the last one short, and ends the
// transmission right after it.  A receiver that shares no code with the
// group must play the whole burst, its last part-frame included, for every
// codec and framing a group transmits with.
#include "tests/support/SpeechMeasures.hpp"
#include "tests/engine/groups/PeerReceiver.hpp"
#include "tests/engine/groups/TxTestSupport.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

using namespace GroupTest;

namespace
{

class GroupTxTailPeerTest : public NetTest::PrivateNetworkTest
{
};

TEST_F(GroupTxTailPeerTest, GStreamerPlaysTheLastPartFrameOfEveryCodec)
{
    CORVEL_REQUIRE_PROGRAM("gst-launch-1.0");
    // 304.6 ms of tone after 200 ms of silence: no framing divides it, and
    // the last write is 37 samples.
    const size_t lead = 1600;
    const size_t fed = 2437;
    std::vector<int16_t> spoken(lead + fed, 0);
    for (size_t i = 0; i < fed; ++i)
        spoken[lead + i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * double(i) / TestEngine::kRate));

    struct Case
    {
        const char* name;
        int32_t codec;
        uint16_t framingMs;
        int port;
        const char* caps;
        const char* decode;
        size_t onset;  // how late the codec brings the tone in (AMR-NB: a 5 ms subframe)
        std::unique_ptr<TestSupport::TempDir> dir = std::make_unique<TestSupport::TempDir>();
        std::unique_ptr<TxEngine> engine = std::make_unique<TxEngine>();
        std::string output = {};
        size_t heard = 0;
    } cases[] = {
        {"PCMU 20 ms", 1, 20, 7400, "encoding-name=PCMU,clock-rate=8000,payload=0", "rtppcmudepay ! mulawdec", 0},
        {"PCMU 60 ms", 1, 60, 7402, "encoding-name=PCMU,clock-rate=8000,payload=0", "rtppcmudepay ! mulawdec", 0},
        {"Opus 20 ms", 29, 20, 7404, "encoding-name=OPUS,clock-rate=48000,payload=118", "rtpopusdepay ! opusdec", 8},
        {"Opus 60 ms", 29, 60, 7406, "encoding-name=OPUS,clock-rate=48000,payload=118", "rtpopusdepay ! opusdec", 8},
        {"AMR-NB 20 ms", 17, 20, 7408, "encoding-name=AMR,clock-rate=8000,payload=122,encoding-params=(string)1,octet-align=(string)1",
         "rtpamrdepay ! amrnbdec", 40},
        // GStreamer's Speex depayloader announces one frame a payload, so its
        // decoder plays only the first of a 60 ms payload's three.
        {"Speex 20 ms", 36, 20, 7410, "encoding-name=SPEEX,clock-rate=8000,payload=97", "rtpspeexdepay ! speexdec", 8},
    };
    std::vector<std::thread> running;
    for (Case& c : cases) {
        c.engine->policy.dataDirectory = c.dir->path();
        running.emplace_back([&c, &spoken] {
            const std::string receiver = "gst-launch-1.0 -q -e udpsrc address=" + std::string(kReceiverGroupAddress) +
                                         " port=" + std::to_string(c.port) +
                                         " multicast-iface=lo caps=\"application/x-rtp,media=audio," + c.caps +
                                         "\" ! " + c.decode +
                                         " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=8000,"
                                         "channels=1 ! filesink location=out.raw";
            auto config = c.engine->talkGroup(c.port, "{tail-" + std::to_string(c.port) + "}", c.codec, true);
            config.txAudio.framingMs = c.framingMs;
            auto group = c.engine->makeGroup(config);
            ASSERT_TRUE(group);
            c.engine->onQueue([&] { group->join(); });
            ASSERT_TRUE(NetTest::eventually([&] { return c.engine->count("onGroupConnected") > 0; }));
            c.engine->onQueue([&] { group->beginTx(1, 0); });
            c.output = runReceiverBeside(
                *c.dir, receiver, c.port,
                [&] {
                    // 10 ms blocks in real time, a smoothing tick each 20 ms;
                    // the end follows the last write at once.
                    auto next = std::chrono::steady_clock::now();
                    for (size_t at = 0; at < spoken.size(); at += 80) {
                        const size_t n = std::min<size_t>(80, spoken.size() - at);
                        c.engine->speak(std::vector<int16_t>(spoken.begin() + long(at),
                                                             spoken.begin() + long(at + n)));
                        if ((at / 80) % 2 == 1)
                            c.engine->tick();
                        next += std::chrono::milliseconds(10);
                        std::this_thread::sleep_until(next);
                    }
                    c.engine->onQueue([&] { group->endTx(2); });
                },
                ReceiverEnd::interrupt);
            c.heard = TestSupport::toneExtent(readRaw(c.dir->file("out.raw")), 2000);
            c.engine->onQueue([&] { group->leave(false); });
        });
    }
    for (std::thread& t : running)
        t.join();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::printf("%s: fed %zu, GStreamer played %zu samples of the tone\n", c.name, fed, c.heard);
        // The tone's last half period may fall below the threshold.
        EXPECT_GE(c.heard + 10 + c.onset, fed) << c.output;
        EXPECT_LT(c.heard, fed + 10) << c.output;
    }
}

} // namespace
