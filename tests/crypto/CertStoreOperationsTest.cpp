// Certificate store operations: lookups by id and by tag, puts, tag changes,
// deletes and key/value pairs, the refusal of store references, a store
// without a file, and the store descriptor.

#include "crypto/CertStore.hpp"
#include "crypto/CryptoSetup.hpp"
#include "tests/crypto/CertStoreTestSupport.hpp"
#include "tests/crypto/CryptoTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace
{

using CertStoreTest::Identity;
using CertStoreTest::makeIdentity;
using CertStoreTest::readBytes;
using CertStoreTest::runTool;
using CertStoreTest::storeErrors;
using CryptoTest::CapturingLogger;

const char kPassword[] = "C0FFEE";

class CertStoreOperationsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { CryptoTest::initializeCryptoLayer(); }

    void SetUp() override { ASSERT_TRUE(store.create(path.c_str(), kPassword)); }

    // The store as a fresh reader of its file sees it.
    std::vector<std::string> idsOnDisk(const char* tag)
    {
        CertStore reread;
        EXPECT_TRUE(reread.load(path.c_str(), kPassword));
        return reread.listIdsByTag(tag);
    }

    void put(const char* id, const Identity& identity, const char* tags, bool withKey = true)
    {
        ASSERT_TRUE(store.setCertificatePem(id, identity.certificatePem.c_str(),
                                            withKey ? identity.privateKeyPem.c_str() : nullptr, tags));
    }

    TestSupport::TempDir dir;
    std::string path = dir.file("store.bin");
    CapturingLogger logger;
    CertStore store;
    Identity alpha = makeIdentity(0, "alpha");
    Identity beta = makeIdentity(1, "beta");
    Identity gamma = makeIdentity(2, "gamma");
};

TEST_F(CertStoreOperationsTest, TagsSplitAtEverySeparatorAndMatchExactly)
{
    put("a", alpha, "one, two;three\tfour");
    put("b", beta, "-cadefault");
    put("c", gamma, ",,;-ca\t\t");
    for (const char* tag : {"one", "two", "three", "four"}) {
        EXPECT_EQ(store.listIdsByTag(tag), std::vector<std::string>{"a"}) << tag;
    }
    struct Miss
    {
        const char* tag;
        const char* why;
    };
    for (const Miss& miss : {Miss{"two;three", "a separator inside"}, Miss{"One", "case differs"},
                             Miss{"on", "a prefix"}, Miss{"", "empty"}, Miss{" ", "a separator alone"}}) {
        EXPECT_TRUE(store.listIdsByTag(miss.tag).empty()) << miss.why;
    }
    // "-ca" is not a prefix match of "-cadefault".
    EXPECT_EQ(store.listIdsByTag("-ca"), std::vector<std::string>{"c"});
    EXPECT_EQ(store.listIdsByTag("-cadefault"), std::vector<std::string>{"b"});
    std::string id;
    EXPECT_FALSE(store.findIdByTag(nullptr, id));
    EXPECT_FALSE(store.listIdsByTag(nullptr).size());
}

TEST_F(CertStoreOperationsTest, FindIdByTagTakesTheFirstEntry)
{
    put("z-first", alpha, "-enginedefault");
    put("a-second", beta, "x -enginedefault");
    std::string id;
    ASSERT_TRUE(store.findIdByTag("-enginedefault", id));
    EXPECT_EQ(id, "z-first");
    EXPECT_EQ(store.listIdsByTag("-enginedefault"), (std::vector<std::string>{"z-first", "a-second"}));

    logger.clear();
    EXPECT_FALSE(store.findIdByTag("nothing", id));
    EXPECT_EQ(id, "");
    EXPECT_EQ(logger.count("Cannot find element with tag 'nothing'"), 1u);
}

TEST_F(CertStoreOperationsTest, IdsForTagsAreUniqueAndAscending)
{
    put("m", alpha, "-ca");
    put("B", beta, "-cadefault -ca");
    put("a", gamma, "-cadefault");
    put("x", alpha, "other");
    put("_", beta, "-ca");
    const std::set<std::string> ids = store.getIdsForTags({"-ca", "-cadefault"});
    // Byte order: upper case before "_" before lower case.
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()), (std::vector<std::string>{"B", "_", "a", "m"}));
    EXPECT_TRUE(store.getIdsForTags({}).empty());
    EXPECT_TRUE(store.getIdsForTags({"none", ""}).empty());
}

