// Two engines in one private network namespace talking through a group, the
// way a host drives them: the talker's host writes PCM to its application
// microphone (the write behind corvelAudioDeviceWriteBuffer) after
// beginGroupTx, and the listener's host reads its application speaker.  The
// whole path runs: subscription of the group to the shared microphone, the
// capture chain and encoder, packetisation, the engine's smoothing tick, UDP
// multicast, the receive path and the mix.
#include "tests/engine/core/TwoEngineTestSupport.hpp"

#include <chrono>
#include <thread>

namespace
{

class EngineGroupTalkTest : public GroupTest::TwoEngineGroupTest
{
};

TEST_F(EngineGroupTalkTest, OneEngineTalksAndTheOtherHearsIt)
{
    start(listener, 2, "{listener}", 7400);
    start(talker, 1, "{talker}", 7400);
    talker.engine->beginGroupTx("{talker}", 2, 0);
    ASSERT_TRUE(NetTest::eventually([&] { return talker.saw("onGroupTxStarted|{talker}"); }));

    std::vector<int16_t> utterance(8000, 0);
    utterance.insert(utterance.end(), speech.begin(), speech.end());
    utterance.insert(utterance.end(), 4000, 0);
    std::atomic<bool> done{false};
    std::thread host([&] {
        auto next = std::chrono::steady_clock::now();
        for (size_t at = 0; at + 160 <= utterance.size(); at += 160) {
            EXPECT_EQ(talker.engine->audioDeviceWriteBuffer(talker.device, kInstance, utterance.data() + at, 160), 0);
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
        talker.engine->endGroupTx("{talker}");
        done = true;
    });
    const auto got = listen(done);
    host.join();
    ASSERT_GT(got.size(), speech.size());
    const double snr = GroupTest::segmentalSnrDb(speech, got);
    EXPECT_GT(snr, 25.0);
    std::printf("engine to engine through the host's devices: segmental SNR %.1f dB over %zu samples\n", snr,
                got.size());
    EXPECT_TRUE(NetTest::eventually([&] { return talker.saw("onGroupTxEnded|{talker}"); }));
    EXPECT_TRUE(NetTest::eventually([&] { return listener.saw("onGroupRxEnded|{listener}"); }));
}

} // namespace
