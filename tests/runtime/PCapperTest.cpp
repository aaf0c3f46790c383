/*
 * Checks PCapper mainly through its file on disk: a test opens a path, writes payloads, reads the
 * bytes or the size back, often while the writer is still open, and compares them with the pcap
 * layout. The little-endian readers serve the file and record headers, the big-endian one the
 * Ethernet, IPv4 and UDP fields inside a record. Sizes rest on two constants: a 24-byte file
 * header, which bytesWritten leaves out, and 58 bytes of headers before each payload. Where
 * capinfos or tshark is used, its text output is parsed to confirm the same numbers.
 */
#include "runtime/PCapper.hpp"

#include "tests/support/TestSupport.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace
{

uint64_t fileSize(const std::string& path)
{
    // The overload taking an error code reports failure without throwing, so a missing file reads
    // as 0. The sizes expected below are at least the 24 bytes of the header and cannot be
    // confused with that 0.
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}

uint32_t le32(const std::vector<uint8_t>& bytes, size_t at)
{
    // Each byte is widened to 32 unsigned bits before its shift; a plain byte promotes to int,
    // where 0xA1 shifted by 24 would not fit. The bytes D4 C3 B2 A1 give 0xA1B2C3D4. The caller
    // must make sure that at + 3 lies inside the vector.
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

uint16_t le16(const std::vector<uint8_t>& bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

uint16_t be16(const std::vector<uint8_t>& bytes, size_t at)
{
    // Network order, high byte first: the bytes 03 E6 give 3 x 256 + 230 = 998, the source port.
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::vector<uint8_t> payloadOf(size_t length, uint8_t seed)
{
    std::vector<uint8_t> payload(length);
    for (size_t i = 0; i < length; ++i) {
        // The cast keeps the value modulo 256. As 7 shares no factor with 256, the pattern repeats
        // only after 256 bytes, so a payload shifted by a few bytes fails the comparison. Seed 3
        // gives 3, 10, 17 and so on.
        payload[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return payload;
}

std::string hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        // High half first and no separators, so 0x80 becomes "80" and 0x0A becomes "0a", the form
        // in which tshark prints a payload.
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// The value after "<label>:" in capinfos' report.
std::string capinfosField(const std::string& report, const std::string& label)
{
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        // Searching backwards from position 0 can match only at the start of the line. The colon
        // is part of the match, so a label that merely begins a longer one is passed over.
        if (line.rfind(label + ":", 0) == 0) {
            // The search begins just past the colon, at index 18 for "Number of packets", and
            // skips the padding blanks.
            const size_t start = line.find_first_not_of(' ', label.size() + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    // Differs from the values the tests expect, so a failed comparison names the label that was
    // not found. A label with nothing after it gives an empty string instead.
    return "<missing " + label + ">";
}

TEST(PCapperTest, NewFileHoldsExactlyTheHeader)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("rx.pcap");
    PCapper capper;
    ASSERT_TRUE(capper.open(path, true, 10));
    EXPECT_TRUE(capper.isOpen());
    EXPECT_EQ(capper.path(), path);
    EXPECT_EQ(capper.bytesWritten(), 0u);

    // Read while the writer is open, so the header must have reached the file by the time open
    // returned.
    const std::vector<uint8_t> bytes = TestSupport::readBytes(path);
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(le32(bytes, 0), 0xA1B2C3D4u);
    EXPECT_EQ(le16(bytes, 4), 2);
    EXPECT_EQ(le16(bytes, 6), 4);
    EXPECT_EQ(le32(bytes, 8), 0u);
    EXPECT_EQ(le32(bytes, 12), 0u);
    // This field and the next are what capinfos reports further down as the packet size limit and
    // the Ethernet encapsulation.
    EXPECT_EQ(le32(bytes, 16), 2097152u);
    EXPECT_EQ(le32(bytes, 20), 1u);
}

// A 100-byte payload makes a 158-byte record: lengths 142, IPv4 total 128,
// UDP 108, TTL 63, protocol UDP, ports 998 to 999, zero addresses and
// checksums, stamped with the wall clock.
TEST(PCapperTest, RecordLayout)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("tx.pcap");
    PCapper capper;
    ASSERT_TRUE(capper.open(path, true, 0));
    const std::vector<uint8_t> payload = payloadOf(100, 3);
    struct timeval before;
    ::gettimeofday(&before, nullptr);
    capper.write(payload.data(), payload.size());
    struct timeval after;
    ::gettimeofday(&after, nullptr);
    EXPECT_EQ(capper.bytesWritten(), 158u);

    const std::vector<uint8_t> bytes = TestSupport::readBytes(path);
    ASSERT_EQ(bytes.size(), 24u + 158u);
    // Each offset builds on the one before: record 24, Ethernet 40, IPv4 54, UDP 74, payload 82,
    // and 82 + 100 is the file's 182 bytes. A change in one header's size moves the offsets after
    // it.
    const size_t r = 24;
    // The stamp must lie between the two clock readings, which holds even if a second ticks over
    // in between. The microseconds get only a range check, since they fall back towards 0 at such
    // a tick.
    EXPECT_GE(le32(bytes, r), static_cast<uint32_t>(before.tv_sec));
    EXPECT_LE(le32(bytes, r), static_cast<uint32_t>(after.tv_sec));
    EXPECT_LT(le32(bytes, r + 4), 1000000u);
    EXPECT_EQ(le32(bytes, r + 8), 142u);
    EXPECT_EQ(le32(bytes, r + 12), 142u);
    const size_t eth = r + 16;
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + eth, bytes.begin() + eth + 12), std::vector<uint8_t>(12, 0));
    EXPECT_EQ(be16(bytes, eth + 12), 0x0800);
    const size_t ip = eth + 14;
    EXPECT_EQ(bytes[ip], 0x45);
    EXPECT_EQ(bytes[ip + 1], 0);
    EXPECT_EQ(be16(bytes, ip + 2), 128);
    EXPECT_EQ(be16(bytes, ip + 4), 0);
    EXPECT_EQ(be16(bytes, ip + 6), 0);
    EXPECT_EQ(bytes[ip + 8], 63);
    EXPECT_EQ(bytes[ip + 9], 17);
    EXPECT_EQ(be16(bytes, ip + 10), 0);
    EXPECT_EQ(le32(bytes, ip + 12), 0u);
    EXPECT_EQ(le32(bytes, ip + 16), 0u);
    const size_t udp = ip + 20;
    EXPECT_EQ(be16(bytes, udp), 998);
    EXPECT_EQ(be16(bytes, udp + 2), 999);
    EXPECT_EQ(be16(bytes, udp + 4), 108);
    EXPECT_EQ(be16(bytes, udp + 6), 0);
    // Comparing up to the end of the file also shows that no padding follows the payload.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + udp + 8, bytes.end()), payload);
}

// Lengths the headers carry in 16 bits wrap; the 32-bit record lengths do not.
TEST(PCapperTest, SixteenBitLengthsWrap)
{
    struct Case
    {
        size_t length;
        uint16_t ipLength;
        uint16_t udpLength;
    };
    // The IPv4 length is the payload plus 28 and the UDP length the payload plus 8, both modulo
    // 65536. 65507 is the largest payload that fits, as 65507 + 28 = 65535; one byte more gives 0.
    // The UDP length wraps only at 65528. For 70000 the results are 70028 - 65536 = 4492 and 70008
    // - 65536 = 4472.
    const Case cases[] = {
        {1, 29, 9},
        {65507, 65535, 65515},
        {65508, 0, 65516},
        {65528, 20, 0},
        {70000, 4492, 4472},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.length);
        uint8_t out[PCapper::kRecordOverheadBytes];
        // Builds the headers in the caller's buffer from the length alone, so no payload or file
        // is needed. Offsets below count from the record itself, without the 24 bytes of a file
        // header.
        PCapper::buildRecordHeader(out, test.length, 1, 2);
        const std::vector<uint8_t> bytes(out, out + sizeof(out));
        EXPECT_EQ(le32(bytes, 8), test.length + 42);
        EXPECT_EQ(le32(bytes, 12), test.length + 42);
        EXPECT_EQ(be16(bytes, 16 + 14 + 2), test.ipLength);
        EXPECT_EQ(be16(bytes, 16 + 14 + 20 + 4), test.udpLength);
    }
}

// An independent reader agrees: capinfos reads the file header and counts
// the records, tshark decodes each record as the datagram it pretends to be.
TEST(PCapperTest, CapinfosAndTsharkReadTheFile)
{
    CORVEL_REQUIRE_PROGRAM("capinfos");
    CORVEL_REQUIRE_PROGRAM("tshark");
    TestSupport::TempDir dir;
    const std::string path = dir.file("group-rx.pcap");
    const std::vector<std::vector<uint8_t>> payloads = {payloadOf(1, 0x80), payloadOf(172, 9), payloadOf(1400, 200)};
    {
        // The inner scope keeps the writer open for the first report and destroys it before the
        // second, so the count of 3 is checked in both states.
        PCapper capper;
        ASSERT_TRUE(capper.open(path, true, 10));
        for (const auto& payload : payloads) {
            capper.write(payload.data(), payload.size());
        }
        // Complete on disk before the writer closes: every record is flushed.
        std::string report;
        ASSERT_EQ(TestSupport::runCommand("capinfos '" + path + "' 2>/dev/null", &report), 0);
        EXPECT_EQ(capinfosField(report, "Number of packets"), "3");
    }

    std::string report;
    ASSERT_EQ(TestSupport::runCommand("capinfos '" + path + "' 2>/dev/null", &report), 0);
    EXPECT_EQ(capinfosField(report, "File type"), "Wireshark/tcpdump/... - pcap");
    EXPECT_EQ(capinfosField(report, "File encapsulation"), "Ethernet");
    EXPECT_EQ(capinfosField(report, "File timestamp precision"), "microseconds (6)");
    EXPECT_EQ(capinfosField(report, "Packet size limit"), "file hdr: 2097152 bytes");
    EXPECT_EQ(capinfosField(report, "Number of packets"), "3");
    // Frame bytes without the 16-byte record headers: 126 + 1573 = 1699.
    EXPECT_EQ(capinfosField(report, "Data size"), std::to_string(3 * 42 + 1 + 172 + 1400) + " bytes");

    std::string fields;
    // With -n addresses and ports stay numeric, and the order of the -e options sets the order of
    // the columns compared below.
    ASSERT_EQ(TestSupport::runCommand("tshark -n -r '" + path +
                                          "' -T fields -E separator=, -e frame.len -e eth.type -e ip.len"
                                          " -e ip.ttl -e ip.proto -e ip.src -e ip.dst -e udp.srcport"
                                          " -e udp.dstport -e udp.length -e udp.payload 2>/dev/null",
                                      &fields),
              0);
    std::istringstream lines(fields);
    for (const auto& payload : payloads) {
        SCOPED_TRACE(payload.size());
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        const size_t n = payload.size();
        // For the 1-byte payload, n + 42, n + 28 and n + 8 give 43, 29 and 9, and the last column
        // is 80.
        EXPECT_EQ(line, std::to_string(n + 42) + ",0x0800," + std::to_string(n + 28) + ",63,17,0.0.0.0,0.0.0.0," +
                            "998,999," + std::to_string(n + 8) + "," + hex(payload));
    }
    std::string extra;
    EXPECT_FALSE(std::getline(lines, extra)) << extra;
}

// With a limit of 1 MB and 1000-byte payloads (1058 bytes a record), 945
// records fit (999,810 bytes); the 946th starts the file again, which then
// holds the header and that record alone.
TEST(PCapperTest, RestartsTheFileAtTheSizeLimit)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("limited.pcap");
    PCapper capper;
    ASSERT_TRUE(capper.open(path, true, 1));
    EXPECT_EQ(capper.maxBytes(), 1000000u);
    const std::vector<uint8_t> payload = payloadOf(1000, 1);
    for (int i = 0; i < 945; ++i) {
        capper.write(payload.data(), payload.size());
    }
    EXPECT_EQ(capper.bytesWritten(), 999810u);
    EXPECT_EQ(fileSize(path), 24u + 999810u);

    // Another seed tells this record from the 945 before it, so old content left at the start of
    // the file would fail the comparison below.
    const std::vector<uint8_t> last = payloadOf(1000, 77);
    capper.write(last.data(), last.size());
    // The count restarts with the file; without the restart it would be 1,000,868.
    EXPECT_EQ(capper.bytesWritten(), 1058u);
    const std::vector<uint8_t> bytes = TestSupport::readBytes(path);
    ASSERT_EQ(bytes.size(), 24u + 1058u);
    EXPECT_EQ(le32(bytes, 0), 0xA1B2C3D4u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 24 + 58, bytes.end()), last);

    // The byte checks above already prove the restart, so the test runs to its end without
    // capinfos too.
    if (TestSupport::haveProgram("capinfos")) {
        std::string report;
        ASSERT_EQ(TestSupport::runCommand("capinfos '" + path + "' 2>/dev/null", &report), 0);
        EXPECT_EQ(capinfosField(report, "Number of packets"), "1");
    }
}

// maxMb x 1,000,000 is worked out in 64 bits: 4295 MB is above 2^32 bytes
// and would wrap to a 32,704-byte limit in 32 bits.
TEST(PCapperTest, LargeLimitsDoNotWrap)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("large.pcap");
    struct Case
    {
        uint32_t maxMb;
        uint64_t maxBytes;
    };
    // 4294 is the last whole number of MB below 2^32 bytes, and the final case is the largest
    // uint32_t. With 0 the 40 records must stay as well, so 0 means no limit, not an empty file.
    const Case cases[] = {{0, 0}, {4294, 4294000000u}, {4295, 4295000000u}, {4294967295u, 4294967295000000u}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.maxMb);
        PCapper capper;
        // The cases share one path, so opening with true must empty what the previous case left,
        // or the size below would grow from case to case.
        ASSERT_TRUE(capper.open(path, true, test.maxMb));
        EXPECT_EQ(capper.maxBytes(), test.maxBytes);
        const std::vector<uint8_t> payload = payloadOf(1000, 5);
        // 40 records take 42,320 bytes, enough to expose a limit wrapped to 32,704: only 30
        // records (31,740 bytes) fit in that, so the file would restart at the 31st and end with
        // 10.
        for (int i = 0; i < 40; ++i) {
            capper.write(payload.data(), payload.size());
        }
        EXPECT_EQ(capper.bytesWritten(), 40u * 1058u);
        EXPECT_EQ(fileSize(path), 24u + 40u * 1058u);
        // reopen keeps the limit and starts from empty.
        ASSERT_TRUE(capper.reopen(true));
        EXPECT_EQ(capper.maxBytes(), test.maxBytes);
        EXPECT_EQ(fileSize(path), 24u);
    }
}