TEST_F(CertStoreOperationsTest, PutReplacesInPlaceAndSaves)
{
    put("a", alpha, "t1");
    put("b", beta, "t2");
    put("c", gamma, "t3");
    // Replacing keeps the entry's place and takes all three texts; an absent
    // key empties the stored one.
    ASSERT_TRUE(store.setCertificatePem("b", gamma.certificatePem.c_str(), nullptr, nullptr));
    ConfigurationObjects::CertStoreDescriptor descriptor;
    ASSERT_TRUE(store.getDescriptor(descriptor, true));
    ASSERT_EQ(descriptor.certificates.size(), 3u);
    EXPECT_EQ(descriptor.certificates[1].id, "b");
    EXPECT_EQ(descriptor.certificates[1].certificatePem, gamma.certificatePem);
    EXPECT_FALSE(descriptor.certificates[1].hasPrivateKey);
    EXPECT_EQ(descriptor.certificates[1].tags, "");
    EXPECT_EQ(logger.count("Added/updated certificate 'b'"), 2u);

    // Saved at once: a fresh reader sees it.
    CertStore reread;
    ASSERT_TRUE(reread.load(path.c_str(), kPassword));
    std::string key;
    ASSERT_TRUE(reread.getPrivateKeyPem("b", key));
    EXPECT_EQ(key, "");
    ASSERT_TRUE(reread.getPrivateKeyPem("a", key));
    EXPECT_EQ(key, alpha.privateKeyPem);
}

TEST_F(CertStoreOperationsTest, PutChecksTheCertificateButNotTheKey)
{
    // A key text that is not a key is stored as given.
    ASSERT_TRUE(store.setCertificatePem("a", alpha.certificatePem.c_str(), "not a key", "t"));
    std::string key;
    ASSERT_TRUE(store.getPrivateKeyPem("a", key));
    EXPECT_EQ(key, "not a key");

    const std::vector<uint8_t> before = readBytes(path);
    logger.clear();
    EXPECT_FALSE(store.setCertificatePem("b", "-----BEGIN CERTIFICATE-----\nAAAA\n", nullptr, nullptr));
    EXPECT_EQ(storeErrors(logger),
              std::vector<std::string>{"Certificate and/or keys could not be loaded [PEM_read_bio_X509() failed]"});
    EXPECT_EQ(readBytes(path), before);
    std::string out;
    EXPECT_FALSE(store.getCertificatePem("b", out));

    for (const char* id : {static_cast<const char*>(nullptr), ""}) {
        logger.clear();
        EXPECT_FALSE(store.setCertificatePem(id, alpha.certificatePem.c_str(), nullptr, nullptr));
        EXPECT_FALSE(store.setCertificateTags(id, "x"));
        EXPECT_FALSE(store.deleteCertificate(id));
        EXPECT_EQ(logger.count("No or invalid ID"), 3u);
    }
}

TEST_F(CertStoreOperationsTest, StoreReferencesAreRefusedSoTheStoreStaysOpenable)
{
    // Resolvable where the store is not being read: the test resolvers know it.
    CryptoTest::testStore()["elsewhere"] = {alpha.certificatePem, alpha.privateKeyPem};
    put("a", alpha, "t");
    const std::vector<uint8_t> before = readBytes(path);
    struct Put
    {
        const char* certificate;
        const char* key;
    };
    const std::string pem = beta.certificatePem;
    for (const Put& refused : {Put{"@certstore://elsewhere", nullptr}, Put{"@certstore://a", nullptr},
                               Put{pem.c_str(), "@certstore://elsewhere"}}) {
        logger.clear();
        EXPECT_FALSE(store.setCertificatePem("b", refused.certificate, refused.key, nullptr));
        EXPECT_EQ(storeErrors(logger),
                  std::vector<std::string>{
                      "Refusing to store a certificate store reference in 'b': store the PEM text itself"});
    }
    EXPECT_EQ(readBytes(path), before);
    CertStore reread;
    EXPECT_TRUE(reread.load(path.c_str(), kPassword));
    CryptoTest::testStore().erase("elsewhere");

    // A file reference is accepted, and stored as the text it names.
    CryptoTest::writeFile(dir.file("beta.pem"), beta.certificatePem);
    const std::string fileReference = "@file://" + dir.file("beta.pem");
    ASSERT_TRUE(store.setCertificatePem("b", fileReference.c_str(), nullptr, nullptr));
    std::string out;
    ASSERT_TRUE(store.getCertificatePem("b", out));
    EXPECT_EQ(out, beta.certificatePem);
    EXPECT_TRUE(reread.load(path.c_str(), kPassword));
}

