// Signatures and key pairs, checked both ways against `openssl dgst -sign`
// and `-verify`.

#include "crypto/CryptoSetup.hpp"
#include "crypto/LiteralVerifier.hpp"
#include "crypto/Signatures.hpp"
#include "tests/crypto/CryptoTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace
{

using CryptoTest::KeyKind;
using CryptoTest::readFile;
using CryptoTest::writeFile;

// A certificate and the private key that belongs to it, both as PEM text, the form the signing
// functions take.
struct Identity
{
    std::string certificate;
    std::string key;
};

// Builds a certificate around the test key chosen by kind and index, so two indexes of one kind
// give two identities whose keys do not match each other. The certificate is freed here; the key
// comes from the test support and is not freed by its users in these tests.
Identity identity(KeyKind kind, int index = 0)
{
    EVP_PKEY* key = CryptoTest::testKey(kind, index);
    X509* certificate = CryptoTest::makeCertificate({.subject = {{"CN", "signer"}}, .key = key});
    Identity id{CryptoTest::certificatePem(certificate), CryptoTest::privateKeyPem(key)};
    X509_free(certificate);
    return id;
}

class SignaturesTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite, so the tests share one initialised layer.
    static void SetUpTestSuite() { CryptoTest::initializeCryptoLayer(); }
};

TEST_F(SignaturesTest, SignedDataVerifiesAndAChangedByteDoesNot)
{
    for (KeyKind kind : {KeyKind::rsa2048, KeyKind::ecP256}) {
        SCOPED_TRACE(kind == KeyKind::rsa2048 ? "RSA" : "EC");
        Identity id = identity(kind);
        std::vector<uint8_t> data = CryptoTest::randomBytes(1000);
        std::vector<uint8_t> signature;
        std::string error;
        ASSERT_TRUE(Crypto::signUsingCertificatePem(data.data(), data.size(), id.certificate, id.key, signature, error))
            << error;
        // An RSA signature is as long as the modulus: 2048 bits are 256 bytes. An ECDSA signature
        // is DER encoded and varies in length, so no size is checked for it.
        if (kind == KeyKind::rsa2048) {
            EXPECT_EQ(signature.size(), 256u);
        }
        EXPECT_TRUE(Crypto::verifyUsingCertificatePem(data.data(), data.size(), id.certificate,
                                                      Crypto::References::literal, signature.data(), signature.size(),
                                                      error));
        // Flips a single bit in the middle of the 1000 bytes.
        data[500] ^= 1;
        // The marker text shows that a signature that does not match is an ordinary false result
        // and writes no error text.
        error = "unchanged";
        EXPECT_FALSE(Crypto::verifyUsingCertificatePem(data.data(), data.size(), id.certificate,
                                                       Crypto::References::literal, signature.data(),
                                                       signature.size(), error));
        EXPECT_EQ(error, "unchanged");
    }
}

