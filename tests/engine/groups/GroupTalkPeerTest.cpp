// A group's transmissions on the wire, in a private network namespace, read
// by peers that share no code with it: ffmpeg and GStreamer decode its PCMU
// and Opus speech, an independent python3 receiver reads every datagram of a
// plain and of an encrypted transmission, tshark decodes the transmit
// capture as RTP, and a second engine's group plays what the first one says.
#include "tests/engine/groups/PeerReceiver.hpp"
#include "tests/engine/groups/TxTestSupport.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace GroupTest;

namespace
{

// Puts a group's transmissions on real multicast and judges them by what arrives. The fixture
// supplies one engine, whose data directory is a temporary folder, and a speech recording. The
// tests join a group, begin a transmission, feed the microphone and end it, with every group call
// run on the engine's queue. Decoded audio is scored against the recording by segmental SNR, while
// the python3 receiver's report is compared line by line with expected text. A receiver must be
// listening before the audio it is judged on leaves.
constexpr const char* kGroupAddress = "239.1.2.3";
// The wire constant of the media key derivation (PBKDF2-HMAC-SHA1).
constexpr const char* kKdfSalt = "5e0a9c17-6b43-4d8e-a7f1-c92b08e3d46a";

// std::getline yields no extra line for a final newline and none for empty text, so the size of
// the result can be compared directly with the number of records a tool printed.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class GroupTalkPeerTest : public NetTest::PrivateNetworkTest
{
protected:
    void SetUp() override
    {
        NetTest::PrivateNetworkTest::SetUp();
        // A skip raised in the base SetUp only returns from that function. Without this check the
        // engine would be built although the test is not going to run.
        if (IsSkipped())
            return;
        engine = std::make_unique<TxEngine>();
        engine->policy.dataDirectory = dir.path();
        speech = readRaw(TestSupport::sourceDir() + "/tests/engine/media/data/speech-8000.raw");
        ASSERT_FALSE(speech.empty());
    }
    // Runs after the test body's own group references have gone out of scope, and while the folder
    // the engine writes to still exists.
    void TearDown() override { engine.reset(); }

    HeldReference<Group> joined(const ConfigurationObjects::Group& config) { return joined(*engine, config); }

    static HeldReference<Group> joined(TxEngine& on, const ConfigurationObjects::Group& config)
    {
        // Counted before the join because one engine may connect several groups in turn. The
        // second pass of the plain and encrypted test starts with one such event already recorded
        // and has to wait for another.
        const size_t connected = on.count("onGroupConnected");
        auto group = on.makeGroup(config);
        // The ASSERT macros return without a value, so a function that returns the group has to
        // use EXPECT.
        EXPECT_TRUE(group);
        on.onQueue([&] { group->join(); });
        EXPECT_TRUE(NetTest::eventually([&] { return on.count("onGroupConnected") > connected; }));
        return group;
    }

    void talkRealTime(const std::vector<int16_t>& samples) { talkRealTime(*engine, samples); }

    // Writes the samples to the microphone 20 ms at a time, in real time, one
    // smoothing tick after each block.
    static void talkRealTime(TxEngine& on, const std::vector<int16_t>& samples)
    {
        // Each deadline is reckoned from the previous deadline, not from the moment the thread
        // woke, so late wake-ups do not add up. A block is 160 samples, 20 ms at 8 kHz; a
        // remainder shorter than that is not sent.
        auto next = std::chrono::steady_clock::now();
        for (size_t at = 0; at + 160 <= samples.size(); at += 160) {
            on.speak(std::vector<int16_t>(samples.begin() + long(at), samples.begin() + long(at + 160)));
            on.tick();
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    }

    // One second of silence, the speech, half a second of silence.
    std::vector<int16_t> utterance() const
    {
        // The result is 12000 samples longer than the speech. Audio lost at either edge while a
        // receiver starts or stops therefore costs silence first, not speech.
        std::vector<int16_t> out(8000, 0);
        out.insert(out.end(), speech.begin(), speech.end());
        out.insert(out.end(), 4000, 0);
        return out;
    }

    std::string mediaKey(const std::string& password)
    {
        // The password is given as hex digits, so 32 characters make 16 bytes of key material,
        // while the salt goes in as plain text. openssl prints the 32-byte key as hex pairs with
        // separators; keeping only the hex digits leaves the 64 characters handed to the
        // receiver's --key.
        std::string key;
        EXPECT_EQ(TestSupport::runCommand(std::string("openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt hexpass:") +
                                              password + " -kdfopt salt:" + kKdfSalt + " -kdfopt iter:15000 PBKDF2",
                                          &key),
                  0);
        std::string out;
        for (char c : key) {
            if (std::isxdigit(static_cast<unsigned char>(c)))
                out += c;
        }
        return out;
    }

    // Declared ahead of the engine so that it is destroyed after it.
    TestSupport::TempDir dir;
    std::unique_ptr<TxEngine> engine;
    std::vector<int16_t> speech;
};

TEST_F(GroupTalkPeerTest, FfmpegAndGStreamerDecodeOurSpeech)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    CORVEL_REQUIRE_PROGRAM("gst-launch-1.0");
    const std::string pcmuCaps = "application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0";
    const std::string opusCaps = "application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=118";
    // udpsrc delivers bare datagrams, so the caps have to say which codec, clock rate and payload
    // type they hold. With -e an interrupt becomes an end of stream, which lets filesink finish
    // its file. The output name is relative: the command must run in its case's folder, where
    // out.raw is read back.
    auto gst = [&](int port, const std::string& caps, const std::string& decode) {
        return "gst-launch-1.0 -q -e udpsrc address=" + std::string(kGroupAddress) + " port=" + std::to_string(port) +
               " multicast-iface=lo caps=\"" + caps + "\" ! " + decode +
               " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! filesink "
               "location=out.raw";
    };
    // Each receiver runs in a folder of its own, so the description file
    // names the stream of its own group.
    auto ffmpeg = [&](const TestSupport::TempDir& in, int port, const std::string& rtpmap, int pt) {
        // The stream is a temporary, so the description is flushed and closed at the end of this
        // statement, before ffmpeg can open it. Payload type 118 is dynamic and means nothing to a
        // receiver without the rtpmap line. The whitelist is needed because a description read
        // from a file goes on to open udp and rtp inputs.
        std::ofstream(in.file("talk.sdp")) << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=talk\nc=IN IP4 " << kGroupAddress
                                           << "/1\nt=0 0\nm=audio " << port << " RTP/AVP " << pt
                                           << "\na=rtpmap:" << pt << " " << rtpmap << "\n";
        return std::string("ffmpeg -hide_banner -loglevel error -protocol_whitelist file,udp,rtp -i talk.sdp -ar "
                           "8000 -ac 1 -f s16le -y out.raw");
    };
    // Every case has its own engine, group, port and folder, and they run
    // side by side: each transmission and its receiver are the same as when
    // run alone, and a case's figures come from its own folder only.
    struct Case
    {
        const char* name;
        int32_t codec;
        int port;
        double floorDb;
        size_t taps;
        ReceiverEnd end;
        std::unique_ptr<TestSupport::TempDir> dir = std::make_unique<TestSupport::TempDir>();
        std::unique_ptr<TxEngine> engine = std::make_unique<TxEngine>();
        std::string receiver = {};
        std::string output = {};
        std::vector<int16_t> got = {};
        double snr = 0;
    } cases[] = {
        {"ffmpeg PCMU", 1, 7000, 25.0, 1, ReceiverEnd::rtcpBye},
        {"GStreamer PCMU", 1, 7002, 25.0, 1, ReceiverEnd::interrupt},
        {"ffmpeg Opus", 29, 7004, 12.0, 4, ReceiverEnd::rtcpBye},
        {"GStreamer Opus", 29, 7006, 12.0, 4, ReceiverEnd::interrupt},
    };
    // The commands need each case's folder, so they are filled in once the array exists. Index and
    // port must match the table above: a receiver on another port would hear nothing of its case.
    cases[0].receiver = ffmpeg(*cases[0].dir, 7000, "PCMU/8000", 0);
    cases[1].receiver = gst(7002, pcmuCaps, "rtppcmudepay ! mulawdec");
    cases[2].receiver = ffmpeg(*cases[2].dir, 7004, "opus/48000/2", 118);
    cases[3].receiver = gst(7006, opusCaps, "rtpopusdepay ! opusdec");
    const auto spoken = utterance();
    std::vector<std::thread> running;
    for (Case& c : cases) {
        c.engine->policy.dataDirectory = c.dir->path();
        // Each thread writes only to its own case and merely reads the shared speech, so no lock
        // is needed. The cases and the utterance must outlive the threads, which the joins below
        // ensure.
        running.emplace_back([&c, &spoken, this] {
            auto group = joined(*c.engine, c.engine->talkGroup(c.port, "{talk-" + std::to_string(c.port) + "}",
                                                               c.codec, true));
            c.engine->onQueue([&] { group->beginTx(1, 0); });
            c.output = runReceiverBeside(*c.dir, c.receiver, c.port, [&] { talkRealTime(*c.engine, spoken); },
                                         c.end);
            c.engine->onQueue([&] { group->endTx(2); });
            c.got = readRaw(c.dir->file("out.raw"));
            c.engine->onQueue([&] { group->leave(false); });
            // The reference is the bare speech, not the padded utterance that was spoken.
            c.snr = segmentalSnrDb(speech, c.got, c.taps);
        });
    }
    // All threads are joined before the first ASSERT, since returning from the test with a
    // joinable std::thread would terminate the program.
    for (std::thread& t : running)
        t.join();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.got.size(), speech.size()) << c.output;
        EXPECT_GT(c.snr, c.floorDb) << c.output;
        std::printf("%s: segmental SNR %.1f dB over %zu samples\n", c.name, c.snr, c.got.size());
    }
}

