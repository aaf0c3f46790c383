/*
 * Pins down the exact results of the text helpers in Utils: trimming, replacing, splitting,
 * environment expansion, key lookup, UTF-8 copying, masking, hex, binary text and CRC. Much of it
 * is table driven: a row holds the input and the expected result, and a loop runs the rows and
 * prints the input or size on a mismatch, so a new edge case is usually one new row. Output
 * buffers are filled with a marker byte first, which shows writes past the promised end. The
 * expansion tests share the process environment and clean it up through their fixture. The CRC is
 * also compared with Python's, and the last test bounds the work done by replacement rather than
 * its time.
 */
#include "runtime/utils/Text.hpp"

#include "tests/runtime/TestFiles.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Strings = std::vector<std::string>;

// The second argument is a set of characters, not a prefix: with "xy", the left trim of "xyaxy"
// drops x and y, stops at a and gives "axy". An empty or null set removes nothing.
TEST(TextTest, TrimRemovesOnlyTheGivenCharactersAtEachEnd)
{
    struct Case
    {
        const char* text;
        const char* chars;
        const char* left;
        const char* right;
        const char* both;
    };
    const Case cases[] = {
        {"  a b  ", " ", "a b  ", "  a b", "a b"},
        {"xyaxy", "xy", "axy", "xya", "a"},
        {"    ", " ", "", "", ""},
        {"", " ", "", "", ""},
        {" a ", "", " a ", " a ", " a "},
        {" a ", nullptr, " a ", " a ", " a "},
        {"\t\r\nline\r\n", "\r\n\t", "line\r\n", "\t\r\nline", "line"},
    };
    // Each trim gets its own copy of the text, so one call cannot change the input of the next.
    for (const Case& c : cases) {
        std::string left = c.text;
        std::string right = c.text;
        std::string both = c.text;
        EXPECT_EQ(Utils::trimLeft(left, c.chars), c.left) << "'" << c.text << "'";
        EXPECT_EQ(Utils::trimRight(right, c.chars), c.right) << "'" << c.text << "'";
        EXPECT_EQ(Utils::trim(both, c.chars), c.both) << "'" << c.text << "'";
    }
}

