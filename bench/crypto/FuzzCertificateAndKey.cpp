// This node's certificate and private key as PEM texts (configuration,
// provisioning from a host): any texts are refused with one of the named
// errors and no output, or give a certificate whose public key is the one
// handed out and, when a key text was given, a private key.
// Input: the certificate text, a NUL byte, the key text.  Texts that start
// with '@' are references to files or the store, not text, and are skipped.
#include "bench/fuzz/FuzzChecks.hpp"
#include "crypto/Certificates.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace
{
using FuzzChecks::check;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string certificateText(input.substr(0, split));
    const std::string keyText(split == std::string_view::npos ? std::string_view() : input.substr(split + 1));
    if ((!certificateText.empty() && certificateText[0] == '@') || (!keyText.empty() && keyText[0] == '@')) {
        return 0;
    }
    X509* certificate = nullptr;
    EVP_PKEY* publicKey = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string error;
    const bool ok =
        Crypto::loadCertificateAndKey(certificateText, keyText, &certificate, &publicKey, &privateKey, error);
    if (ok) {
        check(certificate != nullptr && publicKey != nullptr);
        check(keyText.empty() || privateKey != nullptr);
        EVP_PKEY* own = Crypto::getPublicKey(certificate);
        check(own != nullptr && EVP_PKEY_eq(own, publicKey) == 1);
        Crypto::freePrivateKey(own);
        check(!Crypto::x509ToPem(certificate).empty());
    } else {
        check(certificate == nullptr && publicKey == nullptr && privateKey == nullptr);
        check(certificateText.empty() || error == "PEM_read_bio_X509() failed" ||
              error == "X509_get_pubkey() failed" || error == "PEM_read_bio_PrivateKey() failed");
    }
    Crypto::freeX509(certificate);
    Crypto::freePrivateKey(publicKey);
    Crypto::freePrivateKey(privateKey);
    return 0;
}
