// The talker header extension: bodies written for every row of the length
// table and the alias and specializer cases, compared with golden bytes
// written out by hand, read back by our reader and by a python3 reader of the
// tests' own (tests/engine/media/header_extension_reader.py) that shares no
// code with ours.
#include "engine/media/RtpHeaderExtension.hpp"
#include "engine/media/RtpHeader.hpp"
#include "engine/media/RtpPacket.hpp"
#include "runtime/utils/Guid.hpp"
#include "runtime/utils/Text.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Hex text with spaces for reading, to bytes.
Bytes fromHex(const std::string& spaced)
{
    // The tables space their hex by field, so blanks are dropped first and the byte count below is
    // half of the digits alone.
    std::string hex;
    for (char c : spaced) {
        if (c != ' ') {
            hex += c;
        }
    }
    // hexToBytes writes through a raw pointer, so the buffer must have its full size before the
    // call. The count it returns then sets the final size.
    Bytes out(hex.size() / 2);
    out.resize(Utils::hexToBytes(hex.c_str(), out.data()));
    return out;
}

// Lower-case hex, as python's bytes.hex() writes it.
std::string toHex(const uint8_t* bytes, size_t n)
{
    std::string hex = Utils::toHex(bytes, n);
    for (char& c : hex) {
        // The cast to unsigned char matters because std::tolower has undefined behaviour for a
        // negative value other than EOF, and plain char may be signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return hex;
}

// The same line the python reader prints.
std::string describe(RtpHeaderExtensionResult result, const RtpHeaderExtension& ext)
{
    // A result other than ok returns its one word here, so ext is not looked at after a refusal.
    // The words must match the decoded column of kReadCases and what the python script prints.
    switch (result) {
    case RtpHeaderExtensionResult::ok:
        break;
    case RtpHeaderExtensionResult::absent:
        return "absent";
    case RtpHeaderExtensionResult::otherProfile:
        return "profile";
    case RtpHeaderExtensionResult::badLength:
        return "length";
    case RtpHeaderExtensionResult::fieldPastEnd:
        return "short";
    }
    char line[256];
    // Four hex digits and the terminator fit, which is enough for the two 16-bit fields that share
    // this buffer. Each is copied to a std::string before the next use.
    char hex[8];
    std::string alias = "-";
    std::string spc = "-";
    if (ext.hasAlias) {
        // An alias that is present but empty prints as two quotes, so it can't be mistaken for the
        // dash of a missing alias.
        alias = ext.aliasTextLength == 0 ? "''" : toHex(ext.alias.data(), ext.aliasTextLength);
        // The specializer lives inside the alias field, so it is looked at only when there is an
        // alias. A dash in spc therefore means no alias, or an alias that left no room for a
        // specializer.
        if (ext.hasAliasSpecializer) {
            std::snprintf(hex, sizeof(hex), "%04x", ext.aliasSpecializer);
            spc = hex;
        }
    }
    std::string tag = "-";
    if (ext.hasSubChannelTag) {
        std::snprintf(hex, sizeof(hex), "%04x", ext.subChannelTag);
        tag = hex;
    }
    char txid[12] = "-";
    if (ext.hasTxId) {
        std::snprintf(txid, sizeof(txid), "%08x", ext.txId);
    }
    // With a 16-byte alias, a node id and the other fields present, the text is 134 characters,
    // well inside the 256. The string behind the node id's c_str() is a temporary that lives until
    // the end of this whole statement, so the pointer is still good while snprintf runs.
    std::snprintf(line, sizeof(line), "flags=%04x pri=%d ext=%02x alias=%s spc=%s node=%s tag=%s txid=%s", ext.flags,
                  ext.priority, ext.extensionFlags, alias.c_str(), spc.c_str(),
                  ext.hasNodeId ? toHex(ext.nodeId.data(), 16).c_str() : "-", tag.c_str(), txid);
    return line;
}

// Hand-written pieces of the golden bodies.
const char* const kNodeText = "{00112233-4455-6677-8899-aabbccddeeff}";
// The bytes stand in the same order as the digits of kNodeText, with no byte swapping in the first
// three groups. This is a macro and not a constant so that it can be joined to neighbouring string
// literals, in golden bodies and decoded lines alike.
#define NODE "00112233445566778899aabbccddeeff"
#define ALICE1 "416c69636531 00000000000000000000" // "Alice1" and 10 zero bytes

// One row gives the writer's inputs and two expectations that are checked apart: the bytes in
// golden and the reader's view in decoded. A new row is picked up by the write test, the read test
// and the python test.
struct WriteCase
{
    const char* name;
    // These pass through transmitFlags before they are written, so the first two golden bytes can
    // differ. 0xFFFF comes out as ff8d, and 0x0000 with a specializer comes out as 0020.
    uint16_t callerFlags;
    uint8_t priority;
    const char* alias;  // null: no alias
    bool withSpecializer;
    uint16_t specializer;
    const char* nodeText;  // null: no node id
    // Zero means the field is left out, because the extension flags are worked out from the value
    // itself. The same holds for txId.
    uint16_t tag;
    uint32_t txId;
    // The fixed part is 4 bytes, then 16 for an alias, 16 for a node id, 2 for a tag and 4 for a
    // tx id. Tag and tx id together give 4 + 2 + 4 = 10, which is padded to 12 in golden.
    size_t bodyLength;  // L, before padding
    const char* golden; // padded body
    const char* decoded;
};

// A body is flags (2 bytes), priority (1), extension flags (1), then alias, node id, tag and tx id
// in that order, marked by bits 01, 02, 04 and 08. In the alias field the specializer is the two
// bytes after the first zero byte. "Alice1" ends at byte 6, so bytes 7 and 8 read back as
// spc=0000, while 16 letters leave no zero byte and give a dash. With a specializer the text is
// cut to 13 bytes, since 13 + 1 + 2 = 16.
const WriteCase kWriteCases[] = {
    // Every row of the length table.
    {"none", 0x0001, 5, nullptr, false, 0, nullptr, 0, 0, 4, "0001 05 00",
     "flags=0001 pri=5 ext=00 alias=- spc=- node=- tag=- txid=-"},
    {"tag", 0x0001, 5, nullptr, false, 0, nullptr, 0xBEEF, 0, 6, "0001 05 04 beef 0000",
     "flags=0001 pri=5 ext=04 alias=- spc=- node=- tag=beef txid=-"},
    {"txid", 0x0001, 5, nullptr, false, 0, nullptr, 0, 0x01020304, 8, "0001 05 08 01020304",
     "flags=0001 pri=5 ext=08 alias=- spc=- node=- tag=- txid=01020304"},
    {"tag_txid", 0x0001, 5, nullptr, false, 0, nullptr, 0xBEEF, 0x01020304, 10, "0001 05 0c beef 01020304 0000",
     "flags=0001 pri=5 ext=0c alias=- spc=- node=- tag=beef txid=01020304"},
    {"alias", 0x0001, 5, "Alice1", false, 0, nullptr, 0, 0, 20, "0001 05 01 " ALICE1,
     "flags=0001 pri=5 ext=01 alias=416c69636531 spc=0000 node=- tag=- txid=-"},
    {"node", 0x0001, 5, nullptr, false, 0, kNodeText, 0, 0, 20, "0001 05 02 " NODE,
     "flags=0001 pri=5 ext=02 alias=- spc=- node=" NODE " tag=- txid=-"},
    {"alias_tag", 0x0001, 5, "Alice1", false, 0, nullptr, 0xBEEF, 0, 22, "0001 05 05 " ALICE1 " beef 0000",
     "flags=0001 pri=5 ext=05 alias=416c69636531 spc=0000 node=- tag=beef txid=-"},
    {"node_tag", 0x0001, 5, nullptr, false, 0, kNodeText, 0xBEEF, 0, 22, "0001 05 06 " NODE " beef 0000",
     "flags=0001 pri=5 ext=06 alias=- spc=- node=" NODE " tag=beef txid=-"},
    {"alias_txid", 0x0001, 5, "Alice1", false, 0, nullptr, 0, 0x01020304, 24, "0001 05 09 " ALICE1 " 01020304",
     "flags=0001 pri=5 ext=09 alias=416c69636531 spc=0000 node=- tag=- txid=01020304"},
    {"node_txid", 0x0001, 5, nullptr, false, 0, kNodeText, 0, 0x01020304, 24, "0001 05 0a " NODE " 01020304",
     "flags=0001 pri=5 ext=0a alias=- spc=- node=" NODE " tag=- txid=01020304"},
    {"alias_tag_txid", 0x0001, 5, "Alice1", false, 0, nullptr, 0xBEEF, 0x01020304, 26,
     "0001 05 0d " ALICE1 " beef 01020304 0000",
     "flags=0001 pri=5 ext=0d alias=416c69636531 spc=0000 node=- tag=beef txid=01020304"},
    {"node_tag_txid", 0x0001, 5, nullptr, false, 0, kNodeText, 0xBEEF, 0x01020304, 26,
     "0001 05 0e " NODE " beef 01020304 0000",
     "flags=0001 pri=5 ext=0e alias=- spc=- node=" NODE " tag=beef txid=01020304"},
    {"alias_node", 0x0001, 5, "Alice1", false, 0, kNodeText, 0, 0, 36, "0001 05 03 " ALICE1 " " NODE,
     "flags=0001 pri=5 ext=03 alias=416c69636531 spc=0000 node=" NODE " tag=- txid=-"},
    {"alias_node_tag", 0x0001, 5, "Alice1", false, 0, kNodeText, 0xBEEF, 0, 38,
     "0001 05 07 " ALICE1 " " NODE " beef 0000",
     "flags=0001 pri=5 ext=07 alias=416c69636531 spc=0000 node=" NODE " tag=beef txid=-"},
    {"alias_node_txid", 0x0001, 5, "Alice1", false, 0, kNodeText, 0, 0x01020304, 40,
     "0001 05 0b " ALICE1 " " NODE " 01020304",
     "flags=0001 pri=5 ext=0b alias=416c69636531 spc=0000 node=" NODE " tag=- txid=01020304"},
    {"all_four", 0x0001, 5, "Alice1", false, 0, kNodeText, 0xBEEF, 0x01020304, 42,
     "0001 05 0f " ALICE1 " " NODE " beef 01020304 0000",
     "flags=0001 pri=5 ext=0f alias=416c69636531 spc=0000 node=" NODE " tag=beef txid=01020304"},

    // Alias and specializer cases.
    {"alias_16_bytes", 0x0000, 1, "ABCDEFGHIJKLMNOP", false, 0, nullptr, 0, 0, 20,
     "0000 01 01 4142434445464748494a4b4c4d4e4f50",
     "flags=0000 pri=1 ext=01 alias=4142434445464748494a4b4c4d4e4f50 spc=- node=- tag=- txid=-"},
    {"alias_16_with_specializer", 0x0000, 1, "ABCDEFGHIJKLMNOP", true, 0x1234, nullptr, 0, 0, 20,
     "0020 01 01 4142434445464748494a4b4c4d 00 1234",
     "flags=0020 pri=1 ext=01 alias=4142434445464748494a4b4c4d spc=1234 node=- tag=- txid=-"},
    {"short_alias_with_specializer", 0x0000, 1, "Al", true, 0xABCD, nullptr, 0, 0, 20,
     "0020 01 01 416c 00 abcd 0000000000000000000000",
     "flags=0020 pri=1 ext=01 alias=416c spc=abcd node=- tag=- txid=-"},
    // A specializer whose bytes are spaces is a number, not padding.
    {"specializer_of_spaces", 0x0000, 1, "Bob", true, 0x2020, nullptr, 0, 0, 20,
     "0020 01 01 426f62 00 2020 00000000000000000000",
     "flags=0020 pri=1 ext=01 alias=426f62 spc=2020 node=- tag=- txid=-"},
    {"trailing_spaces_dropped", 0x0000, 1, "AB  ", false, 0, nullptr, 0, 0, 20,
     "0000 01 01 4142 0000000000000000000000000000",
     "flags=0000 pri=1 ext=01 alias=4142 spc=0000 node=- tag=- txid=-"},
    {"single_space_kept", 0x0000, 1, " ", false, 0, nullptr, 0, 0, 20,
     "0000 01 01 20 000000000000000000000000000000",
     "flags=0000 pri=1 ext=01 alias=20 spc=0000 node=- tag=- txid=-"},
    // 15 ASCII bytes and a two-byte character: the character does not fit
    // whole, so it is left out.
    {"utf8_not_split", 0x0000, 1, "ABCDEFGHIJKLMNO\xC3\xA9", false, 0, nullptr, 0, 0, 20,
     "0000 01 01 4142434445464748494a4b4c4d4e4f 00",
     "flags=0000 pri=1 ext=01 alias=4142434445464748494a4b4c4d4e4f spc=- node=- tag=- txid=-"},
    // The caller cannot set end, tidInvalidated, rxMuteSpc or start.
    {"caller_flags_masked", 0xFFFF, 255, nullptr, false, 0, nullptr, 0, 0, 4, "ff8d ff 00",
     "flags=ff8d pri=255 ext=00 alias=- spc=- node=- tag=- txid=-"},
    {"node_id_not_a_guid", 0x0000, 0, nullptr, false, 0, "not-a-guid", 0, 0, 20,
     "0000 00 02 00000000000000000000000000000000",
     "flags=0000 pri=0 ext=02 alias=- spc=- node=00000000000000000000000000000000 tag=- txid=-"},
};

// One row is a whole datagram for the reader alone, mostly shapes that our writer doesn't produce.
// Result and decoded describe the same outcome and must be changed together.
struct ReadCase
{
    const char* name;
    const char* datagram;
    RtpHeaderExtensionResult result;
    const char* decoded;
};

// This is the 12-byte fixed RTP header. The next four bytes in a row are the extension's profile
// and its length in 32-bit words. Rows that need another first byte spell the header out in full.
#define HDR "90000001 00000002 00000003 " // V2, X, seq 1, ts 2, SSRC 3

// The twelve-word row holds a well-formed body with four fields, so its length alone gets it
// refused. In tx_id_past_the_body ten words give 40 bytes, but the fields need 4 + 16 + 16 + 2 + 4
// = 42. With extension flags 00, a five-word body (4 + 16 bytes) is still read as carrying an
// alias, and a four-word one is not. A zero at byte 14 leaves one byte after it, too few for a
// specializer. The CSRC row moves the extension from offset 12 to 16.
const ReadCase kReadCases[] = {
    {"twelve_words_ignored", HDR "0778000c 0000050f" ALICE1 NODE "beef01020304 0000 00000000",
     RtpHeaderExtensionResult::badLength, "length"},
    {"zero_words_ignored", HDR "07780000 deadbeef", RtpHeaderExtensionResult::badLength, "length"},
    {"alias_past_the_body", HDR "07780001 00000001", RtpHeaderExtensionResult::fieldPastEnd, "short"},
    {"tx_id_past_the_body", HDR "0778000a 0000000f" ALICE1 NODE "beef 0000", RtpHeaderExtensionResult::fieldPastEnd,
     "short"},
    {"legacy_alias_without_flags", HDR "07780005 00020300 5a656b65 000000000000000000000000",
     RtpHeaderExtensionResult::ok, "flags=0002 pri=3 ext=00 alias=5a656b65 spc=0000 node=- tag=- txid=-"},
    {"four_words_without_flags_no_alias", HDR "07780004 00000700 000000000000000000000000",
     RtpHeaderExtensionResult::ok, "flags=0000 pri=7 ext=00 alias=- spc=- node=- tag=- txid=-"},
    {"zero_byte_at_14_no_specializer", HDR "07780005 00000001 4142434445464748494a4b4c4d4e 00 58",
     RtpHeaderExtensionResult::ok,
     "flags=0000 pri=0 ext=01 alias=4142434445464748494a4b4c4d4e spc=- node=- tag=- txid=-"},
    {"blob_profile", HDR "07790001 00000000", RtpHeaderExtensionResult::otherProfile, "profile"},
    {"no_extension_bit", "80000001 00000002 00000003 07780001 00000000", RtpHeaderExtensionResult::absent, "absent"},
    {"after_a_csrc", "91000001 00000002 00000003 aabbccdd 07780001 00400a00", RtpHeaderExtensionResult::ok,
     "flags=0040 pri=10 ext=00 alias=- spc=- node=- tag=- txid=-"},
};

struct Written
{
    Bytes body;  // padded to whole words
    // L as the writer returned it, without padding, so it can be smaller than body.size().
    size_t length = 0;
};

Written writeCase(const WriteCase& c)
{
    uint8_t alias[RtpHeaderExtension::kAliasSize] = {};
    uint8_t node[16] = {};
    // A null alias and an empty one both count as no alias, so neither sets the alias bit.
    const bool hasAliasText = c.alias != nullptr && c.alias[0] != 0;
    if (hasAliasText) {
        RtpHeaderExtension::prepareAliasField(c.alias, c.withSpecializer, c.specializer, alias);
    }
    if (c.nodeText != nullptr) {
        // The return value is ignored on purpose of the node_id_not_a_guid row: the node bit
        // follows from the text being present, and the golden body expects 16 zero bytes when the
        // text doesn't parse.
        Utils::parseGuid(c.nodeText, node);
    }
    const uint8_t extFlags = RtpHeaderExtension::extensionFlagsFor(hasAliasText, c.nodeText != nullptr, c.tag, c.txId);
    const uint16_t flags = RtpHeaderExtension::transmitFlags(c.callerFlags, c.withSpecializer);
    // The group's own buffer is 84 bytes; filled with a marker so that bytes
    // the writer should not touch show up.
    uint8_t out[84];
    std::memset(out, 0xEE, sizeof(out));
    Written written;
    // A refused write returns 0. The caller's check against bodyLength catches that, as the
    // smallest expected length is 4.
    written.length = RtpHeaderExtension::write(flags, c.priority, extFlags, out, alias, node, c.tag, c.txId);
    const size_t padded = RtpHeaderExtension::lengthWords(extFlags) * 4u;
    written.body.assign(out, out + padded);
    // The bytes between L and the word boundary belong to the padding, not to the writer. For a
    // tag alone L is 6 and padded is 8, so bytes 6 and 7 must still hold the marker. They are then
    // zeroed in the copy to match the zero padding in golden.
    for (size_t i = written.length; i < padded; ++i) {
        EXPECT_EQ(out[i], 0xEE) << c.name << ": the writer wrote past L at " << i;
        written.body[i] = 0;
    }
    return written;
}

// The length may be the padded size or the bare L; the tests use both. RTP counts the extension in
// whole 32-bit words, so for a bare L the packet builder has to supply the padding.
Bytes datagramFor(const Bytes& body, size_t length)
{
    RtpPacket packet;
    const uint8_t payload[] = {0xD5, 0xD5, 0xD5};
    // EXPECT is used because a gtest ASSERT can't be placed in a function that returns a value.
    // Both calls are given the same extension length.
    EXPECT_TRUE(packet.setPayload(length, payload, sizeof(payload)));
    EXPECT_TRUE(packet.buildHeader(0, false, 0x11223344, 7, 160, body.data(), length, RtpHeaderExtension::kProfile));
    return Bytes(packet.data(), packet.data() + packet.size());
}

std::string describeDatagram(const Bytes& datagram)
{
    RtpHeader header;
    if (RtpHeader::parse(datagram, header) != RtpParseResult::ok) {
        // No table row expects this text, so a header that fails to parse shows up as a mismatch
        // in the comparison.
        return "not-rtp";
    }
    RtpHeaderExtension ext;
    // The reader relies on the extension offset that RtpHeader::parse stored in header, so the
    // parse has to come first and must be of the same datagram.
    const RtpHeaderExtensionResult result = RtpHeaderExtension::readFromDatagram(header, datagram, ext);
    return describe(result, ext);
}

TEST(RtpHeaderExtensionTest, WritesTheGoldenBodies)
{
    for (const WriteCase& c : kWriteCases) {
        SCOPED_TRACE(c.name);
        const Written written = writeCase(c);
        EXPECT_EQ(written.length, c.bodyLength);
        // Both sides are compared as hex text so that a failure prints readable bytes. Passing
        // golden through fromHex and toHex removes its spacing.
        EXPECT_EQ(toHex(written.body.data(), written.body.size()), toHex(fromHex(c.golden).data(),
                                                                        fromHex(c.golden).size()));
        EXPECT_EQ(written.body.size() % 4, 0u);
        EXPECT_LE(written.body.size() / 4, RtpHeaderExtension::kMaxWords);
    }
}

TEST(RtpHeaderExtensionTest, OurReaderReadsTheGoldenBodiesAndTheRefusals)
{
    for (const WriteCase& c : kWriteCases) {
        SCOPED_TRACE(c.name);
        // The reader is fed the hand-written bytes and not the writer's output, so a mistake made
        // the same way in writer and reader can't cancel out.
        const Bytes golden = fromHex(c.golden);
        EXPECT_EQ(describeDatagram(datagramFor(golden, golden.size())), c.decoded);
    }
    for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(c.name);
        const Bytes datagram = fromHex(c.datagram);
        RtpHeader header;
        // The refusals under test concern the extension, so the RTP header itself must parse.
        // Without it the offsets used below would mean nothing.
        ASSERT_EQ(RtpHeader::parse(datagram, header), RtpParseResult::ok);
        RtpHeaderExtension ext;
        EXPECT_EQ(RtpHeaderExtension::readFromDatagram(header, datagram, ext), c.result)
            << rtpHeaderExtensionResultText(RtpHeaderExtension::readFromDatagram(header, datagram, ext));
        EXPECT_EQ(describeDatagram(datagram), c.decoded);
    }
}

