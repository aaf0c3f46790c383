#include "secure/PlatformSecrets.hpp"

#include "crypto/Transformer.hpp"
#include "runtime/Platform.hpp"
#include "runtime/utils/Base64.hpp"
#include "runtime/utils/Text.hpp"

#include "tests/support/CapturingLogger.hpp"
#include "tests/runtime/TestFiles.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace
{

const char kPassword[] = "00112233445566778899AABBCCDDEEFF";
const char kOtherPassword[] = "FFEEDDCCBBAA99887766554433221100";

// Reads a secret; "<none>" when the read fails (and then checks that out
// stayed null).
std::string getSecret(const char* key, const char* password)
{
    char* out = reinterpret_cast<char*>(1);
    const bool ok = PlatformGetSecret(key, &out, password);
    if (!ok) {
        EXPECT_EQ(out, nullptr);
        return "<none>";
    }
    std::string value = out;
    std::free(out);
    return value;
}

// Each test runs in a process of its own, so changing the environment, the
// umask and the working directory here touches no other test.
class SecretStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv("HOME", _home.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", "", 1);
        ::unsetenv("CORVEL_PLATFORM_USE_FILE_SECRETS");
        ::umask(022);
        PlatformInitialize();
    }

    std::string store() const { return _home.path() + "/.local/share/halcyx/corvel/secrets"; }

    TestSupport::TempDir _home;
};

TEST_F(SecretStoreTest, KeysAreSanitisedIntoPrivateFiles)
{
    ASSERT_TRUE(PlatformSetSecret("a/b c", "value one", nullptr));
    EXPECT_EQ(TestSupport::readFile(store() + "/a_b_c"), "value one");
    EXPECT_EQ(TestFiles::mode(store() + "/a_b_c"), 0600u);
    for (const char* folder : {"/.local", "/.local/share", "/.local/share/halcyx", "/.local/share/halcyx/corvel",
                               "/.local/share/halcyx/corvel/secrets"}) {
        EXPECT_EQ(TestFiles::mode(_home.path() + folder), 0700u) << folder;
    }
    EXPECT_EQ(getSecret("a/b c", nullptr), "value one");

    ASSERT_TRUE(PlatformSetSecret("..", "dots", nullptr));
    EXPECT_EQ(TestSupport::readFile(store() + "/__"), "dots");
    ASSERT_TRUE(PlatformSetSecret("../../escape", "x", nullptr));
    EXPECT_TRUE(TestFiles::exists(store() + "/______escape"));
    EXPECT_FALSE(TestFiles::exists(_home.path() + "/.local/share/halcyx/escape"));
    ASSERT_TRUE(PlatformSetSecret("tab\tand\\back\xc3\xa9", "x", nullptr));
    EXPECT_TRUE(TestFiles::exists(store() + "/tab_and_back__"));

    // An existing file wider than 0600 is narrowed when written.
    ::chmod((store() + "/__").c_str(), 0644);
    ASSERT_TRUE(PlatformSetSecret("..", "again", nullptr));
    EXPECT_EQ(TestFiles::mode(store() + "/__"), 0600u);
    EXPECT_EQ(TestSupport::readFile(store() + "/__"), "again");
}

TEST_F(SecretStoreTest, BoundsOfKeysAndTexts)
{
    EXPECT_FALSE(PlatformSetSecret("", "v", nullptr));
    EXPECT_FALSE(PlatformSetSecret(nullptr, "v", nullptr));
    EXPECT_FALSE(PlatformSetSecret("k", nullptr, nullptr));
    EXPECT_FALSE(PlatformSetSecret(std::string(513, 'k').c_str(), "v", nullptr));
    EXPECT_TRUE(PlatformSetSecret(std::string(255, 'k').c_str(), "v", nullptr));
    EXPECT_EQ(getSecret(std::string(255, 'k').c_str(), nullptr), "v");
    EXPECT_EQ(getSecret("", nullptr), "<none>");
    EXPECT_EQ(getSecret(std::string(513, 'k').c_str(), nullptr), "<none>");

    EXPECT_TRUE(PlatformSetSecret("big", std::string(4096, 'v').c_str(), nullptr));
    EXPECT_EQ(getSecret("big", nullptr), std::string(4096, 'v'));
    EXPECT_FALSE(PlatformSetSecret("big", std::string(4097, 'v').c_str(), nullptr));
    // The bound applies to the stored text: 3000 characters grow past 4096
    // once encrypted and encoded.
    EXPECT_TRUE(PlatformSetSecret("enc", std::string(3000, 'v').c_str(), kPassword));
    EXPECT_FALSE(PlatformSetSecret("enc", std::string(3100, 'v').c_str(), kPassword));

    // A stored file out of bounds is not read.
    TestSupport::writeFile(store() + "/huge", std::string(4097, 'h'));
    EXPECT_EQ(getSecret("huge", nullptr), "<none>");
    TestSupport::writeFile(store() + "/empty", "");
    EXPECT_EQ(getSecret("empty", nullptr), "<none>");
    EXPECT_EQ(getSecret("missing", nullptr), "<none>");
    EXPECT_FALSE(PlatformGetSecret("big", nullptr, nullptr));
}

