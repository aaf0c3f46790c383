// AMR-NB, Speex and G.729 against programs that are not ours.  ffmpeg has
// native decoders for all three that share no code with opencore-amr,
// libspeex or bcg729: they must play our payloads as our decoders do.
// ffmpeg's libspeex and AMR RTP senders and GStreamer's amrnbenc ! rtpamrpay
// send us payloads our decoders must play.  The codecs are parametric, so
// speech is compared decoder against decoder, or by level envelope against
// the source.
#include "engine/media/RtpPacket.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "tests/engine/media/CodecTestSupport.hpp"
#include "tests/engine/media/LoopbackUdp.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <memory>
#include <thread>

namespace
{

using namespace CodecTestSupport;
using TestSupport::TempDir;

class NarrowbandPeerTest : public ::testing::Test
{
protected:
    NarrowbandPeerTest()
    {
        registry.loadMap(RtpPayloadManager::builtInRtpMap());
        registry.setAudioFormat(8000, 1);
    }

    std::vector<Frame> encodeSpeech(const char* name, uint16_t framingMs)
    {
        std::unique_ptr<IEncoder> encoder(registry.createEncoderByName(name, false));
        if (!encoder) {
            return {};
        }
        encoder->setFramingMs(framingMs);
        if (!encoder->start()) {
            return {};
        }
        return encodeAll(*encoder, speech(8000), 160);
    }

    std::unique_ptr<IDecoder> decoder(const char* name)
    {
        std::unique_ptr<IDecoder> d(registry.createDecoderByName(name));
        if (d && !d->start()) {
            d.reset();
        }
        return d;
    }

    // ffmpeg's decoder (before -i) on a file, as 8000 Hz mono samples.
    static std::vector<int16_t> ffmpegDecode(const std::string& inputOptions, const std::string& file,
                                             const TempDir& dir)
    {
        const std::string out = dir.file("ffmpeg.raw");
        if (TestSupport::runCommand("ffmpeg -nostdin -v error -y " + inputOptions + " -i " + file +
                                    " -f s16le -ac 1 -ar 8000 " + out) != 0) {
            return {};
        }
        return bytesToSamples(TestSupport::readBytes(out));
    }

    RtpPayloadManager registry{nullptr};
};

// Our decoder's output as the reference, ffmpeg's as the test, at lag 0: the
// two decoders implement one standard and must agree sample for sample up
// to rounding inside the codec.  The floors sit a few dB under what each
// codec measures here.
void expectDecodersAgree(const std::vector<int16_t>& ours, const std::vector<int16_t>& theirs, double floorDb)
{
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(theirs.size(), ours.size());
    size_t lag = 99;
    const double snr = alignedSnrDb(ours, theirs, 0, &lag);
    EXPECT_GE(snr, floorDb);
}

TEST_F(NarrowbandPeerTest, FfmpegsNativeAmrDecoderPlaysOurStorageFile)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    struct Mode
    {
        const char* name;
        double floorDb;
    };
    // Each measures 35 to 36 dB on the fixture (34 on other speech).
    for (const Mode& mode : {Mode{"ctAmrNb12200", 31.0}, Mode{"ctAmrNb7950", 31.0}, Mode{"ctAmrNb4750", 31.0}}) {
        SCOPED_TRACE(mode.name);
        TempDir dir;
        const std::vector<Frame> frames = encodeSpeech(mode.name, 20);
        ASSERT_EQ(frames.size(), speech(8000).size() / 160);
        // The storage format: its magic, then each frame without our
        // mode-request byte.
        std::vector<uint8_t> file = {'#', '!', 'A', 'M', 'R', '\n'};
        for (const Frame& f : frames) {
            ASSERT_EQ(f.bytes[0], 0xF0);
            file.insert(file.end(), f.bytes.begin() + 1, f.bytes.end());
        }
        TestSupport::writeBytes(dir.file("ours.amr"), file);
        auto ours = decoder(mode.name);
        ASSERT_TRUE(ours);
        expectDecodersAgree(decodeAll(*ours, frames), ffmpegDecode("-f amr -c:a amrnb", dir.file("ours.amr"), dir),
                            mode.floorDb);
    }
}

