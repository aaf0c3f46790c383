// RTP packets checked against programs that are not ours: python3 builds
// datagrams with struct for our parser, tshark reads the datagrams our builder
// writes, and ffmpeg streams real RTP over loopback.  A misreading shared by
// our builder and our parser is invisible to the round-trip tests alone.
#include "engine/media/RtpPacket.hpp"
#include "tests/engine/media/LoopbackUdp.hpp"
#include "tests/support/TestSupport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Reads the digits in pairs, so "d5" becomes 213. The bound i + 1 drops a lone last digit instead
// of reading past the end, and an empty string gives no bytes. A pair that does not start with a
// hex digit makes stoi throw, which fails the test.
Bytes fromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Lower case and two digits a byte with the leading zero kept (7 gives "07"), because the result
// is compared as text with python's bytes.hex() and tshark's payload field.
std::string toHex(const uint8_t* bytes, size_t n)
{
    std::string out;
    // Two digits and the terminating zero; one char less and snprintf would cut off the second
    // digit.
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof(two), "%02x", bytes[i]);
        out += two;
    }
    return out;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines are dropped, so the line counts the tests check are counts of packets.
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Keeps empty fields, since the tests address fields by position: "a,,b" gives three. An empty
// line gives no field.
std::vector<std::string> splitFields(const std::string& line, char separator)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, separator)) {
        fields.push_back(field);
    }
    // getline reports nothing after a separator that ends the line, so "a,b," would come out as
    // two fields; the third, empty one is added here.
    if (!line.empty() && line.back() == separator) {
        fields.emplace_back();
    }
    return fields;
}

// Datagrams built by python's struct module, one per line:
// hex, marker, pt, seq, ts, ssrc, csrcs (':'-joined), profile, words,
// payload hex, padding length.
const char* kPythonBuilder = R"PY(
import random, struct
random.seed(4)
def packet(marker, pt, seq, ts, ssrc, csrcs, ext, payload, pad):
    first = 0x80 | (0x20 if pad else 0) | (0x10 if ext is not None else 0) | len(csrcs)
    out = struct.pack('!BBHII', first, (0x80 if marker else 0) | pt, seq, ts, ssrc)
    out += b''.join(struct.pack('!I', c) for c in csrcs)
    profile, words = 0, 0
    if ext is not None:
        profile, body = ext
        words = len(body) // 4
        out += struct.pack('!HH', profile, words) + body
    out += payload
    if pad:
        out += bytes(pad - 1) + bytes([pad])
    print(','.join([out.hex(), str(int(marker)), str(pt), str(seq), str(ts), str(ssrc),
                    ':'.join(str(c) for c in csrcs), str(profile), str(words), payload.hex(), str(pad)]))
packet(False, 0, 0, 0, 1, [], None, b'\xd5' * 160, 0)
packet(True, 8, 65535, 4294967295, 4294967295, [1, 2], None, b'\x01\x02', 0)
packet(True, 96, 65534, 1 << 31, 0xdeadbeef, [], (0x0778, bytes(range(36))), b'blob', 0)
packet(False, 127, 1, 2, 3, list(range(1, 16)), (0xBEDE, b''), b'\xff', 4)
packet(True, 111, 300, 48000, 77, [5], (0x1000, b'\x10\x20\x30\x40'), bytes(range(20)), 1)
packet(False, 0, 9, 9, 9, [], None, b'', 7)
for i in range(20):
    csrcs = [random.getrandbits(32) for _ in range(random.randrange(16))]
    ext = (random.getrandbits(16), random.randbytes(4 * random.randrange(5))) if random.random() < 0.5 else None
    packet(random.random() < 0.5, random.randrange(128), random.getrandbits(16), random.getrandbits(32),
           random.getrandbits(32), csrcs, ext, random.randbytes(random.randrange(200)),
           random.randrange(1, 256) if random.random() < 0.3 else 0)
)PY";

