// Groups receiving from real RTP senders over UDP multicast in a private
// network namespace: ffmpeg (PCMU and Opus), GStreamer (PCMU), two ffmpeg
// talkers at once, and an independent python3 sender for encrypted groups.
// The decoded speech is read from the group's application speaker, as the
// host reads it, and compared with the source.
#include "tests/engine/groups/GroupTestSupport.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace GroupTest;

namespace
{

constexpr const char* kGroupAddress = "239.1.2.3";
// The wire constant of the media key derivation (PBKDF2-HMAC-SHA1).
constexpr const char* kKdfSalt = "5e0a9c17-6b43-4d8e-a7f1-c92b08e3d46a";

class GroupPeerTest : public NetTest::PrivateNetworkTest
{
protected:
    void SetUp() override
    {
        NetTest::PrivateNetworkTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // Made inside the namespace: the connection threads inherit it from
        // the main queue's thread.
        engine = std::make_unique<TestEngine>();
        speech = readRaw(TestSupport::sourceDir() + "/tests/engine/media/data/speech-8000.raw");
        ASSERT_FALSE(speech.empty());
        writeWav(dir.file("speech.wav"), speech, TestEngine::kRate);
    }
    void TearDown() override { engine.reset(); }

    HeldReference<Group> joined(ConfigurationObjects::Group config) { return joined(*engine, config); }

    static HeldReference<Group> joined(TestEngine& on, ConfigurationObjects::Group config)
    {
        auto group = on.makeGroup(config);
        EXPECT_TRUE(group);
        on.onQueue([&] { group->join(); });
        EXPECT_TRUE(NetTest::eventually([&] { return on.count("onGroupConnected") >= 1; }));
        return group;
    }

    // Reads the group's speaker as a host does, 10 ms at a time, while the
    // sender runs, and for a while after it ends.
    std::vector<int16_t> receiveWhile(Group& group, const std::string& senderCommand, int tailMs = 1500)
    {
        auto* speaker = static_cast<ApplicationSpeaker*>(group.speaker());
        return readWhileSending(
            senderCommand, [speaker](int16_t* block, size_t count) { return speaker->readBuffer(block, count); },
            tailMs);
    }

    void expectRxPaired() { expectRxPaired(*engine); }

    static void expectRxPaired(TestEngine& on)
    {
        // The talker expires once it has been silent past its inactivity
        // limit; the reception then ends, once.
        EXPECT_TRUE(NetTest::eventually([&] { return on.count("onGroupRxEnded") >= 1; }));
        EXPECT_EQ(on.count("onGroupRxStarted"), 1u);
        EXPECT_EQ(on.count("onGroupRxEnded"), 1u);
    }

    std::string ffmpeg(const std::string& input, const std::string& codec, int port)
    {
        return "ffmpeg -hide_banner -loglevel error -re " + input + " -ac 1 " + codec + " -f rtp 'rtp://" +
               kGroupAddress + ":" + std::to_string(port) + "?ttl=1' 2>&1";
    }