// ffmpeg's RTP sender packs a run of AMR frames into one payload of the
// octet-aligned form: the mode request, one table-of-contents byte per frame
// (its top bit set while another follows), then the frames' speech bits.
// Every frame must play, in order, as it would have one to a payload.
TEST_F(NarrowbandPeerTest, OurDecoderPlaysFfmpegsAmrRtpWithManyFramesAPayload)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    for (const char* mode : {"ctAmrNb12200", "ctAmrNb4750"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const std::vector<Frame> frames = encodeSpeech(mode, 20);
        ASSERT_EQ(frames.size(), speech(8000).size() / 160);
        std::vector<uint8_t> file = {'#', '!', 'A', 'M', 'R', '\n'};
        for (const Frame& f : frames) {
            file.insert(file.end(), f.bytes.begin() + 1, f.bytes.end());
        }
        TestSupport::writeBytes(dir.file("ours.amr"), file);
        LoopbackUdp::Receiver receiver;
        ASSERT_GT(receiver.port(), 0);
        ASSERT_EQ(TestSupport::runCommand("ffmpeg -nostdin -v error -f amr -i " + dir.file("ours.amr") +
                                          " -c:a copy -f rtp -payload_type 96 rtp://127.0.0.1:" +
                                          std::to_string(receiver.port()) + " >/dev/null"),
                  0);
        const auto datagrams = receiver.drain();
        ASSERT_FALSE(datagrams.empty());
        ASSERT_LT(datagrams.size() * 2, frames.size()) << "ffmpeg sends several frames a payload";

        auto ours = decoder(mode);
        ASSERT_TRUE(ours);
        std::vector<int16_t> decoded;
        std::vector<int16_t> scratch(40000);
        size_t sent = 0;
        for (size_t i = 0; i < datagrams.size(); ++i) {
            SCOPED_TRACE(i);
            RtpPacket packet;
            ASSERT_TRUE(packet.setBytes(datagrams[i].data(), datagrams[i].size()));
            const auto payload = packet.payload();
            ASSERT_GE(payload.size(), 2u);
            ASSERT_EQ(payload[0], 0xF0);
            size_t entries = 1;
            while (entries < payload.size() && (payload[entries] & 0x80) != 0) {
                ++entries;
            }
            ASSERT_GT(entries, 2u);
            sent += entries;
            const int64_t n = ours->decode(payload.data(), payload.size(), scratch.data(), scratch.size());
            ASSERT_EQ(n, static_cast<int64_t>(entries * 160));
            EXPECT_EQ(ours->getLastDecodeStatus(), IDecoder::kStatusOk);
            decoded.insert(decoded.end(), scratch.begin(), scratch.begin() + n);
        }
        // The frames ffmpeg sent (it keeps back the run it has not filled
        // when its input ends), one to a payload through a fresh decoder:
        // the same samples, none lost, none made up.
        ASSERT_LE(sent, frames.size());
        auto reference = decoder(mode);
        ASSERT_TRUE(reference);
        EXPECT_EQ(decoded, decodeAll(*reference, std::vector<Frame>(frames.begin(), frames.begin() + sent)));
    }
}

TEST_F(NarrowbandPeerTest, FfmpegsNativeG729DecoderPlaysOurFrames)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    TempDir dir;
    // 40 ms payloads: four frames each, which a raw G.729 stream lays out
    // one after the other just as a payload does.
    const std::vector<Frame> frames = encodeSpeech("ctG729a", 40);
    ASSERT_EQ(frames.size(), speech(8000).size() / 320);
    TestSupport::writeBytes(dir.file("ours.g729"), concat(frames));
    auto ours = decoder("ctG729a");
    ASSERT_TRUE(ours);
    // Measured at 21 dB on the fixture (24 on other speech).
    expectDecodersAgree(decodeAll(*ours, frames), ffmpegDecode("-f g729 -c:a g729", dir.file("ours.g729"), dir),
                        18.0);
}

