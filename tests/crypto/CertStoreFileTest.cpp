// The certificate store file: every read check with its message and in its
// order, the written form checked by an independent python3 reader and a
// python3-written store read by the code, the store key setting, and saves
// that are atomic, private (0600) and serialised with readers by the file
// lock.

#include "crypto/CertStore.hpp"
#include "crypto/CryptoSetup.hpp"
#include "runtime/utils/Files.hpp"
#include "tests/crypto/CertStoreTestSupport.hpp"
#include "tests/crypto/CryptoTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <functional>
#include <thread>
#include <vector>

extern char** environ;

namespace
{

using CertStoreTest::Identity;
using CertStoreTest::makeIdentity;
using CertStoreTest::readBytes;
using CertStoreTest::runTool;
using CertStoreTest::storeErrors;
using CertStoreTest::writeBytes;
using CryptoTest::CapturingLogger;

const char kPassword[] = "00112233445566778899AABBCCDDEEFF";

class CertStoreFileTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { CryptoTest::initializeCryptoLayer(); }
    void TearDown() override { CertStoreDetail::failStepForTest(nullptr); }

    // A store file with two entries, written by the code.
    std::string makeStore(const std::string& name = "store.bin", const char* password = kPassword)
    {
        const std::string path = dir.file(name);
        CertStore store;
        EXPECT_TRUE(store.create(path.c_str(), password));
        EXPECT_TRUE(store.setCertificatePem("alpha", alpha.certificatePem.c_str(), alpha.privateKeyPem.c_str(),
                                            "-enginedefault"));
        EXPECT_TRUE(store.setCertificatePem("beta", beta.certificatePem.c_str(), nullptr, "-ca"));
        return path;
    }

    // A store whose document text is exactly `document`, written by the
    // python3 writer.
    std::string pythonStore(const std::string& document, const std::string& name = "python.bin",
                            const std::string& password = kPassword)
    {
        const std::string documentPath = dir.file(name + ".json");
        CryptoTest::writeFile(documentPath, document);
        const std::string path = dir.file(name);
        std::string output;
        EXPECT_EQ(runTool("write '" + path + "' '" + password + "' '" + documentPath + "'", &output), 0) << output;
        return path;
    }

    TestSupport::TempDir dir;
    CapturingLogger logger;
    Identity alpha = makeIdentity(0, "alpha");
    Identity beta = makeIdentity(1, "beta");
};

// One way to break a store and the one message it must give.
struct ReadCase
{
    const char* name;
    const char* message;
    // Changes the good image; may replace it, or set the password.
    void (*spoil)(std::vector<uint8_t>& image, std::string& password);
    // A step forced to fail (those that cannot fail on their own), or null.
    const char* inject = nullptr;
    // Read through load (file) rather than loadFromMemory.
    bool fromFile = false;
};