TEST_F(GroupTalkPeerTest, IndependentReceiverReadsPlainAndEncryptedTransmissions)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    CORVEL_REQUIRE_PROGRAM("openssl");
    CORVEL_REQUIRE_PROGRAM("tshark");
    const std::string password = "0a46fc85654be9ab03e7805a8788162e";
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        const int port = encrypted ? 7102 : 7100;
        const std::string id = encrypted ? "{sealed}" : "{clear}";
        auto config = engine->talkGroup(port, id, 1, true);
        config.alias = "ab";
        config.txCapture.enabled = true;
        if (encrypted)
            config.cryptoPassword = password;
        auto group = joined(config);
        const int frames = 12;
        // Five begin blobs, twelve audio packets and five trailers make 22 datagrams, the count
        // the receiver is told to expect.
        const int datagrams = 5 + frames + 5;
        const std::string ready = dir.file("ready");
        // Both passes use the same name. Left in place, the first pass's file would let the second
        // one talk before its receiver listens.
        std::filesystem::remove(ready);
        std::string output;
        int status = -1;
        std::thread receiver([&] {
            status = TestSupport::runCommand(
                "python3 " + TestSupport::sourceDir() + "/tests/engine/groups/talk_receiver.py --group " +
                    kGroupAddress + " --port " + std::to_string(port) + " --count " + std::to_string(datagrams) +
                    " --ready " + ready + (encrypted ? " --key " + mediaKey(password) : std::string()),
                &output);
        });
        ASSERT_TRUE(NetTest::eventually([&] { return std::filesystem::exists(ready); }));
        uint32_t ssrc = 0;
        uint16_t seq = 0;
        uint32_t ts = 0;
        // The stream's numbers are read in the same queue task as the begin, before any audio is
        // spoken, so seq and ts are those of the first audio packet.
        engine->onQueue([&] {
            group->beginTx(3, 0x0001);
            ssrc = group->ownSsrc();
            seq = group->ownSequence();
            ts = group->ownTimestamp();
        });
        for (int i = 0; i < frames; ++i) {
            engine->speak(std::vector<int16_t>(speech.begin() + 160 * i, speech.begin() + 160 * (i + 1)));
            engine->tick();
        }
        engine->onQueue([&] { group->endTx(2); });
        receiver.join();
        ASSERT_EQ(status, 0) << output;

        const auto lines = linesOf(output);
        // The receiver prints two lines for each blob and one for each other datagram: 10 + 12 + 5
        // = 27.
        ASSERT_EQ(lines.size(), size_t(10 + frames + 5)) << output;
        const std::string source = lowerHex(engine->nodeId, 16);
        const std::string talker = "priority=3,extflags=01,words=5,alias=ab";
        // Only the start of a blob's line is compared. The caller's flags 0x0001 appear as 0041
        // here because the begin announcement adds 0x0040; audio carries 0001, and the trailer
        // 0003 with the end bit 0x0002.
        for (int i = 0; i < 5; ++i) {
            const std::string blob = "blob pt=66 marker=1 seq=0 ssrc=0 ts=0 version=1 type=42 source=" + source +
                                     " target=" + std::string(32, '0') + " body=0001";
            EXPECT_EQ(lines[2 * i].substr(0, blob.size()), blob);
            EXPECT_EQ(lines[2 * i + 1], "txbegin ssrc=" + std::to_string(ssrc) +
                                            " pt=0 flags=0041 priority=3 extflags=01 alias=ab");
        }
        for (int i = 0; i < frames; ++i) {
            // After the first five packets the extension would next be due on the fifteenth, which
            // twelve frames do not reach. The cast on the sequence keeps the expectation right
            // across a wrap: 65530 + 10 is reported as 4.
            const std::string ext = i < 5 ? "flags=0001," + talker : "none";
            EXPECT_EQ(lines[10 + i], "rtp pt=0 marker=" + std::to_string(i == 0) + " seq=" +
                                         std::to_string(uint16_t(seq + i)) + " ts=" + std::to_string(ts + 160u * i) +
                                         " ssrc=" + std::to_string(ssrc) + " payload=160 ext=" + ext);
        }
        for (int i = 0; i < 5; ++i) {
            // Trailers continue the sequence but share one timestamp, 160 * 12 = 1920 past the
            // first packet's, because they carry no audio.
            EXPECT_EQ(lines[10 + frames + i], "rtp pt=0 marker=0 seq=" + std::to_string(uint16_t(seq + frames + i)) +
                                                  " ts=" + std::to_string(ts + 160u * frames) + " ssrc=" +
                                                  std::to_string(ssrc) + " payload=0 ext=flags=0003," + talker);
        }
        // The encrypted pass has already met the same expected lines as the plain one, so the
        // receiver recovered the same content with the derived key. Only the plain capture goes on
        // to tshark.
        if (encrypted) {
            EXPECT_EQ(group->txEncryptionFailures(), 0u);
            continue;
        }
        // The transmit capture as tshark reads it: every datagram goes to its
        // RTP dissector.  (A blob's marker bit and payload type 66 make a
        // second byte of 0xC2, which the dissector takes for multiplexed RTCP;
        // the audio and trailer packets decode as RTP proper.)
        const std::string pcap = dir.path() + "/capture/" + id + "/tx.pcap";
        std::string fields;
        // Error output is discarded so that the text holds field lines only and their number can
        // be matched to the datagrams.
        ASSERT_EQ(TestSupport::runCommand("tshark -r '" + pcap +
                                              "' -d udp.port==999,rtp -T fields -e frame.protocols -e rtp.p_type "
                                              "-e rtp.seq 2>/dev/null",
                                          &fields),
                  0)
            << fields;
        const auto decoded = linesOf(fields);
        ASSERT_EQ(decoded.size(), size_t(datagrams)) << fields;
        // A blob's protocol list may go on after rtp, so only its prefix is tested. Audio and
        // trailers must match whole, with one unbroken run of 17 sequence numbers.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(decoded[i].rfind("eth:ethertype:ip:udp:rtp", 0), 0u) << decoded[i];
        for (int i = 0; i < frames + 5; ++i)
            EXPECT_EQ(decoded[5 + i], "eth:ethertype:ip:udp:rtp\t0\t" + std::to_string(uint16_t(seq + i)));
    }
}

