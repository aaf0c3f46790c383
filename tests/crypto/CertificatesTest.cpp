// Certificate and key texts, references, bundles, PKCS#12 and the
// certificate descriptor, cross-checked against the openssl command line.

#include "crypto/Certificates.hpp"
#include "crypto/CryptoSetup.hpp"
#include "tests/crypto/CryptoTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>

namespace
{

using CryptoTest::CertificateSpec;
using CryptoTest::KeyKind;
using CryptoTest::readFile;
using CryptoTest::writeFile;
using CryptoTest::X509Ptr;

struct CollectionDeleter
{
    void operator()(Crypto::CertificateCollection* c) const { Crypto::deleteCertificateCollection(c); }
};
using CollectionPtr = std::unique_ptr<Crypto::CertificateCollection, CollectionDeleter>;

X509Ptr make(const CertificateSpec& spec)
{
    return X509Ptr(CryptoTest::makeCertificate(spec));
}

std::string pemOf(const CertificateSpec& spec)
{
    return CryptoTest::certificatePem(make(spec).get());
}

class CertificatesTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { CryptoTest::initializeCryptoLayer(); }

    TestSupport::TempDir dir;
};

TEST_F(CertificatesTest, ReferencesResolveForConfiguration)
{
    const std::string pem = pemOf({});
    writeFile(dir.file("cert.pem"), pem);
    CryptoTest::testStore()["known"] = {pem, "key text"};

    struct Case
    {
        std::string text;
        std::string resolved;
    };
    const Case cases[] = {
        {"@file://" + dir.file("cert.pem"), pem},
        {"@" + dir.file("cert.pem"), pem},
        {"@certstore://known", pem},
        {"@certstore://unknown", ""},
        {"@file://" + dir.file("missing.pem"), ""},
        // Another scheme is not a reference.
        {"@https://example.invalid/cert.pem", "@https://example.invalid/cert.pem"},
        {"line one\r\nline two\r\n", "line one\nline two\n"},
        {"plain text", "plain text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        Crypto::resolveCertificateText(text);
        EXPECT_EQ(text, c.resolved);
    }
    std::string key = "@certstore://known";
    Crypto::resolvePrivateKeyText(key);
    EXPECT_EQ(key, "key text");

    X509Ptr fromFile(Crypto::pemToX509("@file://" + dir.file("cert.pem"), Crypto::References::resolve));
    EXPECT_NE(fromFile, nullptr);
    EXPECT_EQ(Crypto::pemToX509("@certstore://unknown", Crypto::References::resolve), nullptr);
    EXPECT_EQ(Crypto::pemToX509("", Crypto::References::resolve), nullptr);
    CryptoTest::testStore().erase("known");
}

// Text from elsewhere is taken literally: a reference in it reads no file
// and no store entry, and so gives no certificate.
TEST_F(CertificatesTest, LiteralTextsNeverFollowReferences)
{
    const std::string pem = pemOf({});
    writeFile(dir.file("cert.pem"), pem);
    CryptoTest::testStore()["known"] = {pem, ""};
    for (const std::string& reference : {"@file://" + dir.file("cert.pem"), "@" + dir.file("cert.pem"),
                                        std::string("@certstore://known")}) {
        SCOPED_TRACE(reference);
        EXPECT_EQ(Crypto::pemToX509(reference, Crypto::References::literal), nullptr);
        EXPECT_EQ(Crypto::pemBundleToCertificates(reference, Crypto::References::literal), nullptr);
        EXPECT_EQ(Crypto::certificatePemToText(reference, Crypto::References::literal),
                  "PEM_read_bio_X509() failed");
        X509Ptr resolved(Crypto::pemToX509(reference, Crypto::References::resolve));
        EXPECT_NE(resolved, nullptr) << "the same text as configuration does resolve";
    }
    X509Ptr literal(Crypto::pemToX509(pem, Crypto::References::literal));
    EXPECT_NE(literal, nullptr);
    CryptoTest::testStore().erase("known");
}

TEST_F(CertificatesTest, BundleKeepsTheCertificatesThatParseInOrder)
{
    const std::string first = pemOf({.subject = {{"CN", "first"}}});
    const std::string second = pemOf({.subject = {{"CN", "second"}}});
    std::string garbled = first;
    garbled.replace(garbled.find('\n') + 10, 20, "!!!!!!!!!!!!!!!!!!!!");

    CollectionPtr bundle(Crypto::pemBundleToCertificates("leading text\n" + first + garbled + second + "trailing",
                                                         Crypto::References::literal));
    ASSERT_NE(bundle, nullptr);
    ASSERT_EQ(bundle->size(), 2u);
    EXPECT_EQ(Crypto::getSubjectField(bundle->at(0), "CN"), "first");
    EXPECT_EQ(Crypto::getSubjectField(bundle->at(1), "CN"), "second");

    // CR LF line ends and a bundle read from a file.
    std::string crlf = first + second;
    crlf = std::regex_replace(crlf, std::regex("\n"), "\r\n");
    writeFile(dir.file("bundle.pem"), crlf);
    CollectionPtr fromFile(Crypto::pemBundleToCertificates("@" + dir.file("bundle.pem"), Crypto::References::resolve));
    ASSERT_NE(fromFile, nullptr);
    EXPECT_EQ(fromFile->size(), 2u);
    Crypto::clearCertificateCollection(fromFile.get());
    EXPECT_EQ(fromFile->size(), 0u);

    EXPECT_EQ(Crypto::pemBundleToCertificates("no certificate here", Crypto::References::literal), nullptr);
    EXPECT_EQ(Crypto::pemBundleToCertificates(garbled, Crypto::References::literal), nullptr);
    EXPECT_EQ(Crypto::pemBundleToCertificates("-----BEGIN CERTIFICATE-----\nAAAA", Crypto::References::literal),
              nullptr);
    // Like a C string, the text ends at a NUL.
    std::string withNul = first + std::string(1, '\0') + second;
    CollectionPtr cut(Crypto::pemBundleToCertificates(withNul, Crypto::References::literal));
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->size(), 1u);
    Crypto::deleteCertificateCollection(nullptr);
    Crypto::clearCertificateCollection(nullptr);
}

