// Receive rules and PCM power levels end to end, the way a host drives the
// engine: a stereo engine joins a multicast group in a private network
// namespace, three ffmpeg RTP senders with their own SSRCs talk into it, the
// rules arrive through corvelSetGroupRules, and the application speaker is
// read through corvelAudioDeviceReadBuffer.  The engine's 100 ms power
// report is read from the host's callback table while the senders talk and
// while the host transmits a sine through its application microphone.

#include "tests/engine/api/CHost.h"

#include "engine/api/CorvelEngine.h"

#include "tests/engine/groups/GroupTestSupport.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int kSlotEngineStarted = 0;
constexpr int kSlotConnected = 10;
constexpr int kSlotRxEnded = 21;
constexpr int kSlotTxStarted = 25;
constexpr int kSlotPowerLevels = 68;
constexpr int kRate = 8000;
constexpr const char* kGroupId = "{rules-peer}";
constexpr const char* kAddress = "239.1.2.3";
constexpr int kPort = 7600;
// ffmpeg's sine source peaks at 1/8 of full scale.
constexpr double kSenderRms = 4096.0 / M_SQRT2;

int32_t hostControl(int16_t, int16_t, CorvelAudioDeviceCtlOp_t op, uintptr_t)
{
    return op == CorvelAudioDeviceCtlOpCreateInstance ? 3 : 0;
}

double toneEnergy(const std::vector<int16_t>& samples, double hz)
{
    return GroupTest::toneEnergy(samples, hz, kRate);
}

bool sawSlot(int slot)
{
    for (size_t i = 0; i < chost_event_count(); ++i) {
        if (chost_event(i).slot == slot) {
            return true;
        }
    }
    return false;
}

// The latest power report's entry for the group; null when none came yet.
nlohmann::json latestLevels()
{
    for (size_t i = chost_event_count(); i-- > 0;) {
        const ChostEvent event = chost_event(i);
        if (event.slot == kSlotPowerLevels && event.json != nullptr) {
            for (const auto& entry : nlohmann::json::parse(event.json)) {
                if (entry.at("id") == kGroupId) {
                    return entry;
                }
            }
        }
    }
    return nullptr;
}

class GroupRulesPeerTest : public NetTest::PrivateNetworkTest
{
protected:
    void SetUp() override
    {
        NetTest::PrivateNetworkTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        CORVEL_REQUIRE_PROGRAM("openssl");
        CORVEL_REQUIRE_PROGRAM("ffmpeg");
        ASSERT_EQ(0, TestSupport::runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rules -keyout " +
                                             dir.file("key.pem") + " -out " + dir.file("cert.pem") + " 2>/dev/null"));
    }
    void TearDown() override
    {
        corvelShutdown();
        chost_reset();
    }

    std::string policy()
    {
        return nlohmann::json{
            {"dataDirectory", dir.path()},
            {"networking", {{"defaultNic", "lo"}}},
            {"timelines", {{"enabled", false}}},
            {"audio", {{"internalRate", kRate}, {"internalChannels", 2}, {"hardwareEnabled", false}}},
            {"security",
             {{"certificate",
               {{"certificate", TestSupport::readFile(dir.file("cert.pem"))},
                {"key", TestSupport::readFile(dir.file("key.pem"))}}}}},
        }
            .dump();
    }

    static std::string sender(int hz, uint32_t ssrc)
    {
        return "ffmpeg -hide_banner -loglevel error -re -f lavfi -i sine=frequency=" + std::to_string(hz) +
               ":duration=4 -ac 1 -ar 8000 -c:a pcm_mulaw -ssrc " + std::to_string(ssrc) + " -f rtp 'rtp://" +
               kAddress + ":" + std::to_string(kPort) + "?ttl=1' 2>&1";
    }

    TestSupport::TempDir dir;
};