TEST_F(GroupTalkPeerTest, TwoEnginesTalkThroughAGroup)
{
    // Declared before the group it hosts, so the group reference is released first. The listener
    // joins before the talker begins and so misses none of the transmission.
    TestEngine listener;
    auto heard = listener.makeGroup(TestEngine::audioGroup(7200, "{listener}"));
    ASSERT_TRUE(heard);
    listener.onQueue([&] { heard->join(); });
    ASSERT_TRUE(NetTest::eventually([&] { return listener.count("onGroupConnected") >= 1; }));
    auto talker = joined(engine->talkGroup(7200, "{talker}", 1, true));
    ASSERT_TRUE(talker);
    bool started = false;
    engine->onQueue([&] { started = talker->beginTx(1, 0); });
    ASSERT_TRUE(started);

    // Set only after endTx has run, so the speaker is read on this thread throughout the whole
    // transmission while the other thread talks.
    std::atomic<bool> done{false};
    std::thread talking([&] {
        talkRealTime(utterance());
        engine->onQueue([&] { talker->endTx(2); });
        done = true;
    });
    auto* speaker = static_cast<ApplicationSpeaker*>(heard->speaker());
    const auto got = readSpeakerUntil(
        [&](int16_t* block, size_t count) { return speaker->readBuffer(block, count); }, done);
    talking.join();
    ASSERT_GT(got.size(), speech.size());
    const double snr = segmentalSnrDb(speech, got);
    EXPECT_GT(snr, 25.0);
    std::printf("engine to engine PCMU: segmental SNR %.1f dB over %zu samples\n", snr, got.size());
    // Exactly one start means the transmission was heard as a single spurt, not broken up along
    // the way.
    EXPECT_EQ(listener.count("onGroupRxStarted"), 1u);
    // The listener heard the talker's own end of transmission.
    EXPECT_TRUE(NetTest::eventually([&] { return listener.count("onGroupRxEnded") >= 1; }));
    // The talker does not hear itself.
    EXPECT_EQ(engine->count("onGroupRxStarted"), 0u);
}

} // namespace