TEST_F(SignaturesTest, IncrementalSignerAndVerifierAgreeWithOneShot)
{
    // The comparison with the one-shot signature below needs RSA: ECDSA mixes in a fresh random
    // value, so two signatures of the same data differ.
    Identity id = identity(KeyKind::rsa2048);
    std::vector<uint8_t> data = CryptoTest::randomBytes(5000);
    // The data goes in whole, byte by byte, and in pieces that do not divide it evenly: six pieces
    // of 777 bytes make 4662, and a last one of 338 completes the 5000.
    for (size_t step : {data.size(), size_t{1}, size_t{777}}) {
        SCOPED_TRACE(step);
        Crypto::Signer signer;
        ASSERT_TRUE(signer.initialize(id.certificate, id.key));
        for (size_t at = 0; at < data.size(); at += step) {
            // The minimum shortens the last piece so that it never reads past the end of the data.
            ASSERT_TRUE(signer.update(data.data() + at, std::min(step, data.size() - at)));
        }
        ASSERT_TRUE(signer.finalize());
        // Each of the 256 signature bytes becomes two hex digits, upper case as the next check
        // requires.
        EXPECT_EQ(std::strlen(signer.getSignatureHex()), 512u);
        EXPECT_TRUE(std::regex_match(signer.getSignatureHex(), std::regex("[0-9A-F]+")));
        EXPECT_EQ(signer.getCertificatePem(), id.certificate);

        // RSA PKCS#1 v1.5 is deterministic: the one-shot signature is the same.
        std::vector<uint8_t> oneShot;
        std::string error;
        ASSERT_TRUE(Crypto::signUsingCertificatePem(data.data(), data.size(), id.certificate, id.key, oneShot, error));
        EXPECT_EQ(signer.getSignature(), oneShot);

        Crypto::Verifier verifier;
        // The verifier is fed in the same pieces as the signer, so both incremental paths are
        // covered for every step size.
        ASSERT_TRUE(verifier.initialize(id.certificate, Crypto::References::literal));
        for (size_t at = 0; at < data.size(); at += step) {
            ASSERT_TRUE(verifier.update(data.data() + at, std::min(step, data.size() - at)));
        }
        EXPECT_TRUE(verifier.verify(signer.getSignature().data(), signer.getSignature().size()));
    }

    Crypto::Signer signer;
    ASSERT_TRUE(signer.initialize(id.certificate, id.key));
    // After a reset the signer must be initialised again before it takes data; the certificate
    // text alone can still be read.
    signer.reset();
    EXPECT_EQ(signer.getCertificatePem(), id.certificate) << "reset keeps the texts";
    EXPECT_FALSE(signer.update("x", 1));
    EXPECT_FALSE(signer.finalize());

    Crypto::Verifier verifier;
    // A verifier that was never initialised refuses both data and a signature instead of working
    // on an empty state.
    EXPECT_FALSE(verifier.update("x", 1));
    uint8_t none[1] = {};
    EXPECT_FALSE(verifier.verify(none, 1));
}

// A key that does not belong to the certificate would make signatures that
// the certificate travelling with them never verifies: refused.
TEST_F(SignaturesTest, KeyThatIsNotTheCertificatesIsRefused)
{
    Identity signerId = identity(KeyKind::rsa2048, 0);
    Identity other = identity(KeyKind::rsa2048, 1);
    Identity ec = identity(KeyKind::ecP256);
    std::vector<uint8_t> data = CryptoTest::randomBytes(64);
    // One wrong key has the certificate's own type and size, the other is of a different type;
    // both must be caught by the same check and give the same text.
    for (const std::string& wrongKey : {other.key, ec.key}) {
        // Starts with a byte in it, so that finding it empty afterwards proves the refusal cleared
        // it and no stale signature is left to be used.
        std::vector<uint8_t> signature = {1};
        std::string error;
        EXPECT_FALSE(Crypto::signUsingCertificatePem(data.data(), data.size(), signerId.certificate, wrongKey,
                                                     signature, error));
        EXPECT_EQ(error, "signUsingCertificate(): privateKey does not match the certificate");
        EXPECT_TRUE(signature.empty());

        Crypto::Signer signer;
        EXPECT_FALSE(signer.initialize(signerId.certificate, wrongKey));
        // A failed initialisation leaves the signer unable to take data, so a caller that ignored
        // the result still gets no signature.
        EXPECT_FALSE(signer.update(data.data(), data.size()));
    }
}

