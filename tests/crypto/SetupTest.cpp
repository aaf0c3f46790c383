// The layer's process-wide set-up: initialisation, the root CA cache (on an
// injected clock), the OpenSSL trace sink and the version text.  FIPS mode is
// in FipsModeTest.cpp.

#include "crypto/CryptoSetup.hpp"
#include "crypto/PlatformCa.hpp"
#include "tests/crypto/CryptoTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <openssl/trace.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

using CryptoTest::CapturingLogger;
using CryptoTest::writeFile;

// Serves only as a resolver with a different address from the test resolvers, so that a pointer
// comparison shows which pair the layer holds.
bool otherResolver(const char*, std::string&)
{
    return false;
}

// Walks the store's object list, which the store still owns and which is therefore not freed here.
// A store can also hold CRLs, so only objects of the certificate type are counted.
int countCertificates(X509_STORE* store)
{
    int count = 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        count += X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509 ? 1 : 0;
    }
    return count;
}

TEST(CryptoSetupTest, InitializeIsOnceAndScrubsTheEnvironment)
{
    CryptoTest::initializeCryptoLayer();
    EXPECT_TRUE(Crypto::isInitialized());
    // Initialising again reports success even though the new resolvers are ignored; the two
    // pointer checks below prove that.
    EXPECT_TRUE(Crypto::initialize(otherResolver, otherResolver));
    EXPECT_EQ(Crypto::detail::certificateResolver(), &CryptoTest::testCertificateResolver)
        << "a second call keeps the first call's resolvers";
    EXPECT_EQ(Crypto::detail::privateKeyResolver(), &CryptoTest::testPrivateKeyResolver);

    // The layer must be taken down first: while it is initialised, a further call keeps the
    // earlier set-up, and this test needs a full initialisation to run with the variables set.
    Crypto::deinitialize();
    EXPECT_FALSE(Crypto::isInitialized());
    const char* variables[] = {"OPENSSL_CONF",  "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES",
                               "SSL_CERT_FILE", "SSL_CERT_DIR",         "OPENSSL_ia32cap", "RANDFILE",
                               "QLOGDIR",       "OSSL_QFILTER"};
    for (const char* name : variables) {
        ::setenv(name, "/elsewhere", 1);
    }
    ::setenv("CORVEL_KEPT", "yes", 1);
    ASSERT_TRUE(Crypto::initialize(CryptoTest::testCertificateResolver, CryptoTest::testPrivateKeyResolver));
    for (const char* name : variables) {
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    }
    // A variable outside the list survives, so the environment is scrubbed by name and not cleared
    // as a whole.
    EXPECT_STREQ(std::getenv("CORVEL_KEPT"), "yes");
    ::unsetenv("CORVEL_KEPT");
    EXPECT_TRUE(Crypto::isInitialized());
    EXPECT_EQ(Crypto::detail::certificateResolver(), &CryptoTest::testCertificateResolver);
}

TEST(CryptoSetupTest, VersionIsTheBuildsOpenSsl)
{
    // Searching backwards from position 0 can only match at the start, so this is a prefix test
    // that accepts any patch release of 3.5.
    EXPECT_EQ(Crypto::getOpenSslVersion().rfind("OpenSSL 3.5.", 0), 0u) << Crypto::getOpenSslVersion();
}