TEST_F(CertificatesTest, TimeValidity)
{
    constexpr long day = 24 * 3600;
    struct Case
    {
        const char* what;
        long from;
        long to;
        int expected;
    };
    const Case cases[] = {
        {"yesterday to tomorrow", -day, day, 0},
        {"from tomorrow", day, 2 * day, 1},
        {"ended yesterday", -2 * day, -day, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        X509Ptr certificate = make({.notBeforeOffsetSecs = c.from, .notAfterOffsetSecs = c.to});
        EXPECT_EQ(Crypto::checkCertificateTimeValidity(certificate.get()), c.expected);
    }
    EXPECT_EQ(Crypto::checkCertificateTimeValidity(nullptr), 2);
}

struct OpenSslView
{
    std::string subject, issuer, serial, fingerprint, notBefore, notAfter;
};

OpenSslView opensslView(const std::string& path)
{
    std::string output;
    EXPECT_EQ(TestSupport::runCommand("openssl x509 -noout -subject -issuer -nameopt compat -serial -fingerprint "
                                      "-sha1 -dates -in '"
                                          + path + "'",
                                      &output),
              0);
    OpenSslView view;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        auto value = line.substr(line.find('=') + 1);
        if (line.rfind("subject=", 0) == 0) {
            view.subject = value;
        } else if (line.rfind("issuer=", 0) == 0) {
            view.issuer = value;
        } else if (line.rfind("serial=", 0) == 0) {
            view.serial = value;
        } else if (line.find("Fingerprint=") != std::string::npos) {
            view.fingerprint = value;
        } else if (line.rfind("notBefore=", 0) == 0) {
            view.notBefore = value;
        } else if (line.rfind("notAfter=", 0) == 0) {
            view.notAfter = value;
        }
    }
    return view;
}

std::string withoutColons(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
    return text;
}