TEST_F(SignaturesTest, FailuresCarryTheirTexts)
{
    Identity id = identity(KeyKind::rsa2048);
    std::vector<uint8_t> data = CryptoTest::randomBytes(16);
    std::vector<uint8_t> signature = {1, 2};
    std::string error = "untouched";

    X509* certificate = Crypto::pemToX509(id.certificate, Crypto::References::literal);
    // The certificate is valid and only the key is null. The call must report this and clear the
    // two bytes already in the signature.
    EXPECT_FALSE(Crypto::signUsingCertificate(data.data(), data.size(), certificate, nullptr, signature, error));
    EXPECT_EQ(error, "signUsingCertificate(): cert or privateKey is nullptr");
    EXPECT_TRUE(signature.empty());
    Crypto::freeX509(certificate);

    struct Case
    {
        const char* what;
        std::string certificate;
        std::string key;
        const char* error; // null: false with the error text untouched
    };
    // An empty certificate gives false with no text, whereas an empty key gets as far as the
    // signing function and yields its null message. Text that is present but is not PEM names the
    // reader that rejected it.
    const Case cases[] = {
        {"no certificate", "", id.key, nullptr},
        {"garbage certificate", "garbage", id.key, "PEM_read_bio_X509() failed"},
        {"garbage key", id.certificate, "garbage", "PEM_read_bio_PrivateKey() failed"},
        {"no key", id.certificate, "", "signUsingCertificate(): cert or privateKey is nullptr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set again for each case, so that a message left by the previous case cannot pass for
        // this one's.
        error = "untouched";
        EXPECT_FALSE(Crypto::signUsingCertificatePem(data.data(), data.size(), c.certificate, c.key, signature, error));
        EXPECT_EQ(error, c.error != nullptr ? c.error : "untouched");
        Crypto::Signer signer;
        // The incremental signer must refuse the same inputs already at initialisation; it has no
        // error text to compare.
        EXPECT_FALSE(signer.initialize(c.certificate, c.key));
    }

    error = "untouched";
    uint8_t bogus[4] = {};
    // Verification follows the same rule as signing: an empty certificate is false without a text,
    // a garbled one names the failed reader.
    EXPECT_FALSE(Crypto::verifyUsingCertificatePem(data.data(), data.size(), "", Crypto::References::literal, bogus, 4,
                                                   error));
    EXPECT_EQ(error, "untouched");
    EXPECT_FALSE(Crypto::verifyUsingCertificatePem(data.data(), data.size(), "garbage", Crypto::References::literal,
                                                   bogus, 4, error));
    EXPECT_EQ(error, "PEM_read_bio_X509() failed");

    // A verifying certificate text from a peer is never resolved.
    CryptoTest::testStore()["peer"] = {id.certificate, ""};
    Crypto::Verifier verifier;
    // Under the literal setting the reference is taken as certificate text, which it is not, so it
    // fails although the store has the entry. The next line passes the same string to the same
    // object with resolving on and succeeds, which shows that the setting alone decides.
    EXPECT_FALSE(verifier.initialize("@certstore://peer", Crypto::References::literal));
    EXPECT_TRUE(verifier.initialize("@certstore://peer", Crypto::References::resolve));
    // The test store is shared, so the entry is removed before other tests run.
    CryptoTest::testStore().erase("peer");
}

// Both directions against the openssl command line: our signature verified
// by `openssl dgst -verify`, and openssl's signature verified by us.
TEST_F(SignaturesTest, InteroperateWithOpenSslDgst)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    TestSupport::TempDir dir;
    for (KeyKind kind : {KeyKind::rsa2048, KeyKind::ecP256}) {
        SCOPED_TRACE(kind == KeyKind::rsa2048 ? "RSA" : "EC");
        Identity id = identity(kind);
        EVP_PKEY* key = CryptoTest::testKey(kind);
        writeFile(dir.file("key.pem"), id.key);
        // openssl is given the bare public key, so its verdict depends only on the key and not on
        // the certificate.
        writeFile(dir.file("pub.pem"), CryptoTest::publicKeyPem(key));
        std::vector<uint8_t> data = CryptoTest::randomBytes(3000);
        // Built from iterators because random data may contain NUL bytes, at which a C string
        // would end.
        writeFile(dir.file("data"), std::string(data.begin(), data.end()));

        std::vector<uint8_t> ours;
        std::string error;
        // The key is passed as a file reference this time, so the run also covers the signing
        // function reading a key from disk.
        ASSERT_TRUE(Crypto::signUsingCertificatePem(data.data(), data.size(), id.certificate,
                                                    "@file://" + dir.file("key.pem"), ours, error))
            << error;
        writeFile(dir.file("ours.sig"), std::string(ours.begin(), ours.end()));
        std::string output;
        // Changing into the directory lets the command use plain file names. openssl exits with 0
        // only if the signature matches the data.
        EXPECT_EQ(TestSupport::runCommand("cd '" + dir.path()
                                              + "' && openssl dgst -sha256 -verify pub.pem -signature ours.sig data",
                                          &output),
                  0)
            << output;

        ASSERT_EQ(TestSupport::runCommand("cd '" + dir.path()
                                          + "' && openssl dgst -sha256 -sign key.pem -out theirs.sig data"),
                  0);
        std::string theirs = readFile(dir.file("theirs.sig"));
        // The foreign signature is checked by two routes: directly with the public key, then
        // through the incremental verifier, which takes the key from the certificate.
        EXPECT_TRUE(Crypto::verifyUsingPublicKey(data.data(), data.size(), key,
                                                 reinterpret_cast<const uint8_t*>(theirs.data()), theirs.size(),
                                                 error));
        Crypto::Verifier verifier;
        ASSERT_TRUE(verifier.initialize(id.certificate, Crypto::References::literal));
        ASSERT_TRUE(verifier.update(data.data(), data.size()));
        EXPECT_TRUE(verifier.verify(reinterpret_cast<const uint8_t*>(theirs.data()), theirs.size()));
    }
}

