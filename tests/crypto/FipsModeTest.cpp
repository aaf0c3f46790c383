// The layer's FIPS switch with the real provider module the build ships, on
// its success path and its failure paths (missing module, wrong MAC, a module
// changed after its MAC was computed).  The switch acts on the process's
// default library context once per process, so every case runs in a fresh
// process of its own (a death-test child) and reports what it found.

#include "crypto/Certificates.hpp"
#include "crypto/CryptoSetup.hpp"
#include "crypto/Digests.hpp"
#include "crypto/FipsModule.h"
#include "crypto/Signatures.hpp"
#include "crypto/Transformer.hpp"
#include "tests/crypto/CryptoTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using CryptoTest::CapturingLogger;

// Collects failed checks inside the child process.
class Checks
{
public:
    // Records only failed checks and lets the body carry on, so one child run can report several
    // of them. The caller builds the text of what even when the check passes.
    void expect(bool ok, const std::string& what)
    {
        if (!ok) {
            _failures << "  " << what << "\n";
        }
    }
    // Gives an empty string as long as no check has failed; runIsolated relies on that to tell
    // success from failure.
    std::string failures() const { return _failures.str(); }

private:
    std::ostringstream _failures;
};

// Runs body in a fresh process; the test fails with the child's list of
// failed checks.
void runIsolated(const std::function<void(Checks&)>& body)
{
    // The parent does not see memory changed in the child, so the outcome has to travel as the
    // returned string.
    CryptoTest::inFreshProcess([&body] {
        Checks checks;
        body(checks);
        const std::string failures = checks.failures();
        // The heading is added only to a non-empty list: a heading on its own would read as a
        // failure.
        return failures.empty() ? failures : "failed checks:\n" + failures;
    });
}

// Encrypts with one transformer and decrypts with a second one built from the same 32-byte key, so
// only the key and the packet link the two sides. Returns false when the encryptor yields nothing.
bool roundTrips(int cipher)
{
    std::vector<uint8_t> key(32, 0x5A);
    auto encryptor = Crypto::newEncryptor(cipher, key.data(), 256);
    auto decryptor = Crypto::newDecryptor(cipher, key.data(), 256);
    std::vector<uint8_t> plain(160, 0x33);
    // Leaves 32 bytes for the output to grow: 160 bytes of plaintext may become a packet of up to
    // 192.
    std::vector<uint8_t> packet(plain.size() + 32);
    uint64_t n = encryptor->transform(plain.data(), plain.size(), 0, packet.data());
    std::vector<uint8_t> back(n);
    // A result of 0 means encryption failed, so there is no packet to hand to the decryptor.
    uint64_t m = n > 0 ? decryptor->transform(packet.data(), n, 0, back.data()) : 0;
    // Cut to the length the decryptor reports, so the comparison below also catches a wrong
    // length: 160 bytes must come back, not the packet's size.
    back.resize(m);
    return n > 0 && back == plain;
}

// Signs with the certificate and private key as PEM text, then verifies with the certificate
// alone. The && keeps verification from running on a signature that was never made.
bool signsAndVerifies()
{
    EVP_PKEY* key = CryptoTest::testKey(CryptoTest::KeyKind::ecP256);
    X509* certificate = CryptoTest::makeCertificate({.key = key});
    std::string pem = CryptoTest::certificatePem(certificate);
    X509_free(certificate);
    std::vector<uint8_t> signature;
    std::string error;
    // sizeof counts the terminating NUL, so 7 bytes are signed; verification must be given the
    // same 7.
    const char data[] = "signed";
    return Crypto::signUsingCertificatePem(data, sizeof data, pem, CryptoTest::privateKeyPem(key), signature, error)
           && Crypto::verifyUsingCertificatePem(data, sizeof data, pem, Crypto::References::literal, signature.data(),
                                                signature.size(), error);
}

// Compares with the published SHA-256 answer for "abc", written in upper case because getHexDigest
// returns upper-case hex. A step that fails ends the chain before the digest is read.
bool sha256Works()
{
    Crypto::Digester digester;
    return digester.initialize() && digester.update("abc", 3) && digester.finalize()
           && std::string(digester.getHexDigest())
                  == "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
}

// SSL_CTX_free ignores null, so a failed creation needs no branch of its own.
bool tlsContextWorks()
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_free(context);
    return context != nullptr;
}

