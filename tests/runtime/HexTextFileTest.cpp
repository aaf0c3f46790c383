// Hex text and the small text edits.

#include "runtime/utils/Files.hpp"
#include "runtime/utils/Text.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

namespace
{

TEST(HexTextTest, BytesToHexIsUpperCaseWithAnOptionalSeparator)
{
    const uint8_t bytes[] = {0x0A, 0x1B, 0x2C, 0xFF};
    EXPECT_EQ(Utils::toHex(bytes, 4), "0A1B2CFF");
    EXPECT_EQ(Utils::bytesToHex(bytes, 3, ':'), "0A:1B:2C");
    // The separator goes between bytes only, so a single byte has none.
    EXPECT_EQ(Utils::bytesToHex(bytes, 1, ':'), "0A");
    EXPECT_EQ(Utils::toHex(bytes, 0), "");
    // A null pointer gives empty text even when the length is not zero.
    EXPECT_EQ(Utils::toHex(nullptr, 3), "");
}

TEST(HexTextTest, HexPairRule)
{
    struct Case
    {
        const char* text;
        size_t length;
        bool hex;
    };
    // Separators may only stand between complete pairs: leading, trailing and doubled ones fail,
    // as does an odd digit. The literal holding the NUL is split because "\01" would be read as
    // one octal escape.
    const Case cases[] = {
        {"0A:1B", 5, true}, {"0a", 2, true},    {"0a1b2c", 6, true}, {"0A:", 3, false}, {"0A1", 3, false},
        {"0G", 2, false},   {"", 0, false},     {"0A::1B", 6, false}, {":0A", 3, false},
        // The length counts: a NUL inside it fails, text after it is ignored.
        {"0A\0" "1B", 5, false}, {"0A1B", 2, true},
    };
    for (const auto& c : cases) {
        // The trace text stops at the first NUL, so the length is what identifies that row.
        SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.length));
        EXPECT_EQ(Utils::isHexString(c.text, c.length), c.hex);
    }
    EXPECT_FALSE(Utils::isHexString(nullptr, 2));
}

TEST(HexTextTest, HexToBytesConvertsPlainPairsOnly)
{
    uint8_t out[8] = {};
    EXPECT_EQ(Utils::hexToBytes("0a1BfF", out), 3u);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0x1B);
    EXPECT_EQ(out[2], 0xFF);
    // Refill with a marker, since out[0] still holds 0x0A from the conversion above and would hide
    // a partial write by "0A:1B".
    std::memset(out, 0x77, sizeof out);
    // "0A:1B" passes isHexString but is refused here: separators are not converted.
    for (const char* refused : {"", "abc", "0G", "0A:1B"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(Utils::hexToBytes(refused, out), 0u);
        EXPECT_EQ(out[0], 0x77) << "nothing written";
    }
    EXPECT_EQ(Utils::hexToBytes(nullptr, out), 0u);
}

TEST(TextEditTest, ReplaceAllAndCrlf)
{
    EXPECT_EQ(Utils::replaceAll("a\\b\\c", "\\", "/"), "a/b/c");
    // Three matches become two letters each, giving six.
    EXPECT_EQ(Utils::replaceAll("aaa", "a", "aa"), "aaaaaa") << "inserted text is not searched again";
    EXPECT_EQ(Utils::replaceAll("abc", "", "x"), "abc");
    // Only a CR directly before an LF is dropped; the lone one after "two" stays.
    std::string text = "one\r\ntwo\rthree\r\n\r\n";
    Utils::crlfToLf(text);
    EXPECT_EQ(text, "one\ntwo\rthree\n\n");
}

TEST(TextFileTest, ReadsTheWholeFileUpToItsFirstNul)
{
    TestSupport::TempDir dir;
    EXPECT_EQ(Utils::readTextFile(dir.file("missing")), "");
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the read.
    std::ofstream(dir.file("text"), std::ios::binary) << std::string("line\r\nmore", 10);
    EXPECT_EQ(Utils::readTextFile(dir.file("text")), "line\r\nmore");
    // The explicit length of 12 carries the NUL and the text after it into the file.
    std::ofstream(dir.file("nul"), std::ios::binary) << std::string("before\0after", 12);
    EXPECT_EQ(Utils::readTextFile(dir.file("nul")), "before");
    std::ofstream(dir.file("empty"), std::ios::binary).flush();
    EXPECT_EQ(Utils::readTextFile(dir.file("empty")), "");
    EXPECT_EQ(Utils::readTextFile(dir.path()), "") << "a folder reads as nothing";
}

} // namespace