// The python reader knows the wire format only; it reads the datagrams our
// writer and packet builder produce, and the refusal cases.
TEST(RtpHeaderExtensionTest, AnIndependentPythonReaderAgrees)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    TestSupport::TempDir dir;
    std::string input;
    std::vector<std::string> expected;
    for (const WriteCase& c : kWriteCases) {
        const Written written = writeCase(c);
        // The bare L goes in here, unlike in the reader test above, so this path also covers the
        // padding done while the packet is built.
        const Bytes datagram = datagramFor(written.body, written.length);
        input += toHex(datagram.data(), datagram.size()) + "\n";
        // Names are not sent to the script. Its output is matched to this list by position, so
        // input and expected must grow in the same order, one line per case.
        expected.push_back(std::string(c.name) + ": " + c.decoded);
    }
    for (const ReadCase& c : kReadCases) {
        const Bytes datagram = fromHex(c.datagram);
        input += toHex(datagram.data(), datagram.size()) + "\n";
        expected.push_back(std::string(c.name) + ": " + c.decoded);
    }
    TestSupport::writeFile(dir.file("datagrams.hex"), input);
    std::string output;
    const std::string script = TestSupport::sourceDir() + "/tests/engine/media/header_extension_reader.py";
    // The single quotes keep paths with spaces in one piece for the shell. A non-zero exit stops
    // the test, since partial output would only add misleading mismatches.
    ASSERT_EQ(TestSupport::runCommand("python3 '" + script + "' < '" + dir.file("datagrams.hex") + "'", &output), 0);
    std::istringstream lines(output);
    std::string line;
    size_t i = 0;
    while (std::getline(lines, line)) {
        // This must stop the test and not just record a failure, because expected[i] is indexed
        // right after it.
        ASSERT_LT(i, expected.size()) << "extra line " << line;
        // The case name is put in front of the script's line so that a mismatch says which row it
        // came from. Row names must not contain a colon, as the name is cut at the first one.
        const std::string name = expected[i].substr(0, expected[i].find(':'));
        EXPECT_EQ(name + ": " + line, expected[i]);
        ++i;
    }
    // Catches the opposite of an extra line: a script that exits with 0 but prints too few lines.
    EXPECT_EQ(i, expected.size());
}