TEST(TextTest, ReplaceAllNeverSearchesInsertedText)
{
    struct Case
    {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
    };
    // In the first row each of the three original letters becomes "aa", giving six; searching the
    // inserted text again would find new matches without end. An empty search string matches
    // nowhere, so the text comes back unchanged.
    const Case cases[] = {
        {"aaa", "a", "aa", "aaaaaa"},     {"abab", "ab", "b", "bb"},   {"abcabc", "bc", "", "aa"},
        {"no match", "x", "y", "no match"}, {"text", "", "z", "text"}, {"", "a", "b", ""},
        {"${x}${x}", "${x}", "${x}${x}", "${x}${x}${x}${x}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utils::replaceAll(c.text, c.from, c.to), c.expected) << c.text << " " << c.from << "->" << c.to;
    }
    // The bounded form: the same replacements, refused past the limit.
    std::string bounded = "kept";
    // The limit is inclusive and applies to the result: 1 + 4 + 1 + 4 characters make exactly 10.
    // With the five-letter "node1" the result would be 12, which is refused.
    EXPECT_TRUE(Utils::replaceAllWithin("a${id}b${id}", "${id}", "node", 10, bounded));
    EXPECT_EQ(bounded, "anodebnode");
    EXPECT_FALSE(Utils::replaceAllWithin("a${id}b${id}", "${id}", "node1", 10, bounded));
    EXPECT_EQ(bounded, "anodebnode") << "a refused replacement leaves the result as it was";
    EXPECT_TRUE(Utils::replaceAllWithin("no ref", "${id}", "node1", 6, bounded));
    EXPECT_EQ(bounded, "no ref");
    // The limit holds without any match too: these 8 characters exceed 6, while "no ref" above
    // just fits.
    EXPECT_FALSE(Utils::replaceAllWithin("too long", "${id}", "", 6, bounded));
    // A limit of 0 still accepts this input, because its result is empty; the length of the input
    // itself does not count.
    EXPECT_TRUE(Utils::replaceAllWithin("${id}${id}", "${id}", "", 0, bounded));
    EXPECT_EQ(bounded, "");

    // A carriage return goes only when a line feed directly follows it. Of "\r\r\n" the first one
    // stays, and the "\r\n" this leaves is not converted a second time.
    std::string crlf = "a\r\nb\r\r\nc\n\r";
    Utils::crlfToLf(crlf);
    EXPECT_EQ(crlf, "a\nb\r\nc\n\r");
}

TEST(TextTest, SplitDropsEmptyTokensAndCanReverse)
{
    // The delimiters are a set of single characters, so ",; " cuts at a comma, a semicolon or a
    // space. Runs of them yield no empty tokens, and null delimiters leave the whole text as one
    // token.
    EXPECT_EQ(Utils::split("/a//b/", "/", false), (Strings{"a", "b"}));
    EXPECT_EQ(Utils::split("/a//b/", "/", true), (Strings{"b", "a"}));
    EXPECT_EQ(Utils::split("a, b;;c", ",; ", false), (Strings{"a", "b", "c"}));
    EXPECT_EQ(Utils::split("abc", "/", false), (Strings{"abc"}));
    EXPECT_EQ(Utils::split("abc", nullptr, false), (Strings{"abc"}));
    EXPECT_TRUE(Utils::split("///", "/", false).empty());
    EXPECT_TRUE(Utils::split("", "/", true).empty());

    // Spaces are stripped from the front of an entry but kept at its end, hence "b ". An entry of
    // nothing but spaces is dropped like an empty one.
    EXPECT_EQ(Utils::splitCommaList("  a, b ,,  ,c"), (Strings{"a", "b ", "c"}));
    EXPECT_TRUE(Utils::splitCommaList(nullptr).empty());
    EXPECT_TRUE(Utils::splitCommaList("").empty());
    EXPECT_TRUE(Utils::splitCommaList(" , ,").empty());

    // Entries must match exactly, including case, and an empty list has nothing in common with any
    // other.
    EXPECT_TRUE(Utils::haveCommonEntry({"a", "b"}, {"c", "b"}));
    EXPECT_FALSE(Utils::haveCommonEntry({"a", "b"}, {"A", "B"}));
    EXPECT_FALSE(Utils::haveCommonEntry({}, {"a"}));
    EXPECT_FALSE(Utils::haveCommonEntry({"a"}, {}));
}

TEST(TextTest, SanitizeNameReplacesSeparatorsSpacesAndNonAscii)
{
    EXPECT_EQ(Utils::sanitizeName("Group 1/a,b;c\\d"), "Group_1_a_b_c_d");
    EXPECT_EQ(Utils::sanitizeName("ok-name_{x}~!"), "ok-name_{x}~!");
    EXPECT_EQ(Utils::sanitizeName("tab\there\x7f"), "tab_here_");
    // Replacement works per byte, not per character: the accented letter takes two bytes in UTF-8
    // and so becomes two underscores.
    EXPECT_EQ(Utils::sanitizeName("caf\xc3\xa9"), "caf__");
    EXPECT_EQ(Utils::sanitizeName(""), "");
    EXPECT_EQ(Utils::sanitizeName(nullptr), "");
}

TEST(TextTest, ToLowerAsciiLowersOnlyAsciiLetters)
{
    // Bytes beside the letter range ('@', '[') and non-ASCII bytes stay.
    EXPECT_EQ(Utils::toLowerAscii("AZaz09@[Content-Type]"), "azaz09@[content-type]");
    // The explicit length of 5 carries the embedded NUL into the view; a plain C string would end
    // there and the final X would go untested.
    EXPECT_EQ(Utils::toLowerAscii(std::string_view("\xc3\x89T\0X", 5)), std::string("\xc3\x89t\0x", 5));
    EXPECT_EQ(Utils::toLowerAscii(""), "");
}

// Environment variables belong to the whole process, so a value left behind could change the
// outcome of a later test. A test that sets a new name must add it to the list in TearDown.
class ExpandTest : public ::testing::Test
{
protected:
    // Runs after a failed assertion as well. Unsetting a name that was not set is harmless, so one
    // list serves both tests.
    void TearDown() override
    {
        for (const char* name : {"CORVEL_T_HOME", "CORVEL_T_A", "CORVEL_T_B", "CORVEL_T_SELF", "CORVEL_T_TWICE",
                                 "CORVEL_T_LONG", "CORVEL_T_UNSET"}) {
            ::unsetenv(name);
        }
    }
};

TEST_F(ExpandTest, ExpandsReferencesIncludingThoseAValueBringsIn)
{
    ::setenv("CORVEL_T_HOME", "/root", 1);
    ::setenv("CORVEL_T_A", "[$@{CORVEL_T_B}]", 1);
    ::setenv("CORVEL_T_B", "b", 1);
    ::unsetenv("CORVEL_T_UNSET");
    struct Case
    {
        const char* text;
        const char* expected;
    };
    // A value is expanded in turn: "v=$@{CORVEL_T_A}" becomes "v=[$@{CORVEL_T_B}]" and then
    // "v=[b]". An unset or empty name yields nothing, an unclosed reference stays as written, and
    // the shell forms $HOME and ${HOME} are not references.
    const Case cases[] = {
        {"x$@{CORVEL_T_HOME}y", "x/rooty"},
        {"$@{CORVEL_T_HOME}:$@{CORVEL_T_HOME}", "/root:/root"},
        {"a$@{CORVEL_T_UNSET}b", "ab"},
        {"a$@{}b", "ab"},
        {"keep $@{CORVEL_T_HOME", "keep $@{CORVEL_T_HOME"},
        {"$@{CORVEL_T_HOME} then $@{CORVEL_T_HOME", "/root then $@{CORVEL_T_HOME"},
        {"v=$@{CORVEL_T_A}", "v=[b]"},
        {"plain $HOME ${HOME}", "plain $HOME ${HOME}"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utils::expandEnvironmentReferences(c.text), c.expected) << c.text;
    }
    EXPECT_EQ(Utils::expandEnvironmentReferences(nullptr), "");

    // Values are cut to 511 characters.
    ::setenv("CORVEL_T_LONG", std::string(600, 'v').c_str(), 1);
    EXPECT_EQ(Utils::expandEnvironmentReferences("$@{CORVEL_T_LONG}"), std::string(511, 'v'));
}

TEST_F(ExpandTest, SelfReferencingValuesStop)
{
    // Each of these expands for ever without a bound: a value naming itself,
    // two values naming each other, and a value that doubles the text.
    ::setenv("CORVEL_T_SELF", "<$@{CORVEL_T_SELF}>", 1);
    ::setenv("CORVEL_T_A", "$@{CORVEL_T_B}", 1);
    ::setenv("CORVEL_T_B", "$@{CORVEL_T_A}", 1);
    ::setenv("CORVEL_T_TWICE", "$@{CORVEL_T_TWICE}$@{CORVEL_T_TWICE}", 1);

    // Each round wraps the reference in one more pair of angle brackets. The result must still
    // contain the reference, since expansion stopped midway, and must start with "<<<", which
    // proves at least three rounds.
    std::string self = Utils::expandEnvironmentReferences("$@{CORVEL_T_SELF}");
    EXPECT_NE(self.find("$@{CORVEL_T_SELF}"), std::string::npos);
    EXPECT_EQ(self.rfind("<<<", 0), 0u);

    std::string mutual = Utils::expandEnvironmentReferences("x$@{CORVEL_T_A}y");
    // Both names have the same length, so this text swaps between two forms without growing and a
    // length limit alone could not end it. Which form remains depends on the number of rounds, so
    // either is accepted.
    EXPECT_TRUE(mutual == "x$@{CORVEL_T_A}y" || mutual == "x$@{CORVEL_T_B}y") << mutual;

    std::string twice = Utils::expandEnvironmentReferences("$@{CORVEL_T_TWICE}");
    // The upper bound is the promise to callers. The lower one makes sure that expansion went on
    // until near the limit instead of giving up after a few rounds.
    EXPECT_LE(twice.size(), Utils::kMaxExpandedLength);
    EXPECT_GT(twice.size(), Utils::kMaxExpandedLength / 4);
}

TEST(TextTest, FindKeyValueReadsQuotedAndPlainValues)
{
    struct Case
    {
        const char* text;
        const char* key;
        size_t outSize;
        // Kept apart from the value because a key can be present and still have an empty value.
        bool found;
        const char* value;
    };
    // Keys match regardless of case and also inside a longer word, as "smax-age" shows. A plain
    // value ends at a space, comma or semicolon; a quoted one runs to its closing quote or the end
    // of the text. The first occurrence decides: in "max-age: 5, max-age=6" no equals sign follows
    // it, so the value is empty although a later one has a 6.
    const Case cases[] = {
        {"no-cache, MAX-AGE = 1800", "max-age", 64, true, "1800"},
        {"max-age=60;other", "max-age", 64, true, "60"},
        {"a=1, b=two words", "b", 64, true, "two"},
        {"name=\"quoted, value\"; x", "name", 64, true, "quoted, value"},
        {"name='single'", "name", 64, true, "single"},
        {"name=\"unclosed rest", "name", 64, true, "unclosed rest"},
        {"max-age 1800", "max-age", 64, true, ""},
        {"max-age: 5, max-age=6", "max-age", 64, true, ""},
        {"max-age=   ", "max-age", 64, true, ""},
        {"smax-age=7", "max-age", 64, true, "7"},
        {"expires=123456", "expires", 3, true, "123"},
        {"expires=123456", "expires", 0, true, ""},
        {"nothing here", "max-age", 64, false, ""},
        {"key=value", "", 64, false, ""},
    };
    for (const Case& c : cases) {
        char out[64];
        std::memset(out, '#', sizeof out);
        // Starts as the opposite of the expected answer, so a call that forgets to set it fails
        // the check.
        bool found = !c.found;
        // All of outSize is available for the value, as no terminator needs room: size 3 yields
        // "123". Expected values must stay shorter than the 64-byte buffer, or the marker check
        // below would read past it.
        const size_t n = Utils::findKeyValue(c.text, c.key, out, c.outSize, &found);
        EXPECT_EQ(found, c.found) << c.text;
        EXPECT_EQ(std::string(out, n), c.value) << c.text;
        // No terminator is written: the byte after the value is untouched.
        EXPECT_EQ(out[n], '#') << c.text;
    }
    char out[8];
    // The last argument may be null when the caller needs just the length.
    EXPECT_EQ(Utils::findKeyValue(nullptr, "k", out, sizeof out, nullptr), 0u);
    EXPECT_EQ(Utils::findKeyValue("k=v", "k", out, sizeof out, nullptr), 1u);
}

TEST(TextTest, CopyUtf8TruncatedNeverSplitsACharacter)
{
    const char* twoByte = "a\xc3\xa9";          // a, e-acute: 3 bytes
    const char* threeByte = "ab\xe2\x82\xac";   // a, b, euro sign: 5 bytes
    const char* fourByte = "\xf0\x9f\x8e\xa4x"; // microphone emoji, x: 5 bytes
    struct Case
    {
        const char* src;
        size_t dstSize;
        const char* expected;
    };
    // The size includes the terminator. With size 3, two bytes remain for "a" and half of the
    // accented letter, so the half is dropped and "a" is left. With size 4, three bytes cannot
    // hold the four-byte emoji and the copy is empty.
    const Case cases[] = {
        {twoByte, 3, "a"},
        {twoByte, 4, twoByte},
        {twoByte, 2, "a"},
        {twoByte, 1, ""},
        {threeByte, 5, "ab"},
        {threeByte, 4, "ab"},
        {threeByte, 6, threeByte},
        {fourByte, 5, "\xf0\x9f\x8e\xa4"},
        {fourByte, 4, ""},
        {"\x82\x83\x84", 2, ""}, // only continuation bytes: no character start
        {"plain", 3, "pl"},
        {"", 4, ""},
        {nullptr, 4, ""},
    };
    for (const Case& c : cases) {
        char dst[16];
        std::memset(dst, '#', sizeof dst);
        EXPECT_EQ(Utils::copyUtf8Truncated(dst, c.src, c.dstSize, true), dst);
        EXPECT_STREQ(dst, c.expected) << "size " << c.dstSize;
        EXPECT_EQ(dst[std::strlen(c.expected) + 1], '#') << "wrote past the copy and its terminator";
    }
    char dst[8];
    std::memset(dst, '#', sizeof dst);
    // With false no terminator is written, so the fourth byte keeps its marker. Size 0 then writes
    // nothing at all, even when a terminator is asked for.
    Utils::copyUtf8Truncated(dst, "abc", 8, false);
    EXPECT_EQ(std::string(dst, 4), "abc#");
    Utils::copyUtf8Truncated(dst, "xyz", 0, true);
    EXPECT_EQ(std::string(dst, 4), "abc#");
}

TEST(TextTest, MaskTextKeepsLengthAndItsBands)
{
    struct Case
    {
        std::string text;
        std::string expected;
    };
    // The rows sit on the edges of the bands: up to 2 characters are shown whole, 3 to 7 show the
    // first two, 8 to 15 the first four, and from 16 on the last four as well. Sixteen characters
    // thus give 4 shown, 8 masked and 4 shown.
    const Case cases[] = {
        {"", ""},
        {"a", "a"},
        {"ab", "ab"},
        {"abc", "ab*"},
        {"abcdefg", "ab*****"},
        {"abcdefgh", "abcd****"},
        {"0123456789", "0123******"},
        {"0123456789abcde", "0123***********"},
        {"0123456789abcdef", "0123********cdef"},
        {"0123456789abcdefghij", "0123************ghij"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utils::maskText(c.text), c.expected) << c.text;
    }
}

TEST(TextTest, HexPairRuleAndConversions)
{
    struct Case
    {
        const char* text;
        size_t length;
        bool hex;
    };
    // Digits must come in pairs, with at most one colon between two pairs and none at either end.
    // The given length decides, not a terminator, so a NUL inside it is refused. That literal is
    // written in two pieces because "\01" would be read as a single octal escape.
    const Case cases[] = {
        {"0A:1B", 5, true}, {"0a", 2, true},   {"0A:", 3, false},  {"0A1", 3, false}, {"0G", 2, false},
        {"", 0, false},     {"0A", 0, false},  {"0A::1B", 6, false}, {":0A", 3, false}, {"0A1B", 2, true},
        {"0A\0" "1B", 5, false}, {"0A1B2C", 6, true}, {"0a:1b2C", 7, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utils::isHexString(c.text, c.length), c.hex) << c.text << " / " << c.length;
    }
    EXPECT_FALSE(Utils::isHexString(nullptr, 2));

    // Three pairs fill three bytes; the marker in the fourth shows that nothing is written beyond
    // the returned count.
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(Utils::hexToBytes("0a1BfF", out), 3u);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0x1B);
    EXPECT_EQ(out[2], 0xFF);
    EXPECT_EQ(out[3], 0xEE);
    EXPECT_EQ(Utils::hexToBytes("0a1BfF", 4, out), 2u);
    // Colon-separated text is refused rather than turned into garbage bytes.
    uint8_t untouched[4] = {1, 2, 3, 4};
    // This text passes isHexString, so a positive answer there does not mean that hexToBytes will
    // accept it.
    EXPECT_EQ(Utils::hexToBytes("0A:1B", untouched), 0u);
    EXPECT_EQ(Utils::hexToBytes("0A1", untouched), 0u);
    EXPECT_EQ(Utils::hexToBytes("", untouched), 0u);
    EXPECT_EQ(Utils::hexToBytes(nullptr, untouched), 0u);
    // Refusal comes before any output: had the first pair of "0A:1B" been stored, this byte would
    // be 0x0A.
    EXPECT_EQ(untouched[0], 1);

    const uint8_t bytes[] = {0x0A, 0x1B, 0x2C};
    EXPECT_EQ(Utils::bytesToHex(bytes, 3, ':'), "0A:1B:2C");
    EXPECT_EQ(Utils::bytesToHex(bytes, 1, ':'), "0A");
    // A separator of 0 means none; it does not put NUL characters between the pairs.
    EXPECT_EQ(Utils::bytesToHex(bytes, 3, 0), "0A1B2C");
    EXPECT_EQ(Utils::toHex(bytes, 0), "");
    EXPECT_EQ(Utils::toHex(nullptr, 3), "");
}