TEST_F(CertStoreFileTest, EveryReadCheckGivesItsOwnMessageInOrder)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    const std::string good = makeStore();
    const std::vector<uint8_t> goodImage = readBytes(good);
    // Documents that only a foreign writer produces.
    const std::vector<uint8_t> notJson = readBytes(pythonStore("{\"certificates\": [", "notjson.bin"));
    const std::vector<uint8_t> noId = readBytes(pythonStore(
        "{\"certificates\":[{\"id\":\"\",\"certificatePem\":\"x\"}]}", "noid.bin"));
    const std::vector<uint8_t> noContent = readBytes(pythonStore(
        "{\"certificates\":[{\"id\":\"a\",\"certificatePem\":\"\"}]}", "nocontent.bin"));
    const std::vector<uint8_t> badPem = readBytes(pythonStore(
        "{\"certificates\":[{\"id\":\"a\",\"certificatePem\":\"-----BEGIN CERTIFICATE-----\\nAAAA\\n\"}]}",
        "badpem.bin"));
    static std::vector<uint8_t> spoiled[4];
    spoiled[0] = notJson;
    spoiled[1] = noId;
    spoiled[2] = noContent;
    spoiled[3] = badPem;

    const ReadCase cases[] = {
        {"97-byte file", "Invalid certstore file size",
         [](std::vector<uint8_t>& image, std::string&) { image.resize(97); }, nullptr, true},
        {"short read", "Cannot read certstore", [](std::vector<uint8_t>&, std::string&) {}, "Cannot read certstore",
         true},
        {"magic", "Not an Corvel CertStore", [](std::vector<uint8_t>& image, std::string&) { image[0] ^= 1; }},
        {"magic and version", "Not an Corvel CertStore",
         [](std::vector<uint8_t>& image, std::string&) {
             image[15] ^= 1;
             image[32] = 2;
         }},
        {"version", "Unsupported certstore version", [](std::vector<uint8_t>& image, std::string&) { image[32] = 2; }},
        {"version and digest", "Unsupported certstore version",
         [](std::vector<uint8_t>& image, std::string&) {
             image[32] = 0;
             image[70] ^= 1;
         }},
        {"digestor", "Cannot create digestor", [](std::vector<uint8_t>&, std::string&) {}, "Cannot create digestor"},
        {"chunk 1", "Cannot digest chunk 1", [](std::vector<uint8_t>&, std::string&) {}, "Cannot digest chunk 1"},
        {"chunk 2", "Cannot digest chunk 2", [](std::vector<uint8_t>&, std::string&) {}, "Cannot digest chunk 2"},
        {"digest", "Digest failure", [](std::vector<uint8_t>&, std::string&) {}, "Digest failure"},
        {"reserved byte 16", "CertStore has been corrupted",
         [](std::vector<uint8_t>& image, std::string&) { image[16] ^= 0x80; }},
        {"flags byte", "CertStore has been corrupted", [](std::vector<uint8_t>& image, std::string&) { image[33] = 1; }},
        {"key random", "CertStore has been corrupted", [](std::vector<uint8_t>& image, std::string&) { image[50] ^= 1; }},
        {"digest byte", "CertStore has been corrupted", [](std::vector<uint8_t>& image, std::string&) { image[97] ^= 1; }},
        {"last document byte", "CertStore has been corrupted",
         [](std::vector<uint8_t>& image, std::string&) { image.back() ^= 1; }},
        {"digest and password", "CertStore has been corrupted",
         [](std::vector<uint8_t>& image, std::string& password) {
             image[60] ^= 1;
             password = "ABC";
         }},
        {"odd password", "Password failure", [](std::vector<uint8_t>&, std::string& password) { password = "ABC"; }},
        {"non-hex password", "Password failure",
         [](std::vector<uint8_t>&, std::string& password) { password = "00112233445566778899AABBCCDDEEFG"; }},
        {"separated password", "Password failure",
         [](std::vector<uint8_t>&, std::string& password) { password = "00:11"; }},
        {"decryptor", "newDecryptor failed", [](std::vector<uint8_t>&, std::string&) {}, "newDecryptor failed"},
        {"document shorter than two blocks", "Cannot decrypt certstore",
         [](std::vector<uint8_t>& image, std::string&) {
             image.resize(98 + 31);
             CertStoreTest::redigest(image);
         }},
        {"decryption", "Cannot decrypt certstore", [](std::vector<uint8_t>&, std::string&) {}, "Cannot decrypt certstore"},
        {"document not JSON", "CertStore is corrupted",
         [](std::vector<uint8_t>& image, std::string&) { image = spoiled[0]; }},
        {"entry without id", "Certificate has no ID", [](std::vector<uint8_t>& image, std::string&) { image = spoiled[1]; }},
        {"entry without certificate", "Certificate has no content",
         [](std::vector<uint8_t>& image, std::string&) { image = spoiled[2]; }},
        {"entry that does not parse", "Certificate and/or keys could not be loaded [PEM_read_bio_X509() failed] for 'a'",
         [](std::vector<uint8_t>& image, std::string&) { image = spoiled[3]; }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = goodImage;
        std::string password = kPassword;
        c.spoil(image, password);
        CertStoreDetail::failStepForTest(c.inject);
        logger.clear();
        CertStore store;
        bool read;
        if (c.fromFile) {
            writeBytes(dir.file("case.bin"), image);
            read = store.load(dir.file("case.bin").c_str(), password.c_str());
        } else {
            read = store.loadFromMemory(image.data(), image.size(), password.c_str());
        }
        CertStoreDetail::failStepForTest(nullptr);
        EXPECT_FALSE(read);
        EXPECT_FALSE(store.isValid());
        EXPECT_EQ(storeErrors(logger), std::vector<std::string>{c.message});
        std::string out;
        EXPECT_FALSE(store.getCertificatePem("alpha", out));
    }

    // The good image itself reads, with each entry reported.
    logger.clear();
    CertStore store;
    EXPECT_TRUE(store.loadFromMemory(goodImage.data(), goodImage.size(), kPassword));
    EXPECT_TRUE(storeErrors(logger).empty());
    EXPECT_EQ(logger.count("loaded 'alpha'"), 1u);
    EXPECT_EQ(logger.count("loaded 'beta'"), 1u);
}

TEST_F(CertStoreFileTest, WrongPasswordNeverLooksLikeAMalformedOne)
{
    const std::vector<uint8_t> image = readBytes(makeStore());
    for (const char* wrong : {"", "00", "00112233445566778899AABBCCDDEEFE", "ffffffff"}) {
        SCOPED_TRACE(wrong);
        logger.clear();
        CertStore store;
        EXPECT_FALSE(store.loadFromMemory(image.data(), image.size(), wrong));
        const auto errors = storeErrors(logger);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0] == "Cannot decrypt certstore" || errors[0] == "CertStore is corrupted") << errors[0];
    }
    // The password's hex digits may be given in either case.
    CertStore store;
    std::string lower = kPassword;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_TRUE(store.loadFromMemory(image.data(), image.size(), lower.c_str()));
}