TEST_F(GroupRulesPeerTest, RulesShapeTheMixAndPowerLevelsFollowTheSine)
{
    ASSERT_EQ(0, chost_register());
    ASSERT_EQ(0, corvelInitialize(policy().c_str(), "{}", nullptr));
    ASSERT_EQ(0, corvelStart());
    ASSERT_TRUE(NetTest::eventually([] { return sawSlot(kSlotEngineStarted); }));
    const std::string speakerDescriptor =
        nlohmann::json{{"samplingRate", kRate}, {"channels", 2}, {"direction", 2}}.dump();
    const std::string microphoneDescriptor =
        nlohmann::json{{"samplingRate", kRate}, {"channels", 2}, {"direction", 1}}.dump();
    const int speaker = corvelAudioDeviceRegister(speakerDescriptor.c_str(), &hostControl);
    const int microphone = corvelAudioDeviceRegister(microphoneDescriptor.c_str(), &hostControl);
    ASSERT_GT(speaker, 0);
    ASSERT_GT(microphone, 0);
    const nlohmann::json address = {{"address", kAddress}, {"port", kPort}};
    const nlohmann::json group = {
        {"id", kGroupId},
        {"type", 1},
        {"interfaceName", "lo"},
        {"rx", address},
        {"tx", address},
        {"audio", {{"inputId", microphone}, {"outputId", speaker}}},
        {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
    };
    ASSERT_EQ(0, corvelCreateGroup(group.dump().c_str()));
    ASSERT_EQ(0, corvelJoinGroup(kGroupId));
    ASSERT_TRUE(NetTest::eventually([] { return sawSlot(kSlotConnected); }));
    ASSERT_EQ(0, corvelSetGroupRules(kGroupId, R"({"rxAudio":[{"ssrc":1111,"muted":true},{"ssrc":2222,"leftPerc":50}]})"));
    ASSERT_EQ(0, corvelBeginGroupPcmPowerTracking(kGroupId));

    // Three talkers at once: 440 Hz muted by its rule, 1250 Hz at 50 % on
    // the left, 700 Hz under no rule.
    std::atomic<bool> done{false};
    int status = -1;
    std::string output;
    std::thread senders([&] {
        status = TestSupport::runCommand("(" + sender(440, 1111) + ") & (" + sender(1250, 2222) + ") & (" +
                                             sender(700, 3333) + "); wait",
                                         &output);
        done = true;
    });
    std::vector<int16_t> left;
    std::vector<int16_t> right;
    std::vector<int16_t> block(160);  // 10 ms of stereo
    nlohmann::json inWhileTalking = nullptr;
    // The senders start when the machine lets them: the level is read once
    // 1.5 s of the talkers' audio has played, whenever that is.
    int audibleBlocks = 0;
    auto next = std::chrono::steady_clock::now();
    auto endAt = std::chrono::steady_clock::time_point::max();
    while (std::chrono::steady_clock::now() < endAt) {
        if (done && endAt == std::chrono::steady_clock::time_point::max()) {
            endAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        }
        const int n = corvelAudioDeviceReadBuffer(static_cast<int16_t>(speaker), 3, block.data(), block.size());
        bool audible = false;
        for (int i = 0; i + 1 < n; i += 2) {
            left.push_back(block[i]);
            right.push_back(block[i + 1]);
            audible = audible || block[i] != 0 || block[i + 1] != 0;
        }
        audibleBlocks += audible ? 1 : 0;
        if (inWhileTalking.is_null() && audibleBlocks >= 150) {
            inWhileTalking = latestLevels();
        }
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    senders.join();
    ASSERT_EQ(0, status) << output;
    ASSERT_GT(left.size(), static_cast<size_t>(2 * kRate));

    const double unruledLeft = toneEnergy(left, 700);
    const double unruledRight = toneEnergy(right, 700);
    const double halfLeft = toneEnergy(left, 1250);
    const double halfRight = toneEnergy(right, 1250);
    const double mutedEnergy = toneEnergy(left, 440) + toneEnergy(right, 440);
    std::printf("energy ratios: muted/unruled %.2e, 50%% left/right %.3f, unruled left/right %.3f\n",
                mutedEnergy / (unruledLeft + unruledRight), halfLeft / halfRight, unruledLeft / unruledRight);
    EXPECT_GT(unruledLeft, 0.0);
    EXPECT_LT(mutedEnergy, 1e-4 * (unruledLeft + unruledRight)) << "the muted talker is gone";
    EXPECT_NEAR(0.25, halfLeft / halfRight, 0.05) << "half the amplitude on the left";
    EXPECT_NEAR(1.0, unruledLeft / unruledRight, 0.05);

    // "in" counts what every talker played, muted or not.
    ASSERT_FALSE(inWhileTalking.is_null()) << "no power report while the senders talked";
    EXPECT_NEAR(kSenderRms, inWhileTalking.at("in").get<double>(), 0.05 * kSenderRms) << inWhileTalking.dump();
    EXPECT_EQ(0.0, inWhileTalking.at("out").get<double>());

    // The host transmits a sine of amplitude 8000 once the talkers ended.
    ASSERT_TRUE(NetTest::eventually([] { return sawSlot(kSlotRxEnded); }));
    ASSERT_EQ(0, corvelBeginGroupTx(kGroupId, 1, 0));
    ASSERT_TRUE(NetTest::eventually([] { return sawSlot(kSlotTxStarted); }));
    std::vector<int16_t> stereo(320);  // 20 ms
    size_t t = 0;
    next = std::chrono::steady_clock::now();
    for (int frame = 0; frame < 100; ++frame) {
        for (size_t i = 0; i < stereo.size(); i += 2, ++t) {
            const auto s = static_cast<int16_t>(std::lround(8000.0 * std::sin(2 * M_PI * 500.0 * t / kRate)));
            stereo[i] = s;
            stereo[i + 1] = s;
        }
        EXPECT_EQ(0, corvelAudioDeviceWriteBuffer(static_cast<int16_t>(microphone), 3, stereo.data(), stereo.size()));
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const nlohmann::json whileSending = latestLevels();
    ASSERT_EQ(0, corvelEndGroupTx(kGroupId));
    ASSERT_FALSE(whileSending.is_null());
    EXPECT_NEAR(8000.0 / M_SQRT2, whileSending.at("out").get<double>(), 0.02 * 8000.0 / M_SQRT2)
        << whileSending.dump();
    std::printf("power levels: in %.1f while talking (sine rms %.1f), out %.1f while sending (sine rms %.1f)\n",
                inWhileTalking.at("in").get<double>(), kSenderRms, whileSending.at("out").get<double>(),
                8000.0 / M_SQRT2);

    // Ending the tracking on the last group stops the report.
    ASSERT_EQ(0, corvelEndGroupPcmPowerTracking(kGroupId));
    // A report already on its way may still land; none is made after.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const size_t reports = chost_event_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    size_t later = 0;
    for (size_t i = reports; i < chost_event_count(); ++i) {
        later += chost_event(i).slot == kSlotPowerLevels ? 1 : 0;
    }
    EXPECT_EQ(0u, later);
    ASSERT_EQ(0, corvelStop());
}

} // namespace