TEST(TextTest, BinaryTextInversionAndPerThreadBuffer)
{
    // The highest bit comes first: 0xA5 is 1010 for A and 0101 for 5.
    EXPECT_STREQ(Utils::byteToBinaryText(0xA5), "10100101");
    EXPECT_STREQ(Utils::byteToBinaryText(0x01), "00000001");
    const uint8_t bytes[] = {0x80, 0x0F};
    EXPECT_EQ(Utils::bytesToBinaryText(bytes, 2), "10000000 00001111");
    EXPECT_EQ(Utils::bytesToBinaryText(bytes, 0), "");

    // Two threads converting at once each keep their own digits.
    std::string seen[2];
    // The two threads convert values that differ in every digit, so any digit from a shared buffer
    // would show. Each writes just its own entry of seen, and the main thread reads them after
    // both joins, which keeps the test itself free of data races.
    std::thread a([&] {
        for (int i = 0; i < 2000; ++i) {
            if (std::strcmp(Utils::byteToBinaryText(0x00), "00000000") != 0) {
                seen[0] = "clobbered";
            }
        }
    });
    std::thread b([&] {
        for (int i = 0; i < 2000; ++i) {
            if (std::strcmp(Utils::byteToBinaryText(0xFF), "11111111") != 0) {
                seen[1] = "clobbered";
            }
        }
    });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], "");
    EXPECT_EQ(seen[1], "");

    uint8_t data[] = {0x00, 0xFF, 0x5A};
    Utils::invertBytes(data, 3);
    EXPECT_EQ(data[0], 0xFF);
    EXPECT_EQ(data[1], 0x00);
    EXPECT_EQ(data[2], 0xA5);
}