TEST_F(SecretStoreTest, PasswordRoundTripAndWhatOtherReadersSee)
{
    CapturingLogger logger;
    ASSERT_TRUE(PlatformSetSecret("svc", "hunter2 and more", kPassword));
    const std::string stored = TestSupport::readFile(store() + "/svc");
    EXPECT_EQ(stored.find("hunter2"), std::string::npos);
    // IV (16) + two AES blocks (32), Base64 encoded.
    EXPECT_EQ(stored.size(), 64u);

    EXPECT_EQ(getSecret("svc", kPassword), "hunter2 and more");
    EXPECT_EQ(getSecret("svc", nullptr), stored);
    EXPECT_EQ(getSecret("svc", ""), stored);
    // Another password fails at decryption, unless its padding happens to
    // check out, in which case other bytes come back.
    EXPECT_NE(getSecret("svc", kOtherPassword), "hunter2 and more");

    // A fresh IV each time: the same value never stores the same text.
    ASSERT_TRUE(PlatformSetSecret("svc", "hunter2 and more", kPassword));
    EXPECT_NE(TestSupport::readFile(store() + "/svc"), stored);

    TestSupport::writeFile(store() + "/broken", "not base64!");
    EXPECT_EQ(getSecret("broken", kPassword), "<none>");
    EXPECT_EQ(logger.count(ILogger::Level::warning, "platformSecretTx", "decrypt: base64 decode failed"), 1u);
    EXPECT_FALSE(PlatformSetSecret("svc", "v", "not hex"));
    EXPECT_EQ(logger.count(ILogger::Level::warning, "platformSecretTx", "encrypt: failed to derive key from hex"), 1u);
    EXPECT_EQ(getSecret("svc", "ABC"), "<none>");
    EXPECT_EQ(logger.count(ILogger::Level::warning, "platformSecretTx", "decrypt: failed to derive key from hex"), 1u);
    // A stored text too short to hold an IV and a block.  (The wrong
    // password above may have logged the same warning already.)
    const size_t before = logger.count(ILogger::Level::warning, "platformSecretTx", "decrypt: transform failed");
    TestSupport::writeFile(store() + "/short", "AAAA");
    EXPECT_EQ(getSecret("short", kPassword), "<none>");
    EXPECT_EQ(logger.count(ILogger::Level::warning, "platformSecretTx", "decrypt: transform failed"), before + 1);
}

TEST_F(SecretStoreTest, OpensslDecryptsTheStoredText)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    CORVEL_REQUIRE_PROGRAM("python3");
    ASSERT_TRUE(PlatformSetSecret("peer", "read me with openssl", kPassword));
    std::vector<uint8_t> framed;
    ASSERT_TRUE(Utils::base64Decode(TestSupport::readFile(store() + "/peer"), framed));
    ASSERT_GT(framed.size(), 16u);
    TestSupport::writeFile(_home.file("cipher"), std::string(framed.begin() + 16, framed.end()));

    // The key: PBKDF2-HMAC-SHA1 of the password's bytes with the fixed salt.
    std::string key;
    ASSERT_EQ(TestSupport::runCommand(std::string("python3 -c \"import hashlib;print(hashlib.pbkdf2_hmac('sha1',"
                                                  "bytes.fromhex('") +
                                          kPassword + "'),b'" + Crypto::kPbkdf2Salt + "'," +
                                          std::to_string(Crypto::kPbkdf2Iterations) + ",32).hex())\"",
                                      &key),
              0);
    Utils::trimRight(key, "\n");
    std::string plain;
    ASSERT_EQ(TestSupport::runCommand("openssl enc -d -aes-256-cbc -K " + key + " -iv " +
                                          Utils::toHex(framed.data(), 16) + " -in '" + _home.file("cipher") + "'",
                                      &plain),
              0);
    EXPECT_EQ(plain, "read me with openssl");
}

// Runs store with the process's file size limit at a few bytes, so that any
// write of a longer file fails part way as it would on a full disk.
bool withTinyFileSizeLimit(const std::function<bool()>& store)
{
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved = {};
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit tiny = saved;
    tiny.rlim_cur = 8;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const bool stored = store();
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    return stored;
}

