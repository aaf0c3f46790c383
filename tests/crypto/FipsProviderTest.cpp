// The FIPS provider module the build ships ("hcx-fips.so") with the MAC the
// build computed for it: it loads the way the crypto layer's FIPS set-up loads
// it (the configuration text through a memory BIO, then the "fips" and "base"
// providers, then FIPS as the default property), serves the approved
// algorithms, refuses the others, and every broken set-up fails without
// harming the default library context.  Each case uses a private library
// context so the process's default one stays as it was.

#include "crypto/CryptoSetup.hpp"
#include "crypto/FipsModule.h"
#include "tests/crypto/CryptoTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/fipskey.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace
{

const char kModuleName[] = "hcx-fips.so";

std::string modulePath()
{
    return std::string(CORVEL_FIPS_MODULE_DIR) + "/" + kModuleName;
}

// The FIPS configuration the crypto layer feeds the library.
std::string fipsConfig(const std::string& module, const std::string& mac)
{
    return Crypto::detail::fipsConfigurationText(module, mac.c_str());
}

// A private library context with the FIPS provider set up in it, or the
// record of why that failed.
class FipsContext
{
public:
    explicit FipsContext(const std::string& config)
    {
        _ctx = OSSL_LIB_CTX_new();
        if (_ctx == nullptr) {
            return;
        }
        BIO* bio = BIO_new(BIO_s_mem());
        CONF* conf = NCONF_new_ex(_ctx, nullptr);
        if (bio != nullptr && conf != nullptr && BIO_puts(bio, config.c_str()) > 0
            && NCONF_load_bio(conf, bio, nullptr) == 1 && CONF_modules_load(conf, nullptr, 0) == 1) {
            _fips = OSSL_PROVIDER_load(_ctx, "fips");
            _base = _fips != nullptr ? OSSL_PROVIDER_load(_ctx, "base") : nullptr;
            _loaded = _base != nullptr && EVP_default_properties_enable_fips(_ctx, 1) == 1;
        }
        NCONF_free(conf);
        BIO_free(bio);
        ERR_clear_error();
    }
    ~FipsContext()
    {
        OSSL_PROVIDER_unload(_base);
        OSSL_PROVIDER_unload(_fips);
        OSSL_LIB_CTX_free(_ctx);
    }
    FipsContext(const FipsContext&) = delete;
    FipsContext& operator=(const FipsContext&) = delete;

    OSSL_LIB_CTX* ctx() const { return _ctx; }
    bool loaded() const { return _loaded; }

private:
    OSSL_LIB_CTX* _ctx = nullptr;
    OSSL_PROVIDER* _fips = nullptr;
    OSSL_PROVIDER* _base = nullptr;
    bool _loaded = false;
};

bool canFetchDigest(OSSL_LIB_CTX* ctx, const char* name, const char* properties = nullptr)
{
    EVP_MD* md = EVP_MD_fetch(ctx, name, properties);
    EVP_MD_free(md);
    ERR_clear_error();
    return md != nullptr;
}

bool canFetchCipher(OSSL_LIB_CTX* ctx, const char* name, const char* properties = nullptr)
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(ctx, name, properties);
    EVP_CIPHER_free(cipher);
    ERR_clear_error();
    return cipher != nullptr;
}

std::string sha256Hex(OSSL_LIB_CTX* ctx, const std::string& data)
{
    unsigned char digest[32];
    size_t length = 0;
    if (EVP_Q_digest(ctx, "SHA2-256", nullptr, data.data(), data.size(), digest, &length) != 1) {
        ERR_clear_error();
        return "";
    }
    return CryptoTest::toLowerHex(digest, length);
}