TEST(RtpHeaderExtensionTest, LengthTableAndExtensionFlags)
{
    // No alias, no node id, tag 0 and tx id 0: a 4-byte body of one word.
    EXPECT_EQ(RtpHeaderExtension::extensionFlagsFor(false, false, 0, 0), 0);
    struct Row
    {
        uint8_t flags;
        size_t length;
        uint16_t words;
    };
    // The rows cover the 16 combinations of the four field bits. Words are the length divided by 4
    // and rounded up: 22 bytes take 6 words and 42 bytes take 11.
    const Row rows[] = {{0x00, 4, 1},  {0x04, 6, 2},  {0x08, 8, 2},   {0x0C, 10, 3},  {0x01, 20, 5},  {0x02, 20, 5},
                        {0x05, 22, 6}, {0x06, 22, 6}, {0x09, 24, 6},  {0x0A, 24, 6},  {0x0D, 26, 7},  {0x0E, 26, 7},
                        {0x03, 36, 9}, {0x07, 38, 10}, {0x0B, 40, 10}, {0x0F, 42, 11}};
    for (const Row& row : rows) {
        // The cast prints the flags as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(RtpHeaderExtension::bodyLength(row.flags), row.length) << int(row.flags);
        EXPECT_EQ(RtpHeaderExtension::lengthWords(row.flags), row.words) << int(row.flags);
    }
}