TEST_F(CertStoreOperationsTest, FileReferencesAreStoredAsTheTextTheyName)
{
    put("a", alpha, "t");
    const std::string certificateFile = dir.file("beta.pem");
    const std::string keyFile = dir.file("beta.key");
    struct Put
    {
        std::string certificate;
        std::string key;
    };
    for (const Put& given : {Put{"@file://" + certificateFile, "@" + keyFile}, Put{"@" + certificateFile, ""}}) {
        SCOPED_TRACE(given.certificate);
        CryptoTest::writeFile(certificateFile, beta.certificatePem);
        CryptoTest::writeFile(keyFile, beta.privateKeyPem);
        ASSERT_TRUE(store.setCertificatePem("b", given.certificate.c_str(), given.key.c_str(), "t"));
        // What "@certstore://b" resolves to is the certificate itself, not a
        // reference that resolution does not follow again.
        std::string out;
        ASSERT_TRUE(store.getCertificatePem("b", out));
        EXPECT_EQ(out, beta.certificatePem);
        ASSERT_TRUE(store.getPrivateKeyPem("b", out));
        EXPECT_EQ(out, given.key.empty() ? "" : beta.privateKeyPem);

        // The files may go: the store needs nothing outside it to open, and
        // keeps every entry.
        ASSERT_EQ(std::remove(certificateFile.c_str()), 0);
        ASSERT_EQ(std::remove(keyFile.c_str()), 0);
        EXPECT_EQ(idsOnDisk("t"), (std::vector<std::string>{"a", "b"}));
    }

    // An identity file keeping its key beside the certificate gives both
    // texts, and the certificate text holds the certificate alone.
    CryptoTest::writeFile(certificateFile, beta.certificatePem + beta.privateKeyPem);
    const std::string identity = "@file://" + certificateFile;
    ASSERT_TRUE(store.setCertificatePem("b", identity.c_str(), identity.c_str(), "t"));
    std::string out;
    ASSERT_TRUE(store.getCertificatePem("b", out));
    EXPECT_EQ(out, beta.certificatePem);
    ASSERT_TRUE(store.getPrivateKeyPem("b", out));
    EXPECT_EQ(out, beta.certificatePem + beta.privateKeyPem);

    // A key reference that names no readable file is refused rather than
    // stored as an entry without its key.
    const std::vector<uint8_t> before = readBytes(path);
    const std::string missingKey = "@file://" + dir.file("missing.key");
    logger.clear();
    EXPECT_FALSE(store.setCertificatePem("c", gamma.certificatePem.c_str(), missingKey.c_str(), nullptr));
    EXPECT_EQ(storeErrors(logger),
              std::vector<std::string>{"Private key reference '" + missingKey + "' for 'c' gives no text"});
    EXPECT_EQ(readBytes(path), before);
}