TEST_F(CertStoreFileTest, HeaderOnlyStoreOpensEmptyWithAnyPassword)
{
    const std::vector<uint8_t> image = CertStoreTest::headerOnlyImage();
    for (const char* password : {"", "ABC", "not hex at all", kPassword}) {
        CertStore store;
        EXPECT_TRUE(store.loadFromMemory(image.data(), image.size(), password)) << password;
        EXPECT_TRUE(store.isValid());
        EXPECT_TRUE(store.listIdsByTag("-ca").empty());
    }
    // Too short to hold a header: refused without reading past the end (the
    // exact-size heap copy lets AddressSanitizer see any overrun).
    for (size_t size : {size_t{0}, size_t{1}, size_t{97}}) {
        std::vector<uint8_t> shortImage(image.begin(), image.begin() + static_cast<long>(size));
        logger.clear();
        CertStore store;
        EXPECT_FALSE(store.loadFromMemory(shortImage.empty() ? nullptr : shortImage.data(), size, ""));
        EXPECT_EQ(storeErrors(logger), std::vector<std::string>{"Invalid certstore file size"});
    }
}

TEST_F(CertStoreFileTest, FailedReadEmptiesAnOpenStoreAndFileFailuresKeepIt)
{
    const std::string path = makeStore();
    CertStore store;
    ASSERT_TRUE(store.load(path.c_str(), kPassword));

    // The file cannot be opened: the reason is logged with its errno, and
    // only the file name changes.
    logger.clear();
    EXPECT_FALSE(store.load(dir.file("missing.bin").c_str(), kPassword));
    EXPECT_EQ(storeErrors(logger), std::vector<std::string>{"Cannot open certstore: cannot open '"
                                                            + dir.file("missing.bin")
                                                            + "': No such file or directory (errno 2)"});
    EXPECT_TRUE(store.isValid());
    EXPECT_EQ(store.fileName(), dir.file("missing.bin"));
    std::string out;
    EXPECT_TRUE(store.getCertificatePem("alpha", out));

    // An image that fails inside the reader empties the store.
    std::vector<uint8_t> image = readBytes(path);
    image[40] ^= 1;
    EXPECT_FALSE(store.loadFromMemory(image.data(), image.size(), kPassword));
    EXPECT_FALSE(store.isValid());
    EXPECT_FALSE(store.getCertificatePem("alpha", out));
}

TEST_F(CertStoreFileTest, PythonReaderReadsWhatTheCodeWrites)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    const std::string path = makeStore();
    std::string output;
    ASSERT_EQ(runTool("read '" + path + "' " + kPassword, &output), 0) << output;
    const nlohmann::json document = nlohmann::json::parse(output);
    // Compact, keys in ascending order: exactly what a sorted compact dump
    // of the same value gives.
    EXPECT_EQ(output, document.dump());
    ASSERT_EQ(document["certificates"].size(), 2u);
    EXPECT_EQ(document["certificates"][0]["id"], "alpha");
    EXPECT_EQ(document["certificates"][0]["certificatePem"], alpha.certificatePem);
    EXPECT_EQ(document["certificates"][0]["privateKeyPem"], alpha.privateKeyPem);
    EXPECT_EQ(document["certificates"][0]["tags"], "-enginedefault");
    EXPECT_EQ(document["certificates"][1]["privateKeyPem"], "");
    EXPECT_EQ(document["kvp"], nlohmann::json::array());
    // The store's own id: braced upper-case GUID text.
    const std::string id = document["id"];
    EXPECT_EQ(id.size(), 38u);
    EXPECT_EQ(id.front(), '{');
    EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);

    ASSERT_EQ(runTool("header '" + path + "'", &output), 0) << output;
    const nlohmann::json header = nlohmann::json::parse(output);
    EXPECT_EQ(header["version"], 1);
    EXPECT_EQ(header["flags"], 0);
    EXPECT_EQ(header["digestOk"], true);
    EXPECT_EQ(header["reservedZero"], true);
    // IV, then whole blocks of ciphertext.
    const int size = header["size"];
    EXPECT_EQ((size - 98 - 16) % 16, 0);

    // A wrong password is refused by the python reader too.
    EXPECT_NE(runTool("read '" + path + "' 00", &output), 0);
}