TEST(PlatformCaTest, DefaultLocationsAndLoading)
{
    std::vector<std::string> defaults;
    PlatformGetDefaultCaLocations(defaults);
    // The size together with the first and last entries pins both the extent and the order of the
    // list.
    ASSERT_EQ(defaults.size(), 10u);
    EXPECT_EQ(defaults.front(), "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(defaults.back(), "/etc/ca-certificates/extracted");

    TestSupport::TempDir dir;
    X509* certificate = CryptoTest::makeCertificate({.ca = true});
    writeFile(dir.file("one.pem"), CryptoTest::certificatePem(certificate));
    X509_free(certificate);
    writeFile(dir.file("empty.pem"), "");
    // Only the first entry can supply a certificate; the others are a folder, a path that does not
    // exist and an empty file.
    std::vector<std::string> paths = {dir.file("one.pem"), dir.path(), dir.file("missing.pem"), dir.file("empty.pem")};
    X509_STORE* store = X509_STORE_new();
    EXPECT_EQ(PlatformLoadCaFilesIntoStore(store, &paths), 1) << "folders and files without certificates never count";
    EXPECT_EQ(countCertificates(store), 1);
    // A null store, a null list and an empty list all give 0 instead of failing harder.
    EXPECT_EQ(PlatformLoadCaFilesIntoStore(nullptr, &paths), 0);
    EXPECT_EQ(PlatformLoadCaFilesIntoStore(store, nullptr), 0);
    std::vector<std::string> none;
    EXPECT_EQ(PlatformLoadCaFilesIntoStore(store, &none), 0);
    X509_STORE_free(store);
}

// The time the cache sees. Tests advance it by hand, so expiry is checked without waiting.
int64_t g_nowMs = 0;
int64_t fakeNowMs()
{
    return g_nowMs;
}

// Gives each test a newly initialised layer on the fake clock and two bundle files that hold three
// different root certificates between them. The log lines tell the tests whether a call rebuilt
// the cache or reused it.
class RootCacheTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fresh layer: no cache, no paths.
        Crypto::deinitialize();
        CryptoTest::initializeCryptoLayer();
        Crypto::detail::setCacheClock(fakeNowMs);
        g_nowMs = 1000000;
        // Subjects and serials differ so that the three roots are distinct certificates. Each X509
        // is freed once its PEM text is taken.
        for (int i = 0; i < 3; ++i) {
            X509* certificate = CryptoTest::makeCertificate(
                {.subject = {{"CN", "root " + std::to_string(i)}}, .serial = static_cast<uint64_t>(i + 1), .ca = true});
            pems.push_back(CryptoTest::certificatePem(certificate));
            X509_free(certificate);
        }
        // Two certificates in one file make the number of files differ from the number of
        // certificates, which the log check depends on.
        writeFile(dir.file("two.pem"), pems[0] + pems[1]);
        writeFile(dir.file("one.pem"), pems[2]);
    }
    // Withdraws the fake clock and restarts the layer, so that later tests in this process find it
    // initialised without this test's root paths.
    void TearDown() override
    {
        Crypto::detail::setCacheClock(nullptr);
        Crypto::deinitialize();
        CryptoTest::initializeCryptoLayer();
    }

    // Appends into a new store each time, so the count is what this one call delivered. The call
    // goes through the cache and may rebuild it, so it also adds log lines.
    int appendedCount()
    {
        X509_STORE* target = X509_STORE_new();
        Crypto::appendCachedCaCertificates(target);
        int count = countCertificates(target);
        X509_STORE_free(target);
        return count;
    }

    TestSupport::TempDir dir;
    std::vector<std::string> pems;
    CapturingLogger logger;
};

TEST_F(RootCacheTest, LivesSixtySecondsAndTakesNewPathsOnlyWhenRebuilt)
{
    std::vector<std::string> paths = {dir.file("two.pem"), dir.path(), dir.file("one.pem")};
    Crypto::setRootCaPaths(&paths);
    // Two certificates come from the first file and one from the last; the folder between them
    // adds none and does not stop the search.
    EXPECT_EQ(appendedCount(), 3);
    EXPECT_EQ(logger.count("appendCachedCaCertificates rebuilding cache"), 1u);
    // The logged number counts files that loaded, not certificates: 2 here, although 3
    // certificates were appended.
    EXPECT_EQ(logger.count("appendCachedCaCertificates cached 2 root CA certificates/bundles"), 1u);

    // A new list changes nothing while the cache lives.
    std::vector<std::string> onlyOne = {dir.file("one.pem")};
    Crypto::setRootCaPaths(&onlyOne);
    g_nowMs += 59000;
    EXPECT_EQ(appendedCount(), 3);
    g_nowMs += 1000; // exactly 60 s: still alive
    EXPECT_EQ(appendedCount(), 3);
    // The calls at 59 s and at exactly 60 s both reused the store.
    EXPECT_EQ(logger.count("appendCachedCaCertificates using cached store"), 2u);
    EXPECT_EQ(logger.count("appendCachedCaCertificates rebuilding cache"), 1u);

    g_nowMs += 1000; // 61 s after the build
    // The clock is now 61000 ms past the build, over the 60000 ms limit, so the cache is rebuilt
    // from the list set earlier and only one.pem's certificate remains.
    EXPECT_EQ(appendedCount(), 1);
    EXPECT_EQ(logger.count("appendCachedCaCertificates cache expired - will rebuild"), 1u);
    EXPECT_EQ(logger.count("appendCachedCaCertificates rebuilding cache"), 2u);

    // The PEM form shares the cache: one block, then "\n" before each block
    // appended to text that is not empty.
    std::string pem;
    // No time has passed since the rebuild, so this reads the same cached store; its log lines
    // carry this function's own name.
    Crypto::appendCachedCaCertificatesAsPem(pem);
    EXPECT_EQ(pem, pems[2]);
    std::string more = "existing";
    Crypto::appendCachedCaCertificatesAsPem(more);
    EXPECT_EQ(more, "existing\n" + pems[2]);
    EXPECT_EQ(logger.count("appendCachedCaCertificatesAsPem using cached store"), 2u);
}