// The script prints the values it packed beside the datagram, so the expected side of these
// comparisons comes from python alone.
TEST(RtpPeerTest, ParsesWhatPythonBuilds)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    TestSupport::TempDir dir;
    const std::string script = dir.file("build_rtp.py");
    // The temporary stream is destroyed at the end of this statement, which writes the script out
    // before python3 opens it.
    std::ofstream(script) << kPythonBuilder;
    std::string output;
    ASSERT_EQ(TestSupport::runCommand("python3 '" + script + "'", &output), 0);
    const auto lines = splitLines(output);
    // Six packets spelled out in the script and twenty from its loop.
    ASSERT_EQ(lines.size(), 26u);
    for (const std::string& line : lines) {
        SCOPED_TRACE(line.substr(0, 60));
        const auto f = splitFields(line, ',');
        ASSERT_EQ(f.size(), 11u);
        const Bytes datagram = fromHex(f[0]);
        RtpPacket packet;
        ASSERT_TRUE(packet.setBytes(datagram.data(), datagram.size()));
        RtpHeader header;
        ASSERT_EQ(packet.header(header), RtpParseResult::ok);
        EXPECT_EQ(header.version, 2);
        EXPECT_EQ(header.marker, f[1] == "1");
        EXPECT_EQ(header.payloadType, std::stoul(f[2]));
        EXPECT_EQ(header.sequence, std::stoul(f[3]));
        EXPECT_EQ(header.timestamp, std::stoul(f[4]));
        EXPECT_EQ(header.ssrc, std::stoul(f[5]));
        std::vector<std::string> csrcs = f[6].empty() ? std::vector<std::string>{} : splitFields(f[6], ':');
        // Asserted rather than expected: the loop below runs to the text's count and must not
        // index CSRCs the header does not have.
        ASSERT_EQ(header.csrcCount, csrcs.size());
        for (size_t i = 0; i < csrcs.size(); ++i) {
            EXPECT_EQ(header.csrcs[i], std::stoul(csrcs[i]));
        }
        // A packet without an extension prints 0 and 0, so the parser must report zeros too. An
        // extension with an empty body still has its profile: 0xBEDE with 0 words.
        EXPECT_EQ(header.extensionProfile, std::stoul(f[7]));
        EXPECT_EQ(header.extensionWords, std::stoul(f[8]));
        auto payload = packet.payload();
        // The payload must stop before the padding: the packet with payload ff and padding 4 ends
        // in ff 00 00 00 04, and "ff" alone may come back.
        EXPECT_EQ(toHex(payload.data(), payload.size()), f[9]);
        // The length includes the count byte itself, so a padding of 1 is the single byte 01.
        EXPECT_EQ(header.paddingLength, std::stoul(f[10]));
    }
}

// The builder's bytes become a hex dump, text2pcap turns the dump into a capture, and tshark's
// reading of the capture is compared with the values the builder was given.
TEST(RtpPeerTest, TsharkReadsWhatWeBuild)
{
    CORVEL_REQUIRE_PROGRAM("tshark");
    CORVEL_REQUIRE_PROGRAM("text2pcap");
    struct Built
    {
        uint8_t pt;
        bool marker;
        uint32_t ssrc;
        uint16_t seq;
        uint32_t ts;
        // The extension before it is filled up to whole 32-bit words; empty means the packet has
        // none.
        Bytes ext;
        uint16_t profile;
        Bytes payload;
    };
    // The rows reach the largest SSRC, sequence and timestamp, and use extensions of 5 and 35
    // bytes, neither a multiple of 4.
    const std::vector<Built> built = {
        {0, false, 0x01020304, 1, 160, {}, 0, Bytes(160, 0xD5)},
        {8, true, 0xFFFFFFFF, 0xFFFF, 0xFFFFFFFF, {}, 0, {1, 2, 3}},
        // Not with the marker: byte 1 would read 200, which tshark (like any
        // RTP/RTCP demultiplexer) takes for an RTCP sender report.
        {200, false, 0xDEADBEEF, 0x8000, 0x80000000, {1, 2, 3, 4, 5}, 0x0778, {0xAA, 0xBB}},
        {96, false, 7, 2, 3, Bytes(35, 0x35), 0x0779, Bytes(100, 0x42)},
    };
    TestSupport::TempDir dir;
    {
        // text2pcap's input: one hex dump per packet, each starting at offset 0.
        std::ofstream dump(dir.file("packets.txt"));
        for (const Built& b : built) {
            RtpPacket packet;
            // The extension's length is needed here as well as in buildHeader, because the
            // payload's place in the datagram depends on it.
            ASSERT_TRUE(packet.setPayload(b.ext.size(), b.payload.data(), b.payload.size()));
            ASSERT_TRUE(packet.buildHeader(b.pt, b.marker, b.ssrc, b.seq, b.ts, b.ext.empty() ? nullptr : b.ext.data(),
                                           b.ext.size(), b.profile));
            dump << "0000";
            for (uint64_t i = 0; i < packet.size(); ++i) {
                // A space, two digits and the terminating zero.
                char hex[4];
                std::snprintf(hex, sizeof(hex), " %02x", packet.data()[i]);
                dump << hex;
            }
            dump << "\n";
        }
    }
    // The block above has closed the stream, so the dump is complete on disk. The -u option puts a
    // dummy UDP header, port 5004 on both sides, in front of the bytes.
    ASSERT_EQ(TestSupport::runCommand("text2pcap -q -u 5004,5004 '" + dir.file("packets.txt") + "' '" +
                                      dir.file("packets.pcap") + "' 2>&1"),
              0);
    std::string output;
    // Nothing in the capture says that port 5004 carries RTP, so -d names the dissector. Warnings
    // go to /dev/null to stay out of the parsed fields.
    ASSERT_EQ(TestSupport::runCommand("tshark -r '" + dir.file("packets.pcap") +
                                          "' -d udp.port==5004,rtp -T fields -E separator=';' -e rtp.version "
                                          "-e rtp.padding -e rtp.cc -e rtp.marker -e rtp.p_type -e rtp.seq "
                                          "-e rtp.timestamp -e rtp.ssrc -e rtp.ext -e rtp.ext.profile -e rtp.ext.len "
                                          "-e rtp.payload 2>/dev/null",
                                      &output),
              0);
    const auto lines = splitLines(output);
    ASSERT_EQ(lines.size(), built.size()) << output;
    for (size_t i = 0; i < built.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const Built& b = built[i];
        const auto f = splitFields(lines[i], ';');
        // Absent fields keep their separators, so a packet without an extension still has twelve,
        // with f[9] and f[10] empty.
        ASSERT_EQ(f.size(), 12u);
        EXPECT_EQ(f[0], "2");
        EXPECT_EQ(f[1], "0");
        EXPECT_EQ(f[2], "0");
        EXPECT_EQ(f[3], b.marker ? "1" : "0");
        // The field has seven bits; the top bit of that byte is the marker. The row with 200
        // (0xC8) therefore reads back as 72 (0x48).
        EXPECT_EQ(std::stoul(f[4]), static_cast<unsigned long>(b.pt & 0x7F));
        EXPECT_EQ(std::stoul(f[5]), b.seq);
        EXPECT_EQ(std::stoul(f[6]), b.ts);
        EXPECT_EQ(std::stoul(f[7], nullptr, 16), b.ssrc);
        EXPECT_EQ(f[8], b.ext.empty() ? "0" : "1");
        // Without an extension these two fields are empty, and stoul would throw on them.
        if (!b.ext.empty()) {
            EXPECT_EQ(std::stoul(f[9], nullptr, 16), b.profile);
            // The length counts words, rounded up: 5 bytes make 2 words and 35 make 9.
            EXPECT_EQ(std::stoul(f[10]), (b.ext.size() + 3) / 4);
        }
        // This also shows that the three fill bytes after the 5-byte extension are not read as
        // payload.
        EXPECT_EQ(f[11], toHex(b.payload.data(), b.payload.size()));
    }
}