TEST_F(CertStoreFileTest, CodeReadsWhatThePythonWriterWrites)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    nlohmann::json document = {
        {"id", "{0A1B2C3D-0000-1111-2222-333344445555}"},
        {"certificates",
         {{{"id", "alpha"}, {"certificatePem", alpha.certificatePem}, {"privateKeyPem", alpha.privateKeyPem},
           {"tags", "-enginedefault, x;y\tz"}},
          // Keys absent: read as empty texts.
          {{"id", "beta"}, {"certificatePem", beta.certificatePem}}}},
        {"kvp", {{{"key", "site"}, {"value", "Zürich"}}, {{"key", "unit"}, {"value", "7"}}}},
        {"unknown", 12},
    };
    const std::string path = pythonStore(document.dump(2), "python.bin", "");

    CertStore store;
    ASSERT_TRUE(store.load(path.c_str(), ""));
    std::string out;
    ASSERT_TRUE(store.getPrivateKeyPem("alpha", out));
    EXPECT_EQ(out, alpha.privateKeyPem);
    ASSERT_TRUE(store.getPrivateKeyPem("beta", out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(store.listIdsByTag("z"), std::vector<std::string>{"alpha"});
    ConfigurationObjects::CertStoreDescriptor descriptor;
    ASSERT_TRUE(store.getDescriptor(descriptor, false));
    EXPECT_EQ(descriptor.id, "{0A1B2C3D-0000-1111-2222-333344445555}");
    ASSERT_EQ(descriptor.kvp.size(), 2u);
    EXPECT_EQ(descriptor.kvp[0].value, "Zürich");

    // A change saved by the code keeps the pairs and the id, and drops the
    // unknown key; the python reader sees it.
    ASSERT_TRUE(store.setCertificateTags("beta", "-ca"));
    std::string output;
    ASSERT_EQ(runTool("read '" + path + "' ''", &output), 0) << output;
    const nlohmann::json written = nlohmann::json::parse(output);
    EXPECT_EQ(written["id"], document["id"]);
    EXPECT_EQ(written["kvp"], document["kvp"]);
    EXPECT_EQ(written["certificates"][1]["tags"], "-ca");
    EXPECT_FALSE(written.contains("unknown"));
    // Non-ASCII is written as UTF-8 bytes, not escaped.
    EXPECT_NE(output.find("Zürich"), std::string::npos);
}

TEST_F(CertStoreFileTest, DocumentShapesThatStillOpen)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    struct Shape
    {
        const char* name;
        std::string document;
        size_t certificates;
        size_t pairs;
    };
    const std::string pem = nlohmann::json(alpha.certificatePem).dump();
    const std::string entry = "{\"id\":\"a\",\"certificatePem\":" + pem + "}";
    const Shape shapes[] = {
        {"top level not an object", "[1,2,3]", 0, 0},
        {"pair that is not an object", "{\"kvp\":[1,{\"key\":\"k\",\"value\":\"v\"}]}", 0, 2},
        {"kvp not an array", "{\"kvp\":\"x\"}", 0, 0},
        {"entry", "{\"certificates\":[" + entry + "]}", 1, 0},
    };
    int index = 0;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string path = pythonStore(shape.document, "shape" + std::to_string(index++) + ".bin");
        CertStore store;
        ASSERT_TRUE(store.load(path.c_str(), kPassword));
        ConfigurationObjects::CertStoreDescriptor descriptor;
        ASSERT_TRUE(store.getDescriptor(descriptor, true));
        EXPECT_EQ(descriptor.certificates.size(), shape.certificates);
        EXPECT_EQ(descriptor.kvp.size(), shape.pairs);
    }
}

// A certificate list that does not read whole used to open as a valid, empty
// store, and the next change saved the empty list over every identity.  It
// is refused as corrupted: nothing can be saved over it, and a store that
// was open before the failed read is not written to the file either.
TEST_F(CertStoreFileTest, CertificateListThatDoesNotReadWholeIsRefusedAndTheFileKept)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    const std::string pem = nlohmann::json(alpha.certificatePem).dump();
    const std::string entry = "{\"id\":\"a\",\"certificatePem\":" + pem + ",\"tags\":\"-enginedefault\"}";
    struct Shape
    {
        const char* name;
        std::string document;
    };
    const Shape shapes[] = {
        {"certificates not an array", "{\"certificates\":" + entry + "}"},
        {"one element not an object", "{\"certificates\":[" + entry + ",7]}"},
        {"one element with a numeric id", "{\"certificates\":[" + entry + ",{\"id\":5,\"certificatePem\":" + pem + "}]}"},
        {"one element without its certificate", "{\"certificates\":[" + entry + ",{\"id\":\"b\"}]}"},
    };
    const std::string good = makeStore();
    const std::vector<uint8_t> goodBytes = readBytes(good);
    int index = 0;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string path = pythonStore(shape.document, "bad" + std::to_string(index++) + ".bin");
        const std::vector<uint8_t> before = readBytes(path);

        // A store opened before the failed read ends up not valid.
        CertStore store;
        ASSERT_TRUE(store.load(good.c_str(), kPassword));
        logger.clear();
        EXPECT_FALSE(store.load(path.c_str(), kPassword));
        EXPECT_EQ(storeErrors(logger), std::vector<std::string>{"CertStore is corrupted"});
        EXPECT_FALSE(store.isValid());

        // Every change and save attempt leaves both files byte for byte.
        EXPECT_FALSE(store.setCertificatePem("b", beta.certificatePem.c_str(), nullptr, nullptr));
        EXPECT_FALSE(store.setCertificateTags("a", "x"));
        EXPECT_FALSE(store.deleteCertificate("a"));
        EXPECT_FALSE(store.save());
        EXPECT_EQ(readBytes(path), before);
        EXPECT_EQ(readBytes(good), goodBytes);
    }
}

