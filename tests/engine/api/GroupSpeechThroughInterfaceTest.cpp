// A group's received speech as a host gets it: the engine started through
// its C interface, an application speaker registered by the host, a group
// created and joined from JSON, ffmpeg sending RTP to the group's multicast
// address in a private network namespace, and the decoded audio read with
// corvelAudioDeviceReadBuffer at the host's own 10 ms pace.

#include "tests/engine/api/CHost.h"

#include "engine/api/CorvelEngine.h"

#include "tests/engine/groups/GroupTestSupport.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int kSlotConnected = 10;
constexpr int kSlotRxStarted = 20;
constexpr int kSlotRxEnded = 21;
constexpr int16_t kInstance = 1;

// The host's device control: one instance per device, everything else accepted.
int32_t hostDevice(int16_t, int16_t, CorvelAudioDeviceCtlOp_t op, uint64_t)
{
    return op == CorvelAudioDeviceCtlOpCreateInstance ? kInstance : 0;
}

class GroupSpeechThroughInterfaceTest : public NetTest::PrivateNetworkTest
{
protected:
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("openssl");
        CORVEL_REQUIRE_PROGRAM("ffmpeg");
        NetTest::PrivateNetworkTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=corvel-speech -keyout " +
                                    dir.file("key.pem") + " -out " + dir.file("cert.pem") + " 2>/dev/null";
        ASSERT_EQ(0, TestSupport::runCommand(command));
        speech = GroupTest::readRaw(TestSupport::sourceDir() + "/tests/engine/media/data/speech-8000.raw");
        ASSERT_FALSE(speech.empty());
        GroupTest::writeWav(dir.file("speech.wav"), speech, 8000);
    }
    void TearDown() override
    {
        corvelShutdown();
        chost_reset();
    }

    std::string policy() const
    {
        nlohmann::json value = {
            {"dataDirectory", dir.path()},
            {"networking", {{"defaultNic", "lo"}}},
            {"timelines", {{"enabled", false}}},
            // An application speaker hands the host the engine's own format,
            // so the engine runs at the host's 8 kHz mono, as the daemon's does.
            {"audio", {{"internalRate", 8000}, {"internalChannels", 1}}},
            {"security",
             {{"certificate",
               {{"certificate", TestSupport::readFile(dir.file("cert.pem"))},
                {"key", TestSupport::readFile(dir.file("key.pem"))}}}}},
        };
        return value.dump();
    }

    static size_t countOf(int slot, const std::string& id)
    {
        size_t n = 0;
        for (size_t i = 0; i < chost_event_count(); ++i) {
            const ChostEvent event = chost_event(i);
            if (event.slot == slot && event.id != nullptr && id == event.id) {
                n += 1;
            }
        }
        return n;
    }

    TestSupport::TempDir dir;
    std::vector<int16_t> speech;
};

TEST_F(GroupSpeechThroughInterfaceTest, ReceivedSpeechIsReadThroughTheInterface)
{
    struct Case
    {
        const char* name;
        const char* codec;
        int port;
        double floorDb;
        size_t taps;
    } cases[] = {
        {"PCMU", "-ar 8000 -c:a pcm_mulaw", 5200, 25.0, 1},
        {"Opus", "-ar 48000 -c:a libopus -b:a 32k -payload_type 118", 5202, 10.0, 4},
    };
    ASSERT_EQ(0, chost_register());
    ASSERT_EQ(0, corvelInitialize(policy().c_str(), "{}", nullptr));
    ASSERT_EQ(0, corvelStart());
    // Both groups are joined first and their senders play side by side, each
    // group on a port and a speaker device of its own: every figure below is
    // read per group, as when the cases ran one after the other.
    int devices[std::size(cases)] = {};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string id = std::string("{speech-") + c.name + "}";
        devices[i] =
            corvelAudioDeviceRegister(R"({"direction":2,"samplingRate":8000,"channels":1,"isAdad":false})", &hostDevice);
        ASSERT_GE(devices[i], 1);

        auto config = GroupTest::TestEngine::audioGroup(c.port, id);
        config.audio.outputId = devices[i];
        nlohmann::json group;
        to_json(group, config);
        ASSERT_EQ(0, corvelCreateGroup(group.dump().c_str()));
        ASSERT_EQ(0, corvelJoinGroup(id.c_str()));
        ASSERT_TRUE(NetTest::eventually([&] { return countOf(kSlotConnected, id) >= 1; }));
    }
    std::vector<int16_t> heard[std::size(cases)];
    std::vector<std::thread> senders;
    for (size_t i = 0; i < std::size(cases); ++i) {
        senders.emplace_back([&, i] {
            const Case& c = cases[i];
            const int device = devices[i];
            const std::string sender = "ffmpeg -hide_banner -loglevel error -re -i " + dir.file("speech.wav") +
                                       " -ac 1 " + c.codec + " -f rtp 'rtp://239.1.2.3:" + std::to_string(c.port) +
                                       "?ttl=1' 2>&1";
            heard[i] = GroupTest::readWhileSending(sender, [device](int16_t* block, size_t count) {
                return corvelAudioDeviceReadBuffer(static_cast<int16_t>(device), kInstance, block, count);
            });
        });
    }
    for (std::thread& t : senders) {
        t.join();
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string id = std::string("{speech-") + c.name + "}";
        const auto& got = heard[i];
        ASSERT_GT(got.size(), speech.size());
        const double snr = GroupTest::segmentalSnrDb(speech, got, c.taps);
        EXPECT_GT(snr, c.floorDb);
        std::printf("[ %s through the interface: %.1f dB ]\n", c.name, snr);

        // One reception, started once and ended once, when the talker expires.
        ASSERT_TRUE(NetTest::eventually([&] { return countOf(kSlotRxEnded, id) >= 1; }));
        EXPECT_EQ(countOf(kSlotRxStarted, id), 1u);
        EXPECT_EQ(countOf(kSlotRxEnded, id), 1u);
        ASSERT_EQ(0, corvelLeaveGroup(id.c_str()));
    }
    ASSERT_EQ(0, corvelStop());
}

} // namespace
