// The engine interface's certificate store, encryption, signature, RIFF,
// FIPS and mission functions, with the openssl command line and python3 as
// the independent peers: certificates and keys made by openssl, signatures
// checked both ways, the cipher framing decrypted and made by `openssl enc`,
// and signed WAVE files built by python3 and signed by openssl.

#include "engine/api/CorvelEngine.h"

#include "config/GroupDefinition.hpp"
#include "crypto/FipsModule.h"

#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using TestSupport::readBytes;
using TestSupport::readFile;
using TestSupport::runCommand;
using TestSupport::writeBytes;
using TestSupport::writeFile;

// Log tag the tests expect on errors reported by the interface functions; mission generation logs
// its error under "Engine" instead.
constexpr const char* kTag = "====CorvelInterface====";
constexpr const char* kStorePassword = "5ec2e7a11d0c";

// Writes two uppercase digits per byte, high half first, so 0x5A becomes "5A". The result serves
// both as an openssl -iv argument and as the signature field of a document to verify.
std::string hexOf(const std::vector<uint8_t>& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The two identities are made once and shared by the suite, while files a test writes go to its
// own _dir. The certificate store and the engine are process-wide state, so TearDown has to put
// both back before the next test.
class CertificateCallsTest : public ::testing::Test
{
protected:
    // Two identities for the suite, made by openssl: "a" RSA, "b" EC.
    static void SetUpTestSuite()
    {
        // Returning here leaves _keys null, and path() dereferences it, so no test body may run
        // without openssl; SetUp states that requirement before each one.
        if (!TestSupport::haveProgram("openssl")) {
            return;
        }
        _keys = new TestSupport::TempDir();
        // The kind is pasted unquoted after -newkey, which lets the EC entry bring its extra
        // -pkeyopt option along.
        const std::pair<const char*, const char*> kinds[] = {{"a", "rsa:2048"},
                                                             {"b", "ec -pkeyopt ec_paramgen_curve:P-256"}};
        for (const auto& [name, kind] : kinds) {
            // With -nodes the key file is not encrypted, so key() returns text that can be handed
            // over without a passphrase. The subject for "a" is CN=cc-a.
            ASSERT_EQ(0, runCommand(std::string("openssl req -x509 -newkey ") + kind + " -nodes -days 2 -subj /CN=cc-" +
                                    name + " -keyout " + _keys->file(std::string(name) + ".key") + " -out " +
                                    _keys->file(std::string(name) + ".pem") + " 2>/dev/null"));
        }
    }
    static void TearDownTestSuite()
    {
        delete _keys;
        _keys = nullptr;
    }

    void SetUp() override { CORVEL_REQUIRE_PROGRAM("openssl"); }
    // Runs after a failed ASSERT as well. Both calls are made whatever state the test left, and
    // their results are ignored because often there is no open store or initialised engine to
    // close.
    void TearDown() override
    {
        corvelCloseCertStore();
        corvelShutdown();
    }

    // Joins name and extension, so path("a", ".pem") is the certificate file of "a" in the shared
    // directory.
    static std::string path(const char* name, const char* extension) { return _keys->file(std::string(name) + extension); }
    static std::string certificate(const char* name) { return readFile(path(name, ".pem")); }
    static std::string key(const char* name) { return readFile(path(name, ".key")); }

    // A pointer, because the directory must not exist before SetUpTestSuite or outlive
    // TearDownTestSuite.
    static TestSupport::TempDir* _keys;
    TestSupport::TempDir _dir;
};

TestSupport::TempDir* CertificateCallsTest::_keys = nullptr;

// Follows one store through its life: filled while open, closed, reopened from its file and from
// memory, then used as the source of imports into a second store. Later steps rely on the tags and
// entries set by earlier ones.
TEST_F(CertificateCallsTest, StoreIsCreatedFilledTaggedAndReadBack)
{
    CapturingLogger log;
    const std::string storeFile = _dir.file("store.cs");
    // Before any store: an object with empty fields, no certificate.
    nlohmann::json closed = nlohmann::json::parse(corvelGetActiveCertStoreDescriptor());
    EXPECT_EQ("", closed["id"]);
    EXPECT_TRUE(closed["certificates"].empty());
    EXPECT_STREQ("", corvelGetCertStoreCertificatePem("a"));

    // Creating a store also makes it the active one; the calls below add entries without opening
    // it first.
    ASSERT_EQ(0, corvelCreateCertStore(storeFile.c_str(), kStorePassword));
    ASSERT_EQ(0, corvelSetCertStoreCertificatePem("a", certificate("a").c_str(), key("a").c_str(), "one,-enginedefault"));
    // The same identity through PKCS#12, as openssl packs it.
    ASSERT_EQ(0, runCommand("openssl pkcs12 -export -passout pass:p12pw -in " + path("b", ".pem") + " -inkey " +
                            path("b", ".key") + " -out " + _dir.file("b.p12")));
    std::vector<uint8_t> p12 = readBytes(_dir.file("b.p12"));
    // The refused import uses the same id as the good one after it. The count of two certificates
    // checked further down shows that neither this failure nor the later ones left an entry
    // behind.
    EXPECT_EQ(-4, corvelSetCertStoreCertificateFromBuffer("b", p12.data(), p12.size(), "wrong", "two"));
    ASSERT_EQ(0, corvelSetCertStoreCertificateFromBuffer("b", p12.data(), p12.size(), "p12pw", "two"));
    // Replaces the tag given at import instead of adding to it; the descriptor is expected to show
    // exactly this text.
    ASSERT_EQ(0, corvelSetCertStoreCertificateTags("b", "two three"));
    EXPECT_EQ(-4, corvelSetCertStoreCertificateTags("missing", "x"));
    // A store entry may not be a reference to the store itself.
    EXPECT_EQ(-4, corvelSetCertStoreCertificatePem("c", "@certstore://a", "@certstore://a", ""));

    EXPECT_EQ(certificate("a"), corvelGetCertStoreCertificatePem("a"));
    // The PKCS#12 certificate comes back as openssl would print it.
    std::string opensslPem;
    // PKCS#12 carries the certificate in binary form, so the PEM text must be produced again.
    // Running the original through openssl x509 gives the text to compare with.
    ASSERT_EQ(0, runCommand("openssl x509 -in " + path("b", ".pem"), &opensslPem));
    EXPECT_EQ(opensslPem, corvelGetCertStoreCertificatePem("b"));

    nlohmann::json active = nlohmann::json::parse(corvelGetActiveCertStoreDescriptor());
    EXPECT_EQ(storeFile, active["fileName"]);
    // An ASSERT, since the lines below index both entries. Their order fits insertion order as
    // well as order by id, so this test does not tell the two apart.
    ASSERT_EQ(2u, active["certificates"].size());
    EXPECT_EQ("a", active["certificates"][0]["id"]);
    EXPECT_EQ("one,-enginedefault", active["certificates"][0]["tags"]);
    EXPECT_EQ(true, active["certificates"][0]["hasPrivateKey"]);
    EXPECT_EQ("two three", active["certificates"][1]["tags"]);
    EXPECT_EQ(certificate("a"), active["certificates"][0]["certificatePem"]);

    // References resolve against the open store, and not once it is closed.
    const std::string described = corvelGetCertificateDescriptorFromPem("@certstore://a");
    ASSERT_FALSE(described.empty());
    EXPECT_EQ(corvelGetCertificateDescriptorFromPem(certificate("a").c_str()), described);
    EXPECT_EQ(0, corvelCloseCertStore());
    EXPECT_STREQ("", corvelGetCertificateDescriptorFromPem("@certstore://a"));
    EXPECT_STREQ("", corvelGetCertStoreCertificatePem("a"));

    // The file holds it all; a wrong password opens nothing.
    EXPECT_EQ(-4, corvelOpenCertStore(storeFile.c_str(), "00"));
    EXPECT_STREQ("", corvelGetCertStoreFileDescriptor(storeFile.c_str(), "00"));
    EXPECT_EQ(1u, log.count(ILogger::Level::error, kTag, "cannot load certificate store '" + storeFile + "'"));
    nlohmann::json fromFile = nlohmann::json::parse(corvelGetCertStoreFileDescriptor(storeFile.c_str(), kStorePassword));
    // Whole-document equality: the descriptor read from the file matches the one taken while the
    // store was open, file name, tags and certificates included.
    EXPECT_EQ(active, fromFile);
    std::vector<uint8_t> image = readBytes(storeFile);
    // Opens the store from the bytes of its file; reading "a" back proves that the image was
    // decoded and became active.
    ASSERT_EQ(0, corvelOpenCertStoreFromMemory(image.data(), image.size(), kStorePassword));
    EXPECT_EQ(certificate("a"), corvelGetCertStoreCertificatePem("a"));

    // Import into another store: empty tags copy the entry's, given ones
    // replace them.
    const std::string second = _dir.file("second.cs");
    // The new store takes the place of the one opened from memory: the descriptor below lists two
    // imported entries and no "a".
    ASSERT_EQ(0, corvelCreateCertStore(second.c_str(), ""));
    // Null tags count as empty, so "copied" ends up with "two three", the tags "b" had in the
    // source file.
    ASSERT_EQ(0, corvelImportToCertStore("copied", "b", storeFile.c_str(), kStorePassword, nullptr));
    ASSERT_EQ(0, corvelImportToCertStore("retagged", "b", storeFile.c_str(), kStorePassword, "fresh"));
    // An unknown source entry and a wrong source password are both refused, and "x" must not
    // appear among the two entries counted below.
    EXPECT_EQ(-4, corvelImportToCertStore("x", "missing", storeFile.c_str(), kStorePassword, ""));
    EXPECT_EQ(-4, corvelImportToCertStore("x", "b", storeFile.c_str(), "00", ""));
    nlohmann::json imported = nlohmann::json::parse(corvelGetActiveCertStoreDescriptor());
    ASSERT_EQ(2u, imported["certificates"].size());
    EXPECT_EQ("two three", imported["certificates"][0]["tags"]);
    EXPECT_EQ("fresh", imported["certificates"][1]["tags"]);
    EXPECT_EQ(0, corvelDeleteCertStoreCertificate("copied"));
    EXPECT_EQ(-4, corvelDeleteCertStoreCertificate("copied"));
    // Reads the second store from disk while it is still open, so the deletion must already have
    // been written to the file. Of the two imports, "retagged" remains.
    EXPECT_EQ(1u, nlohmann::json::parse(corvelGetCertStoreFileDescriptor(second.c_str(), ""))["certificates"].size());
}

// Compares the fingerprint with openssl's, then uses the two single descriptors as building blocks
// for what a bundle must give.
TEST_F(CertificateCallsTest, CertificateDescriptorsOfBundles)
{
    const std::string a = corvelGetCertificateDescriptorFromPem(certificate("a").c_str());
    const std::string b = corvelGetCertificateDescriptorFromPem(certificate("b").c_str());
    // The descriptor says what openssl says of the certificate.
    std::string fingerprint;
    ASSERT_EQ(0, runCommand("openssl x509 -in " + path("a", ".pem") + " -noout -fingerprint -sha1", &fingerprint));
    nlohmann::json descriptor = nlohmann::json::parse(a);
    // openssl prints a label, an equals sign and the digest; the part after the sign is kept and
    // its line end trimmed.
    std::string expected = TestSupport::trim(fingerprint.substr(fingerprint.find('=') + 1));
    std::string got = descriptor["fingerprint"];
    // Case and colons are evened out on both sides, so "ab:0C" and "AB0C" compare equal. The test
    // thereby fixes the digest but not the way the descriptor formats it. The cast to unsigned
    // char is needed because toupper is undefined for negative values.
    for (char& c : expected) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::string stripped;
    for (char c : got) {
        if (c != ':') {
            stripped += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    expected.erase(std::remove(expected.begin(), expected.end(), ':'), expected.end());
    EXPECT_EQ(expected, stripped);

    const std::string bundle = certificate("a") + certificate("b");
    // The array is the single descriptors joined by a comma in bundle order, with no added spaces.
    // Asked for a single descriptor, the same bundle gives that of its first certificate.
    EXPECT_EQ("[" + a + "," + b + "]", corvelGetArrayOfCertificateDescriptorsFromPem(bundle.c_str()));
    EXPECT_EQ(a, corvelGetCertificateDescriptorFromPem(bundle.c_str()));
    // The host's own text may name a file.
    EXPECT_EQ(b, corvelGetCertificateDescriptorFromPem(("@file://" + path("b", ".pem")).c_str()));
    // Finding no certificate gives an empty string, not an empty JSON array, so callers must check
    // before parsing.
    EXPECT_STREQ("", corvelGetArrayOfCertificateDescriptorsFromPem("no certificate here"));
    EXPECT_STREQ("", corvelGetCertificateDescriptorFromPem("no certificate here"));
    EXPECT_STREQ("", corvelGetCertificateDescriptorFromPem(nullptr));
}

// Pins the format to something openssl can reproduce: a PBKDF2 key, a 16-byte IV in front, then
// AES-256-CBC with padding. Changing the salt, the iteration count or the layout would make
// existing data unreadable, and fails here in both directions.
TEST_F(CertificateCallsTest, EncryptionFramingIsOpensslsAes256Cbc)
{
    const std::string password = "00112233445566778899aabbccddeeff";
    std::string keyHex;
    // The password is taken as hex bytes (hexpass) but the salt as plain characters. The 32-byte
    // key is printed with colons, which are removed because -K expects bare hex.
    ASSERT_EQ(0, runCommand("openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt hexpass:" + password +
                                " -kdfopt salt:5e0a9c17-6b43-4d8e-a7f1-c92b08e3d46a -kdfopt iter:15000 PBKDF2",
                            &keyHex));
    keyHex = TestSupport::trim(keyHex);
    keyHex.erase(std::remove(keyHex.begin(), keyHex.end(), ':'), keyHex.end());

    // Ours decrypted by openssl: 16-byte IV, then the ciphertext.
    const std::string plain = "a host's secret buffer of 37 bytes!!";
    // Room for the 16-byte IV and up to 16 bytes of padding, the most that encryption can add.
    std::vector<uint8_t> out(plain.size() + 32);
    int n = corvelEncrypt(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), out.data(), password.c_str());
    // Padding fills the last 16-byte block, so a text of 32 to 47 bytes gives 48 bytes of
    // ciphertext. The slices below depend on this length, hence the ASSERT.
    ASSERT_EQ(16 + 48, n);
    // openssl enc receives the IV through its option, so the file must hold the ciphertext alone.
    writeBytes(_dir.file("c.bin"), std::vector<uint8_t>(out.begin() + 16, out.begin() + n));
    std::string decrypted;
    ASSERT_EQ(0, runCommand("openssl enc -d -aes-256-cbc -K " + keyHex + " -iv " +
                                hexOf(std::vector<uint8_t>(out.begin(), out.begin() + 16)) + " -in " +
                                _dir.file("c.bin"),
                            &decrypted));
    EXPECT_EQ(plain, decrypted);

    // openssl's decrypted by ours.
    const std::string iv = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    writeFile(_dir.file("p.txt"), plain);
    ASSERT_EQ(0, runCommand("openssl enc -aes-256-cbc -K " + keyHex + " -iv " + iv + " -in " + _dir.file("p.txt") +
                            " -out " + _dir.file("o.bin")));
    std::vector<uint8_t> framed = TestSupport::fromHex(iv);
    std::vector<uint8_t> cipher = readBytes(_dir.file("o.bin"));
    framed.insert(framed.end(), cipher.begin(), cipher.end());
    std::vector<uint8_t> back(framed.size());
    n = corvelDecrypt(framed.data(), framed.size(), back.data(), password.c_str());
    // The return value is the length without padding, and only that many bytes of the larger
    // buffer are compared.
    ASSERT_EQ(static_cast<int>(plain.size()), n);
    EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(back.data()), n));
    // Another password derives another key. Frame and passwords are fixed, so the outcome is the
    // same on each run.
    EXPECT_EQ(-4, corvelDecrypt(framed.data(), framed.size(), back.data(), "0011223344556677"));

    // Nothing encrypted is one IV and one padding block, and decrypts to
    // nothing, which is reported as a failure.
    n = corvelEncrypt(reinterpret_cast<const uint8_t*>(""), 0, out.data(), password.c_str());
    ASSERT_EQ(32, n);
    EXPECT_EQ(-4, corvelDecrypt(out.data(), 32, back.data(), password.c_str()));
    // Passwords must be plain hex pairs; short input cannot be decrypted.
    EXPECT_EQ(-4, corvelEncrypt(out.data(), 4, back.data(), ""));
    EXPECT_EQ(-4, corvelEncrypt(out.data(), 4, back.data(), "abc"));
    EXPECT_EQ(-4, corvelEncrypt(out.data(), 4, back.data(), nullptr));
    // One byte short of 32, the smallest possible frame of an IV and one block.
    EXPECT_EQ(-4, corvelDecrypt(out.data(), 31, back.data(), password.c_str()));
}