// A file reader keeps its verifier for the next file: a damaged file must not
// make every good file after it fail.  The reader starts the verifier again
// for each file; an owner may reset it first.
TEST_F(SignaturesTest, RestartedFileVerifierForgetsAnEarlierFailure)
{
    Identity id = identity(KeyKind::rsa2048);
    std::vector<uint8_t> good = CryptoTest::randomBytes(2000);
    std::vector<uint8_t> signature;
    std::string error;
    ASSERT_TRUE(Crypto::signUsingCertificatePem(good.data(), good.size(), id.certificate, id.key, signature, error));
    std::vector<uint8_t> damaged = good;
    // Flips one bit at offset 1234, so the length stays the same and only the content differs from
    // what was signed.
    damaged[1234] ^= 0x40;

    // Both ways of reusing a verifier must forget the failure: an explicit reset before starting,
    // and starting again on its own.
    for (bool resetFirst : {true, false}) {
        SCOPED_TRACE(resetFirst ? "reset, then start" : "start again");
        Crypto::LiteralVerifier verifier;
        ASSERT_TRUE(verifier.start(id.certificate.c_str()));
        verifier.update(damaged.data(), damaged.size());
        // The signature is genuine but belongs to the undamaged data, so it fails here and must
        // pass further down with the same object.
        EXPECT_FALSE(verifier.verify(signature.data(), signature.size()));
        EXPECT_TRUE(verifier.hasError());
        EXPECT_FALSE(verifier.verify(signature.data(), signature.size())) << "a failed file stays failed";

        if (resetFirst) {
            verifier.reset();
            EXPECT_FALSE(verifier.hasError());
        }
        ASSERT_TRUE(verifier.start(id.certificate.c_str()));
        EXPECT_FALSE(verifier.hasError());
        // The good data is fed in two halves of 1000 bytes, so the restarted verifier is shown to
        // accumulate across calls.
        verifier.update(good.data(), 1000);
        verifier.update(good.data() + 1000, good.size() - 1000);
        EXPECT_FALSE(verifier.hasError());
        EXPECT_TRUE(verifier.verify(signature.data(), signature.size())) << "the good file is accepted";
    }

    // Feeding a verifier that was never started is a failure it keeps.
    Crypto::LiteralVerifier unstarted;
    // The call gives no result that is looked at here; the failure is read from hasError, and a
    // later verify with a genuine signature still returns false.
    unstarted.update(good.data(), good.size());
    EXPECT_TRUE(unstarted.hasError());
    EXPECT_FALSE(unstarted.verify(signature.data(), signature.size()));
}