TEST_F(CertStoreOperationsTest, TagChangesAndDeletesSaveAndKeepOrder)
{
    put("a", alpha, "t");
    put("b", beta, "t");
    put("c", gamma, "t");
    ASSERT_TRUE(store.setCertificateTags("b", "u v"));
    EXPECT_EQ(idsOnDisk("v"), std::vector<std::string>{"b"});
    ASSERT_TRUE(store.setCertificateTags("b", nullptr));
    EXPECT_TRUE(idsOnDisk("v").empty());
    EXPECT_EQ(logger.count("Updated tags for 'b'"), 2u);

    ASSERT_TRUE(store.deleteCertificate("b"));
    EXPECT_EQ(idsOnDisk("t"), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(logger.count("Deleted certificate 'b'"), 1u);

    logger.clear();
    EXPECT_FALSE(store.setCertificateTags("b", "x"));
    EXPECT_FALSE(store.deleteCertificate("b"));
    EXPECT_EQ(logger.count("Element 'b' not found"), 1u);
    EXPECT_EQ(logger.count("Certificate 'b' not found"), 1u);
}

TEST_F(CertStoreOperationsTest, PairsChangeOnlyWhenTheyExistAndReachTheFileWithTheNextSave)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    // Pairs come only from a file: write one with the python3 writer.
    const std::string document =
        "{\"kvp\":[{\"key\":\"a\",\"value\":\"1\"},{\"key\":\"b\",\"value\":\"2\"},{\"key\":\"c\",\"value\":\"3\"}]}";
    CryptoTest::writeFile(dir.file("doc.json"), document);
    std::string output;
    ASSERT_EQ(runTool("write '" + path + "' " + kPassword + " '" + dir.file("doc.json") + "'", &output), 0) << output;
    ASSERT_TRUE(store.load(path.c_str(), kPassword));

    EXPECT_TRUE(store.setKvp("missing", "x"));
    EXPECT_TRUE(store.setKvp("a", "one"));
    EXPECT_TRUE(store.setKvp("b", ""));
    EXPECT_TRUE(store.setKvp("c", nullptr));
    logger.clear();
    EXPECT_FALSE(store.setKvp("", "x"));
    EXPECT_FALSE(store.setKvp(nullptr, "x"));
    EXPECT_EQ(logger.count("No or invalid key"), 2u);

    ConfigurationObjects::CertStoreDescriptor descriptor;
    ASSERT_TRUE(store.getDescriptor(descriptor, false));
    ASSERT_EQ(descriptor.kvp.size(), 1u);
    EXPECT_EQ(descriptor.kvp[0].key, "a");
    EXPECT_EQ(descriptor.kvp[0].value, "one");

    // Not saved by itself.
    CertStore reread;
    ASSERT_TRUE(reread.load(path.c_str(), kPassword));
    ASSERT_TRUE(reread.getDescriptor(descriptor, false));
    EXPECT_EQ(descriptor.kvp.size(), 3u);
    put("x", alpha, "");
    ASSERT_TRUE(reread.load(path.c_str(), kPassword));
    ASSERT_TRUE(reread.getDescriptor(descriptor, false));
    EXPECT_EQ(descriptor.kvp.size(), 1u);
}

TEST_F(CertStoreOperationsTest, StoreReadFromMemoryKeepsChangesInMemoryOnly)
{
    put("a", alpha, "t");
    const std::vector<uint8_t> image = readBytes(path);
    CertStore memory;
    ASSERT_TRUE(memory.loadFromMemory(image.data(), image.size(), kPassword));
    logger.clear();
    EXPECT_FALSE(memory.setCertificatePem("b", beta.certificatePem.c_str(), nullptr, "t"));
    EXPECT_FALSE(memory.setCertificateTags("a", "u"));
    EXPECT_FALSE(memory.deleteCertificate("a"));
    EXPECT_FALSE(memory.save());
    EXPECT_EQ(logger.count("General failure while trying to put certificate 'b'"), 1u);
    EXPECT_EQ(logger.count("General failure while trying to save tags for 'a'"), 1u);
    EXPECT_EQ(logger.count("General failure while trying to delete certificate 'a'"), 1u);
    // A save refused for want of a file name says nothing more.
    EXPECT_TRUE(storeErrors(logger).empty());
    // The changes applied in memory.
    EXPECT_EQ(memory.listIdsByTag("t"), std::vector<std::string>{"b"});
    EXPECT_EQ(readBytes(path), image);
}

TEST_F(CertStoreOperationsTest, NeverOpenedStoreRefusesEverything)
{
    CertStore closed;
    logger.clear();
    std::string out = "stale";
    EXPECT_FALSE(closed.getCertificatePem("a", out));
    EXPECT_EQ(out, "");
    std::vector<std::string> texts;
    for (const auto& line : logger.lines()) {
        texts.push_back(line.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"No or invalid certstore", "Cannot find certificate for 'a'"}));
    EXPECT_EQ(logger.lines()[0].level, ILogger::Level::debug);
    EXPECT_EQ(logger.lines()[1].level, ILogger::Level::error);

    EXPECT_FALSE(closed.getPrivateKeyPem("a", out));
    EXPECT_FALSE(closed.findIdByTag("t", out));
    EXPECT_TRUE(closed.listIdsByTag("t").empty());
    EXPECT_FALSE(closed.setCertificatePem("a", alpha.certificatePem.c_str(), nullptr, nullptr));
    EXPECT_FALSE(closed.setCertificateTags("a", "t"));
    EXPECT_FALSE(closed.deleteCertificate("a"));
    EXPECT_FALSE(closed.setKvp("k", "v"));
    EXPECT_FALSE(closed.save());
    ConfigurationObjects::CertStoreDescriptor descriptor;
    descriptor.id = "x";
    descriptor.fileName = "y";
    descriptor.version = 5;
    descriptor.certificates.resize(2);
    EXPECT_FALSE(closed.getDescriptor(descriptor, true));
    EXPECT_EQ(descriptor, ConfigurationObjects::CertStoreDescriptor());

    // A store that was open and is cleared refuses the same way.
    put("a", alpha, "t");
    store.clear();
    EXPECT_FALSE(store.getCertificatePem("a", out));
    EXPECT_FALSE(store.isValid());
}

