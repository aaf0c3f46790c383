#pragma once

// Helpers of the crypto layer's tests: a logger that keeps its lines,
// certificates and keys made in the test (so no test depends on dates baked
// into a file), a fresh process for what acts once per process, and file and
// hex helpers.

#include "crypto/Digests.hpp"
#include "runtime/Logger.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <openssl/ssl.h>
#include <openssl/types.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace CryptoTest
{

// The shared test logger (tests/support), under the names these tests use.
using CapturingLogger = ::CapturingLogger;
using LogLine = ::CapturingLogger::Line;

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

// Frees what OpenSSL handed out, for the owning pointers below.
struct OpenSslFree
{
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using X509Ptr = std::unique_ptr<X509, OpenSslFree>;
using SslContextPtr = std::unique_ptr<SSL_CTX, OpenSslFree>;
using SslPtr = std::unique_ptr<SSL, OpenSslFree>;

// A new certificate (caller frees it with X509_free, or holds it in an
// X509Ptr).
X509* makeCertificate(const CertificateSpec& spec);
std::string certificatePem(X509* certificate);
std::string privateKeyPem(EVP_PKEY* key);
std::string publicKeyPem(EVP_PKEY* key);

// Runs body in a fresh process (a death-test child), for what the layer does
// once per process (FIPS mode acts on the default library context).  body
// returns what went wrong, empty when nothing did; the calling test fails
// with that text.  Call from the test's own thread only.
void inFreshProcess(const std::function<std::string()>& body);

// length bytes from OpenSSL's generator.
std::vector<uint8_t> randomBytes(size_t length);

using TestSupport::readFile;
using TestSupport::writeFile;
// The whole file in a ByteArray (empty when it cannot be read), as the
// layer's PKCS#12 readers take it.
std::unique_ptr<Crypto::ByteArray> readByteArray(const std::string& path);
std::string toLowerHex(const uint8_t* data, size_t length);
std::string toLowerHex(const std::vector<uint8_t>& data);
using TestSupport::fromHex;
using TestSupport::trim;

} // namespace CryptoTest