// The descriptor and the eight-line dump say what `openssl x509` says of the
// same certificate: self-signed and issued, RSA and EC, serials of 1, of a
// high first byte and of eight bytes.
TEST_F(CertificatesTest, DescriptorAndDumpMatchOpenSslX509)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    X509Ptr authority = make({.subject = {{"C", "US"}, {"O", "Acme CA"}, {"CN", "root"}}, .serial = 7, .ca = true});
    struct Case
    {
        const char* what;
        CertificateSpec spec;
        std::string serial;
        bool selfSigned;
    };
    const Case cases[] = {
        {"self-signed RSA, serial 1", {.subject = {{"C", "US"}, {"O", "Acme"}, {"CN", "host"}}, .serial = 1}, "01", true},
        {"issued EC, high serial byte",
         {.subject = {{"O", "Acme"}, {"CN", "a=b"}},
          .key = CryptoTest::testKey(KeyKind::ecP256),
          .issuer = authority.get(),
          .issuerKey = CryptoTest::testKey(KeyKind::rsa2048),
          .serial = 0x80},
         "80",
         false},
        {"eight-byte serial", {.serial = 0x0102030405060708ULL}, "01:02:03:04:05:06:07:08", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        X509Ptr certificate = make(c.spec);
        writeFile(dir.file("cert.pem"), CryptoTest::certificatePem(certificate.get()));
        OpenSslView view = opensslView(dir.file("cert.pem"));

        ConfigurationObjects::CertificateDescriptor descriptor;
        ASSERT_TRUE(Crypto::getCertificateDescriptor(certificate.get(), descriptor));
        EXPECT_EQ(descriptor.subject, view.subject);
        EXPECT_EQ(descriptor.issuer, view.issuer);
        EXPECT_EQ(descriptor.serial, c.serial);
        EXPECT_EQ(withoutColons(descriptor.serial), view.serial);
        EXPECT_EQ(descriptor.fingerprint, view.fingerprint);
        EXPECT_EQ(descriptor.fingerprint.size(), 59u);
        EXPECT_EQ(descriptor.notBefore, view.notBefore);
        EXPECT_EQ(descriptor.notAfter, view.notAfter);
        EXPECT_EQ(descriptor.selfSigned, c.selfSigned);
        EXPECT_EQ(descriptor.version, 3);
        EXPECT_EQ(descriptor.certificatePem, CryptoTest::certificatePem(certificate.get()));
        EXPECT_EQ(descriptor.publicKeyPem, CryptoTest::publicKeyPem(X509_get0_pubkey(certificate.get())));
        ASSERT_EQ(descriptor.subjectElements.size(), c.spec.subject.size());
        for (size_t i = 0; i < c.spec.subject.size(); ++i) {
            EXPECT_EQ(descriptor.subjectElements[i].name, c.spec.subject[i].first);
            EXPECT_EQ(descriptor.subjectElements[i].value, c.spec.subject[i].second);
        }
        EXPECT_FALSE(descriptor.issuerElements.empty());

        const std::string expectedDump = "subject..........: [" + view.subject + "]\n"
                                         "issuer...........: [" + view.issuer + "]\n"
                                         "selfSigned.......: [" + (c.selfSigned ? "1" : "0") + "]\n"
                                         "version..........: [3]\n"
                                         "notBefore........: [" + view.notBefore + "]\n"
                                         "notAfter.........: [" + view.notAfter + "]\n"
                                         "serial...........: [" + c.serial + "]\n"
                                         "fingerprint......: [" + view.fingerprint + "]";
        EXPECT_EQ(Crypto::certificateToText(certificate.get()), expectedDump);
        EXPECT_EQ(Crypto::certificatePemToText("@" + dir.file("cert.pem"), Crypto::References::resolve), expectedDump);
    }
}

