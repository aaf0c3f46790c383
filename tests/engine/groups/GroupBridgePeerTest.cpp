// A bridge on the wire, in a private network namespace: group A hears real
// talkers (ffmpeg sending plain PCMU RTP, and an independent python3 talker
// sending PCMU with the talker header extension), and the bridge carries them
// to group B, whose transmissions an independent python3 receiver reads and
// decodes and tshark dissects.  The bridging poll and the transmit tick run
// in real time.
#include "tests/engine/groups/BridgeTestSupport.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

using namespace GroupTest;

namespace
{

constexpr const char* kGroupAddress = "239.1.2.3";
constexpr int32_t kPcmu = 1;

// One "rtp" line of the receiver.
struct Line
{
    int pt = -1;
    int marker = 0;
    uint32_t ssrc = 0;
    size_t payload = 0;
    std::string ext;
};

std::map<uint32_t, std::vector<Line>> streamsOf(const std::string& output)
{
    static const std::regex rtp(R"(rtp pt=(\d+) marker=(\d) seq=\d+ ts=\d+ ssrc=(\d+) payload=(\d+) ext=(\S+))");
    std::map<uint32_t, std::vector<Line>> out;
    std::istringstream in(output);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_match(text, m, rtp))
            continue;
        Line line{std::stoi(m[1]), std::stoi(m[2]), static_cast<uint32_t>(std::stoul(m[3])),
                  static_cast<size_t>(std::stoul(m[4])), m[5]};
        out[line.ssrc].push_back(line);
    }
    return out;
}

class GroupBridgePeerTest : public NetTest::PrivateNetworkTest
{
protected:
    void SetUp() override
    {
        NetTest::PrivateNetworkTest::SetUp();
        if (IsSkipped())
            return;
        speech = readRaw(speechFile());
        ASSERT_FALSE(speech.empty());
        speech.resize(16000);  // the 2 s both talkers send
        writeWav(dir.file("speech.wav"), speech, 8000);
        // Made inside the namespace: the connection threads inherit it.
        engine = std::make_unique<BridgeEngine>();
        engine->policy.dataDirectory = dir.path();
    }
    void TearDown() override
    {
        a = {};
        b = {};
        engine.reset();
    }

    static std::string speechFile() { return TestSupport::sourceDir() + "/tests/engine/media/data/speech-8000.raw"; }
    static std::string script(const char* name) { return TestSupport::sourceDir() + "/tests/engine/groups/" + name; }

    // Source group A on portA (no speaker: the bridging poll drains it) and
    // target group B on portB in the given mode, A bridged to B.
    void bridge(int portA, int portB, uint32_t mode,
                const std::function<void(ConfigurationObjects::Group&)>& adjust = {})
    {
        BridgeEngine& engine = *this->engine;
        auto configA = TestEngine::audioGroup(portA, "{a}");
        configA.audio.outputId = -1;
        a = engine.makeGroup(configA);
        ASSERT_TRUE(a);
        engine.onQueue([&] { a->join(); });
        b = engine.target("{b}", mode, kPcmu, 20, [&](ConfigurationObjects::Group& c) {
            c.appTransport.enabled = false;
            c.appTransport.id.clear();
            c.rx.port = portB;
            c.tx.port = portB;
            c.txCapture.enabled = true;
            c.rangerPackets.count = 0;
            if (adjust)
                adjust(c);
        });
        ASSERT_TRUE(b);
        ASSERT_TRUE(NetTest::eventually([&] { return engine.count("onGroupConnected") >= 2; }));
        engine.onQueue([&] { a->addBridgeTarget(b.get()); });
    }

    // Runs the receiver on portB while the talkers command sends to A;
    // returns the receiver's lines.
    std::string receiveWhile(int portB, const std::string& talkers)
    {
        const std::string ready = dir.file("ready");
        std::filesystem::remove(ready);
        std::string output;
        int status = -1;
        std::thread receiver([&] {
            status = TestSupport::runCommand("cd " + dir.path() + " && python3 " + script("bridge_receiver.py") +
                                                 " --group " + kGroupAddress + " --port " + std::to_string(portB) +
                                                 " --out out --idle 3 --ready " + ready,
                                             &output);
        });
        EXPECT_TRUE(NetTest::eventually([&] { return std::filesystem::exists(ready); }));
        std::string talkerOutput;
        EXPECT_EQ(TestSupport::runCommand("cd " + dir.path() + " && (" + talkers + ") 2>&1", &talkerOutput), 0)
            << talkerOutput;
        receiver.join();
        EXPECT_EQ(status, 0) << output;
        return output;
    }