    TestSupport::TempDir dir;
    std::unique_ptr<TestEngine> engine;
    std::vector<int16_t> speech;
};

TEST_F(GroupPeerTest, SpeechFromRealSendersReachesTheSpeaker)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    CORVEL_REQUIRE_PROGRAM("gst-launch-1.0");
    struct Case
    {
        const char* name;
        std::string command;
        double floorDb;
        size_t taps;
    } cases[] = {
        {"ffmpeg PCMU", ffmpeg("-i " + dir.file("speech.wav"), "-ar 8000 -c:a pcm_mulaw", 5100), 25.0, 1},
        {"ffmpeg Opus", ffmpeg("-i " + dir.file("speech.wav"), "-ar 48000 -c:a libopus -b:a 32k -payload_type 118",
                               5102),
         10.0, 4},
        {"GStreamer PCMU",
         "gst-launch-1.0 -q filesrc location=" + dir.file("speech.wav") +
             " ! wavparse ! audioconvert ! audioresample ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! "
             "rtppcmupay ! udpsink host=" + kGroupAddress + " port=5104 auto-multicast=true ttl-mc=1 2>&1",
         25.0, 1},
    };
    // The senders run side by side, each into a group of an engine of its
    // own on a port of its own: what a group hears and counts comes from its
    // own sender alone, as when the cases ran one after the other.
    std::vector<std::thread> running;
    int port = 5100;
    for (const Case& c : cases) {
        // Made on this thread, inside the namespace: the engine's threads
        // inherit it.
        auto own = std::make_unique<TestEngine>();
        running.emplace_back([this, &c, port, own = std::move(own)] {
            SCOPED_TRACE(c.name);
            auto group = joined(*own, TestEngine::audioGroup(port));
            const auto got = receiveWhile(*group.get(), c.command);
            ASSERT_GT(got.size(), speech.size()) << c.name;
            std::vector<long> lags;
            const double snr = segmentalSnrDb(speech, got, c.taps, 2000, &lags);
            std::string shifts;
            for (long lag : lags) {
                shifts += " " + std::to_string(lag);
            }
            ConfigurationObjects::GroupHealthReport health;
            uint64_t packets = 0;
            own->onQueue([&] {
                health = group->healthReport();
                packets = group->rxTraffic().packets;
            });
            EXPECT_GT(snr, c.floorDb) << c.name << ", segment shifts:" << shifts << "; " << packets
                                      << " packets, health " << health.serialize(-1);
            std::printf("%s: segmental SNR %.1f dB over %zu samples, segment offsets%s\n", c.name, snr, got.size(),
                        shifts.c_str());
            expectRxPaired(*own);
            EXPECT_EQ(group->healthReport().notRtpErrors + group->healthReport().unsupportDecoderErrors, 0u);
            group = {};
        });
        port += 2;
    }
    for (std::thread& t : running) {
        t.join();
    }
}

TEST_F(GroupPeerTest, TwoTalkersAtOnceAreMixed)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    auto group = joined(TestEngine::audioGroup(5110));
    const std::string low = ffmpeg("-f lavfi -i sine=frequency=440:duration=3", "-ar 8000 -c:a pcm_mulaw -ssrc 1111", 5110);
    const std::string high =
        ffmpeg("-f lavfi -i sine=frequency=1250:duration=3", "-ar 8000 -c:a pcm_mulaw -ssrc 2222", 5110);
    const auto got = receiveWhile(*group.get(), "(" + low + ") & (" + high + "); wait");
    ASSERT_GT(got.size(), 8000u);
    const double lowEnergy = toneEnergy(got, 440, TestEngine::kRate);
    const double highEnergy = toneEnergy(got, 1250, TestEngine::kRate);
    const double elsewhere = toneEnergy(got, 3000, TestEngine::kRate);
    EXPECT_GT(lowEnergy, 100 * elsewhere);
    EXPECT_GT(highEnergy, 100 * elsewhere);
    EXPECT_GT(lowEnergy, highEnergy / 10);
    EXPECT_GT(highEnergy, lowEnergy / 10);
    expectRxPaired();
    EXPECT_GE(engine->count("onGroupRxSpeakersChanged"), 1u);
}