TEST_F(RootCacheTest, PathsThatLoadNothingWarnOnEveryUse)
{
    std::vector<std::string> paths = {dir.file("missing.pem"), dir.path()};
    Crypto::setRootCaPaths(&paths);
    EXPECT_EQ(appendedCount(), 0);
    // The clock has not moved, yet this call searches the paths again: an empty result is not kept
    // as a live cache. Hence two rebuild lines and two warnings below, and no use of a cached
    // store.
    EXPECT_EQ(appendedCount(), 0);
    EXPECT_EQ(logger.count("appendCachedCaCertificates failed to cache any root CA certificates"), 2u);
    EXPECT_EQ(logger.count("appendCachedCaCertificates rebuilding cache"), 2u);
    EXPECT_EQ(logger.count("appendCachedCaCertificates using cached store"), 0u);
    std::string pem;
    Crypto::appendCachedCaCertificatesAsPem(pem);
    EXPECT_EQ(pem, "");
    EXPECT_EQ(logger.count("appendCachedCaCertificatesAsPem failed to cache any root CA certificates"), 1u);
    // There is no result to check; the call only has to return when given no target store.
    Crypto::appendCachedCaCertificates(nullptr);
}

TEST_F(RootCacheTest, DefaultPathsAndUninitialisedLayer)
{
    Crypto::setRootCaPaths(nullptr);
    // Whatever this machine holds, the defaults are searched (and logged).
    appendedCount();
    EXPECT_EQ(logger.count("appendCachedCaCertificates rebuilding cache"), 1u);

    Crypto::deinitialize();
    std::vector<std::string> paths = {dir.file("two.pem")};
    Crypto::setRootCaPaths(&paths); // ignored before initialize
    CryptoTest::initializeCryptoLayer();
    // Drops what was logged so far, so the single warning expected below can only come from the
    // next call.
    logger.clear();
    // A layer that was never given paths loads nothing, unlike one given a null list, which
    // searches the defaults. The zero also shows that the earlier list was not remembered.
    EXPECT_EQ(appendedCount(), 0);
    EXPECT_EQ(logger.count("appendCachedCaCertificates failed to cache any root CA certificates"), 1u);
}

TEST(TraceSinkTest, LogsWrittenTracesUnderTheirCategory)
{
    CapturingLogger logger;
    const std::string text = "trace line\n";
    // Begin and end calls report the full length as taken but log nothing.
    EXPECT_EQ(Crypto::openSslTraceSink(text.c_str(), text.size(), 7, OSSL_TRACE_CTRL_BEGIN, nullptr), text.size());
    EXPECT_EQ(Crypto::openSslTraceSink(text.c_str(), text.size(), 7, OSSL_TRACE_CTRL_END, nullptr), text.size());
    EXPECT_EQ(Crypto::openSslTraceSink(text.c_str(), 0, 7, OSSL_TRACE_CTRL_WRITE, nullptr), 0u);
    EXPECT_TRUE(logger.lines().empty());

    EXPECT_EQ(Crypto::openSslTraceSink(text.c_str(), text.size(), 7, OSSL_TRACE_CTRL_WRITE, nullptr), text.size());
    const std::string longText(2000, 'x');
    EXPECT_EQ(Crypto::openSslTraceSink(longText.c_str(), longText.size(), 12, OSSL_TRACE_CTRL_WRITE, nullptr), 2000u);
    // The array has 13 bytes: 5 letters, the inner NUL, 6 letters and the closing NUL. sizeof
    // passes them all, so the sink itself has to stop at the first NUL.
    const char withNul[] = "short\0hidden";
    Crypto::openSslTraceSink(withNul, sizeof withNul, 3, OSSL_TRACE_CTRL_WRITE, nullptr);

    auto lines = logger.lines();
    ASSERT_EQ(lines.size(), 3u);
    // The category number is padded to two digits, 7 becoming 07, and the line's trailing newline
    // is removed.
    EXPECT_EQ(lines[0].tag, "OSSL-07");
    EXPECT_EQ(lines[0].text, "trace line");
    EXPECT_EQ(lines[0].level, ILogger::Level::debug);
    EXPECT_EQ(lines[1].tag, "OSSL-12");
    // The text is cut to 1022 characters, although the sink reported all 2000 bytes as taken.
    EXPECT_EQ(lines[1].text, std::string(1022, 'x'));
    EXPECT_EQ(lines[2].text, "short");
}

} // namespace