// What the crypto layer needs of the default context whatever FIPS did.
void expectDefaultContextUsable()
{
    EXPECT_EQ(sha256Hex(nullptr, "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(canFetchDigest(nullptr, "MD5"));
    EXPECT_TRUE(canFetchCipher(nullptr, "ChaCha20"));
    SSL_CTX* tls = SSL_CTX_new(TLS_method());
    EXPECT_NE(tls, nullptr);
    SSL_CTX_free(tls);
    ERR_clear_error();
}

TEST(FipsModuleTest, BuiltInMacIsTheHmacOfTheShippedModule)
{
    ASSERT_TRUE(std::filesystem::is_regular_file(modulePath())) << modulePath();
    const std::string mac = CORVEL_FIPS_MODULE_MAC;
    EXPECT_TRUE(std::regex_match(mac, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << mac;

    // An independent peer (Debian 12's openssl command) computes the same
    // HMAC-SHA256 with the FIPS key of the package's fipskey.h.
    CORVEL_REQUIRE_PROGRAM("openssl");
    std::string output;
    ASSERT_EQ(TestSupport::runCommand("openssl dgst -sha256 -mac HMAC -macopt hexkey:" FIPS_KEY_STRING " -r '"
                                          + modulePath() + "'",
                                      &output),
              0);
    std::string expected;
    for (size_t i = 0; i < 64 && i < output.size(); i += 2) {
        expected += (i == 0 ? "" : ":") + output.substr(i, 2);
    }
    for (auto& c : expected) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(mac, expected);
}

TEST(FipsModuleTest, LoadsAndServesOnlyApprovedAlgorithms)
{
    FipsContext fips(fipsConfig(modulePath(), CORVEL_FIPS_MODULE_MAC));
    ASSERT_TRUE(fips.loaded());
    OSSL_LIB_CTX* ctx = fips.ctx();
    EXPECT_EQ(OSSL_PROVIDER_available(ctx, "fips"), 1);
    EXPECT_EQ(EVP_default_properties_is_fips_enabled(ctx), 1);

    // Digests come from the FIPS provider, and give the standard answers.
    EVP_MD* md = EVP_MD_fetch(ctx, "SHA2-256", nullptr);
    ASSERT_NE(md, nullptr);
    EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_MD_get0_provider(md)), "fips");
    EVP_MD_free(md);
    EXPECT_EQ(sha256Hex(ctx, "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(canFetchDigest(ctx, "SHA2-384"));

    // AES-256-GCM: the all-zero key, IV and block of the GCM test vectors.
    EVP_CIPHER* gcm = EVP_CIPHER_fetch(ctx, "AES-256-GCM", nullptr);
    ASSERT_NE(gcm, nullptr);
    EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(gcm)), "fips");
    const unsigned char key[32] = {};
    const unsigned char iv[12] = {};
    const unsigned char plain[16] = {};
    unsigned char sealed[16];
    unsigned char tag[16];
    int length = 0;
    int finalLength = 0;
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex2(cipher, gcm, key, iv, nullptr), 1);
    ASSERT_EQ(EVP_EncryptUpdate(cipher, sealed, &length, plain, sizeof plain), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(cipher, sealed + length, &finalLength), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_GET_TAG, sizeof tag, tag), 1);
    EXPECT_EQ(CryptoTest::toLowerHex(sealed, sizeof sealed), "cea7403d4d606b6e074ec5d3baf39d18");
    EXPECT_EQ(CryptoTest::toLowerHex(tag, sizeof tag), "d0d1c8a799996bf0265b98b5d48ab919");
    EVP_CIPHER_CTX_free(cipher);
    EVP_CIPHER_free(gcm);

    // What FIPS does not approve is not there, by default or when asked for.
    for (const char* properties : {static_cast<const char*>(nullptr), "fips=yes"}) {
        SCOPED_TRACE(properties ? properties : "default properties");
        EXPECT_FALSE(canFetchDigest(ctx, "MD5", properties));
        EXPECT_FALSE(canFetchCipher(ctx, "ChaCha20", properties));
        EXPECT_FALSE(canFetchCipher(ctx, "ChaCha20-Poly1305", properties));
    }

    // The private context leaves the default one alone.
    expectDefaultContextUsable();
}

struct BrokenSetUp
{
    const char* what;
    std::function<std::string(const TestSupport::TempDir&)> config;
};