// The signer's certificate text is written beside the signature (a RIFF
// file's certificate chunk, a signed event), where anyone who gets the file
// reads it.  An operator often keeps the certificate, its chain and the key
// in one file or store entry and names it for both: the text handed out is
// still the certificates alone, never the key.
TEST_F(SignaturesTest, CertificateTextBesideASignatureCarriesNoPrivateKey)
{
    // The CA uses an RSA key and the node an EC key, so a chain whose two key types differ is
    // covered as well.
    EVP_PKEY* caKey = CryptoTest::testKey(KeyKind::rsa2048, 1);
    CryptoTest::X509Ptr ca(CryptoTest::makeCertificate({.subject = {{"CN", "signing ca"}}, .key = caKey, .ca = true}));
    EVP_PKEY* nodeKey = CryptoTest::testKey(KeyKind::ecP256);
    CryptoTest::X509Ptr node(CryptoTest::makeCertificate(
        {.subject = {{"CN", "signing node"}}, .key = nodeKey, .issuer = ca.get(), .issuerKey = caKey, .serial = 0x2002}));
    const std::string nodePem = CryptoTest::certificatePem(node.get());
    const std::string caPem = CryptoTest::certificatePem(ca.get());
    const std::string keyPem = CryptoTest::privateKeyPem(nodeKey);
    // Makes sure the marker really occurs in the key text. Without this, the searches below that
    // expect not to find it would pass for any output.
    ASSERT_NE(keyPem.find("PRIVATE KEY"), std::string::npos);

    TestSupport::TempDir dir;
    struct Case
    {
        const char* name;
        std::string content;  // the identity file, or the store entry's certificate text
        // Chooses between a certificate store entry and a file on disk as the source of the
        // identity.
        bool inStore;
    };
    // Where the identity file holds no key, the key comes from a file of its own.
    writeFile(dir.file("key.pem"), keyPem);
    // The key stands after the signing certificate, before it, or is absent, so its removal cannot
    // depend on one position. The store entry has the key inside its certificate text as well as
    // in its own key field.
    const Case cases[] = {
        {"file: certificate, key, chain", nodePem + keyPem + caPem, false},
        {"file: key first", keyPem + nodePem + caPem, false},
        {"file: certificates alone", nodePem + caPem, false},
        {"store entry holding the key too", nodePem + keyPem + caPem, true},
    };
    std::vector<uint8_t> data = CryptoTest::randomBytes(500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reference;
        if (c.inStore) {
            // The first field is the entry's certificate text, here with the key mixed in, and the
            // second its private key.
            CryptoTest::testStore()["identity"] = {c.content, keyPem};
            reference = "@certstore://identity";
        } else {
            writeFile(dir.file("identity.pem"), c.content);
            reference = "@file://" + dir.file("identity.pem");
        }
        // If the identity text contains the key, one reference names both certificate and key, as
        // an operator might set it up; otherwise the key is read from key.pem.
        const std::string keyReference =
            c.content.find("PRIVATE KEY") != std::string::npos ? reference : "@file://" + dir.file("key.pem");
        Crypto::Signer signer;
        ASSERT_TRUE(signer.initialize(reference, keyReference));
        ASSERT_TRUE(signer.update(data.data(), data.size()));
        ASSERT_TRUE(signer.finalize());
        // The entry is gone before the text is read, so what follows comes from the signer's own
        // copy. For the file cases there is nothing to erase.
        CryptoTest::testStore().erase("identity");

        const std::string beside = signer.getCertificatePem();
        EXPECT_EQ(beside.find("PRIVATE KEY"), std::string::npos) << beside;
        // All the layouts must give exactly the same text: the node's PEM followed directly by the
        // CA's, with nothing of the key in between.
        EXPECT_EQ(beside, nodePem + caPem) << "the signing certificate first, then its chain";

        // What a reader of the file does with it: the text verifies the signature.
        Crypto::LiteralVerifier verifier;
        // The verifier gets both certificates but must use the first, because the signature was
        // made with the node's key and not the CA's.
        ASSERT_TRUE(verifier.start(beside.c_str()));
        verifier.update(data.data(), data.size());
        EXPECT_TRUE(verifier.verify(signer.getSignature().data(), signer.getSignature().size()));

        // The checks with the command line tool are extra; without it, the comparisons above still
        // run.
        if (TestSupport::haveProgram("openssl")) {
            writeFile(dir.file("beside.pem"), beside);
            std::string output;
            // openssl x509 reads only the first certificate in a file, so the subject it prints
            // shows that the node's comes before the CA's.
            EXPECT_EQ(TestSupport::runCommand("cd '" + dir.path() + "' && openssl x509 -noout -subject -in beside.pem",
                                              &output),
                      0)
                << output;
            EXPECT_NE(output.find("signing node"), std::string::npos) << output;
            output.clear();
            // To see the whole file, its certificates are packed into a PKCS#7 structure, and
            // printing that gives one subject line for each.
            EXPECT_EQ(TestSupport::runCommand("cd '" + dir.path()
                                                  + "' && openssl crl2pkcs7 -nocrl -certfile beside.pem"
                                                    " | openssl pkcs7 -print_certs -noout",
                                              &output),
                      0)
                << output;
            size_t subjects = 0;
            // Each search starts one character after the last hit, so every occurrence is counted
            // once and the loop ends when none is left.
            for (size_t at = output.find("subject="); at != std::string::npos; at = output.find("subject=", at + 1)) {
                ++subjects;
            }
            EXPECT_EQ(subjects, 2u) << "the node's certificate and its CA's:\n" << output;
            // The command has to fail: success would mean openssl found a private key in the text.
            EXPECT_NE(TestSupport::runCommand("cd '" + dir.path() + "' && openssl pkey -noout -in beside.pem 2>&1",
                                              &output),
                      0)
                << "no key to be read from it";
        }
    }
}