TEST(RtpHeaderExtensionTest, WriterRefusesRoomItDoesNotHave)
{
    uint8_t alias[16] = {'A'};
    uint8_t node[16] = {};
    // One byte short of what the four fields need, to pin the exact limit.
    uint8_t out[41];
    // All four fields need 42 bytes.
    EXPECT_EQ(RtpHeaderExtension::write(0, 0, 0x0F, std::span<uint8_t>(out, 41), alias, node, 1, 1), 0u);
    // A field named by the flags needs its bytes.
    uint8_t room[44];
    // There is plenty of room here and in the next call, so the missing pointer is the sole reason
    // for the 0.
    EXPECT_EQ(RtpHeaderExtension::write(0, 0, 0x01, room, nullptr, node, 0, 0), 0u);
    EXPECT_EQ(RtpHeaderExtension::write(0, 0, 0x02, room, alias, nullptr, 0, 0), 0u);
    // The same buffers with both pointers given succeed, which shows that the refusals above come
    // from the one thing each call lacks.
    EXPECT_EQ(RtpHeaderExtension::write(0, 0, 0x0F, room, alias, node, 1, 1), 42u);
}

TEST(RtpHeaderExtensionTest, ReaderTakesOnlyBodiesOfOneToElevenWords)
{
    RtpHeaderExtension ext;
    // Three bytes can't even hold the fixed 4-byte part.
    const Bytes three = fromHex("000105");
    EXPECT_EQ(RtpHeaderExtension::read(three, ext), RtpHeaderExtensionResult::badLength);
    // 48 bytes are 12 words, one more than the largest body; the 44 bytes below are exactly 11.
    Bytes big(48, 0);
    EXPECT_EQ(RtpHeaderExtension::read(big, ext), RtpHeaderExtensionResult::badLength);
    Bytes largest(44, 0);
    // The field bytes stay zero, yet the reader must report four fields. Presence on reading comes
    // from these bits and not from the values, whereas the writing side leaves out a zero tag or
    // tx id.
    largest[3] = 0x0F;
    EXPECT_EQ(RtpHeaderExtension::read(largest, ext), RtpHeaderExtensionResult::ok);
    EXPECT_TRUE(ext.hasAlias && ext.hasNodeId && ext.hasSubChannelTag && ext.hasTxId);

    // A refused read leaves nothing behind from an earlier one.
    const Bytes shortAlias = fromHex("00000001 41424344");
    // The same ext is reused on purpose, still holding the four fields of the read above. The body
    // claims an alias but has 4 of its 16 bytes.
    EXPECT_EQ(RtpHeaderExtension::read(shortAlias, ext), RtpHeaderExtensionResult::fieldPastEnd);
    EXPECT_FALSE(ext.hasAlias || ext.hasNodeId || ext.hasSubChannelTag || ext.hasTxId);
    EXPECT_EQ(ext.extensionFlags, 0);

    // Offsets that do not belong to the datagram are caught before a read.
    const Bytes datagram = fromHex(HDR "07780001 00010500");
    RtpHeader header;
    ASSERT_EQ(RtpHeader::parse(datagram, header), RtpParseResult::ok);
    // The datagram is 20 bytes long, so this offset leaves 2 bytes, fewer than the smallest body.
    header.extensionOffset = datagram.size() - 2;
    EXPECT_EQ(RtpHeaderExtension::readFromDatagram(header, datagram, ext), RtpHeaderExtensionResult::fieldPastEnd);
}