TEST_F(CertStoreOperationsTest, DescriptorFollowsTheStore)
{
    put("a", alpha, "t1 t2");
    put("b", beta, "", false);
    ConfigurationObjects::CertStoreDescriptor descriptor;
    ASSERT_TRUE(store.getDescriptor(descriptor, false));
    EXPECT_EQ(descriptor.fileName, path);
    EXPECT_EQ(descriptor.version, 1);
    EXPECT_EQ(descriptor.flags, 0);
    EXPECT_EQ(descriptor.id.size(), 38u);
    ASSERT_EQ(descriptor.certificates.size(), 2u);
    EXPECT_EQ(descriptor.certificates[0].id, "a");
    EXPECT_TRUE(descriptor.certificates[0].hasPrivateKey);
    EXPECT_EQ(descriptor.certificates[0].tags, "t1 t2");
    EXPECT_EQ(descriptor.certificates[0].certificatePem, "");
    EXPECT_FALSE(descriptor.certificates[1].hasPrivateKey);

    ASSERT_TRUE(store.getDescriptor(descriptor, true));
    ASSERT_EQ(descriptor.certificates.size(), 2u);
    EXPECT_EQ(descriptor.certificates[0].certificatePem, alpha.certificatePem);

    // The id given on the first save stays.
    const std::string id = descriptor.id;
    put("c", gamma, "");
    CertStore reread;
    ASSERT_TRUE(reread.load(path.c_str(), kPassword));
    ASSERT_TRUE(reread.getDescriptor(descriptor, false));
    EXPECT_EQ(descriptor.id, id);
}

TEST_F(CertStoreOperationsTest, PkcsTwelveBundleIsStoredAsPem)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    CryptoTest::writeFile(dir.file("cert.pem"), alpha.certificatePem);
    CryptoTest::writeFile(dir.file("key.pem"), alpha.privateKeyPem);
    std::string output;
    ASSERT_EQ(TestSupport::runCommand("openssl pkcs12 -export -in '" + dir.file("cert.pem") + "' -inkey '"
                                          + dir.file("key.pem") + "' -passout pass:secret -out '" + dir.file("b.p12")
                                          + "' 2>&1",
                                      &output),
              0)
        << output;
    const std::vector<uint8_t> bundle = readBytes(dir.file("b.p12"));

    logger.clear();
    EXPECT_FALSE(store.setCertificateP12("p", bundle.data(), bundle.size(), "wrong", "t"));
    EXPECT_EQ(storeErrors(logger),
              std::vector<std::string>{"Certificate and/or keys could not be loaded [PKCS12_parse() failed]"});
    EXPECT_FALSE(store.setCertificateP12("p", bundle.data(), 3, "secret", "t"));
    EXPECT_EQ(logger.count("Certificate and/or keys could not be loaded [d2i_PKCS12_bio() failed]"), 1u);

    ASSERT_TRUE(store.setCertificateP12("p", bundle.data(), bundle.size(), "secret", "t"));
    std::string out;
    ASSERT_TRUE(store.getCertificatePem("p", out));
    EXPECT_EQ(out, alpha.certificatePem);
    ASSERT_TRUE(store.getPrivateKeyPem("p", out));
    // The same key, whatever PEM form it is written in.
    CryptoTest::writeFile(dir.file("stored.pem"), out);
    std::string stored;
    std::string original;
    TestSupport::runCommand("openssl pkey -in '" + dir.file("stored.pem") + "' -pubout", &stored);
    TestSupport::runCommand("openssl pkey -in '" + dir.file("key.pem") + "' -pubout", &original);
    EXPECT_FALSE(original.empty());
    EXPECT_EQ(stored, original);
}

} // namespace