// Writes that have nothing to write to, or nothing to write, do nothing.
TEST(PCapperTest, WritesWithoutAFileOrPayloadDoNothing)
{
    TestSupport::TempDir dir;
    const std::vector<uint8_t> payload = payloadOf(10, 0);

    PCapper failed;
    EXPECT_FALSE(failed.open(dir.file("missing/folder/rx.pcap"), true, 1));
    EXPECT_FALSE(failed.isOpen());
    failed.write(payload.data(), payload.size());
    EXPECT_EQ(failed.bytesWritten(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));

    const std::string path = dir.file("empty.pcap");
    PCapper capper;
    ASSERT_TRUE(capper.open(path, true, 1));
    // Each call breaks one condition alone: a null pointer with a length, then a valid pointer
    // with length 0.
    capper.write(nullptr, 10);
    capper.write(payload.data(), 0);
    EXPECT_EQ(fileSize(path), 24u);
    capper.close();
    capper.write(payload.data(), payload.size());
    EXPECT_EQ(fileSize(path), 24u);

    // Opened for reading: the file is left as it is, writes included.
    PCapper reader;
    EXPECT_TRUE(reader.open(path, false, 0));
    EXPECT_TRUE(reader.isOpen());
    reader.write(payload.data(), payload.size());
    EXPECT_EQ(fileSize(path), 24u);
    // With false a missing file is a failure, where true would create it.
    EXPECT_FALSE(reader.open(dir.file("absent.pcap"), false, 0));
}

// A restart that cannot create the file drops the record and leaves the
// writer without a file.
TEST(PCapperTest, FailedRestartLeavesNoFile)
{
    TestSupport::TempDir dir;
    const std::string folder = dir.file("captures");
    std::filesystem::create_directory(folder);
    const std::string path = folder + "/rx.pcap";
    PCapper capper;
    ASSERT_TRUE(capper.open(path, true, 1));
    const std::vector<uint8_t> payload = payloadOf(1000, 1);
    // Fills the file to 999,810 bytes, so that the next write has to restart it. With fewer
    // records that write would go to the file already open, and the missing folder would not
    // matter.
    for (int i = 0; i < 945; ++i) {
        capper.write(payload.data(), payload.size());
    }
    std::filesystem::remove_all(folder);
    capper.write(payload.data(), payload.size());
    EXPECT_FALSE(capper.isOpen());
    EXPECT_EQ(capper.bytesWritten(), 0u);
    capper.write(payload.data(), payload.size());
    EXPECT_FALSE(std::filesystem::exists(folder));
}

} // namespace