TEST_F(CertificatesTest, DescriptorEdges)
{
    ConfigurationObjects::CertificateDescriptor descriptor;
    descriptor.subject = "kept";
    EXPECT_FALSE(Crypto::getCertificateDescriptor(nullptr, descriptor));
    EXPECT_EQ(descriptor.subject, "kept");
    EXPECT_EQ(Crypto::certificateToText(nullptr), "null certificate");
    EXPECT_EQ(Crypto::certificatePemToText("garbage", Crypto::References::literal), "PEM_read_bio_X509() failed");
    EXPECT_EQ(Crypto::certificatePemToText("", Crypto::References::literal), "");

    // A zero serial has no significant bytes and gives empty text.
    X509Ptr zero = make({.serial = 0});
    EXPECT_EQ(Crypto::getCertificateSerialHex(zero.get(), ":"), "");
    X509Ptr certificate = make({.subject = {{"C", "US"}, {"O", "Acme"}, {"CN", "host"}}, .serial = 0xABCD});
    EXPECT_EQ(Crypto::getCertificateSerialHex(certificate.get(), nullptr), "ABCD");
    EXPECT_EQ(Crypto::getCertificateSerialHex(certificate.get(), "-"), "AB-CD");
    EXPECT_TRUE(std::regex_match(Crypto::getCertificateFingerprintHex(certificate.get(), ""), std::regex("[0-9A-F]{40}")));
    EXPECT_EQ(Crypto::getCertificateFingerprintHex(nullptr, ":"), "");

    EXPECT_EQ(Crypto::getSubjectField(certificate.get(), "O"), "Acme");
    EXPECT_EQ(Crypto::getSubjectField(certificate.get(), "OU"), "");
    ASSERT_TRUE(Crypto::getCertificateDescriptor(certificate.get(), descriptor));
    EXPECT_EQ(Crypto::getSubjectElementValue(descriptor.subjectElements, "CN"), "host");
    EXPECT_EQ(Crypto::getSubjectElementValue(descriptor.subjectElements, "cn"), "");

    std::string text = "unchanged";
    EXPECT_FALSE(Crypto::asn1TimeToText(nullptr, text));
    EXPECT_EQ(text, "unchanged");
    ASSERT_TRUE(Crypto::asn1TimeToText(X509_get0_notAfter(certificate.get()), text));
    EXPECT_TRUE(std::regex_match(text, std::regex("[A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} GMT")))
        << text;
}

