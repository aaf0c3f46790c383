// Codecs checked against programs that are not ours.  sox converts G.711
// (-t ul, -t al) and GSM 06.10 (-t gsm) with its own code: our tables and
// streams must match it byte for byte, both ways.  ffmpeg decodes our Opus
// packets with its own native decoder and hands us Opus packets from its
// native and libopus encoders.  Opus travels in Ogg (RFC 7845), written and
// read here from the format alone.
#include "engine/media/G711.hpp"
#include "engine/media/RtpPayloadManager.hpp"
#include "tests/engine/media/CodecTestSupport.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace
{

using namespace CodecTestSupport;
using TestSupport::TempDir;

// sox's 16-bit raw mono at 8000 Hz: dither off, so it codes what we give it.
const char* kRaw8k = "-t raw -e signed-integer -b 16 -c 1 -r 8000 -L";

// One row drives both G.711 tests: soxType goes into the sox command lines, picks the A-law or
// µ-law functions and names the test instance, while codec is used where the stream test goes
// through the registry.
struct LawCase
{
    const char* soxType;  // "ul" or "al"
    const char* codec;    // registry name
    // A value of 2 makes neighbouring test samples 4 apart, 16384 in all; 3 makes them 8 apart,
    // 8192 in all.
    int droppedBits;      // the law codes 14 (µ) or 13 (A) bits of a 16-bit sample
};

// sox rounds a 16-bit sample to the law's input precision before coding it,
// where the G.711 reference code shifts the low bits off (rounding toward
// minus infinity); the two differ by one code at a decision boundary when
// the dropped bits are half a step or more.  Samples whose dropped bits are
// zero mean the same to both, and still reach every code and boundary.
int16_t atLawPrecision(int16_t sample, int droppedBits)
{
    // Clearing the low bits rounds toward minus infinity for negative samples too: with 3 dropped
    // bits, 13 becomes 8 and -5 becomes -8.
    return static_cast<int16_t>(sample & ~((1 << droppedBits) - 1));
}

class G711PeerTest : public ::testing::TestWithParam<LawCase>
{
};

// Calls the G711 functions directly, without a registry codec, so a mismatch here points at the
// tables and not at framing or buffering. Encoding and decoding are each compared with sox on the
// same input, so an error in one cannot cancel an error in the other.
TEST_P(G711PeerTest, EveryTableEntryMatchesSoxBothWays)
{
    CORVEL_REQUIRE_PROGRAM("sox");
    const LawCase c = GetParam();
    // The std::string is needed: comparing the const char* with a literal would compare addresses,
    // not text.
    const bool alaw = std::string(c.soxType) == "al";
    G711::ensureTables();
    TempDir dir;

    // Every value the law distinguishes, through sox's encoder and ours.
    std::vector<int16_t> every;
    // The counter is wider than the sample because an int16_t could never exceed 32767 and the
    // loop would not end. Starting at -32768, a multiple of both steps, keeps the dropped bits of
    // each value zero; the last one is 32764 for µ-law and 32760 for A-law.
    for (int32_t s = -32768; s <= 32767; s += 1 << c.droppedBits) {
        every.push_back(static_cast<int16_t>(s));
    }
    TestSupport::writeBytes(dir.file("all.raw"), samplesToBytes(every));
    ASSERT_EQ(TestSupport::runCommand("sox -D " + std::string(kRaw8k) + " " + dir.file("all.raw") + " -t " +
                                      c.soxType + " -r 8000 -c 1 " + dir.file("all.law")),
              0);
    const std::vector<uint8_t> soxCodes = TestSupport::readBytes(dir.file("all.law"));
    // The raw law formats have no header and hold one byte per sample, so the counts must agree.
    // This has to stop the test on failure, since the loop below indexes soxCodes by sample.
    ASSERT_EQ(soxCodes.size(), every.size());
    std::vector<uint8_t> ourCodes(every.size());
    (alaw ? G711::encodeAlaw : G711::encodeUlaw)(static_cast<int64_t>(every.size()), every.data(), ourCodes.data());
    for (size_t i = 0; i < every.size(); ++i) {
        ASSERT_EQ(ourCodes[i], soxCodes[i]) << "sample " << every[i];
    }

    // All 256 codes, through sox's decoder and ours.
    std::vector<uint8_t> codes(256);
    // An int counter again, as a uint8_t would wrap from 255 to 0 and loop forever.
    for (int i = 0; i < 256; ++i) {
        codes[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    }
    TestSupport::writeBytes(dir.file("codes.law"), codes);
    // sox applies format options to the file name that follows them, so here the law options
    // describe the input and kRaw8k the output, the reverse of the encoding command.
    ASSERT_EQ(TestSupport::runCommand("sox -t " + std::string(c.soxType) + " -r 8000 -c 1 " + dir.file("codes.law") +
                                      " " + kRaw8k + " " + dir.file("codes.raw")),
              0);
    const std::vector<int16_t> soxLinear = bytesToSamples(TestSupport::readBytes(dir.file("codes.raw")));
    ASSERT_EQ(soxLinear.size(), 256u);
    std::vector<int16_t> ourLinear(256);
    (alaw ? G711::decodeAlaw : G711::decodeUlaw)(256, codes.data(), ourLinear.data());
    EXPECT_EQ(ourLinear, soxLinear);
}

// Here the codecs come from the registry and carry a whole stream, so lost, repeated or reordered
// samples show up as well as wrong codes.
TEST_P(G711PeerTest, SpeechStreamsMatchSoxBothWays)
{
    CORVEL_REQUIRE_PROGRAM("sox");
    const LawCase c = GetParam();
    TempDir dir;
    RtpPayloadManager registry(nullptr);
    registry.loadMap(RtpPayloadManager::builtInRtpMap());
    // The engine format is G.711's own 8000 Hz mono. A rate or channel conversion in between would
    // change samples, and a byte-for-byte match could no longer be expected.
    registry.setAudioFormat(8000, 1);
    std::unique_ptr<IEncoder> encoder(registry.createEncoderByName(c.codec, false));
    std::unique_ptr<IDecoder> decoder(registry.createDecoderByName(c.codec));
    ASSERT_TRUE(encoder && decoder && encoder->start() && decoder->start());

    std::vector<int16_t> pcm = speech(8000);
    for (int16_t& sample : pcm) {
        // Without this, speech samples near a decision boundary could get neighbouring codes from
        // sox and from us, though neither has an error.
        sample = atLawPrecision(sample, c.droppedBits);
    }
    TestSupport::writeBytes(dir.file("speech.raw"), samplesToBytes(pcm));
    ASSERT_EQ(TestSupport::runCommand("sox -D " + std::string(kRaw8k) + " " + dir.file("speech.raw") + " -t " +
                                      c.soxType + " -r 8000 -c 1 " + dir.file("speech.law")),
              0);
    const std::vector<uint8_t> soxStream = TestSupport::readBytes(dir.file("speech.law"));
    const std::vector<uint8_t> ourStream = concat(encodeAll(*encoder, pcm, 80));
    // One byte per sample with nothing left in the encoder, which holds only while the fixture is
    // a whole number of payloads.
    ASSERT_EQ(ourStream.size(), pcm.size());
    EXPECT_TRUE(ourStream == soxStream) << "our encoder and sox differ";

    // Our stream decoded by sox and by us.
    TestSupport::writeBytes(dir.file("ours.law"), ourStream);
    ASSERT_EQ(TestSupport::runCommand("sox -t " + std::string(c.soxType) + " -r 8000 -c 1 " + dir.file("ours.law") +
                                      " " + kRaw8k + " " + dir.file("ours.raw")),
              0);
    std::vector<Frame> frames;
    // Cuts the stream into 160-byte payloads, 20 ms each, whatever framing the encoder used. The
    // end iterator at + 160 requires a length that is a multiple of 160; the GSM test asserts this
    // of the same fixture.
    for (size_t at = 0; at < ourStream.size(); at += 160) {
        frames.push_back(Frame{std::vector<uint8_t>(ourStream.begin() + static_cast<std::ptrdiff_t>(at),
                                                    ourStream.begin() + static_cast<std::ptrdiff_t>(at + 160)),
                               160});
    }
    EXPECT_TRUE(decodeAll(*decoder, frames) == bytesToSamples(TestSupport::readBytes(dir.file("ours.raw"))));
}

INSTANTIATE_TEST_SUITE_P(Laws, G711PeerTest,
                         ::testing::Values(LawCase{"ul", "ctG711ulaw", 2}, LawCase{"al", "ctG711alaw", 3}),
                         [](const ::testing::TestParamInfo<LawCase>& info) { return std::string(info.param.soxType); });

// GSM 06.10 is specified bit for bit, so equality can be demanded where a lossy codec would
// normally get an SNR floor. The codec carries state from frame to frame, so both sides must start
// fresh and take the frames in order.
TEST(GsmPeerTest, SpeechStreamsMatchSoxBothWays)
{
    CORVEL_REQUIRE_PROGRAM("sox");
    TempDir dir;
    RtpPayloadManager registry(nullptr);
    registry.loadMap(RtpPayloadManager::builtInRtpMap());
    registry.setAudioFormat(8000, 1);
    std::unique_ptr<IEncoder> encoder(registry.createEncoderByName("ctGsm610", false));
    std::unique_ptr<IDecoder> decoder(registry.createDecoderByName("ctGsm610"));
    ASSERT_TRUE(encoder && decoder && encoder->start() && decoder->start());

    const std::vector<int16_t> pcm = speech(8000);
    // A partial last frame would stay in our encoder, and the frame count and decoded length
    // checked below would no longer match the input.
    ASSERT_EQ(pcm.size() % 160, 0u);
    TestSupport::writeBytes(dir.file("speech.raw"), samplesToBytes(pcm));
    ASSERT_EQ(TestSupport::runCommand("sox -D " + std::string(kRaw8k) + " " + dir.file("speech.raw") +
                                      " -t gsm -r 8000 -c 1 " + dir.file("speech.gsm")),
              0);
    const std::vector<Frame> ours = encodeAll(*encoder, pcm, 80);
    // Expects one 160-sample frame per payload from the framing the encoder comes with, as none is
    // set here.
    ASSERT_EQ(ours.size(), pcm.size() / 160);
    EXPECT_TRUE(concat(ours) == TestSupport::readBytes(dir.file("speech.gsm"))) << "our encoder and sox differ";

    // sox decodes our frames as we do.
    TestSupport::writeBytes(dir.file("ours.gsm"), concat(ours));
    ASSERT_EQ(TestSupport::runCommand("sox -t gsm -r 8000 -c 1 " + dir.file("ours.gsm") + " " + kRaw8k + " " +
                                      dir.file("ours.raw")),
              0);
    const std::vector<int16_t> soxDecoded = bytesToSamples(TestSupport::readBytes(dir.file("ours.raw")));
    const std::vector<int16_t> ourDecoded = decodeAll(*decoder, ours);
    ASSERT_EQ(ourDecoded.size(), pcm.size());
    EXPECT_TRUE(ourDecoded == soxDecoded) << "our decoder and sox differ";
}

// --- Ogg Opus, from RFC 3533 and RFC 7845 ---------------------------------

uint32_t oggCrc(const uint8_t* data, size_t n)
{
    // Ogg's checksum starts at zero, takes the high bit first and has no final inversion. The
    // common zlib CRC-32 shares the polynomial but differs in all three, so it cannot replace this
    // loop.
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

// Writes the low byte first and drops whatever lies above the given width: 960 in 8 bytes becomes
// C0 03 and six zeros.
void putLe(std::vector<uint8_t>& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// One packet per page.
void oggPage(std::vector<uint8_t>& file, const std::vector<uint8_t>& packet, uint8_t flags, uint64_t granule,
             uint32_t sequence)
{
    std::vector<uint8_t> page = {'O', 'g', 'g', 'S', 0, flags};
    putLe(page, granule, 8);
    // The stream serial number. Its value is arbitrary, but it must be the same on each page, or a
    // reader would see separate streams.
    putLe(page, 0x25250025u, 4);
    putLe(page, sequence, 4);
    // The checksum field, at offset 22 (4 + 1 + 1 + 8 + 4 + 4). It must be zero while the CRC is
    // computed and is filled in afterwards.
    putLe(page, 0, 4);
    // A packet's length is a run of 255s closed by a smaller value: 600 bytes give 255, 255, 90,
    // and 510 give 255, 255, 0, where the final 0 is what ends the packet. The segment count is a
    // single byte, so one page holds at most 65024 bytes of packet.
    std::vector<uint8_t> lacing(packet.size() / 255, 255);
    lacing.push_back(static_cast<uint8_t>(packet.size() % 255));
    page.push_back(static_cast<uint8_t>(lacing.size()));
    page.insert(page.end(), lacing.begin(), lacing.end());
    page.insert(page.end(), packet.begin(), packet.end());
    const uint32_t crc = oggCrc(page.data(), page.size());
    for (int i = 0; i < 4; ++i) {
        page[22 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
    }
    file.insert(file.end(), page.begin(), page.end());
}

std::vector<uint8_t> oggOpusFile(const std::vector<Frame>& frames, uint32_t inputRate, uint32_t samples48kPerFrame)
{
    // Version 1 and one channel, so the frames passed in must be mono.
    std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
    // With no pre-skip declared, a player drops nothing and the encoder's delay stays in its
    // output.
    putLe(head, 0, 2);  // pre-skip
    putLe(head, inputRate, 4);
    putLe(head, 0, 2);  // output gain
    head.push_back(0);  // mapping family
    std::vector<uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    putLe(tags, 4, 4);
    tags.insert(tags.end(), {'t', 'e', 's', 't'});
    putLe(tags, 0, 4);
    std::vector<uint8_t> file;
    uint32_t sequence = 0;
    oggPage(file, head, 0x02, 0, sequence++);
    oggPage(file, tags, 0x00, 0, sequence++);
    uint64_t granule = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        // Opus granule positions count 48 kHz samples up to the end of the page's packet, whatever
        // the input rate: 20 ms frames give 960, 1920 and so on.
        granule += samples48kPerFrame;
        // 0x04 marks the last page of the stream, as 0x02 marked the first.
        oggPage(file, frames[i].bytes, i + 1 == frames.size() ? 0x04 : 0x00, granule, sequence++);
    }
    return file;
}

// The packets of an Ogg stream, in order (header packets included).
std::vector<std::vector<uint8_t>> oggPackets(const std::vector<uint8_t>& file)
{
    std::vector<std::vector<uint8_t>> packets;
    // Lives outside the page loop because a packet may continue on the next page.
    std::vector<uint8_t> current;
    size_t at = 0;
    // 27 bytes is the fixed page header, whose last byte counts the segments. Checksums and serial
    // numbers are not looked at, so the file must hold a single stream.
    while (at + 27 <= file.size() && std::memcmp(file.data() + at, "OggS", 4) == 0) {
        const size_t segments = file[at + 26];
        size_t data = at + 27 + segments;
        if (data > file.size()) {
            break;
        }
        for (size_t s = 0; s < segments; ++s) {
            const size_t len = file[at + 27 + s];
            if (data + len > file.size()) {
                return packets;
            }
            current.insert(current.end(), file.begin() + static_cast<std::ptrdiff_t>(data),
                           file.begin() + static_cast<std::ptrdiff_t>(data + len));
            data += len;
            // A segment below 255 ends the packet; one of exactly 255 says that more follows,
            // possibly on the next page.
            if (len < 255) {
                packets.push_back(std::move(current));
                current.clear();
            }
        }
        at = data;
    }
    // A packet still open at the end of the file is dropped; the complete ones are returned.
    return packets;
}

TEST(OpusPeerTest, FfmpegsOwnDecoderPlaysOurPackets)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    TempDir dir;
    RtpPayloadManager registry(nullptr);
    registry.loadMap(RtpPayloadManager::builtInRtpMap());
    registry.setAudioFormat(16000, 1);
    std::unique_ptr<IEncoder> encoder(registry.createEncoderByName("ctOpus24000", false));
    ASSERT_TRUE(encoder);
    encoder->setFramingMs(20);
    ASSERT_TRUE(encoder->start());
    const std::vector<int16_t> pcm = speech(16000);
    const std::vector<Frame> frames = encodeAll(*encoder, pcm, 160);
    // 20 ms at 16000 Hz is 320 samples. The 960 given to oggOpusFile below is the same 20 ms at 48
    // kHz and must change along with the framing.
    ASSERT_EQ(frames.size(), pcm.size() / 320);

    TestSupport::writeBytes(dir.file("ours.opus"), oggOpusFile(frames, 16000, 960));
    // -c:a opus before the input picks ffmpeg's native decoder, not libopus.
    ASSERT_EQ(TestSupport::runCommand("ffmpeg -v error -y -c:a opus -i " + dir.file("ours.opus") +
                                      " -f s16le -ac 1 -ar 16000 " + dir.file("ours.raw")),
              0);
    const std::vector<int16_t> decoded = bytesToSamples(TestSupport::readBytes(dir.file("ours.raw")));
    // 960 samples at 16000 Hz allow 60 ms, or three frames, of difference in length.
    EXPECT_NEAR(static_cast<double>(decoded.size()), static_cast<double>(pcm.size()), 960.0);
    EXPECT_GE(alignedSnrDb(pcm, decoded, 1600), 8.0);
}

struct FfmpegEncoder
{
    // Becomes the test instance's suffix, so it must be unique and alphanumeric.
    const char* name;
    const char* arguments;
};

class OpusFromFfmpegTest : public ::testing::TestWithParam<FfmpegEncoder>
{
};

TEST_P(OpusFromFfmpegTest, OurDecoderPlaysFfmpegsPackets)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    TempDir dir;
    const std::vector<int16_t> pcm = speech(16000);
    TestSupport::writeBytes(dir.file("speech.raw"), samplesToBytes(pcm));
    ASSERT_EQ(TestSupport::runCommand("ffmpeg -v error -y -f s16le -ar 16000 -ac 1 -i " + dir.file("speech.raw") +
                                      " " + GetParam().arguments + " -f ogg " + dir.file("theirs.opus")),
              0);
    const auto packets = oggPackets(TestSupport::readBytes(dir.file("theirs.opus")));
    // Has to come before packets[0] is read, and leaves audio beyond the two header packets.
    ASSERT_GT(packets.size(), 10u);
    ASSERT_EQ(std::memcmp(packets[0].data(), "OpusHead", 8), 0);
    // Pre-skip is a little-endian field after the 8-byte magic, the version and the channel count.
    // It counts 48 kHz samples, hence the division by 3 below for 16000 Hz output: bytes 38 01
    // give 312, or 104 samples.
    const auto preSkip48k = static_cast<size_t>(packets[0][10] | (packets[0][11] << 8));

    RtpPayloadManager registry(nullptr);
    registry.loadMap(RtpPayloadManager::builtInRtpMap());
    registry.setAudioFormat(16000, 1);
    // Looked up by payload type, as for a received packet, so the built-in map is exercised too.
    std::unique_ptr<IDecoder> decoder(registry.createDecoderForPayloadType(118));
    ASSERT_TRUE(decoder && decoder->start());
    std::vector<int16_t> decoded;
    std::vector<int16_t> scratch(40000);
    // Starts at 2 to pass over OpusHead and OpusTags, which are not audio. Each packet's length is
    // taken from decode, since the two encoders need not use the same frame duration.
    for (size_t i = 2; i < packets.size(); ++i) {
        const int64_t n = decoder->decode(packets[i].data(), packets[i].size(), scratch.data(), scratch.size());
        ASSERT_GT(n, 0) << "packet " << i;
        decoded.insert(decoded.end(), scratch.begin(), scratch.begin() + n);
    }
    // The encoder's look-ahead comes first; beyond it the speech.
    const size_t skip = preSkip48k / 3;
    // Guards the erase below, whose end iterator would otherwise lie past the end.
    ASSERT_GT(decoded.size(), skip);
    decoded.erase(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(skip));
    // Only a shortfall is bounded, to 60 ms: the encoder may pad its last packet, so extra samples
    // at the end are no error.
    EXPECT_GE(decoded.size() + 960, pcm.size());
    EXPECT_GE(alignedSnrDb(pcm, decoded, 320), 6.0);
}

// ffmpeg treats its native Opus encoder as experimental and refuses it without -strict -2. It is
// also given 48000 Hz, while our decoder still delivers the 16000 Hz engine rate.
INSTANTIATE_TEST_SUITE_P(
    Encoders, OpusFromFfmpegTest,
    ::testing::Values(FfmpegEncoder{"native", "-c:a opus -strict -2 -ar 48000 -b:a 32k"},
                      FfmpegEncoder{"libopus", "-c:a libopus -b:a 24k -frame_duration 20 -application voip"}),
    [](const ::testing::TestParamInfo<FfmpegEncoder>& info) { return std::string(info.param.name); });

} // namespace
