// Certificate texts from elsewhere (relay replies, discovered documents,
// missions, certificate chunks of received files), read literally: split
// into blocks, parsed, and described.  Must never crash, read past the text
// or follow a reference.

#include "crypto/Certificates.hpp"

#include <openssl/x509.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    Crypto::CertificateCollection* collection = Crypto::pemBundleToCertificates(text, Crypto::References::literal);
    if (collection != nullptr) {
        for (X509* certificate : collection->certificates()) {
            ConfigurationObjects::CertificateDescriptor descriptor;
            Crypto::getCertificateDescriptor(certificate, descriptor);
            Crypto::certificateToText(certificate);
            Crypto::checkCertificateTimeValidity(certificate);
        }
        Crypto::deleteCertificateCollection(collection);
    }
    Crypto::certificatePemToText(text, Crypto::References::literal);
    return 0;
}
