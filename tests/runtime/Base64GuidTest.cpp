/*
 * Checks the base64 and GUID helpers against fixed vectors, tables of malformed input and, for
 * base64, Python's encoder. The decode and parse tables fill their outputs with stale values
 * first, so that a call which leaves an output untouched is caught. The two decoders differ on
 * failure: the text one ends up empty, the byte-list one keeps the groups finished before the bad
 * one. GUID bytes are held in the order the text spells them, and the parsing, formatting and
 * network-order checks all rest on that.
 */
#include "runtime/utils/Base64.hpp"
#include "runtime/utils/Guid.hpp"
#include "runtime/utils/Text.hpp"

#include "tests/runtime/TestFiles.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

std::string encodeText(const std::string& text)
{
    // Empty text still passes a non-null pointer, so its vector covers a zero length separately
    // from the null source tested below.
    return Utils::base64Encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(Base64Test, EncodesTheRfc4648Vectors)
{
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(encodeText(plain), encoded) << plain;
        std::string decoded = "stale";
        EXPECT_TRUE(Utils::base64Decode(encoded, decoded)) << encoded;
        EXPECT_EQ(decoded, plain);
    }
    // The bits regroup into sixes as 62, 63, 62, 63, which reaches both symbols of the alphabet
    // that are neither letters nor digits.
    const uint8_t high[] = {0xFB, 0xFF, 0xBF};
    EXPECT_EQ(Utils::base64Encode(high, 3), "+/+/");
    EXPECT_EQ(Utils::base64Encode(nullptr, 3), "");
}

TEST(Base64Test, DecodingIsStrictButSkipsWhiteSpace)
{
    struct Case
    {
        const char* text;
        bool ok;
        const char* decoded; // the text output on success
        // Whole groups before the bad one count three bytes each: in "YWJjYQ=a" the group "YWJj"
        // is kept, giving 3. "YWJjZ" gives 0 although its first group is sound, because five
        // symbols can't form whole groups.
        size_t partialBytes; // byte-list output length on failure
    };
    const Case cases[] = {
        {"YW Jj\n", true, "abc", 0},
        {"\tY\rW\x0bJ\x0cj ", true, "abc", 0},
        {"   \n", true, "", 0},
        {"", true, "", 0},
        {"YWJ", false, "", 0},
        {"YWJjZ", false, "", 0},
        {"YQ==", true, "a", 0},
        {"YWI=", true, "ab", 0},
        {"YW=j", false, "", 0},
        {"Y===", false, "", 0},
        {"====", false, "", 0},
        {"YQ==YWJj", false, "", 0},
        {"YWJjYQ=a", false, "", 3},
        {"YWJj*WJj", false, "", 3},
        {"YWJj-_Jj", false, "", 3},
        {"YWJjYWJ\x80", false, "", 3},
    };
    for (const Case& c : cases) {
        std::string text = "stale";
        EXPECT_EQ(Utils::base64Decode(c.text, text), c.ok) << c.text;
        EXPECT_EQ(text, c.ok ? c.decoded : "") << c.text;
        // Seven stale bytes are more than any case yields, so a decoder that appended or forgot to
        // clear would show in the size.
        std::vector<uint8_t> bytes = {9, 9, 9, 9, 9, 9, 9};
        EXPECT_EQ(Utils::base64Decode(c.text, bytes), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(bytes.size(), c.partialBytes) << c.text;
        } else {
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.decoded);
        }
    }
}

TEST(Base64Test, AgreesWithPythonPeerOnRandomBuffers)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    std::mt19937 random(11);
    std::vector<std::vector<uint8_t>> buffers;
    // Lengths 1 to 5 cover each remainder modulo 3, and so each padding form. 57 bytes encode to
    // 76 characters, the usual MIME line length; 58 and 59 go past it, where an encoder that
    // wrapped lines would differ.
    for (size_t length : {1u, 2u, 3u, 4u, 5u, 57u, 58u, 59u, 1000u}) {
        std::vector<uint8_t> data(length);
        for (auto& byte : data) {
            byte = static_cast<uint8_t>(random());
        }
        buffers.push_back(std::move(data));
    }
    const auto expected = TestFiles::pythonPerBuffer("base64", "base64.b64encode(data).decode()", buffers);
    // Must stop the test on a mismatch, since the loop indexes the expected texts by buffer
    // number.
    ASSERT_EQ(expected.size(), buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) {
        const std::string encoded = Utils::base64Encode(buffers[i].data(), buffers[i].size());
        EXPECT_EQ(encoded, expected[i]) << "length " << buffers[i].size();
        std::vector<uint8_t> back;
        EXPECT_TRUE(Utils::base64Decode(encoded, back));
        EXPECT_EQ(back, buffers[i]);
    }
}