    std::string ffmpeg(int port) const
    {
        return "ffmpeg -hide_banner -loglevel error -re -i " + dir.file("speech.wav") +
               " -ac 1 -ar 8000 -c:a pcm_mulaw -frame_size 160 -f rtp 'rtp://" + kGroupAddress + ":" + std::to_string(port) +
               "?ttl=1' >/dev/null";
    }
    std::string pythonTalker(int port, const std::string& extra = "") const
    {
        return "python3 " + script("bridge_talker.py") + " --group " + kGroupAddress + " --port " +
               std::to_string(port) + " --speech " + speechFile() + " --ssrc 0x5A5A0001 " + extra;
    }

    // Both talkers, overlapping: the python talker listens first and starts
    // on ffmpeg's first packet, however long each takes to start on a busy
    // machine.
    std::string bothTalkers(int port) const
    {
        const std::string listening = dir.file("talker-listening");
        return "rm -f " + listening + "; " + pythonTalker(port, "--after-stream --ready " + listening) +
               " >/dev/null & while [ ! -e " + listening + " ]; do sleep 0.05; done; " + ffmpeg(port) + "; wait";
    }

    std::vector<int16_t> decoded(uint32_t ssrc) { return readRaw(dir.file("out-" + std::to_string(ssrc) + ".raw")); }

    // The transmit capture of B through tshark's RTP dissector: one payload
    // type per datagram.
    std::vector<std::string> dissectedPayloadTypes()
    {
        std::string fields;
        EXPECT_EQ(TestSupport::runCommand("tshark -r '" + dir.path() + "/capture/{b}/tx.pcap' -d udp.port==999,rtp "
                                              "-T fields -e frame.protocols -e rtp.p_type 2>/dev/null",
                                          &fields),
                  0);
        std::vector<std::string> out;
        std::istringstream in(fields);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    TestSupport::TempDir dir;
    std::vector<int16_t> speech;
    std::unique_ptr<BridgeEngine> engine;
    HeldReference<Group> a;
    HeldReference<Group> b;
};

TEST_F(GroupBridgePeerTest, MultistreamTargetSendsOneStreamPerTalker)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    CORVEL_REQUIRE_PROGRAM("python3");
    CORVEL_REQUIRE_PROGRAM("tshark");
    bridge(7400, 7402, 1);
    std::string output;
    {
        RealTimeTicker ticker(*engine);
        output = receiveWhile(7402, bothTalkers(7400));
    }
    const auto streams = streamsOf(output);
    ASSERT_EQ(streams.size(), 2u) << output;
    const std::string start = "flags=0040,priority=0,extflags=00,words=1,alias=";
    const std::string end = "flags=0002,priority=0,extflags=00,words=1,alias=";
    const std::string talkerStart = "flags=0040,priority=2,extflags=00,words=1,alias=";
    const std::string talkerEnd = "flags=0002,priority=2,extflags=00,words=1,alias=";
    size_t datagrams = 0;
    for (const auto& [ssrc, lines] : streams) {
        SCOPED_TRACE(ssrc);
        datagrams += lines.size();
        EXPECT_NE(ssrc, 0x5A5A0001u) << "a stream of its own";
        ASSERT_GT(lines.size(), 90u);
        EXPECT_EQ(lines[0].marker, 1);
        const bool fromTalker = lines[0].ext == talkerStart;
        const auto& tail = lines.back();
        if (fromTalker) {
            // The talker's own start bodies, its periodic bodies on audio,
            // and its end bodies alone after the drained ring.
            for (size_t i = 0; i < 5; ++i)
                EXPECT_EQ(lines[i].ext, talkerStart) << i;
            for (size_t i = lines.size() - 5; i < lines.size(); ++i) {
                EXPECT_EQ(lines[i].payload, 0u);
                EXPECT_EQ(lines[i].ext, talkerEnd);
            }
        } else {
            // Plain RTP: a synthetic start burst, and a synthetic end burst
            // once the source has been silent for 500 ms.
            for (size_t i = 0; i < 5; ++i) {
                EXPECT_EQ(lines[i].ext, start) << i;
                EXPECT_EQ(lines[i].payload, 160u);
            }
            // A source silent for 500 ms mid-stream (a stalled sender on a
            // loaded machine) is ended and started again: an end burst
            // followed by a start burst is all that may come between.
            for (size_t i = 5; i < lines.size() - 5; ++i) {
                const std::string& ext = lines[i].ext;
                EXPECT_TRUE(ext == "none" || ext == start || ext == end) << i << " " << ext;
                if (ext == end && lines[i + 1].ext != end) {
                    EXPECT_EQ(lines[i + 1].ext, start) << "a stream ended mid-way starts again, at " << i;
                }
            }
            for (size_t i = lines.size() - 5; i < lines.size(); ++i) {
                EXPECT_EQ(lines[i].payload, 0u);
                EXPECT_EQ(lines[i].ext, end);
            }
        }
        EXPECT_EQ(tail.payload, 0u);
        const auto got = decoded(ssrc);
        ASSERT_GT(got.size(), speech.size() * 9 / 10);
        const double snr = segmentalSnrDb(speech, got);
        EXPECT_GT(snr, 15.0);
        std::printf("%s through the bridge: segmental SNR %.1f dB over %zu samples\n",
                    fromTalker ? "python talker" : "ffmpeg", snr, got.size());
    }
    const auto dissected = dissectedPayloadTypes();
    EXPECT_EQ(dissected.size(), datagrams);
    for (const auto& line : dissected)
        EXPECT_EQ(line, "eth:ethertype:ip:udp:rtp\t0");
}

