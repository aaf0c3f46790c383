// Cistech gateways heard on the network: cistech_gateway.py sends a gv1
// DNS-SD answer (which tshark reads back as DNS, so the test speaks the
// gateways' protocol rather than our own idea of it) to the manager's
// CISTECH socket, in a network namespace of the test's own.
#include "engine/discovery/CistechAnswer.hpp"

#include "crypto/Digests.hpp"
#include "tests/engine/discovery/AssetTestSupport.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/Python3.hpp"
#include "tests/support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace
{

using namespace AssetTest;
using Json = nlohmann::json;
using Level = ILogger::Level;

// The multicast DNS group and port. SetUp has the manager listen on them and gatewayAnswers sends
// to them, so both sides must keep using these two constants.
constexpr const char* kGroupAddress = "224.0.0.251";
constexpr int kGroupPort = 5353;

// Runs a manager with only the CISTECH section configured, on loop-back. Each answer sent is also
// kept as a capture, so a test can check both what the manager reported and what tshark reads from
// the same datagram.
class CistechGatewayTest : public AssetFixture
{
protected:
    void SetUp() override
    {
        std::string why;
        // Comes before the base SetUp, so that the socket opened by startBare lands in the private
        // namespace and not on the host's network.
        if (!NetTest::enterPrivateNetwork(why)) {
            GTEST_SKIP() << "needs a private network namespace (root): " << why;
        }
        AssetFixture::SetUp();
        ConfigurationObjects::DiscoveryConfiguration configuration;
        configuration.cistech.enabled = true;
        configuration.cistech.interfaceName = "lo";
        configuration.cistech.address.address = kGroupAddress;
        configuration.cistech.address.port = kGroupPort;
        configuration.cistech.ageTimeoutMs = 30000;
        startBare(configuration);
        // UDP keeps nothing for a socket that is not open yet: an answer sent before the receiver
        // is connected would be lost and the test would wait for it in vain.
        ASSERT_TRUE(NetTest::eventually(
            [&] { return log.countContaining(DiscoveryManager::kTag, "packet receiver is connected") == 1; }));
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after SetUp skipped. In that case the base SetUp never
        // ran, so its TearDown must not either.
        if (manager != nullptr) {
            AssetFixture::TearDown();
        }
    }

    // Sends one answer and keeps the same datagram as a capture of its own.
    void gatewayAnswers(const std::string& name, const std::string& address, const std::string& port,
                        const std::string& separator, const std::string& from)
    {
        const std::string capture = folder.file("answer-" + std::to_string(captures.size()) + ".pcap");
        // The arguments stand in single quotes so that the shell passes a double-quote separator
        // or a space in a name unchanged. None of them may contain a single quote itself.
        const std::string command = TestSupport::python3() + " '" + TestSupport::sourceDir() +
                                    "/tests/engine/discovery/cistech_gateway.py' --to " + kGroupAddress + " " +
                                    std::to_string(kGroupPort) + " --from " + from + " --separator '" + separator +
                                    "' --pcap '" + capture + "' '" + name + "' '" + address + "' '" + port + "'";
        EXPECT_EQ(TestSupport::runCommand(command), 0) << command;
        captures.push_back(capture);
    }

    // What tshark made of each datagram sent, in order: the captures joined
    // end to end and read in one run, since tshark's start costs more than
    // the rest of a case.
    std::vector<std::string> dissections()
    {
        std::string files;
        for (const std::string& capture : captures) {
            files += " '" + capture + "'";
        }
        const std::string joined = folder.file("answers.pcap");
        // With -a mergecap appends the files in the order given instead of sorting packets by
        // timestamp, which keeps frame i matched to the i-th answer sent.
        EXPECT_EQ(TestSupport::runCommand("mergecap -a -w '" + joined + "'" + files + " 2>&1"), 0);
        std::string text;
        EXPECT_EQ(TestSupport::runCommand("tshark -r '" + joined + "' -V 2>/dev/null", &text), 0);
        // -V starts every frame's tree with an unindented "Frame <n>: " line.
        std::vector<std::string> frames;
        // The first frame has no newline before it, so it is looked for at position 0. Later
        // pieces start at the newline before their "Frame " line. Empty output gives npos and so
        // no frames.
        size_t at = text.rfind("Frame ", 0) == 0 ? 0 : text.find("\nFrame ");
        while (at != std::string::npos) {
            const size_t next = text.find("\nFrame ", at + 1);
            frames.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
            at = next;
        }
        return frames;
    }

    // Paths in sending order; the count also numbers the next capture file.
    std::vector<std::string> captures;
    TestSupport::TempDir folder;
};

TEST_F(CistechGatewayTest, AnswersOnTheWireBecomeAssets)
{
    // Case 2 changes only the separator, so it is the same asset again. Case 3 changes only the
    // sender, which makes a new asset. In case 4 port 65535 leaves no port above it, so the RTCP
    // port is 0 instead of 65536.
    struct Case
    {
        const char* name;
        const char* separator;
        const char* port;
        const char* from;
        int32_t mediaPort;
        int32_t rtcpPort;
        const char* report;
    } cases[] = {
        {"Gate 1", "\"", "5000", "127.0.0.1", 5000, 5001, "discovered"},
        {"Gate 1", "-", "5000", "127.0.0.1", 5000, 5001, "rediscovered"},
        {"Gate 1", "\"", "5000", "127.0.0.2", 5000, 5001, "discovered"},
        {"Gate 2", "-", "65535", "127.0.0.1", 65535, 0, "discovered"},
    };
    // Listener calls checked so far; each answer must add exactly one.
    size_t reports = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.separator + " " + c.port + " from " + c.from);
        gatewayAnswers(c.name, "239.10.0.5", c.port, c.separator, c.from);
        ASSERT_TRUE(NetTest::eventually([&] { return listener.calls().size() == reports + 1; }));
        drain();
        const auto call = listener.calls()[reports++];
        const std::string keyText = std::string(c.name) + "|239.10.0.5|" + c.port + "@" + c.from;
        const std::string key = Crypto::md5Hex(keyText.data(), keyText.size());
        EXPECT_EQ(call[0], c.report);
        EXPECT_EQ(call[1], key);
        const Json report = Json::parse(call[2]);
        EXPECT_EQ(report.at("id"), key);
        EXPECT_EQ(report.at("name"), c.name);
        EXPECT_EQ(report.at("source"), Cistech::kSourceIdentifier);
        EXPECT_EQ(report.at("rx"), (Json{{"address", "239.10.0.5"}, {"port", c.mediaPort}}));
        EXPECT_EQ(report.at("tx"), report.at("rx"));
        EXPECT_EQ(report.at("rtcpPresenceRx"), (Json{{"address", "239.10.0.5"}, {"port", c.rtcpPort}}));
        EXPECT_EQ(report.at("txAudio").at("encoder"), 1);
        EXPECT_EQ(report.at("txAudio").at("framingMs"), 20);
    }
    // Four answers, three keys: the rediscovered one added no entry.
    EXPECT_EQ(manager->assetCount(), 3u);

    const std::vector<std::string> frames = dissections();
    // Must be fatal, since the loop uses the frame's index to read cases.
    ASSERT_EQ(frames.size(), std::size(cases));
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("answer " + std::to_string(i + 1));
        EXPECT_NE(frames[i].find("Domain Name System (response)"), std::string::npos) << frames[i];
        EXPECT_NE(frames[i].find("gv1._roip._tcp.local: type TXT, class IN"), std::string::npos) << frames[i];
        const std::string text = std::string(cases[i].separator) + cases[i].name + cases[i].separator + "239.10.0.5" +
                                 cases[i].separator + cases[i].port + cases[i].separator;
        EXPECT_NE(frames[i].find(text), std::string::npos) << text << "\n" << frames[i];
    }
}

} // namespace