TEST(TextTest, Crc16CcittFalseMatchesPythonPeer)
{
    const char* check = "123456789";
    // 0x29B1 is the well-known check value of this CRC variant for the digits 1 to 9. With no
    // input the start value 0xFFFF comes back unchanged.
    EXPECT_EQ(Utils::crc16Ccitt(reinterpret_cast<const uint8_t*>(check), 9), 0x29B1);
    EXPECT_EQ(Utils::crc16Ccitt(reinterpret_cast<const uint8_t*>(check), 0), 0xFFFF);

    CORVEL_REQUIRE_PROGRAM("python3");
    // binascii.crc_hqx is CRC-CCITT (0x1021, unreflected) from the given
    // start value: with 0xFFFF it is the CCITT-FALSE variant.
    std::mt19937 random(7);
    // The fixed seed gives the same bytes in each run, so a mismatch can be reproduced.
    std::vector<std::vector<uint8_t>> buffers;
    for (size_t length : {1u, 2u, 31u, 256u, 1000u}) {
        std::vector<uint8_t> data(length);
        for (auto& byte : data) {
            byte = static_cast<uint8_t>(random());
        }
        buffers.push_back(std::move(data));
    }
    const auto expected = TestFiles::pythonPerBuffer("binascii", "binascii.crc_hqx(data,0xFFFF)", buffers);
    // Must stop the test on a mismatch: the list is empty when python3 fails, and the loop below
    // would index past its end.
    ASSERT_EQ(expected.size(), buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) {
        EXPECT_EQ(Utils::crc16Ccitt(buffers[i].data(), buffers[i].size()), std::stoi(expected[i]))
            << "length " << buffers[i].size();
    }
}

} // namespace