// Runs RSA and EC identities through signing and verifying, then checks which certificate forms
// each side accepts. Signatures are verified and not compared byte for byte, because ECDSA
// normally gives a different one each time.
TEST_F(CertificateCallsTest, SignaturesCheckBothWaysWithOpenssl)
{
    const std::string data = "the data a host signs";
    writeFile(_dir.file("data.txt"), data);
    for (const char* name : {"a", "b"}) {
        SCOPED_TRACE(name);
        // Ours checked by openssl.
        nlohmann::json identity = {{"certificate", certificate(name)}, {"key", key(name)}};
        std::string signedText = corvelSignDataUsingCertStore(reinterpret_cast<const uint8_t*>(data.data()),
                                                              data.size(), identity.dump().c_str());
        ASSERT_FALSE(signedText.empty());
        nlohmann::json signature = nlohmann::json::parse(signedText);
        EXPECT_EQ(certificate(name), signature["certificate"]);
        const std::string hex = signature["signature"];
        EXPECT_EQ(std::string::npos, hex.find_first_not_of("0123456789ABCDEF"));
        // The document holds hex, while openssl reads the raw signature bytes from a file.
        writeBytes(_dir.file("sig.bin"), TestSupport::fromHex(hex));
        // dgst -verify takes a public key and not a certificate, so the key is extracted first.
        ASSERT_EQ(0, runCommand("openssl x509 -in " + path(name, ".pem") + " -pubkey -noout > " + _dir.file("pub.pem")));
        EXPECT_EQ(0, runCommand("openssl dgst -sha256 -verify " + _dir.file("pub.pem") + " -signature " +
                                _dir.file("sig.bin") + " " + _dir.file("data.txt") + " >/dev/null"));
        EXPECT_EQ(0, corvelVerifyDataSignature(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                               signedText.c_str()));

        // openssl's checked by ours, and one changed byte refused.
        ASSERT_EQ(0, runCommand("openssl dgst -sha256 -sign " + path(name, ".key") + " -out " + _dir.file("o.sig") +
                                " " + _dir.file("data.txt")));
        // A document built by hand shows that verification needs no more than these two fields.
        nlohmann::json theirs = {{"certificate", certificate(name)}, {"signature", hexOf(readBytes(_dir.file("o.sig")))}};
        EXPECT_EQ(0, corvelVerifyDataSignature(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                               theirs.dump().c_str()));
        std::string changed = data;
        // Index 3 is the space after "the", 0x20, which becomes a zero byte. Sizes are passed
        // explicitly, so the data is not cut short there.
        changed[3] ^= 0x20;
        // A signature that does not match gives -4, while a document that cannot be used gives -1
        // further down.
        EXPECT_EQ(-4, corvelVerifyDataSignature(reinterpret_cast<const uint8_t*>(changed.data()), changed.size(),
                                                theirs.dump().c_str()));
    }

    // The signing identity may name store entries; the result carries the
    // certificate itself.
    ASSERT_EQ(0, corvelCreateCertStore(_dir.file("s.cs").c_str(), kStorePassword));
    ASSERT_EQ(0, corvelSetCertStoreCertificatePem("id", certificate("a").c_str(), key("a").c_str(), ""));
    std::string byReference = corvelSignDataUsingCertStore(
        reinterpret_cast<const uint8_t*>(data.data()), data.size(),
        R"({"certificate":"@certstore://id","key":"@certstore://id"})");
    ASSERT_FALSE(byReference.empty());
    // The reference has been replaced by the PEM text, so the document can be verified where this
    // store is not open.
    EXPECT_EQ(certificate("a"), nlohmann::json::parse(byReference)["certificate"]);

    // An identity file that keeps the key beside the certificate, named for
    // both: the document travels with the data, so it carries the
    // certificate alone.
    writeFile(_dir.file("identity.pem"), certificate("a") + key("a"));
    const std::string oneFile = "@file://" + _dir.file("identity.pem");
    nlohmann::json fromOneFile = {{"certificate", oneFile}, {"key", oneFile}};
    std::string signedFromOneFile = corvelSignDataUsingCertStore(reinterpret_cast<const uint8_t*>(data.data()),
                                                                 data.size(), fromOneFile.dump().c_str());
    ASSERT_FALSE(signedFromOneFile.empty());
    // The words are searched without the dashes around them, which also matches headers that name
    // the key type first.
    EXPECT_EQ(std::string::npos, signedFromOneFile.find("PRIVATE KEY"));
    EXPECT_EQ(certificate("a"), nlohmann::json::parse(signedFromOneFile)["certificate"]);
    EXPECT_EQ(0, corvelVerifyDataSignature(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                           signedFromOneFile.c_str()));

    // A signature document comes with its data: a reference in it is not
    // followed, so it cannot make us read the store or a local file.
    CapturingLogger log;
    // A good signature over this very data, made with identity "a", and the store holding "id" is
    // still open. If a reference below were followed, verification would succeed, so the refusal
    // can come from the reference alone.
    const std::string hex = nlohmann::json::parse(byReference)["signature"];
    for (std::string reference : {std::string("@certstore://id"), "@file://" + path("a", ".pem"), "@" + path("a", ".pem")}) {
        SCOPED_TRACE(reference);
        nlohmann::json document = {{"certificate", reference}, {"signature", hex}};
        EXPECT_EQ(-1, corvelVerifyDataSignature(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                                document.dump().c_str()));
        // The message quotes the document as it was passed. Each reference gives a different text,
        // so each is counted once.
        EXPECT_EQ(1u, log.count(ILogger::Level::error, kTag,
                                "verifier cannot open certificate from '" + document.dump() + "'"));
    }
    EXPECT_EQ(-1, corvelVerifyDataSignature(reinterpret_cast<const uint8_t*>(data.data()), data.size(), "not json"));
    EXPECT_EQ(-1, corvelVerifyDataSignature(reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr));
    EXPECT_EQ(1u, log.count(ILogger::Level::error, kTag, "cannot deserialize 'not json'"));
    // This request parses as JSON, but its values are not usable PEM; signing reports that with an
    // empty string.
    EXPECT_STREQ("", corvelSignDataUsingCertStore(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                                  R"({"certificate":"x","key":"y"})"));
}

// Drives calls that take a password or a key, most of them into failure, and then searches the
// log. Return values are ignored on purpose, since the test is about what gets written and not
// about the results.
TEST_F(CertificateCallsTest, PasswordsAndKeysAreNeverLogged)
{
    CapturingLogger log;  // debug level: everything that is logged is kept
    const std::string storeFile = _dir.file("secret.cs");
    const std::string password = "c0bb7864c5c78832";
    corvelCreateCertStore(storeFile.c_str(), password.c_str());
    corvelOpenCertStore(storeFile.c_str(), "deadbeefdeadbeef");
    corvelGetCertStoreFileDescriptor(storeFile.c_str(), "deadbeefdeadbeef");
    corvelImportToCertStore("x", "y", storeFile.c_str(), "deadbeefdeadbeef", "");
    corvelSetCertStoreCertificatePem("k", certificate("a").c_str(), key("a").c_str(), "");
    corvelSetCertStoreCertificatePem("bad", "not a certificate", key("b").c_str(), "");
    // Encrypting 3 bytes writes 32, the IV and one block, so 64 is enough.
    uint8_t out[64];
    corvelEncrypt(reinterpret_cast<const uint8_t*>("abc"), 3, out, password.c_str());
    // Three bytes are too short to be a frame, which brings the right password onto the failure
    // path.
    corvelDecrypt(out, 3, out, password.c_str());
    corvelEncrypt(reinterpret_cast<const uint8_t*>("abc"), 3, out, "c0ffee-not-hex");
    // A signing request that is not JSON, and one whose key does not fit.
    const std::string broken = "{\"certificate\":\"x\",\"key\":" + nlohmann::json(key("a")).dump();
    corvelSignDataUsingCertStore(reinterpret_cast<const uint8_t*>("abc"), 3, broken.c_str());
    // Well-formed JSON with the certificate of one identity and the key of the other, so the
    // request gets past parsing.
    nlohmann::json mismatched = {{"certificate", certificate("a")}, {"key", key("b")}};
    corvelSignDataUsingCertStore(reinterpret_cast<const uint8_t*>("abc"), 3, mismatched.dump().c_str());
    corvelGenerateMissionUsingCertStore("phrase", 1, "", "", storeFile.c_str(), password.c_str(), "k");

    // The search below would pass trivially on an empty log.
    ASSERT_FALSE(log.lines().empty());
    // The header line takes 28 characters with its line end and the next line is 64 long, so
    // characters 40 to 79 lie within the first line of key data. With no line break inside, the
    // piece is found even where JSON has escaped the breaks.
    const std::string keyBody = key("a").substr(40, 40);
    for (const CapturingLogger::Line& line : log.lines()) {
        SCOPED_TRACE(line.text);
        for (const std::string& secret : {password, std::string("deadbeefdeadbeef"), std::string("c0ffee-not-hex"),
                                          std::string("PRIVATE KEY"), keyBody}) {
            EXPECT_EQ(std::string::npos, line.text.find(secret));
        }
    }
}

// Makes three files with one script: an intact one, one altered after signing, and one whose
// certificate chunk is a reference. Verification tells them apart, while the descriptor still
// reports the contents of those that fail.
TEST_F(CertificateCallsTest, SignedWaveFilesMadeByPython3AndOpenssl)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    // The signed layout written from the format alone: "WAVE" and every
    // chunk up to "cert" signed by openssl, the hex signature in "sig ".
    const std::string script = R"PY(
import struct, subprocess, sys
out, certText, keyFile, flip = sys.argv[1], open(sys.argv[2]).read(), sys.argv[3], sys.argv[4]
def chunk(cid, body):
    if len(body) % 2: body += b'\0'
    return cid + struct.pack('<I', len(body)) + body
samples = [((i * 97) % 4000) - 2000 for i in range(16000)]
signed = b'WAVE' + chunk(b'json', b'{"event":"x"}\0') \
    + chunk(b'fmt ', struct.pack('<HHIIHH', 1, 2, 16000, 64000, 4, 16)) \
    + chunk(b'data', struct.pack('<%dh' % len(samples), *samples)) \
    + chunk(b'cert', certText.encode() + b'\0')
sig = subprocess.run(['openssl', 'dgst', '-sha256', '-sign', keyFile], input=signed,
                     capture_output=True, check=True).stdout.hex().upper().encode()
body = bytearray(signed + chunk(b'sig ', sig + b'\0'))
if flip == 'audio':
    body[body.index(b'data') + 8 + 500] ^= 1
open(out, 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + bytes(body))
)PY";
    writeFile(_dir.file("make.py"), script);
    // Each call overwrites cert.txt and signs with the key of "a". A failed ASSERT leaves only the
    // lambda, so the test is marked failed but goes on.
    auto make = [&](const std::string& file, const std::string& certText, const char* flip) {
        writeFile(_dir.file("cert.txt"), certText);
        ASSERT_EQ(0, runCommand("python3 " + _dir.file("make.py") + " " + file + " " + _dir.file("cert.txt") + " " + path("a", ".key") + " " + flip));
    };
    const std::string good = _dir.file("good.wav");
    const std::string flipped = _dir.file("flipped.wav");
    const std::string reference = _dir.file("reference.wav");
    make(good, certificate("a"), "none");
    // The script flips the lowest bit of a byte 500 bytes into the audio, skipping the 8 bytes of
    // chunk id and length. This happens after signing, so the layout stays valid and the signature
    // alone stops matching.
    make(flipped, certificate("a"), "audio");
    // Signed over a certificate chunk that names a file: following it would
    // make the file verify.
    make(reference, "@file://" + path("a", ".pem"), "none");

    EXPECT_EQ(0, corvelVerifyRiff(good.c_str()));
    EXPECT_EQ(-4, corvelVerifyRiff(flipped.c_str()));
    EXPECT_EQ(-4, corvelVerifyRiff(reference.c_str()));
    EXPECT_EQ(-4, corvelVerifyRiff(_dir.file("missing.wav").c_str()));
    EXPECT_EQ(-4, corvelVerifyRiff(nullptr));

    nlohmann::json descriptor = nlohmann::json::parse(corvelGetRiffDescriptor(good.c_str()));
    EXPECT_EQ(good, descriptor["file"]);
    EXPECT_EQ(true, descriptor["verified"]);
    EXPECT_EQ(2, descriptor["channels"]);
    // Counts single values over both channels: the script writes 16000 of them, which makes 8000
    // stereo frames.
    EXPECT_EQ(16000, descriptor["sampleCount"]);
    // The terminating zero byte stored in the chunk is not part of the returned text.
    EXPECT_EQ("{\"event\":\"x\"}", descriptor["meta"]);
    EXPECT_EQ(certificate("a"), descriptor["certPem"]);
    // The certificate's descriptor is nested as a JSON object and not as a string, hence the parse
    // before comparing.
    EXPECT_EQ(nlohmann::json::parse(corvelGetCertificateDescriptorFromPem(certificate("a").c_str())),
              descriptor["certDescriptor"]);
    EXPECT_EQ(std::string::npos, descriptor["signature"].get<std::string>().find_first_not_of("0123456789ABCDEF"));

    descriptor = nlohmann::json::parse(corvelGetRiffDescriptor(flipped.c_str()));
    EXPECT_EQ(false, descriptor["verified"]);
    EXPECT_EQ(16000, descriptor["sampleCount"]);
    descriptor = nlohmann::json::parse(corvelGetRiffDescriptor(reference.c_str()));
    EXPECT_EQ(false, descriptor["verified"]);
    // Keeps whatever stands for a certificate that was not described, so the missing file can be
    // compared with it without fixing the exact value.
    const nlohmann::json notDescribed = descriptor["certDescriptor"];

    // A file that is absent still gives a complete object with zero counts and empty text, unlike
    // the certificate functions, which return an empty string.
    descriptor = nlohmann::json::parse(corvelGetRiffDescriptor(_dir.file("missing.wav").c_str()));
    EXPECT_EQ(notDescribed, descriptor["certDescriptor"]);
    EXPECT_EQ(_dir.file("missing.wav"), descriptor["file"]);
    EXPECT_EQ(false, descriptor["verified"]);
    EXPECT_EQ(0, descriptor["channels"]);
    EXPECT_EQ(0, descriptor["sampleCount"]);
    EXPECT_EQ("", descriptor["meta"]);
}