TEST_F(SecretStoreTest, AWriteThatFailsKeepsTheStoredSecret)
{
    TestSupport::TempDir work;
    const std::string longValue(600, 'n');
    struct Case
    {
        bool fileMode;
        const char* password;
        std::string file;
    };
    for (const Case& c : {Case{false, nullptr, store() + "/kept"}, Case{false, kPassword, store() + "/kept"},
                          Case{true, nullptr, work.file("corvel_kept.secret")}}) {
        SCOPED_TRACE(c.file + (c.password != nullptr ? " with a password" : ""));
        if (c.fileMode) {
            ASSERT_EQ(::chdir(work.path().c_str()), 0);
            ::setenv("CORVEL_PLATFORM_USE_FILE_SECRETS", "1", 1);
            PlatformInitialize();
        }
        ASSERT_TRUE(PlatformSetSecret("kept", "old value", c.password));
        const std::string before = TestSupport::readFile(c.file);
        EXPECT_FALSE(withTinyFileSizeLimit([&] { return PlatformSetSecret("kept", longValue.c_str(), c.password); }));
        EXPECT_EQ(TestSupport::readFile(c.file), before);
        EXPECT_EQ(getSecret("kept", c.password), "old value");
        EXPECT_EQ(TestFiles::mode(c.file), 0600u);
    }
    // Nothing half-written is left beside the secrets.
    EXPECT_EQ(TestSupport::runCommand("ls -A '" + store() + "' | grep -v '^kept$'", nullptr), 1);
    EXPECT_EQ(TestSupport::runCommand("ls -A '" + work.path() + "' | grep -v '^corvel_kept.secret$'", nullptr), 1);
}

TEST_F(SecretStoreTest, DeleteAndWhereTheStoreLives)
{
    ASSERT_TRUE(PlatformSetSecret("gone", "v", nullptr));
    EXPECT_TRUE(PlatformDeleteSecret("gone"));
    EXPECT_FALSE(TestFiles::exists(store() + "/gone"));
    EXPECT_TRUE(PlatformDeleteSecret("gone"));
    EXPECT_TRUE(PlatformDeleteSecret("never-there"));
    EXPECT_FALSE(PlatformDeleteSecret(""));
    EXPECT_FALSE(PlatformDeleteSecret(nullptr));

    TestSupport::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ASSERT_TRUE(PlatformSetSecret("xdg", "v", nullptr));
    EXPECT_EQ(TestSupport::readFile(data.path() + "/halcyx/corvel/secrets/xdg"), "v");

    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", "", 1);
    EXPECT_FALSE(PlatformSetSecret("nowhere", "v", nullptr));
    EXPECT_EQ(getSecret("xdg", nullptr), "<none>");
    EXPECT_FALSE(PlatformDeleteSecret("xdg"));
}

TEST_F(SecretStoreTest, FileModeSanitisesKeysAndKeepsFilesPrivate)
{
    TestSupport::TempDir work;
    ASSERT_EQ(::chdir(work.path().c_str()), 0);
    ::setenv("CORVEL_PLATFORM_USE_FILE_SECRETS", "1", 1);
    PlatformInitialize();
    ASSERT_TRUE(PlatformUsesFileSecrets());

    ASSERT_TRUE(PlatformSetSecret("a/../b", "plain", nullptr));
    EXPECT_EQ(TestSupport::readFile(work.file("corvel_a____b.secret")), "plain");
    EXPECT_EQ(TestFiles::mode(work.file("corvel_a____b.secret")), 0600u);
    EXPECT_EQ(getSecret("a/../b", nullptr), "plain");

    // Keys that would have named files elsewhere stay in this folder.
    ASSERT_TRUE(PlatformSetSecret("../../outside", "x", nullptr));
    EXPECT_TRUE(TestFiles::exists(work.file("corvel_______outside.secret")));
    ASSERT_TRUE(PlatformSetSecret("", "x", nullptr));
    EXPECT_TRUE(TestFiles::exists(work.file("corvel_empty_key.secret")));

    TestSupport::writeFile(work.file("corvel_wide.secret"), "old");
    ::chmod(work.file("corvel_wide.secret").c_str(), 0644);
    ASSERT_TRUE(PlatformSetSecret("wide", "new", kPassword));
    EXPECT_EQ(TestFiles::mode(work.file("corvel_wide.secret")), 0600u);
    EXPECT_EQ(getSecret("wide", kPassword), "new");

    // No folder of the data directory is made in file mode.
    EXPECT_FALSE(TestFiles::exists(_home.path() + "/.local"));

    EXPECT_TRUE(PlatformDeleteSecret("wide"));
    EXPECT_FALSE(TestFiles::exists(work.file("corvel_wide.secret")));
    EXPECT_TRUE(PlatformDeleteSecret("wide"));
    EXPECT_EQ(getSecret("wide", nullptr), "<none>");
}

