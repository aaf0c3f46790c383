/*
 * Signs data with a private key and checks signatures against a certificate's public key, using
 * SHA-256 through OpenSSL's EVP calls, and also makes RSA key pairs and reads public keys in DER
 * form. Signer and Verifier take data in pieces: initialize, then update as often as needed, then
 * finalize or verify; while _context is null those later steps return false. The free functions
 * handle data held in one block: the PEM variants load the objects, call the variants that take
 * objects, and free what they loaded.
 */
#include "crypto/Signatures.hpp"

#include "runtime/Logger.hpp"
#include "runtime/utils/Text.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>

namespace Crypto
{

namespace
{

const char kTag[] = "Crypto";
// Signing and verifying share this digest, so changing it makes signatures made earlier fail to
// verify.
const char kDigestName[] = "SHA256";
// RSA modulus of generated key pairs, in bits.
constexpr int kKeyPairBits = 2048;

// A private key that does not belong to the certificate gives signatures
// that the certificate, which travels with them, can never verify.
bool keyMatchesCertificate(X509* certificate, EVP_PKEY* key)
{
    bool ok = X509_check_private_key(certificate, key) == 1;
    // A mismatch leaves an entry in the thread's OpenSSL error queue, where a later SSL_get_error
    // could take it for its own failure. This empties the whole queue, including older entries.
    ERR_clear_error();
    return ok;
}

void wipe(std::vector<uint8_t>& bytes)
{
    // OPENSSL_cleanse is not optimised away, as a memset before a free may be. It has to run
    // before clear, which sets the size to 0.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
    bytes.shrink_to_fit();
}

} // namespace

Signer::~Signer()
{
    reset();
}

bool Signer::initialize(const std::string& certificate, const std::string& privateKey)
{
    reset();
    std::string certificateText = certificate;
    resolveCertificateText(certificateText);
    std::string error;
    if (certificateText.empty()
        || !loadCertificateAndKey(certificateText, privateKey, &_certificate, nullptr, &_privateKey, error)) {
        return false;
    }
    // This text is written beside the signature, where anyone who gets the
    // file or message reads it, and an identity file often keeps the key
    // next to the certificates: only the certificates are kept.
    _certificatePem = certificatesOnlyPem(certificateText, References::literal);
    if (_certificatePem.empty()) {
        _certificatePem = x509ToPem(_certificate);
    }
    // An empty key text leaves the key null without a load error, hence the null test. On either
    // refusal _context is still null, so update and finalize return false too.
    if (_privateKey == nullptr || !keyMatchesCertificate(_certificate, _privateKey)) {
        return false;
    }
    const EVP_MD* digest = EVP_get_digestbyname(kDigestName);
    _context = EVP_MD_CTX_new();
    bool ok = digest != nullptr && _context != nullptr && EVP_DigestInit_ex(_context, digest, nullptr) == 1
              && EVP_DigestSignInit(_context, nullptr, digest, nullptr, _privateKey) == 1;
    ERR_clear_error();
    return ok;
}

bool Signer::update(const void* data, size_t length)
{
    if (_context == nullptr) {
        return false;
    }
    bool ok = EVP_DigestSignUpdate(_context, data, length) == 1;
    ERR_clear_error();
    return ok;
}

bool Signer::finalize()
{
    if (_context == nullptr) {
        return false;
    }
    size_t length = 0;
    // With a null buffer the call reports the largest size the signature can take and leaves the
    // signing unfinished.
    if (EVP_DigestSignFinal(_context, nullptr, &length) != 1 || length == 0) {
        ERR_clear_error();
        return false;
    }
    std::vector<uint8_t> signature(length);
    if (EVP_DigestSignFinal(_context, signature.data(), &length) != 1) {
        ERR_clear_error();
        return false;
    }
    // The second call sets the real length, which can be shorter: an ECDSA signature on P-256 may
    // fill 70 of the 72 bytes reserved, while 2048-bit RSA fills all 256.
    signature.resize(length);
    _signature = std::move(signature);
    _signatureHex = Utils::toHex(_signature.data(), _signature.size());
    return true;
}

// OpenSSL's free functions accept null, so this also cleans up after an initialize that stopped
// halfway. Nulling the pointers prevents a second free from the destructor and marks the signer as
// not started.
void Signer::reset()
{
    EVP_PKEY_free(_privateKey);
    _privateKey = nullptr;
    X509_free(_certificate);
    _certificate = nullptr;
    EVP_MD_CTX_free(_context);
    _context = nullptr;
    _signature.clear();
}

Verifier::~Verifier()
{
    reset();
}

bool Verifier::initialize(const std::string& certificate, References references)
{
    reset();
    if (certificate.empty()) {
        return false;
    }
    _certificate = pemToX509(certificate, references);
    if (_certificate == nullptr) {
        return false;
    }
    // X509_get_pubkey hands out a reference of its own, which has to be freed besides the
    // certificate.
    _publicKey = X509_get_pubkey(_certificate);
    if (_publicKey == nullptr) {
        ERR_clear_error();
        X509_free(_certificate);
        _certificate = nullptr;
        return false;
    }
    const EVP_MD* digest = EVP_get_digestbyname(kDigestName);
    _context = EVP_MD_CTX_new();
    bool ok = digest != nullptr && _context != nullptr
              && EVP_DigestVerifyInit(_context, nullptr, digest, nullptr, _publicKey) == 1;
    ERR_clear_error();
    return ok;
}

bool Verifier::update(const void* data, size_t length)
{
    if (_context == nullptr) {
        return false;
    }
    bool ok = EVP_DigestVerifyUpdate(_context, data, length) == 1;
    ERR_clear_error();
    return ok;
}

bool Verifier::verify(const uint8_t* signature, size_t length)
{
    if (_context == nullptr || signature == nullptr) {
        return false;
    }
    // The call returns 1 for a match, 0 for a mismatch and possibly a negative value for other
    // errors, so a plain truth test would accept an error.
    bool ok = EVP_DigestVerifyFinal(_context, signature, length) == 1;
    ERR_clear_error();
    return ok;
}

void Verifier::reset()
{
    EVP_PKEY_free(_publicKey);
    _publicKey = nullptr;
    X509_free(_certificate);
    _certificate = nullptr;
    EVP_MD_CTX_free(_context);
    _context = nullptr;
}

bool signUsingCertificate(const void* data, size_t length, X509* certificate, EVP_PKEY* key,
                          std::vector<uint8_t>& signature, std::string& error)
{
    // Cleared first, and again if the last step fails, so a false return comes with an empty
    // signature.
    signature.clear();
    if (certificate == nullptr || key == nullptr) {
        error = "signUsingCertificate(): cert or privateKey is nullptr";
        return false;
    }
    if (!keyMatchesCertificate(certificate, key)) {
        error = "signUsingCertificate(): privateKey does not match the certificate";
        return false;
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) {
        error = "EVP_MD_CTX_new() failed";
        return false;
    }
    const EVP_MD* digest = nullptr;
    size_t signatureLength = 0;
    bool ok = false;
    // The chain stops at the first failing step and names it in error; each branch then reaches
    // the one place that frees the context.
    if ((digest = EVP_get_digestbyname(kDigestName)) == nullptr) {
        error = "EVP_get_digestbyname() failed";
    } else if (EVP_DigestInit_ex(context, digest, nullptr) != 1) {
        error = "EVP_DigestInit_ex() failed";
    } else if (EVP_DigestSignInit(context, nullptr, digest, nullptr, key) != 1) {
        error = "EVP_DigestSignInit() failed";
    } else if (EVP_DigestSignUpdate(context, data, length) != 1) {
        error = "EVP_DigestSignUpdate() failed";
    } else if (EVP_DigestSignFinal(context, nullptr, &signatureLength) != 1) {
        error = "EVP_DigestSignFinal()[1] failed";
    } else if (signatureLength == 0) {
        error = "EVP_DigestSignFinal()[2] failed";
    } else {
        signature.resize(signatureLength);
        if (EVP_DigestSignFinal(context, signature.data(), &signatureLength) != 1) {
            error = "EVP_DigestSignFinal()[3] failed";
            signature.clear();
        } else {
            signature.resize(signatureLength);
            ok = true;
        }
    }
    EVP_MD_CTX_free(context);
    ERR_clear_error();
    return ok;
}

bool signUsingCertificatePem(const void* data, size_t length, const std::string& certificate,
                             const std::string& privateKey, std::vector<uint8_t>& signature, std::string& error)
{
    signature.clear();
    // This refusal leaves error as the caller passed it.
    if (certificate.empty()) {
        return false;
    }
    X509* x509 = nullptr;
    EVP_PKEY* key = nullptr;
    // With an empty key text the key stays null and signing reports it.
    if (!loadCertificateAndKey(certificate, privateKey, &x509, nullptr, &key, error)) {
        return false;
    }
    bool ok = signUsingCertificate(data, length, x509, key, signature, error);
    X509_free(x509);
    EVP_PKEY_free(key);
    return ok;
}

bool verifyUsingPublicKey(const void* data, size_t length, EVP_PKEY* key, const uint8_t* signature,
                          size_t signatureLength, std::string& error)
{
    if (key == nullptr || signature == nullptr) {
        return false;
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) {
        error = "EVP_MD_CTX_new() failed";
        return false;
    }
    const EVP_MD* digest = EVP_get_digestbyname(kDigestName);
    bool ok = false;
    if (digest == nullptr) {
        error = "EVP_get_digestbyname() failed";
    } else if (EVP_DigestVerifyInit(context, nullptr, digest, nullptr, key) != 1) {
        error = "EVP_DigestVerifyInit() failed";
    } else if (EVP_DigestVerifyUpdate(context, data, length) != 1) {
        error = "EVP_DigestVerifyUpdate() failed";
    } else {
        // A signature that does not match returns false without touching error, as does a null key
        // or signature above; the failed setup steps do set it.
        ok = EVP_DigestVerifyFinal(context, signature, signatureLength) == 1;
    }
    EVP_MD_CTX_free(context);
    ERR_clear_error();
    return ok;
}

bool verifyUsingCertificatePem(const void* data, size_t length, const std::string& certificate,
                               References references, const uint8_t* signature, size_t signatureLength,
                               std::string& error)
{
    if (certificate.empty()) {
        return false;
    }
    X509* x509 = pemToX509(certificate, references);
    if (x509 == nullptr) {
        error = "PEM_read_bio_X509() failed";
        return false;
    }
    EVP_PKEY* key = X509_get_pubkey(x509);
    bool ok = false;
    if (key == nullptr) {
        ERR_clear_error();
        error = "X509_get_pubkey() failed";
    } else {
        ok = verifyUsingPublicKey(data, length, key, signature, signatureLength, error);
    }
    // key is null here when extraction failed, which EVP_PKEY_free accepts.
    EVP_PKEY_free(key);
    X509_free(x509);
    return ok;
}

// The caller must free the returned key with EVP_PKEY_free. On failure the result is null and both
// vectors are empty. The steps test for 0 or less because EVP calls may report errors as negative
// numbers.
EVP_PKEY* createKeyPair(std::vector<uint8_t>& publicDer, std::vector<uint8_t>& privateDer)
{
    wipe(publicDer);
    wipe(privateDer);
    EVP_PKEY* key = nullptr;
    const char* failure = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    if (context == nullptr) {
        failure = "createKeyPair: EVP_PKEY_CTX_new_id failed";
    } else if (EVP_PKEY_keygen_init(context) <= 0) {
        failure = "createKeyPair: EVP_PKEY_keygen_init failed";
    } else if (EVP_PKEY_CTX_set_rsa_keygen_bits(context, kKeyPairBits) <= 0) {
        failure = "createKeyPair: EVP_PKEY_CTX_set_rsa_keygen_bits failed";
    } else if (EVP_PKEY_keygen(context, &key) <= 0) {
        failure = "createKeyPair: EVP_PKEY_keygen failed";
    } else {
        unsigned char* der = nullptr;
        int length = i2d_PUBKEY(key, &der);
        if (length <= 0) {
            failure = "createKeyPair: i2d_PublicKey failed";
        } else {
            publicDer.assign(der, der + length);
            OPENSSL_free(der);
            // i2d allocates a buffer only when given a null pointer; without this line it would
            // write the private key into the memory just freed.
            der = nullptr;
            length = i2d_PrivateKey(key, &der);
            if (length <= 0) {
                failure = "createKeyPair: i2d_PrivateKey failed";
            } else {
                privateDer.assign(der, der + length);
                // This buffer held the private key, so it is zeroed before being freed; the public
                // one needs just a plain free.
                OPENSSL_clear_free(der, static_cast<size_t>(length));
            }
        }
    }
    EVP_PKEY_CTX_free(context);
    if (failure != nullptr) {
        LOGE(kTag, "%s", failure);
        logOpenSslError(ERR_peek_last_error());
        ERR_clear_error();
        // key is already set when an encoding step failed, and publicDer is filled when just the
        // private half failed, so all three are cleaned up.
        EVP_PKEY_free(key);
        wipe(publicDer);
        wipe(privateDer);
        return nullptr;
    }
    return key;
}

EVP_PKEY* publicKeyFromDer(const uint8_t* der, size_t length)
{
    // d2i_PUBKEY takes its length as a long, so anything above LONG_MAX would not survive the
    // cast.
    if (der == nullptr || length == 0 || length > static_cast<size_t>(LONG_MAX)) {
        return nullptr;
    }
    std::vector<uint8_t> copy(der, der + length);
    // d2i_PUBKEY moves the pointer it is given past the bytes it reads, so it gets a separate
    // cursor. It expects the form that i2d_PUBKEY writes in createKeyPair.
    const unsigned char* cursor = copy.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(copy.size()));
    if (key == nullptr) {
        ERR_clear_error();
    }
    return key;
}

} // namespace Crypto