// What the layer must still do after a FIPS switch that failed.
void expectLayerUsableWithoutFips(Checks& checks)
{
    // The caller must already have used up the process's one attempt after initialization. Without
    // that, the enableFipsMode call at the end would be a first attempt with the right module, and
    // would succeed.
    checks.expect(!Crypto::isFipsModeActive(), "FIPS mode is not active");
    checks.expect(sha256Works(), "SHA-256 digester works");
    checks.expect(Crypto::md5Hex("abc", 3) == "900150983CD24FB0D6963F7D28E17F72", "md5Hex works");
    uint8_t sha1[20];
    checks.expect(Crypto::sha1("abc", 3, sha1) != nullptr, "SHA-1 works");
    checks.expect(roundTrips(Crypto::kCipherAes256Cbc), "AES-256-CBC transform works");
    checks.expect(roundTrips(Crypto::kCipherChaCha20), "ChaCha20 transform works");
    uint8_t key[32];
    checks.expect(Crypto::deriveKeyFromPassword(reinterpret_cast<const uint8_t*>("pw"), 2, key) == 32,
                  "PBKDF2 works");
    checks.expect(signsAndVerifies(), "signing and verifying work");
    checks.expect(tlsContextWorks(), "SSL_CTX_new works");
    // Null properties mean the context's default query, so a FIPS default left behind by the
    // failed switch would make this fetch fail.
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    checks.expect(md5 != nullptr, "OpenSSL's MD5 is served by the default provider again");
    EVP_MD_free(md5);
    // These are the directory and module that work in SwitchesToTheShippedProvider, so the refusal
    // can only come from the earlier attempt.
    checks.expect(!Crypto::enableFipsMode(CORVEL_FIPS_MODULE_DIR, false, nullptr, nullptr),
                  "a second attempt is refused even with the right module");
}

// Joins the fatal lines as "[first][second]", or gives no text if there were none. The callers add
// it to a check's description, so a failing child shows what was logged instead.
std::string fatalLines(CapturingLogger& logger)
{
    std::string text;
    for (const auto& line : logger.lines()) {
        if (line.level == ILogger::Level::fatal) {
            text += "[" + line.text + "]";
        }
    }
    return text;
}

TEST(FipsModeTest, SwitchesToTheShippedProvider)
{
    runIsolated([](Checks& checks) {
        CapturingLogger logger;
        // This refusal must not count as the one attempt, or the call after initialization below
        // would fail too.
        checks.expect(!Crypto::enableFipsMode(CORVEL_FIPS_MODULE_DIR, false, nullptr, nullptr),
                      "refused before initialize");
        CryptoTest::initializeCryptoLayer();
        checks.expect(Crypto::enableFipsMode(CORVEL_FIPS_MODULE_DIR, true, "", nullptr),
                      "the first attempt after initialize (not used up before it) succeeds");
        checks.expect(Crypto::isFipsModeActive(), "FIPS mode is active");
        checks.expect(Crypto::fipsCurves() == Crypto::kDefaultFipsCurves, "default curves");
        checks.expect(Crypto::fipsCiphersuites() == Crypto::kDefaultFipsCiphersuites, "default ciphersuites");
        const std::string modulePath = std::string(CORVEL_FIPS_MODULE_DIR) + "/hcx-fips.so";
        // The text searched for runs from the path across the line break into the first
        // configuration line, so both must stand together in one log entry.
        checks.expect(
            logger.countContaining("loading fips module '" + modulePath + "'\nopenssl_conf = openssl_init\n") > 0,
            "the module path and configuration are logged");
        // The closing line break makes the whole MAC match, not just the beginning of a longer
        // value.
        checks.expect(logger.countContaining(std::string("module-mac = ") + CORVEL_FIPS_MODULE_MAC + "\n") > 0,
                      "the built-in MAC is in the configuration");
        checks.expect(OSSL_PROVIDER_available(nullptr, "fips") == 1, "the fips provider is loaded");
        checks.expect(EVP_default_properties_is_fips_enabled(nullptr) == 1, "FIPS is the default property");

        // Approved algorithms serve; what FIPS withholds is gone, except the
        // layer's own MD5.
        checks.expect(sha256Works(), "SHA-256 digester works");
        // "-fips" drops the default FIPS requirement from this query. Without it, a null result
        // would only show that the filter works, not that no loaded provider has MD5.
        EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", "-fips");
        checks.expect(md5 == nullptr, "OpenSSL serves no MD5 at all");
        EVP_MD_free(md5);
        checks.expect(Crypto::md5Hex("abc", 3) == "900150983CD24FB0D6963F7D28E17F72", "the layer's MD5 still works");
        checks.expect(roundTrips(Crypto::kCipherAes256Cbc), "AES-256-CBC transform works");
        // The temporary key vector lives until the end of this statement, which covers the call. A
        // refused cipher still yields an object to query; its mode tells of the refusal.
        auto chacha = Crypto::newEncryptor(Crypto::kCipherChaCha20, std::vector<uint8_t>(32).data(), 256);
        checks.expect(chacha->mode() == Crypto::Transformer::modeNone, "ChaCha20 is refused in FIPS mode");
        uint8_t key[32];
        checks.expect(Crypto::deriveKeyFromPassword(reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16, key)
                          == 32,
                      "PBKDF2 works");
        Crypto::Key256 storeKey;
        checks.expect(Crypto::deriveKeyFromHexPassword("00112233445566778899aabbccddeeff", storeKey),
                      "a store password derives");
        checks.expect(signsAndVerifies(), "signing and verifying work");
        checks.expect(tlsContextWorks(), "SSL_CTX_new works");

        checks.expect(!Crypto::enableFipsMode(CORVEL_FIPS_MODULE_DIR, false, nullptr, nullptr),
                      "a second call is refused");
        checks.expect(Crypto::isFipsModeActive(), "and leaves FIPS mode on");
        Crypto::deinitialize();
        checks.expect(!Crypto::isFipsModeActive(), "deinitialize clears the flag");
        // Initialized again first, so that the refusal below cannot be the one given before
        // initialization.
        CryptoTest::initializeCryptoLayer();
        checks.expect(!Crypto::enableFipsMode(CORVEL_FIPS_MODULE_DIR, false, nullptr, nullptr),
                      "FIPS cannot be tried again after deinitialize");
    });
}