// What a read leaves in the memory it gives back.  The sanitizer build sees
// every block as it is freed, before anything reuses it: a secret found
// there would outlive the read in the heap.
#if defined(__SANITIZE_ADDRESS__)
#define CORVEL_SECRETS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVEL_SECRETS_ASAN 1
#endif
#endif

#if defined(CORVEL_SECRETS_ASAN)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
extern "C" int __sanitizer_get_ownership(const volatile void* p);

// Watches the blocks freed between start and stop for a marker text.  The
// hooks stay installed for the process (they cannot be removed) and do
// nothing while no watch is on.
class FreedMemoryWatch
{
public:
    explicit FreedMemoryWatch(const std::string& marker)
    {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
        EXPECT_TRUE(installed);
        s_marker = marker;
        s_found = 0;
        s_allocations = 0;
        s_on.store(true);
    }
    ~FreedMemoryWatch() { stop(); }
    void stop() { s_on.store(false); }
    size_t blocksHoldingMarker() const { return s_found.load(); }
    size_t allocations() const { return s_allocations.load(); }

private:
    static void onMalloc(const volatile void*, size_t)
    {
        if (s_on.load(std::memory_order_relaxed)) {
            s_allocations.fetch_add(1);
        }
    }
    static void onFree(const volatile void* block)
    {
        if (!s_on.load(std::memory_order_relaxed) || block == nullptr || __sanitizer_get_ownership(block) == 0) {
            return;
        }
        const auto* bytes = const_cast<const char*>(static_cast<const volatile char*>(block));
        const size_t size = __sanitizer_get_allocated_size(block);
        const size_t need = s_marker.size();
        for (size_t i = 0; need != 0 && i + need <= size; ++i) {
            if (std::memcmp(bytes + i, s_marker.data(), need) == 0) {
                s_found.fetch_add(1);
                return;
            }
        }
    }

    static inline std::atomic<bool> s_on{false};
    static inline std::string s_marker;
    static inline std::atomic<size_t> s_found{0};
    static inline std::atomic<size_t> s_allocations{0};
};

TEST_F(SecretStoreTest, ReadsLeaveNoSecretInFreedMemory)
{
    // The watch itself sees a freed block that holds the marker.
    const std::string marker = "wipe-me:0123456789abcdefghijklmnopqrstuvwxyz";
    {
        FreedMemoryWatch watch(marker);
        auto* block = static_cast<char*>(std::malloc(marker.size() + 8));
        std::memcpy(block + 4, marker.data(), marker.size());
        std::free(block);
        watch.stop();
        ASSERT_EQ(watch.blocksHoldingMarker(), 1u);
    }

    // The marker fills the first blocks of the value; a padding failure at
    // the end of the ciphertext comes only after the blocks before it were
    // decrypted in full.  Flipping the last byte of the next-to-last
    // ciphertext block flips the last plaintext byte, the padding length, to
    // one no block can have, so the decryption fails every time.
    const std::string value = marker + std::string(40, '.');
    ASSERT_TRUE(PlatformSetSecret("wiped", value.c_str(), kPassword));
    ASSERT_TRUE(PlatformSetSecret("clear", value.c_str(), nullptr));
    std::vector<uint8_t> framed;
    ASSERT_TRUE(Utils::base64Decode(TestSupport::readFile(store() + "/wiped"), framed));
    ASSERT_GE(framed.size(), 16u + 48u);
    framed[framed.size() - 17] ^= 0xFF;
    TestSupport::writeFile(store() + "/tampered", Utils::base64Encode(framed.data(), framed.size()));

    struct Case
    {
        const char* key;
        const char* password;
        bool read;
    };
    for (const Case& c : {Case{"tampered", kPassword, false}, Case{"wiped", kPassword, true},
                          Case{"clear", nullptr, true}}) {
        SCOPED_TRACE(c.key);
        char* out = nullptr;
        FreedMemoryWatch watch(marker);
        const bool read = PlatformGetSecret(c.key, &out, c.password);
        watch.stop();
        EXPECT_EQ(read, c.read);
        EXPECT_GT(watch.allocations(), 0u);
        EXPECT_EQ(watch.blocksHoldingMarker(), 0u);
        if (read) {
            EXPECT_EQ(std::string(out), value);
        }
        std::free(out);
    }
}
#endif

} // namespace
