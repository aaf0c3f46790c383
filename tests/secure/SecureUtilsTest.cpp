/*
 * Checks the random byte, GUID text and SHA-256 helpers of Utils. Random and GUID output differs
 * on each run, so those tests assert properties, while hashes are compared with fixed digests and
 * the sha256sum program. The tests share no state.
 */
#include "secure/SecureUtils.hpp"
#include "runtime/utils/Guid.hpp"

#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace
{

TEST(SecureUtilsTest, RandomBytesCoverEveryByteValue)
{
    // 64 KiB of uniform bytes: each value is expected 256 times, so a value
    // that never shows up means a skewed generator (reducing modulo 255
    // never yields 0xFF).
    std::vector<uint8_t> bytes(65536);
    // A fair generator misses a given value with probability (255/256)^65536, about e^-256, so a
    // failure is not bad luck.
    Utils::randomBytes(bytes.data(), bytes.size());
    std::array<size_t, 256> counts = {};
    for (uint8_t b : bytes) {
        ++counts[b];
    }
    for (size_t value = 0; value < 256; ++value) {
        EXPECT_GT(counts[value], 0u) << "byte value " << value << " never drawn";
    }

    std::vector<uint8_t> again(bytes.size());
    Utils::randomBytes(again.data(), again.size());
    EXPECT_NE(again, bytes);
    // Neither call has an assertion: returning normally is the check.
    Utils::randomBytes(nullptr, 4);
    Utils::randomBytes(again.data(), 0);
}

TEST(SecureUtilsTest, NewGuidStringsAreDistinctLowerCaseBracedForms)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string text = Utils::newGuidString();
        // Fatal on mismatch, because front() and back() are undefined on an empty string.
        ASSERT_EQ(text.size(), Utils::kGuidTextLength);
        EXPECT_EQ(text.front(), '{');
        EXPECT_EQ(text.back(), '}');
        for (char c : text) {
            EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << text;
        }
        uint8_t guid[Utils::kGuidBytes];
        EXPECT_TRUE(Utils::parseGuid(text.c_str(), guid)) << text;
        EXPECT_FALSE(Utils::isNullGuid(guid));
        seen.insert(text);
    }
    // The set drops duplicates, so one repeated GUID would leave 49.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(SecureUtilsTest, Sha256HexMatchesSha256sum)
{
    EXPECT_EQ(Utils::sha256Hex(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    EXPECT_EQ(Utils::sha256Hex("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");

    CORVEL_REQUIRE_PROGRAM("sha256sum");
    // The explicit length (6 + 1 + 14) keeps the NUL and what follows; without it the string would
    // end at "binary".
    const std::string text = std::string("binary\0bytes and text", 21);
    TestSupport::TempDir dir;
    {
        FILE* file = std::fopen(dir.file("in").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
    std::string output;
    // cut drops the file name and tr matches sha256Hex's upper case; the newline remains.
    ASSERT_EQ(TestSupport::runCommand("sha256sum '" + dir.file("in") + "' | cut -c1-64 | tr a-f A-F", &output), 0);
    EXPECT_EQ(Utils::sha256Hex(text) + "\n", output);
}

} // namespace