// True only if the switch is accepted and the engine then reports validated crypto. It changes the
// whole process, so call it in a child process, as the exit test below does.
bool switchToFipsModule()
{
    nlohmann::json settings = {{"enabled", true}, {"path", CORVEL_FIPS_MODULE_DIR}};
    return corvelSetFipsCrypto(settings.dump().c_str()) == 0 && corvelIsCryptoFipsValidated() == 1;
}

// Settings that leave the module off are checked in this process; those that turn it on run in
// children, so the other tests keep the ordinary crypto.
TEST_F(CertificateCallsTest, FipsSettings)
{
    CapturingLogger log;
    EXPECT_EQ(0, corvelSetFipsCrypto("{}"));
    // The path does not exist, but with enabled false that is no error.
    EXPECT_EQ(0, corvelSetFipsCrypto(R"({"enabled":false,"path":"/nowhere"})"));
    EXPECT_EQ(0, corvelIsCryptoFipsValidated());
    // Text that cannot be parsed gives -1; a module that cannot be loaded gives -4 in the child
    // below.
    EXPECT_EQ(-1, corvelSetFipsCrypto("enabled"));
    EXPECT_EQ(-1, corvelSetFipsCrypto(nullptr));
    EXPECT_EQ(1u, log.count(ILogger::Level::error, kTag, "cannot deserialize crypto engine parameters 'enabled'"));

    // Switching acts once per process: each outcome in a process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code, 0 when both conditions held. _Exit ends it without
    // running destructors or exit handlers.
    EXPECT_EXIT(
        {
            bool ok = corvelSetFipsCrypto(R"({"enabled":true,"path":"/nowhere"})") == -4 &&
                      corvelIsCryptoFipsValidated() == 0;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::_Exit(switchToFipsModule() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// Generates a mission from the identity in the policy and takes it as the yardstick for missions
// generated from store files.
TEST_F(CertificateCallsTest, MissionsThroughTheInterfaceReadBackAsGroups)
{
    CapturingLogger log;
    // Before initialisation: nothing, and nothing said.
    EXPECT_STREQ("", corvelGenerateMission("phrase", 2, "relay.example", "m"));
    // Debug lines are allowed; anything at another level fails and prints its text.
    for (const CapturingLogger::Line& line : log.lines()) {
        EXPECT_EQ(ILogger::Level::debug, line.level) << line.text;
    }

    // Keeps the engine local to the test: data in the temporary directory, the loopback interface
    // and no timelines. The identity is given inline as PEM text.
    nlohmann::json policy = {{"dataDirectory", _dir.path()},
                             {"networking", {{"defaultNic", "lo"}}},
                             {"timelines", {{"enabled", false}}},
                             {"security", {{"certificate", {{"certificate", certificate("a")}, {"key", key("a")}}}}}};
    ASSERT_EQ(0, corvelInitialize(policy.dump().c_str(), "{}", nullptr));
    // The empty last argument is the mission name, for which the default checked below is filled
    // in.
    const std::string fromPolicy = corvelGenerateMission("phrase", 2, "relay.example", "");
    ASSERT_FALSE(fromPolicy.empty());
    nlohmann::json mission = nlohmann::json::parse(fromPolicy);
    EXPECT_EQ("Sample Generated Mission", mission["name"]);
    // A count of 2 yields three groups. The comparison of groups[1] at the end relies on there
    // being that many.
    ASSERT_EQ(3u, mission["groups"].size());
    for (const nlohmann::json& group : mission["groups"]) {
        ConfigurationObjects::Group record;
        // Reads each generated group with the engine's own configuration type, so a field written
        // under a wrong name would come back different from the JSON.
        ASSERT_TRUE(record.deserialize(group.dump().c_str()));
        EXPECT_EQ(record.id, group["id"]);
        EXPECT_EQ(record.cryptoPassword, group["cryptoPassword"]);
        EXPECT_EQ(record.rx.address, group["rx"]["address"]);
        // Guards the index on the next line; the relay address passed in must arrive as the single
        // entry's host.
        ASSERT_EQ(1u, record.vantors.size());
        EXPECT_EQ("relay.example", record.vantors[0].host.address);
    }

    // A store file's entry tagged "-enginedefault" seeds the same groups as
    // the same identity in the policy; named by id it does too.
    const std::string storeFile = _dir.file("mission.cs");
    ASSERT_EQ(0, corvelCreateCertStore(storeFile.c_str(), kStorePassword));
    ASSERT_EQ(0, corvelSetCertStoreCertificatePem("mine", certificate("a").c_str(), key("a").c_str(), "-enginedefault"));
    ASSERT_EQ(0, corvelSetCertStoreCertificatePem("other", certificate("b").c_str(), key("b").c_str(), ""));
    // The empty id falls back to the tagged entry, while "mine" names it directly. Equal groups
    // show that the result follows from phrase, count, relay and identity, with nothing random in
    // it.
    for (const char* id : {"", "mine"}) {
        nlohmann::json stored = nlohmann::json::parse(
            corvelGenerateMissionUsingCertStore("phrase", 2, "relay.example", "", storeFile.c_str(), kStorePassword, id));
        EXPECT_EQ(mission["groups"], stored["groups"]);
    }
    nlohmann::json other = nlohmann::json::parse(
        corvelGenerateMissionUsingCertStore("phrase", 2, "relay.example", "", storeFile.c_str(), kStorePassword, "other"));
    // Same phrase and count with another identity: the group id must differ, so the identity
    // really takes part in the derivation.
    EXPECT_NE(mission["groups"][1]["id"], other["groups"][1]["id"]);

    // No tagged entry and no id: nothing, with the reason.
    const std::string untagged = _dir.file("untagged.cs");
    ASSERT_EQ(0, corvelCreateCertStore(untagged.c_str(), kStorePassword));
    ASSERT_EQ(0, corvelSetCertStoreCertificatePem("other", certificate("b").c_str(), key("b").c_str(), ""));
    EXPECT_STREQ("", corvelGenerateMissionUsingCertStore("phrase", 2, "", "", untagged.c_str(), kStorePassword, nullptr));
    // Here the id exists but the password is wrong. Both failures end in the same message, which
    // is why two are counted below.
    EXPECT_STREQ("", corvelGenerateMissionUsingCertStore("phrase", 2, "", "", untagged.c_str(), "00", "other"));
    EXPECT_EQ(2u, log.count(ILogger::Level::error, "Engine", "no certificate and/or key available for mission generation"));
}

} // namespace
