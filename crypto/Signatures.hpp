#pragma once

// Signatures made with the private key of an X.509 certificate and checked
// with its public key: timeline event files and RIFF audio files, the relay
// link's answer to a peer-authentication request, and the engine's sign and
// verify calls.  The digest is always SHA-256 through EVP_DigestSign /
// EVP_DigestVerify, so the scheme follows the key (PKCS#1 v1.5 for RSA,
// ECDSA for EC).  Also RSA key-pair generation.
//
// Signing texts (certificate and key) are this node's own configuration and
// are always resolved (see crypto/Certificates.hpp).  Verifying texts usually
// arrive with the signed data, from a peer or a file: the caller says which
// with References, and passes References::literal for anything it did not
// configure itself.
//
// No shared state: every call works on its own objects; a Signer or Verifier
// belongs to one thread at a time.  Nothing here logs except createKeyPair.

#include "crypto/Certificates.hpp"

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Crypto
{

// Incremental signer: initialize, update any number of times, finalize.
class Signer
{
public:
    Signer() = default;
    virtual ~Signer();
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    // Loads the certificate and its private key and starts the signature.
    // False when either does not load, the key is empty or does not belong to
    // the certificate (a signature from it would verify against nothing the
    // file carries), or OpenSSL refuses.
    bool initialize(const std::string& certificate, const std::string& privateKey);
    bool update(const void* data, size_t length);
    bool finalize();

    // The certificates of the resolved text given to initialize, without
    // anything else that text held (owned by the signer).
    const char* getCertificatePem() const { return _certificatePem.c_str(); }
    // The signature as upper-case hex after finalize (owned by the signer).
    const char* getSignatureHex() const { return _signatureHex.c_str(); }
    const std::vector<uint8_t>& getSignature() const { return _signature; }

    // Releases key, certificate, context and signature; both texts stay.
    void reset();

private:
    X509* _certificate = nullptr;
    EVP_PKEY* _privateKey = nullptr;
    EVP_MD_CTX* _context = nullptr;
    std::vector<uint8_t> _signature;
    std::string _certificatePem;
    std::string _signatureHex;
};

// Incremental verifier: initialize, update any number of times, verify.
class Verifier
{
public:
    Verifier() = default;
    virtual ~Verifier();
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;

    bool initialize(const std::string& certificate, References references);
    // False without a successful initialize.
    bool update(const void* data, size_t length);
    // True when the signature covers every byte given to update.
    bool verify(const uint8_t* signature, size_t length);
    void reset();

private:
    X509* _certificate = nullptr;
    EVP_PKEY* _publicKey = nullptr;
    EVP_MD_CTX* _context = nullptr;
};

// One-shot SHA-256 signature of data with key, which must be the private key
// of certificate.  On failure signature is empty and error holds one of:
// "signUsingCertificate(): cert or privateKey is nullptr",
// "signUsingCertificate(): privateKey does not match the certificate",
// "EVP_MD_CTX_new() failed", "EVP_get_digestbyname() failed",
// "EVP_DigestInit_ex() failed", "EVP_DigestSignInit() failed",
// "EVP_DigestSignUpdate() failed", "EVP_DigestSignFinal()[1] failed",
// "EVP_DigestSignFinal()[2] failed", "EVP_DigestSignFinal()[3] failed".
bool signUsingCertificate(const void* data, size_t length, X509* certificate, EVP_PKEY* key,
                          std::vector<uint8_t>& signature, std::string& error);
// The same from certificate and key texts (resolved).  An empty certificate
// text fails without an error text; "PEM_read_bio_X509() failed" or
// "PEM_read_bio_PrivateKey() failed" when they do not load; an empty key text
// fails as a null key does.
bool signUsingCertificatePem(const void* data, size_t length, const std::string& certificate,
                             const std::string& privateKey, std::vector<uint8_t>& signature, std::string& error);

// True when signature is key's SHA-256 signature of data.  A signature that
// does not verify leaves error unchanged; OpenSSL failures set
// "EVP_MD_CTX_new() failed", "EVP_get_digestbyname() failed",
// "EVP_DigestVerifyInit() failed" or "EVP_DigestVerifyUpdate() failed".
bool verifyUsingPublicKey(const void* data, size_t length, EVP_PKEY* key, const uint8_t* signature,
                          size_t signatureLength, std::string& error);
// The same with the public key of the certificate text; an empty text fails
// without an error text; "PEM_read_bio_X509() failed" and "X509_get_pubkey()
// failed" as loadCertificateAndKey gives them.
bool verifyUsingCertificatePem(const void* data, size_t length, const std::string& certificate,
                               References references, const uint8_t* signature, size_t signatureLength,
                               std::string& error);

// A new RSA 2048 key (caller releases it with freePrivateKey), its public
// half as DER SubjectPublicKeyInfo in publicDer and the key as DER
// RSAPrivateKey in privateDer (both emptied first).  Null, both emptied and
// the failure logged under "Crypto", when generation or encoding fails.
EVP_PKEY* createKeyPair(std::vector<uint8_t>& publicDer, std::vector<uint8_t>& privateDer);
// The key of DER SubjectPublicKeyInfo bytes, or null.
EVP_PKEY* publicKeyFromDer(const uint8_t* der, size_t length);

} // namespace Crypto