// RTP datagrams for payload type pt, one per payload, built by our packet
// class.
std::vector<std::vector<uint8_t>> rtpDatagrams(const std::vector<Frame>& frames, uint8_t pt)
{
    std::vector<std::vector<uint8_t>> datagrams;
    uint32_t timestamp = 1000;
    uint16_t sequence = 7;
    for (const Frame& f : frames) {
        RtpPacket packet;
        packet.setPayload(0, f.bytes.data(), f.bytes.size());
        packet.buildHeader(pt, datagrams.empty(), 0x51EE5, sequence++, timestamp, nullptr, 0, 0);
        timestamp += static_cast<uint32_t>(f.samples);
        datagrams.emplace_back(packet.data(), packet.data() + packet.size());
    }
    return datagrams;
}

TEST_F(NarrowbandPeerTest, FfmpegsNativeSpeexDecoderPlaysOurRtp)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    TempDir dir;
    // ffmpeg's RTP reader hands its decoder a payload's first frame only, so
    // one frame per payload.
    const std::vector<Frame> frames = encodeSpeech("ctSpxNb15000", 20);
    ASSERT_EQ(frames.size(), speech(8000).size() / 160);
    const int port = LoopbackUdp::freePortPair();
    ASSERT_GT(port, 0);
    TestSupport::writeFile(dir.file("speex.sdp"), "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=corvel\nc=IN IP4 127.0.0.1\n"
                                                  "t=0 0\nm=audio " +
                                                      std::to_string(port) +
                                                      " RTP/AVP 97\na=rtpmap:97 speex/8000\n");
    // ffmpeg stops after the stream's length less a frame (or, should
    // datagrams go missing, 10 s after the last one).
    const double seconds = static_cast<double>(frames.size() - 1) * 0.02;
    int status = -1;
    std::thread receiver([&] {
        status = TestSupport::runCommand("timeout 60 ffmpeg -nostdin -v error -y -protocol_whitelist file,udp,rtp "
                                         "-c:a speex -i " +
                                         dir.file("speex.sdp") + " -t " + std::to_string(seconds) +
                                         " -f s16le -ac 1 -ar 8000 " + dir.file("theirs.raw"));
    });
    bool listening = false;
    for (int i = 0; i < 300 && !listening; ++i) {
        listening = LoopbackUdp::portBound(port);
        if (!listening) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_TRUE(listening) << "ffmpeg never bound port " << port;
    EXPECT_TRUE(LoopbackUdp::sendAll(port, rtpDatagrams(frames, 97)));
    receiver.join();
    ASSERT_EQ(status, 0);

    const std::vector<int16_t> theirs = bytesToSamples(TestSupport::readBytes(dir.file("theirs.raw")));
    auto ours = decoder("ctSpxNb15000");
    ASSERT_TRUE(ours);
    std::vector<int16_t> decoded = decodeAll(*ours, frames);
    ASSERT_GE(decoded.size(), theirs.size());
    ASSERT_GE(theirs.size() + 320, decoded.size());
    decoded.resize(theirs.size());
    // ffmpeg's decoder follows libspeex closely: measured at 74 dB.
    expectDecodersAgree(decoded, theirs, 60.0);
}