TEST_F(CertificatesTest, LoadCertificateAndKey)
{
    EVP_PKEY* rsa = CryptoTest::testKey(KeyKind::rsa2048);
    const std::string pem = pemOf({.key = rsa});
    const std::string keyPem = CryptoTest::privateKeyPem(rsa);
    writeFile(dir.file("key.pem"), keyPem);

    X509* certificate = nullptr;
    EVP_PKEY* publicKey = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string error = "untouched";
    EXPECT_FALSE(Crypto::loadCertificateAndKey("", keyPem, &certificate, &publicKey, &privateKey, error));
    EXPECT_EQ(error, "untouched");

    ASSERT_TRUE(Crypto::loadCertificateAndKey(pem, "@file://" + dir.file("key.pem"), &certificate, &publicKey,
                                              &privateKey, error));
    EXPECT_EQ(EVP_PKEY_eq(publicKey, rsa), 1);
    EXPECT_EQ(EVP_PKEY_eq(privateKey, rsa), 1);
    EXPECT_EQ(Crypto::privateKeyToPem(privateKey).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(Crypto::publicKeyToPem(publicKey).rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    EXPECT_EQ(Crypto::privateKeyToPem(nullptr), "");
    EXPECT_EQ(Crypto::publicKeyToPem(nullptr), "");
    EVP_PKEY* again = Crypto::getPublicKey(certificate);
    EXPECT_EQ(EVP_PKEY_eq(again, rsa), 1);
    Crypto::freePrivateKey(again);
    EXPECT_EQ(Crypto::getPublicKey(nullptr), nullptr);
    Crypto::freeX509(certificate);
    Crypto::freePrivateKey(publicKey);
    Crypto::freePrivateKey(privateKey);

    struct Case
    {
        const char* what;
        std::string certificate;
        std::string key;
        const char* error;
    };
    const Case cases[] = {
        {"garbage certificate", "garbage", keyPem, "PEM_read_bio_X509() failed"},
        {"missing store entry", "@certstore://nothing", "", "PEM_read_bio_X509() failed"},
        {"garbage key", pem, "garbage", "PEM_read_bio_PrivateKey() failed"},
        {"missing key file", pem, "@" + dir.file("none.pem"), "PEM_read_bio_PrivateKey() failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        certificate = reinterpret_cast<X509*>(1);
        publicKey = reinterpret_cast<EVP_PKEY*>(1);
        privateKey = reinterpret_cast<EVP_PKEY*>(1);
        EXPECT_FALSE(Crypto::loadCertificateAndKey(c.certificate, c.key, &certificate, &publicKey, &privateKey, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(certificate, nullptr);
        EXPECT_EQ(publicKey, nullptr);
        EXPECT_EQ(privateKey, nullptr);
    }
}

// PKCS#12 bundles made by `openssl pkcs12 -export`.
TEST_F(CertificatesTest, Pkcs12FromOpenSsl)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    EVP_PKEY* ec = CryptoTest::testKey(KeyKind::ecP256);
    X509Ptr identity = make({.subject = {{"CN", "identity"}}, .key = ec});
    writeFile(dir.file("cert.pem"), CryptoTest::certificatePem(identity.get()));
    writeFile(dir.file("key.pem"), CryptoTest::privateKeyPem(ec));
    writeFile(dir.file("cas.pem"), pemOf({.subject = {{"CN", "ca one"}}, .serial = 1, .ca = true})
                                       + pemOf({.subject = {{"CN", "ca two"}}, .serial = 2, .ca = true}));
    ASSERT_EQ(TestSupport::runCommand("cd '" + dir.path()
                                      + "' && openssl pkcs12 -export -in cert.pem -inkey key.pem -passout pass:s3cret"
                                        " -out identity.p12 && openssl pkcs12 -export -nokeys -in cas.pem"
                                        " -passout pass:s3cret -out cas.p12"),
              0);
    auto load = [&](const std::string& name) { return CryptoTest::readByteArray(dir.file(name)); };

    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    std::string error;
    auto identityBundle = load("identity.p12");
    ASSERT_TRUE(Crypto::parseP12(*identityBundle, "s3cret", &certificate, &key, error)) << error;
    EXPECT_EQ(X509_cmp(certificate, identity.get()), 0);
    EXPECT_EQ(EVP_PKEY_eq(key, ec), 1);
    Crypto::freeX509(certificate);
    Crypto::freePrivateKey(key);

    EXPECT_FALSE(Crypto::parseP12(*identityBundle, "wrong", &certificate, &key, error));
    EXPECT_EQ(error, "PKCS12_parse() failed");
    EXPECT_EQ(certificate, nullptr);
    EXPECT_EQ(key, nullptr);

    ASSERT_TRUE(Crypto::parseP12(*load("cas.p12"), "s3cret", &certificate, &key, error)) << error;
    EXPECT_EQ(Crypto::getSubjectField(certificate, "CN"), "ca two");
    EXPECT_EQ(key, nullptr);
    Crypto::freeX509(certificate);

    Crypto::ByteArray garbage;
    garbage.assign("not pkcs12", 10);
    EXPECT_FALSE(Crypto::parseP12(garbage, "s3cret", &certificate, &key, error));
    EXPECT_EQ(error, "d2i_PKCS12_bio() failed");
}

} // namespace

// A certificate the openssl command line made, with DNS and IP names, read
// through our PEM reader; IP literals match only IP entries, names only DNS
// entries, as a TLS client must check them.
TEST_F(CertificatesTest, HostNameCheckMatchesOpenSslMadeNames)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    ASSERT_EQ(TestSupport::runCommand("cd '" + dir.path()
                                      + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                                        " -keyout key.pem -out cert.pem -days 2 -subj /CN=relay.example"
                                        " -addext subjectAltName=DNS:relay.example,DNS:*.wild.example,"
                                        "IP:127.0.0.1,IP:::1 2>/dev/null"),
              0);
    X509* certificate = Crypto::pemToX509(readFile(dir.file("cert.pem")), Crypto::References::literal);
    ASSERT_NE(certificate, nullptr);
    struct Row
    {
        const char* host;
        bool named;
    };
    const Row rows[] = {
        {"relay.example", true},   {"RELAY.example", true},  {"a.wild.example", true}, {"b.a.wild.example", false},
        {"other.example", false},  {"127.0.0.1", true},      {"::1", true},            {"127.0.0.2", false},
        {"0:0:0:0:0:0:0:1", true}, {"", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Crypto::certificateNamesHost(certificate, row.host), row.named) << row.host;
    }
    EXPECT_FALSE(Crypto::certificateNamesHost(nullptr, "relay.example"));
    Crypto::freeX509(certificate);
}