TEST(RtpPeerTest, ParsesFfmpegStream)
{
    CORVEL_REQUIRE_PROGRAM("ffmpeg");
    // Made before ffmpeg runs, because its port goes into the URL.
    LoopbackUdp::Receiver receiver;
    ASSERT_GT(receiver.port(), 0);
    const std::string source = "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.5 -c:a pcm_mulaw";
    // 172-byte datagrams: a 12-byte header and 160 bytes (20 ms) of G.711.
    ASSERT_EQ(TestSupport::runCommand("ffmpeg -nostdin -hide_banner -loglevel error " + source +
                                      " -f rtp 'rtp://127.0.0.1:" + std::to_string(receiver.port()) +
                                      "?pkt_size=172' >/dev/null 2>&1"),
              0);
    std::string reference;
    // The same source and encoder without RTP, so standard output holds the bare encoded bytes.
    ASSERT_EQ(TestSupport::runCommand("ffmpeg -nostdin -hide_banner -loglevel error " + source + " -f mulaw -",
                                      &reference),
              0);
    // Half a second at 8000 samples a second, one byte a sample.
    ASSERT_EQ(reference.size(), 4000u);

    // ffmpeg cuts a datagram short at the end of each of its audio frames, so
    // the sizes vary; the timestamps must follow the samples carried.
    const auto datagrams = receiver.drain();
    // 4000 bytes in pieces of at most 160 need at least 25 datagrams.
    ASSERT_GE(datagrams.size(), 25u);
    std::string joined;
    RtpHeader first;
    uint32_t expectedTimestamp = 0;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        SCOPED_TRACE(i);
        RtpPacket packet;
        ASSERT_TRUE(packet.setBytes(datagrams[i].data(), datagrams[i].size()));
        RtpHeader header;
        ASSERT_EQ(packet.header(header), RtpParseResult::ok);
        // An RTP stream may start at an arbitrary sequence and timestamp, so both are followed
        // from the first packet's values.
        if (i == 0) {
            first = header;
            expectedTimestamp = header.timestamp;
        }
        EXPECT_EQ(header.version, 2);
        EXPECT_EQ(header.payloadType, 0) << "PCMU";
        EXPECT_EQ(header.ssrc, first.ssrc);
        // The cast wraps like the 16-bit field: from a first sequence of 65530, the packet at i =
        // 10 carries 4.
        EXPECT_EQ(header.sequence, static_cast<uint16_t>(first.sequence + i));
        EXPECT_EQ(header.timestamp, expectedTimestamp);
        EXPECT_EQ(header.payloadOffset, 12u);
        auto payload = packet.payload();
        EXPECT_LE(payload.size(), 160u);
        // Header and payload fill the datagram, which leaves no room for padding.
        EXPECT_EQ(payload.size() + 12, datagrams[i].size());
        expectedTimestamp += static_cast<uint32_t>(payload.size()); // one G.711 byte per sample
        joined.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    }
    // Compared as a bool, so a failure prints this sentence and not 4000 raw bytes. A lost or
    // reordered datagram fails here too.
    EXPECT_TRUE(joined == reference) << "the payloads are exactly the G.711 bytes ffmpeg encoded";
}

} // namespace