// Files that are no store are refused before they are locked or read: a FIFO
// (whose open would wait for a writer for ever) and a 64 GB sparse file
// (which would be read whole).  A save onto a FIFO is refused too.
TEST_F(CertStoreFileTest, FilesThatAreNoStoreAreRefusedAtOnce)
{
    const std::string fifo = dir.file("fifo.bin");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir.file("huge.bin");
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
        ::close(fd);
    }
    CertStore store;
    logger.clear();
    EXPECT_FALSE(store.load(fifo.c_str(), kPassword));
    EXPECT_EQ(storeErrors(logger), std::vector<std::string>{"Cannot open certstore: '" + fifo
                                                            + "' is not a regular file"});
    logger.clear();
    EXPECT_FALSE(store.load(huge.c_str(), kPassword));
    EXPECT_EQ(storeErrors(logger), std::vector<std::string>{"Invalid certstore file size"});
    logger.clear();
    EXPECT_FALSE(store.load(dir.path().c_str(), kPassword));
    EXPECT_EQ(storeErrors(logger), std::vector<std::string>{"Cannot open certstore: '" + dir.path()
                                                            + "' is not a regular file"});

    logger.clear();
    EXPECT_FALSE(store.create(fifo.c_str(), kPassword));
    EXPECT_EQ(storeErrors(logger), (std::vector<std::string>{"Cannot open '" + fifo + "' for writing",
                                                             "'" + fifo + "' is not a regular file"}));
    struct stat status = {};
    ASSERT_EQ(::stat(fifo.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "the FIFO was not replaced";
}

TEST_F(CertStoreFileTest, EverySaveDrawsNewKeyRandomAndIv)
{
    const std::string path = makeStore();
    CertStore store;
    ASSERT_TRUE(store.load(path.c_str(), kPassword));
    const std::vector<uint8_t> first = readBytes(path);
    ASSERT_TRUE(store.save());
    const std::vector<uint8_t> second = readBytes(path);
    ASSERT_EQ(first.size(), second.size());
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 50, second.begin()));
    for (size_t offset : {size_t{50}, size_t{66}, size_t{98}}) {
        const size_t end = offset == 98 ? first.size() : offset + 16;
        EXPECT_FALSE(std::equal(first.begin() + static_cast<long>(offset), first.begin() + static_cast<long>(end),
                                second.begin() + static_cast<long>(offset)))
            << "bytes from " << offset;
    }
    for (const auto& image : {first, second}) {
        CertStore reread;
        EXPECT_TRUE(reread.loadFromMemory(image.data(), image.size(), kPassword));
    }
}

