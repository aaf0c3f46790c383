// Raw forwarding across a bridge, on the wire in a private network
// namespace: an independent python3 peer sends datagrams to the source
// group's address and reads what the bridged target group puts on its own.
// Whatever the source handles without decoding (raw payloads, presence,
// blobs, registered RTP, telephone events, RTCP) must reach the target's
// wire byte for byte and in order; decodable audio must not (it crosses a
// bridge decoded), and a target that takes nothing from bridges sends none.
#include "tests/engine/groups/BridgeTestSupport.hpp"
#include "tests/engine/groups/WireBytes.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

using namespace GroupTest;

namespace
{

constexpr const char* kAddress = "239.1.2.3";
constexpr int kSourcePort = 7500;
constexpr int kTargetPort = 7510;

// An RTP datagram as hex: version 2, the extension bit when ext is given,
// sequence 1, timestamp 0.
std::string rtpHex(const std::string& pt, const std::string& ssrc, const std::string& payload,
                   const std::string& ext = "")
{
    return std::string(ext.empty() ? "80" : "90") + pt + "0001" + "00000000" + ssrc + ext + payload;
}

// A blob: the blob extension profile with its 9-word header (version 1,
// payload type 77, a 16-byte sender, a broadcast addressee) and "hi".
const std::string kBlob =
    rtpHex("42", "00000005", "6869", "0779" "0009" "01004d" + std::string(32, 'a') + std::string(34, '0'));
// RTP of a payload type the application registered a handler for.
const std::string kRegisteredRtp = rtpHex("60", "00000006", "726177");
// One telephone event (digit 5, end, volume 10, duration 800).
const std::string kTelephoneEvent = rtpHex("65", "00000007", "058a0320");
// 20 ms of PCMU: audio for a talker, never forwarded raw.
const std::string kPcmu = rtpHex("00", "00000008", std::string(320, 'f'));

std::string hexOf(const WireBytes::Bytes& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// An RTCP source description naming ssrc 9 "carol@hq"; its first byte
// carries no report count so that it has the shape of RTP as well.
std::string rtcpHex()
{
    auto sdes = WireBytes::rtcpSdes(9, "carol@hq");
    sdes[0] = 0x80;
    return hexOf(sdes);
}

struct Case
{
    const char* name;
    ConfigurationObjects::Group::Type_t type;
    uint32_t targetMode;
    // What the peer sends, "hex" to the source port or "hex@port".
    std::vector<std::string> sent;
    std::vector<std::string> expected;
};

class GroupBridgeForwardPeerTest : public NetTest::PrivateNetworkTest
{
protected:
    static ConfigurationObjects::Group groupConfig(const Case& c, int port, const std::string& id)
    {
        auto config = TestEngine::audioGroup(port, id);
        config.type = c.type;
        config.audio.outputId = -1;
        config.rangerPackets.count = 0;
        config.rfc4733RtpPayloadId = 101;
        config.bridgeTargetOutputDetail.mode =
            static_cast<ConfigurationObjects::GroupBridgeTargetOutputDetail::BridgingOpMode_t>(c.targetMode);
        // RTCP of the source arrives on a port of its own.
        config.rtcpPresenceRx.address = kAddress;
        config.rtcpPresenceRx.port = port + 1;
        return config;
    }

    // One case on an engine of its own, with the source and target ports
    // moved up by `shift`, so that cases can run side by side.
    static std::vector<std::string> run(BridgeEngine& engine, const Case& c, int shift)
    {
        const int sourcePort = kSourcePort + shift;
        const int targetPort = kTargetPort + shift;
        HeldReference<Group> source = engine.makeGroup(groupConfig(c, sourcePort, "{source}"));
        HeldReference<Group> target = engine.makeGroup(groupConfig(c, targetPort, "{target}"));
        EXPECT_TRUE(source && target);
        if (!source || !target)
            return {};
        engine.onQueue([&] {
            source->join();
            target->join();
            source->registerRtpHandler(96);
        });
        EXPECT_TRUE(NetTest::eventually([&] { return engine.count("onGroupConnected") >= 2; }));
        engine.onQueue([&] { source->addBridgeTarget(target.get()); });
        std::string command = "python3 " + TestSupport::sourceDir() +
                              "/tests/engine/groups/bridge_forward_peer.py --group " + kAddress + " --send-port " +
                              std::to_string(sourcePort) + " --recv-port " + std::to_string(targetPort);
        for (const std::string& datagram : c.sent) {
            const size_t at = datagram.find('@');
            command += " " + (at == std::string::npos
                                  ? datagram
                                  : datagram.substr(0, at + 1) + std::to_string(std::stoi(datagram.substr(at + 1)) + shift));
        }
        std::string output;
        EXPECT_EQ(TestSupport::runCommand(command + " 2>&1", &output), 0) << output;
        engine.drain();
        std::vector<std::string> got;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("got ", 0) == 0)
                got.push_back(line.substr(4));
        }
        return got;
    }
};

TEST_F(GroupBridgeForwardPeerTest, WhatTheSourceDoesNotDecodeReachesTheTargetsWireUnchanged)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    using G = ConfigurationObjects::Group;
    const std::string rtcp = rtcpHex();
    const std::string rtcpPort = "@" + std::to_string(kSourcePort + 1);
    const Case cases[] = {
        {"raw", G::gtRaw, 0, {"616e79", "00ff10"}, {"616e79", "00ff10"}},
        {"presence", G::gtPresence, 0, {"7b2270726573656e6365223a317d", kBlob}, {"7b2270726573656e6365223a317d", kBlob}},
        {"audio",
         G::gtAudio,
         0,
         {kPcmu, kBlob, kRegisteredRtp, kTelephoneEvent, rtcp + rtcpPort},
         {kBlob, kRegisteredRtp, kTelephoneEvent, rtcp}},
        {"audio to a target taking nothing", G::gtAudio, 3, {kBlob, kTelephoneEvent, "616e79"}, {}},
        {"raw to a target taking nothing", G::gtRaw, 3, {"616e79"}, {}},
    };
    // The peer waits for a quiet spell after its last datagram before it
    // reports what the target sent: the cases run side by side, each with an
    // engine and ports of its own, so those waits overlap.
    std::vector<std::thread> running;
    int shift = 0;
    for (const Case& c : cases) {
        // Made on this thread, inside the namespace: the engine's threads
        // inherit it.
        auto engine = std::make_unique<BridgeEngine>();
        running.emplace_back([&c, shift, engine = std::move(engine)] {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(run(*engine, c, shift), c.expected);
        });
        shift += 20;
    }
    for (std::thread& t : running)
        t.join();
}

} // namespace
