// A group whose codec comes from an external module, on the wire in a
// private network namespace: an independent python3 receiver decodes what it
// sends as µ-law under the module's payload type, and the group plays what an
// ffmpeg µ-law sender sends under that payload type.
#include "engine/media/LoadableModule.hpp"
#include "tests/engine/groups/TxTestSupport.hpp"
#include "tests/engine/media/TestCodecModules.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace GroupTest;

namespace
{

constexpr const char* kGroupAddress = "239.1.2.3";
constexpr const char* kCodecName = "xmulaw";

// The locals of a test body, group handles included, are gone before TearDown runs, so the engine
// is destroyed with no group reference left in the test.
class ExternalCodecPeerTest : public NetTest::PrivateNetworkTest
{
protected:
    void SetUp() override
    {
        // A skip raised in the base SetUp returns from that function alone, so the check below
        // keeps the rest of this setup from running.
        NetTest::PrivateNetworkTest::SetUp();
        if (IsSkipped())
            return;
        CORVEL_REQUIRE_PROGRAM("python3");
        // Loaded, initialised and registered as the engine's start does it.
        module = TestCodecModules::loadedAndDescribed("good", kCodecName);
        ASSERT_NE(nullptr, module);
        // Both tests give their peer the fixed payload type 96, so the descriptor has to report
        // the same number for the two sides to match.
        const int32_t payloadType = module->descriptor()->rtpPayloadType;

        engine = std::make_unique<TxEngine>();
        engine->policy.dataDirectory = dir.path();
        engine->codecs.registerExternalCodec(module.get(), kCodecName, payloadType);
        speech = readRaw(TestSupport::sourceDir() + "/tests/engine/media/data/speech-8000.raw");
        ASSERT_FALSE(speech.empty());
    }
    // Runs after a skipped or failed SetUp too, hence the null check. The order matters: the
    // engine goes first because its codecs use the module, then the module is deinitialised
    // through its own function table, and the object is released last.
    void TearDown() override
    {
        engine.reset();
        if (module != nullptr) {
            module->functions().deinitializeModule();
        }
        module.reset();
    }

    // Joining runs on the engine's queue while the wait stays on the test thread. The count covers
    // the whole engine, so one event proves this group connected because each test joins a single
    // group.
    HeldReference<Group> joined(const ConfigurationObjects::Group& config)
    {
        auto group = engine->makeGroup(config);
        EXPECT_TRUE(group);
        engine->onQueue([&] { group->join(); });
        EXPECT_TRUE(NetTest::eventually([&] { return engine->count("onGroupConnected") >= 1; }));
        return group;
    }

    TestSupport::TempDir dir;
    std::unique_ptr<LoadableModule> module;  // outlives the engine's codecs
    std::unique_ptr<TxEngine> engine;
    std::vector<int16_t> speech;
};

TEST_F(ExternalCodecPeerTest, PythonReceiverDecodesTheGroupsTransmissionAsMulaw)
{
    auto config = engine->talkGroup(7300, "{external-talk}", 1, true);
    // The codec is chosen by name here: the key looked up below must be nonzero, or the name was
    // not registered.
    config.txAudio.encoder = -1;
    config.txAudio.encoderName = kCodecName;
    config.txAudio.resolvedCodecKey = engine->codecs.getKeyForName(kCodecName);
    ASSERT_NE(0, config.txAudio.resolvedCodecKey);
    auto group = joined(config);

    const std::string ready = dir.file("ready");
    const std::string out = dir.file("received.raw");
    std::string output;
    // Starts as a failure, so the final check passes only if the command really reported 0.
    int status = -1;
    std::thread receiver([&] {
        status = TestSupport::runCommand("python3 " + TestSupport::sourceDir() +
                                             "/tests/engine/groups/ulaw_receiver.py --group " + kGroupAddress +
                                             " --port 7300 --pt 96 --idle 3 --out " + out + " --ready " + ready,
                                         &output);
    });
    // Multicast is not replayed, so transmission waits until the receiver has created its ready
    // file.
    ASSERT_TRUE(NetTest::eventually([&] { return std::filesystem::exists(ready); }));
    bool started = false;
    engine->onQueue([&] { started = group->beginTx(1, 0); });
    EXPECT_TRUE(started);
    auto next = std::chrono::steady_clock::now();
    // Half a second of silence on both sides of the speech: 4000 samples are exactly 25 blocks of
    // 160, so the speech begins on a block boundary. The loop drops a last partial block.
    std::vector<int16_t> utterance(4000, 0);
    utterance.insert(utterance.end(), speech.begin(), speech.end());
    utterance.insert(utterance.end(), 4000, 0);
    for (size_t at = 0; at + 160 <= utterance.size(); at += 160) {
        engine->speak(std::vector<int16_t>(utterance.begin() + long(at), utterance.begin() + long(at + 160)));
        engine->tick();
        // Advancing a fixed deadline, not sleeping 20 ms after the work, keeps small delays from
        // adding up.
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    engine->onQueue([&] { group->endTx(2); });
    // The thread writes status and output, so they are read after the join.
    receiver.join();
    ASSERT_EQ(0, status) << output;

    // Whole 20 ms frames of the module's coding, stamped 8 units per ms.
    EXPECT_NE(std::string::npos, output.find(" payload=160 tsstep=160 seqstep=1")) << output;
    const auto got = readRaw(out);
    ASSERT_GT(got.size(), speech.size()) << output;
    const double snr = segmentalSnrDb(speech, got);
    EXPECT_GT(snr, 25.0) << output;
    std::printf("external module to python3 receiver: segmental SNR %.1f dB over %zu samples; %s", snr, got.size(),
                output.c_str());
}

TEST_F(ExternalCodecPeerTest, GroupPlaysWhatAnFfmpegMulawSenderSends)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    writeWav(dir.file("speech.wav"), speech, TestEngine::kRate);
    auto group = joined(TestEngine::audioGroup(7302, "{external-listen}"));
    std::atomic<bool> done{false};
    int status = -1;
    std::string output;
    // Playback has to be drained while ffmpeg sends, so the command runs on its own thread; done
    // is set even if ffmpeg fails, which lets the reading loop end.
    std::thread sender([&] {
        // -re paces the file at its natural speed, and the quotes keep the shell from treating the
        // question mark as a pattern.
        status = TestSupport::runCommand("ffmpeg -hide_banner -loglevel error -re -i " + dir.file("speech.wav") +
                                             " -ac 1 -ar 8000 -c:a pcm_mulaw -payload_type 96 -f rtp 'rtp://" +
                                             kGroupAddress + ":7302?ttl=1' 2>&1",
                                         &output);
        done = true;
    });
    auto* speaker = static_cast<ApplicationSpeaker*>(group->speaker());
    const auto got = readSpeakerUntil([&](int16_t* block, size_t count) { return speaker->readBuffer(block, count); },
                                      done);
    sender.join();
    ASSERT_EQ(0, status) << output;
    ASSERT_GT(got.size(), speech.size());
    const double snr = segmentalSnrDb(speech, got);
    EXPECT_GT(snr, 25.0);
    std::printf("ffmpeg PT 96 to the external module's decoder: segmental SNR %.1f dB over %zu samples\n", snr,
                got.size());
    ConfigurationObjects::GroupHealthReport health;
    engine->onQueue([&] { health = group->healthReport(); });
    // The sum is zero only when both counters are.
    EXPECT_EQ(0u, health.unsupportDecoderErrors + health.notRtpErrors);
}

} // namespace