// Replacing in place moves the rest of the text at every occurrence: two
// million "${id}" in a status file name took minutes.  The work (characters
// scanned and written) must stay proportional to input plus output.
TEST(TextTest, ReplaceAllWorkGrowsLinearlyWithTheOccurrences)
{
    // An occurrence turns 6 characters into 7. For 1000 of them that is 6000 in and 7000 out, so
    // the work may reach 39000, while moving the rest of the text each time would take millions.
    for (size_t occurrences : {size_t{1000}, size_t{2000000}}) {
        SCOPED_TRACE(occurrences);
        std::string text;
        text.reserve(occurrences * 6);
        for (size_t i = 0; i < occurrences; ++i) {
            text += "${id}/";
        }
        const std::string result = Utils::replaceAll(text, "${id}", "node-7");
        ASSERT_EQ(result.size(), occurrences * 7);
        EXPECT_EQ(result.compare(0, 14, "node-7/node-7/"), 0);
        EXPECT_EQ(result.find("${id}"), std::string::npos);
        // Read before the bounded call below, whose own work is read from the same counter.
        const size_t work = Utils::TextDetail::lastReplaceWorkForTest();
        // A counter that was not updated would pass the upper bound with 0.
        EXPECT_GT(work, 0u);
        EXPECT_LE(work, 3 * (text.size() + result.size()));

        std::string bounded;
        // The expected answer is computed from the limit, so the check holds on either side of it.
        EXPECT_EQ(Utils::replaceAllWithin(text, "${id}", "node-7", Utils::kMaxExpandedLength, bounded),
                  occurrences * 7 <= Utils::kMaxExpandedLength);
        // Bounded by the limit and not by the full result, so a refused call may not first build
        // the oversized text.
        EXPECT_LE(Utils::TextDetail::lastReplaceWorkForTest(), 3 * (text.size() + Utils::kMaxExpandedLength));
    }
}