// Each broken set-up is refused: the provider does not come up, nothing is
// served as FIPS, and the default context still works for the layer.
TEST(FipsModuleTest, BrokenSetUpsAreRefusedAndLeaveTheDefaultContextUsable)
{
    const std::string mac = CORVEL_FIPS_MODULE_MAC;
    std::string wrongMac = mac;
    wrongMac.back() = wrongMac.back() == '0' ? '1' : '0';

    const BrokenSetUp cases[] = {
        {"wrong MAC", [&](const TestSupport::TempDir&) { return fipsConfig(modulePath(), wrongMac); }},
        {"MAC cut short",
         [&](const TestSupport::TempDir&) { return fipsConfig(modulePath(), mac.substr(0, mac.size() - 3)); }},
        {"no MAC", [&](const TestSupport::TempDir&) { return fipsConfig(modulePath(), ""); }},
        {"missing module", [&](const TestSupport::TempDir& dir) { return fipsConfig(dir.file(kModuleName), mac); }},
        {"module changed after the MAC was computed",
         [&](const TestSupport::TempDir& dir) {
             // One byte appended: the library still loads, the integrity check
             // must not pass.
             std::filesystem::copy_file(modulePath(), dir.file(kModuleName));
             std::ofstream(dir.file(kModuleName), std::ios::binary | std::ios::app).put('\0');
             return fipsConfig(dir.file(kModuleName), mac);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::TempDir dir;
        FipsContext fips(c.config(dir));
        EXPECT_FALSE(fips.loaded());
        ASSERT_NE(fips.ctx(), nullptr);
        EXPECT_EQ(OSSL_PROVIDER_available(fips.ctx(), "fips"), 0);
        EXPECT_FALSE(canFetchDigest(fips.ctx(), "SHA2-256", "fips=yes"));
        expectDefaultContextUsable();
    }
}

// A free TCP port on loopback (free when this returns).
int freeLoopbackPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// Connects to the port, trying again while the server is still starting.
int connectLoopback(int port)
{
    for (int attempt = 0; attempt < 500; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

struct TlsCase
{
    const char* what;
    const char* groups;
    const char* suites;
    bool fips; // from the FIPS library context, else the default one
    bool connects;
};

// TLS contexts made from the FIPS library context negotiate TLS 1.3 with a
// FIPS curve and an AES-GCM suite against an independent server (Debian 12's
// `openssl s_server`), and cannot use ChaCha20.
TEST(FipsModuleTest, TlsFromTheFipsContextAgainstOpenSslServer)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    FipsContext fips(fipsConfig(modulePath(), CORVEL_FIPS_MODULE_MAC));
    ASSERT_TRUE(fips.loaded());
    TestSupport::TempDir dir;
    ASSERT_EQ(TestSupport::runCommand("cd '" + dir.path()
                                      + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes"
                                        " -subj /CN=localhost -addext subjectAltName=DNS:localhost -days 1"
                                        " -keyout key.pem -out cert.pem >/dev/null 2>&1"),
              0);

    const TlsCase cases[] = {
        {"P-384 with AES-256-GCM", "secp384r1", "TLS_AES_256_GCM_SHA384", true, true},
        {"P-256 with AES-128-GCM", "secp256r1", "TLS_AES_128_GCM_SHA256", true, true},
        {"ChaCha20 only", "secp384r1", "TLS_CHACHA20_POLY1305_SHA256", true, false},
        // The same offer outside FIPS connects: the refusal above is FIPS's.
        {"ChaCha20 only, default context", "secp384r1", "TLS_CHACHA20_POLY1305_SHA256", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int port = freeLoopbackPort();
        ASSERT_GT(port, 0);
        std::string pid;
        ASSERT_EQ(TestSupport::runCommand("cd '" + dir.path() + "' && openssl s_server -accept 127.0.0.1:"
                                              + std::to_string(port)
                                              + " -cert cert.pem -key key.pem -naccept 1 -quiet"
                                                " </dev/null >server.log 2>&1 & echo $!",
                                          &pid),
                  0);

        SSL_CTX* tls = SSL_CTX_new_ex(c.fips ? fips.ctx() : nullptr, nullptr, TLS_client_method());
        ASSERT_NE(tls, nullptr);
        EXPECT_EQ(SSL_CTX_set_min_proto_version(tls, TLS1_3_VERSION), 1);
        EXPECT_EQ(SSL_CTX_set1_groups_list(tls, c.groups), 1);
        EXPECT_EQ(SSL_CTX_set_ciphersuites(tls, c.suites), 1);
        EXPECT_EQ(SSL_CTX_load_verify_locations(tls, dir.file("cert.pem").c_str(), nullptr), 1);
        SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
        SSL* ssl = SSL_new(tls);
        ASSERT_NE(ssl, nullptr);
        SSL_set1_host(ssl, "localhost");
        int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        SSL_set_fd(ssl, fd);
        int result = SSL_connect(ssl);
        EXPECT_EQ(result == 1, c.connects);
        if (result == 1) {
            EXPECT_EQ(SSL_version(ssl), TLS1_3_VERSION);
            EXPECT_STREQ(SSL_get_cipher_name(ssl), c.suites);
            EXPECT_STREQ(SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl)), c.groups);
            EXPECT_EQ(SSL_get_verify_result(ssl), X509_V_OK);
            SSL_shutdown(ssl);
        }
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
        SSL_CTX_free(tls);
        ::kill(std::stoi(pid), SIGTERM);
    }
}

} // namespace