TEST_F(SignaturesTest, KeyPairDerRoundTrips)
{
    CryptoTest::CapturingLogger logger;
    // Both buffers start with unrelated bytes. They must be replaced and not appended to, or the
    // DER read back below would begin with rubbish.
    std::vector<uint8_t> publicDer = {1, 2, 3};
    std::vector<uint8_t> privateDer = {4};
    EVP_PKEY* key = Crypto::createKeyPair(publicDer, privateDer);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    EVP_PKEY* decoded = Crypto::publicKeyFromDer(publicDer.data(), publicDer.size());
    ASSERT_NE(decoded, nullptr);
    // The decoded object holds only the public half; EVP_PKEY_eq compares public parts and
    // parameters, so it can equal the full pair.
    EXPECT_EQ(EVP_PKEY_eq(decoded, key), 1);
    Crypto::freePrivateKey(decoded);
    // With the last byte missing, the DER length field points past the end of the buffer, so
    // decoding gives null. Null input with length 0 does too.
    EXPECT_EQ(Crypto::publicKeyFromDer(publicDer.data(), publicDer.size() - 1), nullptr);
    EXPECT_EQ(Crypto::publicKeyFromDer(nullptr, 0), nullptr);
    // Nothing was logged since the start of the test, so the two failed decodings are silent as
    // well.
    EXPECT_TRUE(logger.lines().empty());

    if (TestSupport::haveProgram("openssl")) {
        // The private DER is PKCS#1 RSAPrivateKey, as openssl reads it.
        TestSupport::TempDir dir;
        writeFile(dir.file("key.der"), std::string(privateDer.begin(), privateDer.end()));
        std::string output;
        // The check option tests that the private numbers fit together, which goes further than
        // showing that the file can be parsed.
        EXPECT_EQ(TestSupport::runCommand("openssl rsa -inform DER -in '" + dir.file("key.der")
                                              + "' -check -noout 2>&1",
                                          &output),
                  0)
            << output;
        EXPECT_NE(output.find("RSA key ok"), std::string::npos) << output;
    }
    // The pair returned by createKeyPair belongs to the caller and is released here, separately
    // from the decoded key.
    Crypto::freePrivateKey(key);
}

} // namespace
