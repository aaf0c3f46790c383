#pragma once

// Helpers of the crypto layer's tests: a logger that keeps its lines,
// certificates and keys made in the test (so no test depends on dates baked
// into a file), and file and hex helpers.

#include "runtime/Logger.hpp"

#include <openssl/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace CryptoTest
{

struct LogLine
{
    ILogger::Level level;
    std::string tag;
    std::string text;
};

// Keeps every line at every level; installed as the process logger for its
// lifetime.
class CapturingLogger final : public ILogger
{
public:
    CapturingLogger();
    ~CapturingLogger() override;

    void d(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4);
    void i(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4);
    void w(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4);
    void e(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4);
    void f(const char* tag, const char* format, ...) override CORVEL_PRINTF_FORMAT(3, 4);

    std::vector<LogLine> lines();
    // Lines whose text equals text exactly.
    size_t count(const std::string& text);
    void clear();

private:
    void add(Level level, const char* tag, const char* format, va_list args);
    std::mutex _mutex;
    std::vector<LogLine> _lines;
};

// Initialises the crypto layer once with resolvers that look identifiers up
// in testStore(), so "@certstore://" references resolve in every test.
void initializeCryptoLayer();
// The resolvers initializeCryptoLayer registers.
bool testCertificateResolver(const char* identifier, std::string& out);
bool testPrivateKeyResolver(const char* identifier, std::string& out);
struct StoreEntry
{
    std::string certificatePem;
    std::string privateKeyPem;
};
// id -> entry; tests fill it and must not rely on what others left.
std::map<std::string, StoreEntry>& testStore();

enum class KeyKind
{
    rsa2048,
    ecP256,
};

// A key made once per process and kind (index picks one of several of the
// same kind); owned by the helper, valid until exit.
EVP_PKEY* testKey(KeyKind kind, int index = 0);

struct CertificateSpec
{
    // Subject elements in order, e.g. {{"C","US"},{"O","Acme"},{"CN","host"}}.
    std::vector<std::pair<std::string, std::string>> subject = {{"CN", "corvel test"}};
    EVP_PKEY* key = nullptr;    // the subject's key; rsa2048 #0 when null
    X509* issuer = nullptr;     // null: self-signed
    EVP_PKEY* issuerKey = nullptr;
    long notBeforeOffsetSecs = -3600;
    long notAfterOffsetSecs = 365L * 24 * 3600;
    uint64_t serial = 0x1001;
    bool ca = false;
};

// A new certificate (caller frees it with X509_free).
X509* makeCertificate(const CertificateSpec& spec);
std::string certificatePem(X509* certificate);
std::string privateKeyPem(EVP_PKEY* key);
std::string publicKeyPem(EVP_PKEY* key);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
std::string toLowerHex(const uint8_t* data, size_t length);
std::string toLowerHex(const std::vector<uint8_t>& data);
std::vector<uint8_t> fromHex(const std::string& hex);
std::string trim(const std::string& text);

} // namespace CryptoTest
