// The build's OpenSSL: 3.5 from Debian 13, linked statically, and the only
// OpenSSL in the process.

#include "tests/support/TestSupport.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
long __isoc23_strtol(const char* text, char** end, int base);
unsigned long __isoc23_strtoul(const char* text, char** end, int base);
long long __isoc23_strtoll(const char* text, char** end, int base);
unsigned long long __isoc23_strtoull(const char* text, char** end, int base);
}

namespace
{

static_assert(OPENSSL_VERSION_MAJOR == 3 && OPENSSL_VERSION_MINOR == 5,
              "the build must compile against OpenSSL 3.5's headers, not the system's");

// The shared objects of this process whose file name contains `part`.
std::vector<std::string> mappedObjects(const std::string& part)
{
    std::vector<std::string> found;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        auto slash = line.find('/');
        if (slash == std::string::npos) {
            continue;
        }
        std::string path = line.substr(slash);
        if (path.find(part) != std::string::npos) {
            found.push_back(path);
        }
    }
    return found;
}

TEST(OpenSslBuildTest, HeadersAndLibraryAreTheSameOpenSsl35)
{
    EXPECT_EQ(OPENSSL_version_major(), 3u);
    EXPECT_EQ(OPENSSL_version_minor(), 5u);
    // A library that does not match the headers would answer with its own text.
    EXPECT_STREQ(OpenSSL_version(OPENSSL_VERSION), OPENSSL_VERSION_TEXT);
    EXPECT_THAT(OpenSSL_version(OPENSSL_VERSION), ::testing::StartsWith("OpenSSL 3.5."));

    // The random generator runs the code that needs the C23 compatibility
    // entry points; it must seed and serve.
    unsigned char a[32] = {};
    unsigned char b[32] = {};
    ASSERT_EQ(RAND_bytes(a, sizeof a), 1);
    ASSERT_EQ(RAND_bytes(b, sizeof b), 1);
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), sizeof a), std::string(reinterpret_cast<char*>(b), sizeof b));
}

TEST(OpenSslBuildTest, NoSharedOpenSslInTheProcess)
{
    // Make the library do its lazy work first: providers, a digest, a TLS
    // context; any shared OpenSSL dragged in would be mapped by then.
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    ASSERT_NE(md, nullptr);
    EVP_MD_free(md);
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_free(ctx);

    EXPECT_THAT(mappedObjects("libssl.so"), ::testing::IsEmpty());
    EXPECT_THAT(mappedObjects("libcrypto.so"), ::testing::IsEmpty());

    CORVEL_REQUIRE_PROGRAM("ldd");
    std::string needed;
    ASSERT_EQ(TestSupport::runCommand("ldd /proc/" + std::to_string(::getpid()) + "/exe", &needed), 0);
    EXPECT_THAT(needed, ::testing::Not(::testing::HasSubstr("libssl")));
    EXPECT_THAT(needed, ::testing::Not(::testing::HasSubstr("libcrypto")));
}

struct StrtolCase
{
    const char* text;
    int base;
};

// The compatibility entry points must give what the plain functions give,
// result, end position and errno alike, on the inputs that matter: kernel
// release texts (what OpenSSL parses), signs, white space, prefixes,
// overflow and garbage.
TEST(OpenSslCompatTest, C23StrtolFamilyAnswersLikeThePlainFunctions)
{
    const StrtolCase cases[] = {
        {"6.1.0-18-amd64", 10}, {"4", 10},       {"  -17xyz", 10}, {"+0", 10},
        {"0x1f", 16},           {"0x1f", 0},     {"077", 0},       {"z", 36},
        {"", 10},               {"abc", 10},     {"-", 10},        {"9223372036854775807", 10},
        {"9223372036854775808", 10},             {"-9223372036854775809", 10},
        {"18446744073709551615", 10},            {"18446744073709551616", 10},
        {"-1", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' base " + std::to_string(c.base));
        char* plainEnd = nullptr;
        char* c23End = nullptr;

        errno = 0;
        long plainL = std::strtol(c.text, &plainEnd, c.base);
        int plainErrno = errno;
        errno = 0;
        long c23L = __isoc23_strtol(c.text, &c23End, c.base);
        EXPECT_EQ(c23L, plainL);
        EXPECT_EQ(c23End, plainEnd);
        EXPECT_EQ(errno, plainErrno);

        errno = 0;
        unsigned long plainUl = std::strtoul(c.text, &plainEnd, c.base);
        plainErrno = errno;
        errno = 0;
        EXPECT_EQ(__isoc23_strtoul(c.text, &c23End, c.base), plainUl);
        EXPECT_EQ(c23End, plainEnd);
        EXPECT_EQ(errno, plainErrno);

        errno = 0;
        long long plainLl = std::strtoll(c.text, &plainEnd, c.base);
        plainErrno = errno;
        errno = 0;
        EXPECT_EQ(__isoc23_strtoll(c.text, &c23End, c.base), plainLl);
        EXPECT_EQ(c23End, plainEnd);
        EXPECT_EQ(errno, plainErrno);

        errno = 0;
        unsigned long long plainUll = std::strtoull(c.text, &plainEnd, c.base);
        plainErrno = errno;
        errno = 0;
        EXPECT_EQ(__isoc23_strtoull(c.text, &c23End, c.base), plainUll);
        EXPECT_EQ(c23End, plainEnd);
        EXPECT_EQ(errno, plainErrno);
    }

    // What OpenSSL reads: the major number of the kernel's release.
    char* end = nullptr;
    EXPECT_EQ(__isoc23_strtol("6.1.0-18-amd64", &end, 10), 6);
    EXPECT_STREQ(end, ".1.0-18-amd64");
    errno = 0;
    EXPECT_EQ(__isoc23_strtol("9223372036854775808", nullptr, 10), LONG_MAX);
    EXPECT_EQ(errno, ERANGE);
}

} // namespace