TEST_F(GroupPeerTest, EncryptedGroupReceivesAnIndependentPeer)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    CORVEL_REQUIRE_PROGRAM("python3");
    const std::string password = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
    std::string key;
    ASSERT_EQ(TestSupport::runCommand(std::string("openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt hexpass:") +
                                          password + " -kdfopt salt:" + kKdfSalt +
                                          " -kdfopt iter:15000 PBKDF2",
                                      &key),
              0);
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) {
        key.pop_back();
    }
    auto config = TestEngine::audioGroup(5120);
    config.cryptoPassword = password;
    auto group = joined(config);
    const std::string peer = "python3 " + TestSupport::sourceDir() + "/tests/engine/groups/encrypted_rtp_peer.py --key " + key +
                             " --address " + kGroupAddress + " --port 5120 --raw " + TestSupport::sourceDir() +
                             "/tests/engine/media/data/speech-8000.raw 2>&1";
    const auto got = receiveWhile(*group.get(), peer);
    ASSERT_GT(got.size(), speech.size());
    const double snr = segmentalSnrDb(speech, got);
    EXPECT_GT(snr, 25.0);
    std::printf("python3 encrypted PCMU: segmental SNR %.1f dB over %zu samples\n", snr, got.size());
    EXPECT_EQ(group->healthReport().decryptionErrors, 0u);
    expectRxPaired();

    // The same peer with a key of another password: every packet is dropped
    // and counted, none is decoded.
    const std::string wrong = "python3 " + TestSupport::sourceDir() + "/tests/engine/groups/encrypted_rtp_peer.py --key " +
                              std::string(64, '7') + " --address " + kGroupAddress + " --port 5120 --raw " +
                              TestSupport::sourceDir() + "/tests/engine/media/data/speech-8000.raw 2>&1";
    receiveWhile(*group.get(), wrong, 300);
    EXPECT_GT(group->healthReport().decryptionErrors, 100u);
    EXPECT_EQ(engine->count("onGroupRxStarted"), 1u);
}

// Bad datagrams over the wire, from many SSRCs, change counters and
// nothing else: no talker, no reception, nothing at the speaker.
TEST_F(GroupPeerTest, FloodOverTheWireOnlyCounts)
{
    auto group = joined(TestEngine::audioGroup(5130));
    NetTest::Peer flooder;
    flooder.multicastInterfaceV4("127.0.0.1");
    const std::vector<std::string> bad = {
        std::string(11, '\x80'),                                            // truncated header
        std::string("\x40\x00\x00\x01", 4) + std::string(168, '\x11'),  // version 1
        std::string("\x81\x00\x00\x01", 4) + std::string(168, '\x22'),  // a CSRC
        std::string("\x90\x00\x00\x01", 4) + std::string(8, '\0') + std::string("\x07\x78\x00\x09", 4),
    };
    size_t sent = 0;
    auto allReceived = [&] {
        uint64_t packets = 0;
        engine->onQueue([&] { packets = group->rxTraffic().packets; });
        return packets >= sent;
    };
    for (uint32_t ssrc = 1; ssrc <= 200; ++ssrc) {
        for (const std::string& datagram : bad) {
            ASSERT_EQ(flooder.sendTo(kGroupAddress, 5130, datagram), static_cast<ssize_t>(datagram.size()));
            ++sent;
        }
        // Well-formed RTP of a payload type nobody decodes, from a new SSRC each time.
        std::string foreign("\x80\x32\x00\x01\x00\x00\x00\x00", 8);
        foreign += std::string{static_cast<char>(ssrc >> 24), static_cast<char>(ssrc >> 16),
                               static_cast<char>(ssrc >> 8), static_cast<char>(ssrc)};
        foreign += std::string(160, '\x55');
        ASSERT_EQ(flooder.sendTo(kGroupAddress, 5130, foreign), static_cast<ssize_t>(foreign.size()));
        ++sent;
        // Wait for every hundred to be taken, so that neither the socket
        // buffer nor the group's receive backlog overflows on a slow machine:
        // a datagram dropped there would be counted apart from these errors.
        if (ssrc % 20 == 0) {
            ASSERT_TRUE(NetTest::eventually(allReceived));
        }
    }
    ASSERT_TRUE(NetTest::eventually(allReceived));
    EXPECT_EQ(group->rxBacklogDrops(), 0u);
    engine->onQueue([&] {
        EXPECT_EQ(group->healthReport().notRtpErrors, 800u);
        EXPECT_EQ(group->healthReport().unsupportDecoderErrors, 200u);
        EXPECT_EQ(group->rxTraffic().errors, sent);
        EXPECT_EQ(group->activeTalkerCount() + group->zombieTalkerCount(), 0u);
    });
    EXPECT_EQ(engine->count("onGroupRxStarted"), 0u);
    EXPECT_EQ(engine->count("onGroupRxSpeakersChanged"), 0u);
    std::vector<int16_t> block(80);
    EXPECT_EQ(static_cast<ApplicationSpeaker*>(group->speaker())->readBuffer(block.data(), block.size()), 0);
}

} // namespace
