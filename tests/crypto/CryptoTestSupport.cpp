/*
 * Supplies the crypto tests with keys, certificates and PEM text made in memory, a lookup store, a
 * child-process runner and byte helpers. A test fills a CertificateSpec, makeCertificate signs it
 * with a key from testKey or the caller, and the PEM functions turn the results into text. Once a
 * test puts that text in testStore, the two resolvers handed to the crypto layer find it by
 * identifier. The store and the key cache are shared by the whole process; only the key cache
 * takes a lock.
 */
#include "tests/crypto/CryptoTestSupport.hpp"

#include "crypto/CryptoSetup.hpp"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

#include <unistd.h>

namespace CryptoTest
{

// Allocated once and not deleted, so references to the map stay usable during static destruction.
std::map<std::string, StoreEntry>& testStore()
{
    static auto* store = new std::map<std::string, StoreEntry>;
    return *store;
}

bool testCertificateResolver(const char* identifier, std::string& out)
{
    // Each call reads the store afresh, so entries may be added after initializeCryptoLayer; on a
    // miss, out keeps its old value.
    auto found = testStore().find(identifier);
    if (found == testStore().end()) {
        return false;
    }
    out = found->second.certificatePem;
    return true;
}

bool testPrivateKeyResolver(const char* identifier, std::string& out)
{
    auto found = testStore().find(identifier);
    if (found == testStore().end()) {
        return false;
    }
    out = found->second.privateKeyPem;
    return true;
}

void initializeCryptoLayer()
{
    Crypto::initialize(testCertificateResolver, testPrivateKeyResolver);
}

EVP_PKEY* testKey(KeyKind kind, int index)
{
    static std::mutex mutex;
    // Kept reachable until exit: freeing them from a static destructor could
    // run after OpenSSL's own clean-up.
    static auto* keys = new std::map<std::pair<int, int>, EVP_PKEY*>;
    std::lock_guard<std::mutex> lock(mutex);
    // operator[] inserts a null pointer on first use, which the check below takes as not made yet;
    // if generation throws, the null stays and a later call tries again.
    auto& key = (*keys)[{static_cast<int>(kind), index}];
    if (key == nullptr) {
        key = kind == KeyKind::rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
        if (key == nullptr) {
            throw std::runtime_error("test key generation failed");
        }
    }
    return key;
}

X509* makeCertificate(const CertificateSpec& spec)
{
    EVP_PKEY* key = spec.key != nullptr ? spec.key : testKey(KeyKind::rsa2048);
    X509* certificate = X509_new();
    X509_set_version(certificate, X509_VERSION_3);
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), spec.serial);
    // Offsets are seconds from now: the default -3600 makes the certificate valid since an hour
    // ago.
    X509_gmtime_adj(X509_getm_notBefore(certificate), spec.notBeforeOffsetSecs);
    X509_gmtime_adj(X509_getm_notAfter(certificate), spec.notAfterOffsetSecs);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    for (const auto& [field, value] : spec.subject) {
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    }
    // A self-signed certificate reuses its own subject as issuer, so the subject entries must be
    // complete by now.
    X509_set_issuer_name(certificate, spec.issuer != nullptr ? X509_get_subject_name(spec.issuer) : name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, spec.issuer != nullptr ? spec.issuer : certificate, certificate, nullptr, nullptr, 0);
    const char* constraints = spec.ca ? "critical,CA:TRUE" : "CA:FALSE";
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, constraints);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    // The identifier is a hash of the subject's public key, so X509_set_pubkey must have run
    // already.
    extension = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_key_identifier, "hash");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    // issuer supplies only the name and issuerKey the signature, so set both for a chain that
    // verifies. Signing comes last because it covers the fields and extensions set above.
    EVP_PKEY* signingKey = spec.issuerKey != nullptr ? spec.issuerKey : key;
    if (X509_sign(certificate, signingKey, EVP_sha256()) <= 0) {
        X509_free(certificate);
        throw std::runtime_error("test certificate signing failed");
    }
    return certificate;
}

namespace
{
template <typename Write>
std::string pem(Write write)
{
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO and carry no terminator, so they are copied by length before
    // BIO_free.
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
}
} // namespace

std::string certificatePem(X509* certificate)
{
    return pem([&](BIO* bio) { PEM_write_bio_X509(bio, certificate); });
}

std::string privateKeyPem(EVP_PKEY* key)
{
    return pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string publicKeyPem(EVP_PKEY* key)
{
    return pem([&](BIO* bio) { PEM_write_bio_PUBKEY(bio, key); });
}

void inFreshProcess(const std::function<std::string()>& body)
{
    // This style re-runs the test binary in the child up to this call, so code ahead of it in the
    // test runs there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string failure = body();
            if (!failure.empty()) {
                std::fprintf(stderr, "%s\n", failure.c_str());
                std::fflush(stderr);
                ::_exit(1);
            }
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

std::vector<uint8_t> randomBytes(size_t length)
{
    std::vector<uint8_t> bytes(length);
    if (length > 0) {
        RAND_bytes(bytes.data(), static_cast<int>(length));
    }
    return bytes;
}

std::unique_ptr<Crypto::ByteArray> readByteArray(const std::string& path)
{
    const std::string bytes = readFile(path);
    auto array = std::make_unique<Crypto::ByteArray>();
    array->assign(bytes.data(), bytes.size());
    return array;
}

std::string toLowerHex(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        // High half first: 0xAB gives indexes 10 and 11, hence "ab".
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

std::string toLowerHex(const std::vector<uint8_t>& data)
{
    return toLowerHex(data.data(), data.size());
}


} // namespace CryptoTest
