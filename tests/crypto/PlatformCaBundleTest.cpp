// A root bundle as the platform keeps it, loaded by the crypto layer's own
// reader (the file opened close-on-exec, not by OpenSSL's fopen): every
// certificate of it goes into the store, text around the certificates is
// passed over, and a certificate issued by any of the bundle's authorities
// verifies against the store.  A file with no certificate does not count.

#include "crypto/PlatformCa.hpp"
#include "tests/crypto/CryptoTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

namespace
{

using CryptoTest::CertificateSpec;
using CryptoTest::KeyKind;
using CryptoTest::X509Ptr;

int certificatesIn(X509_STORE* store)
{
    int count = 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        count += X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509 ? 1 : 0;
    }
    return count;
}

bool verifies(X509_STORE* store, X509* certificate)
{
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    const bool ok = context != nullptr && X509_STORE_CTX_init(context, store, certificate, nullptr) == 1 &&
                    X509_verify_cert(context) == 1;
    X509_STORE_CTX_free(context);
    return ok;
}

TEST(PlatformCaBundle, EveryCertificateOfABundleLoadsAndVerifies)
{
    EVP_PKEY* firstKey = CryptoTest::testKey(KeyKind::ecP256, 0);
    EVP_PKEY* secondKey = CryptoTest::testKey(KeyKind::ecP256, 1);
    const X509Ptr first(CryptoTest::makeCertificate(
        {.subject = {{"CN", "first root"}}, .key = firstKey, .serial = 0x11, .ca = true}));
    const X509Ptr second(CryptoTest::makeCertificate(
        {.subject = {{"CN", "second root"}}, .key = secondKey, .serial = 0x12, .ca = true}));
    const X509Ptr leaf(CryptoTest::makeCertificate({.subject = {{"CN", "leaf"}},
                                                    .key = CryptoTest::testKey(KeyKind::ecP256, 2),
                                                    .issuer = second.get(),
                                                    .issuerKey = secondKey,
                                                    .serial = 0x13}));
    const X509Ptr stranger(CryptoTest::makeCertificate({.subject = {{"CN", "stranger"}},
                                                        .key = CryptoTest::testKey(KeyKind::ecP256, 3),
                                                        .serial = 0x14,
                                                        .ca = true}));

    TestSupport::TempDir dir;
    // As some systems write their bundles: a name line before each
    // certificate, blank lines between them.
    TestSupport::writeFile(dir.file("bundle.pem"), "# first root\n" + CryptoTest::certificatePem(first.get()) +
                                                       "\n# second root\n" +
                                                       CryptoTest::certificatePem(second.get()) + "\n");
    TestSupport::writeFile(dir.file("text.pem"), "no certificate here\n");
    const std::vector<std::string> paths = {dir.file("bundle.pem"), dir.file("text.pem")};

    X509_STORE* store = X509_STORE_new();
    ASSERT_NE(nullptr, store);
    EXPECT_EQ(1, PlatformLoadCaFilesIntoStore(store, &paths));
    EXPECT_EQ(2, certificatesIn(store));
    EXPECT_TRUE(verifies(store, leaf.get()));
    EXPECT_FALSE(verifies(store, stranger.get()));
    X509_STORE_free(store);
}

} // namespace