TEST(GuidTest, ParsesBothFormsAndZeroesOnFailure)
{
    // The first field 0a1b2c3d is stored as 0a 1b 2c 3d, not byte-swapped as a little-endian
    // integer would be. All bytes differ, so any swap shows.
    const uint8_t expected[16] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71,
                                  0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
    struct Case
    {
        const char* text;
        bool ok;
    };
    // Accepted lengths are 36 and 38, and a leading brace needs its closing one. The bad digits
    // ':' and 'g' directly follow '9' and 'f' in ASCII, which catches range checks that are one
    // too wide.
    const Case cases[] = {
        {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", true},
        {"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", true},
        {"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", true},
        {"0a1b2c3dx4e5fy6071z8293_a4b5c6d7e8f9", true},  // hyphen places not examined
        {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9??", true}, // 38 without brace: tail ignored
        {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f", false},   // 35
        {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9a", false}, // 37
        {"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9)", false},
        {"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", false},
        {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8g9", false},
        {"0a:b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", false},
        {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9-and-far-too-long", false},
        {"", false},
    };
    for (const Case& c : cases) {
        uint8_t out[16];
        // A non-zero fill proves that failure clears the output, even when the bad digit sits in
        // the last byte and the earlier ones were already readable.
        std::memset(out, 0x77, sizeof out);
        EXPECT_EQ(Utils::parseGuid(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::memcmp(out, expected, 16), 0) << c.text;
        } else {
            EXPECT_TRUE(Utils::isNullGuid(out)) << c.text;
        }
    }
    uint8_t out[16];
    std::memset(out, 0x77, sizeof out);
    EXPECT_FALSE(Utils::stringToGuid(nullptr, out));
    EXPECT_TRUE(Utils::isNullGuid(out));
    EXPECT_TRUE(Utils::stringToGuid("{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", out));
    EXPECT_EQ(std::memcmp(out, expected, 16), 0);
}

TEST(GuidTest, WritesLowerCaseBracedFormAndCompares)
{
    uint8_t guid[16];
    ASSERT_TRUE(Utils::parseGuid("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", guid));
    std::string text;
    EXPECT_TRUE(Utils::guidToString(guid, text));
    EXPECT_EQ(text, "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}");
    std::string again;
    EXPECT_TRUE(Utils::formatGuid(guid, again));
    EXPECT_EQ(again, text);

    uint8_t zero[16] = {};
    EXPECT_TRUE(Utils::isNullGuid(zero));
    EXPECT_FALSE(Utils::isNullGuid(guid));
    // The text still holds the previous GUID, so the result must replace it, and a null GUID is
    // written out in full rather than as empty text.
    Utils::guidToString(zero, text);
    EXPECT_EQ(text, "{00000000-0000-0000-0000-000000000000}");

    uint8_t later[16];
    std::memcpy(later, guid, 16);
    // Just the last byte differs, f9 against fa, so a comparison that stopped early would report
    // equality.
    later[15] = 0xFA;
    EXPECT_LT(Utils::compareGuids(guid, later), 0);
    EXPECT_GT(Utils::compareGuids(later, guid), 0);
    EXPECT_EQ(Utils::compareGuids(guid, guid), 0);

    uint8_t wire[16];
    std::memcpy(wire, guid, 16);
    // Both conversions leave the bytes alone. Each is checked by itself, because two swaps in a
    // row would cancel out and hide a change.
    Utils::guidToNetworkOrder(wire);
    EXPECT_EQ(std::memcmp(wire, guid, 16), 0);
    Utils::guidFromNetworkOrder(wire);
    EXPECT_EQ(std::memcmp(wire, guid, 16), 0);
}

} // namespace