TEST_F(CertStoreFileTest, SavedStoreIsPrivateWhateverTheUmask)
{
    const mode_t previous = ::umask(0);
    const std::string path = dir.file("open.bin");
    CertStore store;
    ASSERT_TRUE(store.create(path.c_str(), kPassword));
    ::umask(previous);
    struct stat status = {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // A store that an operator made readable to all is private again after
    // the next save, and no temporary file is left behind.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(store.setCertificatePem("alpha", alpha.certificatePem.c_str(), alpha.privateKeyPem.c_str(), ""));
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(CertStoreFileTest, SaveThroughASymbolicLinkReplacesTheTarget)
{
    const std::string path = makeStore();
    const std::string link = dir.file("link.bin");
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    CertStore store;
    ASSERT_TRUE(store.load(link.c_str(), kPassword));
    ASSERT_TRUE(store.deleteCertificate("beta"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    CertStore reread;
    ASSERT_TRUE(reread.load(path.c_str(), kPassword));
    std::string out;
    EXPECT_FALSE(reread.getCertificatePem("beta", out));
}

TEST_F(CertStoreFileTest, FailedSaveLeavesTheFileWhole)
{
    const std::string path = makeStore();
    const std::vector<uint8_t> before = readBytes(path);
    CertStore store;
    ASSERT_TRUE(store.load(path.c_str(), kPassword));

    struct Failure
    {
        const char* inject;
        const char* message;
    };
    const std::string openMessage = "Cannot open '" + path + "' for writing";
    const std::string writeMessage = "Cannot write to '" + path + "'";
    const std::vector<std::pair<const char*, std::string>> failures = {
        {"Cannot create key random", "Cannot create key random"},
        {"Cannot serialize certstore", "Cannot serialize certstore"},
        {"Password failure", "Password failure"},
        {"newEncryptor failed", "newEncryptor failed"},
        {"Cannot encrypt certstore", "Cannot encrypt certstore"},
        {"Cannot create digestor", "Cannot create digestor"},
        {"Cannot digest chunk 1", "Cannot digest chunk 1"},
        {"Cannot digest chunk 2", "Cannot digest chunk 2"},
        {"Digest failure", "Digest failure"},
        {"Cannot open '%s' for writing", openMessage},
        {"Cannot write to '%s'", writeMessage},
    };
    for (const auto& [inject, message] : failures) {
        SCOPED_TRACE(inject);
        logger.clear();
        CertStoreDetail::failStepForTest(inject);
        EXPECT_FALSE(store.setCertificateTags("alpha", "changed"));
        CertStoreDetail::failStepForTest(nullptr);
        EXPECT_EQ(storeErrors(logger), std::vector<std::string>{message});
        EXPECT_EQ(logger.count("General failure while trying to save tags for 'alpha'"), 1u);
        EXPECT_EQ(readBytes(path), before);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
    // The change stayed in the open store and reaches the file with the next
    // save that succeeds.
    ASSERT_TRUE(store.save());
    CertStore reread;
    ASSERT_TRUE(reread.load(path.c_str(), kPassword));
    EXPECT_EQ(reread.listIdsByTag("changed"), std::vector<std::string>{"alpha"});
}

TEST_F(CertStoreFileTest, TextThatIsNotUtf8NeverReplacesTheFile)
{
    const std::string path = makeStore();
    const std::vector<uint8_t> before = readBytes(path);
    CertStore store;
    ASSERT_TRUE(store.load(path.c_str(), kPassword));
    logger.clear();
    EXPECT_FALSE(store.setCertificateTags("alpha", "bad\xff\xfe"));
    EXPECT_EQ(storeErrors(logger), std::vector<std::string>{"Cannot serialize certstore"});
    EXPECT_EQ(readBytes(path), before);
    CertStore reread;
    ASSERT_TRUE(reread.load(path.c_str(), kPassword));
    EXPECT_EQ(reread.listIdsByTag("-ca"), std::vector<std::string>{"beta"});
}

TEST_F(CertStoreFileTest, CreateInAMissingFolderKeepsAValidEmptyStore)
{
    const std::string path = dir.file("no/such/folder/store.bin");
    CertStore store;
    EXPECT_FALSE(store.create(path.c_str(), kPassword));
    EXPECT_EQ(storeErrors(logger), std::vector<std::string>{"Cannot open '" + path + "' for writing"});
    EXPECT_TRUE(store.isValid());
    EXPECT_TRUE(store.listIdsByTag("-ca").empty());
    // Later changes keep trying to save.
    EXPECT_FALSE(store.setCertificatePem("alpha", alpha.certificatePem.c_str(), nullptr, nullptr));
    EXPECT_EQ(logger.count("General failure while trying to put certificate 'alpha'"), 1u);
}

// Holds the readers' lock on a file from the test's side.
class HeldLock
{
public:
    explicit HeldLock(const std::string& path) : _fd(::open(path.c_str(), O_RDONLY))
    {
        EXPECT_GE(_fd, 0);
        EXPECT_EQ(::flock(_fd, LOCK_EX), 0);
    }
    ~HeldLock() { release(); }
    void release()
    {
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
    }

private:
    int _fd;
};

TEST_F(CertStoreFileTest, ReadsAndSavesWaitForTheFileLock)
{
    const std::string path = makeStore();
    CertStore saver;
    ASSERT_TRUE(saver.load(path.c_str(), kPassword));

    HeldLock lock(path);
    std::atomic<int> finished{0};
    std::atomic<bool> loaded{false};
    std::atomic<bool> saved{false};
    std::thread reader([&] {
        CertStore store;
        loaded = store.load(path.c_str(), kPassword);
        finished += 1;
    });
    std::thread writer([&] {
        saved = saver.setCertificateTags("beta", "-cadefault");
        finished += 1;
    });
    // Neither may get past the lock while it is held (a generous pause: a
    // failure here means one of them did not wait at all).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(finished.load(), 0);
    lock.release();
    reader.join();
    writer.join();
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(saved);
}

// A lock held for ever (here a shared lock through another open of the file)
// fails a read and a save once the bound has passed, each naming the file;
// the file is left as it was.
TEST_F(CertStoreFileTest, ALockHeldForEverFailsReadsAndSavesNamingTheFile)
{
    const std::string path = makeStore();
    CertStore saver;
    ASSERT_TRUE(saver.load(path.c_str(), kPassword));
    const std::vector<uint8_t> before = readBytes(path);
    const int holder = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_SH), 0);

    logger.clear();
    bool loaded = true;
    bool saved = true;
    std::thread reader([&] {
        CertStore store;
        loaded = store.load(path.c_str(), kPassword);
    });
    std::thread writer([&] { saved = saver.setCertificateTags("beta", "-cadefault"); });
    reader.join();
    writer.join();
    ::close(holder);
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(saved);
    const std::string held = "the lock on '" + path + "' was not granted within "
                             + std::to_string(Utils::kLockWaitMs) + " ms: another process holds it";
    EXPECT_EQ(logger.count("Cannot open certstore: " + held), 1u);
    EXPECT_EQ(logger.count("Cannot open '" + path + "' for writing"), 1u);
    EXPECT_EQ(logger.count(held), 1u);
    EXPECT_EQ(readBytes(path), before);

    // The next attempt, with the lock gone, goes through.
    EXPECT_TRUE(saver.setCertificateTags("beta", "-cadefault"));
}

TEST_F(CertStoreFileTest, ReaderWaitingOnAReplacedFileReadsTheNewOne)
{
    const std::string path = makeStore();
    const std::string other = makeStore("other.bin");
    {
        CertStore store;
        ASSERT_TRUE(store.load(other.c_str(), kPassword));
        ASSERT_TRUE(store.setCertificateTags("alpha", "replacement"));
    }
    HeldLock lock(path);
    std::atomic<bool> loaded{false};
    std::vector<std::string> tagged;
    std::thread reader([&] {
        CertStore store;
        loaded = store.load(path.c_str(), kPassword);
        tagged = store.listIdsByTag("replacement");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // What a save does while it holds the lock: a new file renamed over the
    // path.  The waiting reader holds the old file open.
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    lock.release();
    reader.join();
    EXPECT_TRUE(loaded);
    EXPECT_EQ(tagged, std::vector<std::string>{"alpha"});
}

// --- Work in a process of its own ------------------------------------------
//
// A kill during a save needs a process to kill, and the store key setting is
// read once per process, so these cases run CertStoreChild.Run in a new
// process of this test program (spawned at once: nothing of this process's
// state is inherited) with the case in environment variables.

const char kChildModeVariable[] = "CORVEL_TEST_STORE_CHILD_MODE";
const char kChildStoreVariable[] = "CORVEL_TEST_STORE_CHILD_STORE";
const char kChildOtherVariable[] = "CORVEL_TEST_STORE_CHILD_OTHER";
const char kConfiguredKey[] = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
                              "202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F";
const char kRefusedSettingMessage[] =
    "CORVEL_CERTSTORE_KEY must be 128 hexadecimal digits; no certificate store can be read or saved";

void hangBeforeRename(const char* temporaryPath)
{
    // The parent waits for this marker, then kills the process here: the
    // new image is complete on disk but has not replaced the store.
    const std::string marker = std::string(temporaryPath) + ".ready";
    int fd = ::open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
    for (;;) {
        ::pause();
    }
}

// Not a test of its own: the body of the child processes below.  Skips when
// run directly.
TEST(CertStoreChild, Run)
{
    const char* modeText = std::getenv(kChildModeVariable);
    const char* store = std::getenv(kChildStoreVariable);
    const char* other = std::getenv(kChildOtherVariable);
    if (modeText == nullptr || store == nullptr) {
        GTEST_SKIP() << "the body of the certificate store's child processes";
    }
    const std::string mode = modeText;
    CryptoTest::initializeCryptoLayer();
    CapturingLogger logger;
    const Identity gamma = makeIdentity(2, "gamma");

    if (mode == "hang") {
        CertStore saver;
        ASSERT_TRUE(saver.load(store, kPassword));
        CertStoreDetail::setBeforeRenameHookForTest(hangBeforeRename);
        saver.setCertificatePem("gamma", gamma.certificatePem.c_str(), gamma.privateKeyPem.c_str(), nullptr);
        FAIL() << "the save should have hung before its rename";
    } else if (mode == "loop") {
        CertStore saver;
        ASSERT_TRUE(saver.load(store, kPassword));
        for (unsigned i = 0;; ++i) {
            ASSERT_TRUE(saver.setCertificateTags("alpha", (i % 2) == 0 ? "even" : "odd"));
        }
    } else if (mode == "configured") {
        // Writes `store` with the configured key; `other` holds a store
        // written with the built-in key.
        CertStore created;
        ASSERT_TRUE(created.create(store, kPassword));
        ASSERT_TRUE(created.setCertificatePem("gamma", gamma.certificatePem.c_str(), nullptr, "k"));
        ::setenv("CORVEL_CERTSTORE_KEY", "", 1);
        CertStore reread;
        EXPECT_TRUE(reread.load(store, kPassword)) << "the setting was read again after a change";
        CertStore old;
        EXPECT_FALSE(old.load(other, kPassword)) << "a built-in key store opened with the configured key";
    } else if (mode == "builtIn") {
        CertStore old;
        EXPECT_TRUE(old.load(store, kPassword));
    } else if (mode == "refused") {
        // `store` holds a built-in key store; `other` must not come to exist.
        CertStore old;
        EXPECT_FALSE(old.load(store, kPassword));
        CertStore created;
        EXPECT_FALSE(created.create(other, kPassword));
        EXPECT_EQ(logger.count(kRefusedSettingMessage), 1u);
    } else {
        FAIL() << "unknown mode " << mode;
    }
}

struct Child
{
    pid_t pid = -1;
    std::string outputPath;
};

// Starts CertStoreChild.Run with the mode, the two paths and, when
// storeKey is not null, CORVEL_CERTSTORE_KEY set to it (else unset).
Child startChild(const std::string& mode, const std::string& store, const std::string& other,
                 const char* storeKey, const std::string& outputPath)
{
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (!std::string(*variable).starts_with("CORVEL_CERTSTORE_KEY=")) {
            environment.emplace_back(*variable);
        }
    }
    environment.push_back(std::string(kChildModeVariable) + "=" + mode);
    environment.push_back(std::string(kChildStoreVariable) + "=" + store);
    environment.push_back(std::string(kChildOtherVariable) + "=" + other);
    if (storeKey != nullptr) {
        environment.push_back(std::string("CORVEL_CERTSTORE_KEY=") + storeKey);
    }
    std::vector<char*> envp;
    for (auto& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=CertStoreChild.Run";
    char* argv[] = {program.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    Child child;
    child.outputPath = outputPath;
    if (::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
        child.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// Runs a child to its end; empty text when it passed, else its output.
std::string runChild(const std::string& mode, const std::string& store, const std::string& other,
                     const char* storeKey, const std::string& outputPath)
{
    Child child = startChild(mode, store, other, storeKey, outputPath);
    if (child.pid <= 0) {
        return "cannot start the child process";
    }
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return "";
    }
    return "child failed:\n" + CryptoTest::readFile(outputPath);
}

void killChild(const Child& child)
{
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
}

TEST_F(CertStoreFileTest, KillBeforeTheRenameLeavesTheOldStore)
{
    const std::string path = makeStore();
    const std::vector<uint8_t> before = readBytes(path);
    TestSupport::TempDir outputDir;
    const Child child = startChild("hang", path, "", nullptr, outputDir.file("child.txt"));
    ASSERT_GT(child.pid, 0);
    // Wait for the marker (the limit only keeps a broken child from hanging
    // the test).
    bool ready = false;
    for (int i = 0; i < 1200 && !ready; ++i) {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            ready = ready || entry.path().string().ends_with(".ready");
        }
        if (!ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    killChild(child);
    ASSERT_TRUE(ready) << "the child never reached its save: " << CryptoTest::readFile(child.outputPath);

    EXPECT_EQ(readBytes(path), before);
    CertStore store;
    ASSERT_TRUE(store.load(path.c_str(), kPassword));
    std::string out;
    EXPECT_TRUE(store.getCertificatePem("alpha", out));
    EXPECT_FALSE(store.getCertificatePem("gamma", out));
}

TEST_F(CertStoreFileTest, KillAtAnyMomentOfRepeatedSavesLeavesAReadableStore)
{
    const std::string path = makeStore();
    TestSupport::TempDir outputDir;
    std::mt19937 random(12345);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        struct stat original = {};
        ASSERT_EQ(::stat(path.c_str(), &original), 0);
        const Child child = startChild("loop", path, "", nullptr, outputDir.file("child.txt"));
        ASSERT_GT(child.pid, 0);
        // Once the child has replaced the file it is saving in a loop; kill
        // it somewhere inside one of those saves.
        struct stat current = original;
        for (int i = 0; i < 1200 && current.st_ino == original.st_ino; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            ::stat(path.c_str(), &current);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
        killChild(child);
        ASSERT_NE(current.st_ino, original.st_ino) << "the child never saved: "
                                                   << CryptoTest::readFile(child.outputPath);

        CertStore store;
        ASSERT_TRUE(store.load(path.c_str(), kPassword));
        const auto even = store.listIdsByTag("even");
        const auto odd = store.listIdsByTag("odd");
        EXPECT_EQ(even.size() + odd.size(), 1u);
        EXPECT_EQ(store.listIdsByTag("-ca"), std::vector<std::string>{"beta"});
    }
}

TEST_F(CertStoreFileTest, StoreKeySettingReplacesTheBuiltInKey)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    const std::string builtIn = makeStore("builtin.bin");
    const std::string configured = dir.file("configured.bin");
    TestSupport::TempDir outputDir;
    EXPECT_EQ(runChild("configured", configured, builtIn, kConfiguredKey, outputDir.file("child.txt")), "");

    std::string output;
    EXPECT_EQ(runTool("read '" + configured + "' " + kPassword, &output, kConfiguredKey), 0) << output;
    EXPECT_NE(output.find("\"tags\":\"k\""), std::string::npos);
    EXPECT_NE(runTool("read '" + configured + "' " + kPassword, &output), 0) << "opened with the built-in key";
    EXPECT_EQ(runTool("read '" + builtIn + "' " + kPassword, &output), 0) << output;

    // Lower-case digits name the same key; set but empty means the built-in
    // key, so existing stores keep opening.
    std::string lower = kConfiguredKey;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(runChild("builtIn", configured, "", lower.c_str(), outputDir.file("child.txt")), "");
    EXPECT_EQ(runChild("builtIn", builtIn, "", "", outputDir.file("child.txt")), "");
    EXPECT_EQ(runChild("builtIn", builtIn, "", nullptr, outputDir.file("child.txt")), "");
}

TEST_F(CertStoreFileTest, MalformedStoreKeySettingOpensAndSavesNothing)
{
    const std::string builtIn = makeStore("builtin.bin");
    const std::string newStore = dir.file("new.bin");
    TestSupport::TempDir outputDir;
    const std::string tooShort = std::string(kConfiguredKey).substr(0, 64);
    const std::string notHex = std::string(kConfiguredKey).substr(0, 126) + "XY";
    const std::string separated = "00:" + std::string(kConfiguredKey).substr(0, 125);
    for (const std::string& value : {tooShort, notHex, separated}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(runChild("refused", builtIn, newStore, value.c_str(), outputDir.file("child.txt")), "");
        EXPECT_FALSE(std::filesystem::exists(newStore));
    }
}

} // namespace