TEST(FipsModeTest, MissingModuleLeavesTheLayerUsable)
{
    runIsolated([](Checks& checks) {
        CapturingLogger logger;
        CryptoTest::initializeCryptoLayer();
        TestSupport::TempDir dir;
        // Written with backslashes: they become slashes in the module path.
        std::string windowsStyle = dir.path() + "\\no\\module";
        checks.expect(!Crypto::enableFipsMode(windowsStyle.c_str(), false, nullptr, nullptr), "refused");
        // The path is logged although the load fails, which makes the conversion visible:
        // "\no\module" under the temporary directory becomes "/no/module/hcx-fips.so".
        checks.expect(logger.countContaining("loading fips module '" + dir.path() + "/no/module/hcx-fips.so'") > 0,
                      "backslashes became slashes");
        checks.expect(logger.count(ILogger::Level::fatal, "Crypto", "OSSL_PROVIDER_load (fips) failed") > 0,
                      "the failure is logged: " + fatalLines(logger));
        expectLayerUsableWithoutFips(checks);
    });
}

TEST(FipsModeTest, WrongMacLeavesTheLayerUsable)
{
    runIsolated([](Checks& checks) {
        CapturingLogger logger;
        CryptoTest::initializeCryptoLayer();
        std::string mac = CORVEL_FIPS_MODULE_MAC;
        // Swaps the last hex digit for a different one, '0' for '1' and others for '0', so the MAC
        // keeps its length and form and only its value is wrong.
        mac.back() = mac.back() == '0' ? '1' : '0';
        // Goes through the detail function because enableFipsMode has no parameter for a MAC.
        checks.expect(!Crypto::detail::enableFipsModeWithMac(CORVEL_FIPS_MODULE_DIR, mac.c_str(), "secp384r1",
                                                             "TLS_AES_256_GCM_SHA384"),
                      "refused");
        // The curves and ciphersuites passed in are kept even though the switch itself was
        // refused.
        checks.expect(Crypto::fipsCurves() == "secp384r1", "given curves kept");
        checks.expect(Crypto::fipsCiphersuites() == "TLS_AES_256_GCM_SHA384", "given ciphersuites kept");
        checks.expect(logger.count(ILogger::Level::fatal, "Crypto", "OSSL_PROVIDER_load (fips) failed") > 0,
                      "the failure is logged: " + fatalLines(logger));
        expectLayerUsableWithoutFips(checks);
    });
}

TEST(FipsModeTest, ChangedModuleLeavesTheLayerUsable)
{
    runIsolated([](Checks& checks) {
        CapturingLogger logger;
        CryptoTest::initializeCryptoLayer();
        TestSupport::TempDir dir;
        // Works on a copy, since the other cases load the shipped module and need it unchanged.
        std::filesystem::copy_file(std::string(CORVEL_FIPS_MODULE_DIR) + "/hcx-fips.so", dir.file("hcx-fips.so"));
        // Append mode keeps the original bytes and adds one. The temporary stream closes at the
        // end of the statement, so the byte is in the file before the module is loaded.
        std::ofstream(dir.file("hcx-fips.so"), std::ios::binary | std::ios::app).put('\0');
        checks.expect(!Crypto::enableFipsMode(dir.path().c_str(), false, nullptr, nullptr), "refused");
        expectLayerUsableWithoutFips(checks);
    });
}

} // namespace