TEST_F(NarrowbandPeerTest, OurDecoderPlaysFfmpegsLibspeexRtpWithThreeFramesAPayload)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    TempDir dir;
    const std::vector<int16_t> pcm = speech(8000);
    TestSupport::writeBytes(dir.file("speech.raw"), samplesToBytes(pcm));
    LoopbackUdp::Receiver receiver;
    ASSERT_GT(receiver.port(), 0);
    ASSERT_EQ(TestSupport::runCommand("ffmpeg -nostdin -v error -f s16le -ar 8000 -ac 1 -i " + dir.file("speech.raw") +
                                      " -c:a libspeex -frames_per_packet 3 -f rtp -payload_type 97 rtp://127.0.0.1:" +
                                      std::to_string(receiver.port()) + " >/dev/null"),
              0);
    const auto datagrams = receiver.drain();
    ASSERT_GE(datagrams.size(), pcm.size() / 480 - 1);

    auto ours = decoder("ctSpxNb2150");
    ASSERT_TRUE(ours);
    std::vector<int16_t> decoded;
    std::vector<int16_t> scratch(40000);
    for (size_t i = 0; i < datagrams.size(); ++i) {
        SCOPED_TRACE(i);
        RtpPacket packet;
        ASSERT_TRUE(packet.setBytes(datagrams[i].data(), datagrams[i].size()));
        RtpHeader header;
        ASSERT_EQ(packet.header(header), RtpParseResult::ok);
        ASSERT_EQ(header.payloadType, 97);
        const auto payload = packet.payload();
        const int64_t n = ours->decode(payload.data(), payload.size(), scratch.data(), scratch.size());
        // The last payload may carry fewer frames.
        if (i + 1 < datagrams.size()) {
            ASSERT_EQ(n, 480);
        }
        ASSERT_GT(n, 0);
        decoded.insert(decoded.end(), scratch.begin(), scratch.begin() + n);
    }
    EXPECT_GE(envelopeCorrelation(pcm, decoded, 80, 5), 0.9);
}

// RFC 4571 framing: each packet behind its 16-bit length.
std::vector<std::vector<uint8_t>> unframe(const std::vector<uint8_t>& stream)
{
    std::vector<std::vector<uint8_t>> packets;
    size_t at = 0;
    while (at + 2 <= stream.size()) {
        const size_t length = (static_cast<size_t>(stream[at]) << 8) | stream[at + 1];
        if (at + 2 + length > stream.size()) {
            break;
        }
        packets.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at + 2),
                             stream.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
        at += 2 + length;
    }
    return packets;
}

TEST_F(NarrowbandPeerTest, OurDecoderPlaysGstreamersAmrRtp)
{
    CORVEL_REQUIRE_PROGRAM("gst-launch-1.0");
    TempDir dir;
    const std::vector<int16_t> pcm = speech(8000);
    TestSupport::writeBytes(dir.file("speech.raw"), samplesToBytes(pcm));
    // The RTP packets land in a file, each behind its length.
    const int status = TestSupport::runCommand(
        "timeout 60 gst-launch-1.0 -q filesrc location=" + dir.file("speech.raw") +
        " ! rawaudioparse format=pcm pcm-format=s16le sample-rate=8000 num-channels=1 ! audioconvert ! amrnbenc "
        "! rtpamrpay ! rtpstreampay ! filesink location=" +
        dir.file("amr.rtp") + " >/dev/null 2>&1");
    if (status != 0 && TestSupport::runCommand("gst-inspect-1.0 amrnbenc >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "GStreamer's amrnbenc is not installed; run scripts/setup";
    }
    ASSERT_EQ(status, 0);
    const auto packets = unframe(TestSupport::readBytes(dir.file("amr.rtp")));
    ASSERT_GE(packets.size() + 2, pcm.size() / 160);

    auto withByte = decoder("ctAmrNb12200");
    auto without = decoder("ctAmrNb12200");
    ASSERT_TRUE(withByte && without);
    std::vector<int16_t> decoded, a(160), b(160);
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        RtpPacket packet;
        ASSERT_TRUE(packet.setBytes(packets[i].data(), packets[i].size()));
        const auto payload = packet.payload();
        // Octet-aligned, one frame: no mode request, then a frame's header.
        ASSERT_GE(payload.size(), 2u);
        ASSERT_EQ(payload[0], 0xF0);
        ASSERT_EQ(payload[1] & 0x80, 0) << "one frame per payload";
        ASSERT_EQ(withByte->decode(payload.data(), payload.size(), a.data(), a.size()), 160);
        ASSERT_EQ(without->decode(payload.data() + 1, payload.size() - 1, b.data(), b.size()), 160);
        ASSERT_EQ(a, b) << "with and without the mode-request byte alike";
        decoded.insert(decoded.end(), a.begin(), a.end());
    }
    EXPECT_GE(envelopeCorrelation(pcm, decoded, 80, 5), 0.9);
}

} // namespace