TEST(RtpHeaderExtensionTest, TxBeginNotificationCarriesTheUnpaddedBodyWithStart)
{
    uint8_t alias[16];
    RtpHeaderExtension::prepareAliasField("Alice1", false, 0, alias);
    uint8_t body[44] = {};
    // The start bit has to be added after transmitFlags, which strips it from the caller's flags.
    // 0x0001 with start gives the 0041 seen in the expected bytes.
    const uint16_t flags = RtpHeaderExtension::transmitFlags(0x0001, false) | RtpHeaderExtension::kFlagStart;
    // Alias and tag give 4 + 16 + 2 = 22 bytes. The node id may be null because its bit isn't set.
    const size_t length = RtpHeaderExtension::write(flags, 5, RtpHeaderExtension::kExtAlias | RtpHeaderExtension::kExtSubTag,
                                                    body, alias, nullptr, 0xBEEF, 0);
    ASSERT_EQ(length, 22u);
    uint8_t out[64];
    // The notification puts 10 bytes in front of the body, so 22 becomes 32. Passing the bare
    // length keeps the two padding bytes of the RTP form out.
    const size_t n = RtpHeaderExtension::writeTxBeginNotification(0xA1B2C3D4, 118, std::span<const uint8_t>(body, length),
                                                                  out);
    ASSERT_EQ(n, 32u);
    // 001c is 28, the number of bytes after the first four: 4 + 2 + 22. 0076 is the 118 passed in,
    // and the rest is the body as written, ending at the tag.
    EXPECT_EQ(toHex(out, n), "0001" "001c" "a1b2c3d4" "0076" "0041" "05" "05" "416c69636531" "00000000000000000000" "beef");
    // With 31 bytes of room for a 32-byte notification the result is 0, the same refusal value
    // that write uses.
    EXPECT_EQ(RtpHeaderExtension::writeTxBeginNotification(1, 0, std::span<const uint8_t>(body, length),
                                                           std::span<uint8_t>(out, 31)),
              0u);
}

} // namespace