TEST_F(GroupBridgePeerTest, MixedStreamTargetSendsOneStreamWithItsExtensionOnSchedule)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    CORVEL_REQUIRE_PROGRAM("python3");
    bridge(7410, 7412, 2, [](ConfigurationObjects::Group& c) {
        c.txAudio.extensionSendInterval = 4;
        // Priority 0: the target hears its own mixed stream on the group,
        // and a talker above its transmit priority would stop the mix.
        c.bridgeTargetOutputDetail.mixedStreamTxParams.flags = 0x0001;
    });
    std::string output;
    {
        RealTimeTicker ticker(*engine);
        output = receiveWhile(7412, bothTalkers(7410));
    }
    const auto streams = streamsOf(output);
    ASSERT_EQ(streams.size(), 1u) << output;
    const auto& lines = streams.begin()->second;
    ASSERT_GT(lines.size(), 90u);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].payload, 160u);
        EXPECT_EQ(lines[i].ext, i % 5 == 0 ? "flags=0001,priority=0,extflags=00,words=1,alias=" : "none") << i;
    }
    // Both talkers say the same words, a little apart: the mix is louder
    // than either.
    const auto got = decoded(streams.begin()->first);
    double mixed = 0;
    double source = 0;
    for (int16_t v : got)
        mixed += double(v) * v;
    for (int16_t v : speech)
        source += double(v) * v;
    EXPECT_GT(mixed, 1.3 * source);
}

TEST_F(GroupBridgePeerTest, WideEngineKeepsRealTimePace)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    CORVEL_REQUIRE_PROGRAM("python3");
    engine->policy.audio.internalRate = 16000;
    engine->policy.audio.internalChannels = 2;
    engine->codecs.setAudioFormat(16000, 2);
    bridge(7420, 7422, 1);
    std::string output;
    {
        RealTimeTicker ticker(*engine);
        output = receiveWhile(7422, ffmpeg(7420));
    }
    const auto streams = streamsOf(output);
    ASSERT_EQ(streams.size(), 1u) << output;
    size_t audio = 0;
    for (const auto& line : streams.begin()->second)
        audio += line.payload == 160 ? 1 : 0;
    // 2 s of speech is 100 frames; a poll slower than real time would let
    // the talker's queue fall behind and lose most of them.
    EXPECT_GE(audio, 95u);
    const auto got = decoded(streams.begin()->first);
    const double snr = segmentalSnrDb(speech, got, 4);
    EXPECT_GT(snr, 10.0);
    std::printf("16 kHz stereo engine: %zu audio packets, segmental SNR %.1f dB\n", audio, snr);
}

} // namespace
