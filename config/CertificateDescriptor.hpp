#pragma once

// The description of one X.509 certificate, filled by the crypto layer
// (Crypto::getCertificateDescriptor) and handed to the host as JSON.
//
// Only the records are here; their JSON writer belongs with the other
// certificate and store records.

#include "config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects
{

// One "name=value" part of a certificate's one-line subject or issuer name.
// JSON keys "name" and "value".
class CertificateSubjectElement : public ConfigurationObjectBase
{
public:
    // The attribute's short name: the text before the part's first "=".
    std::string name;
    // Everything after that first "=" (further "=" included); empty when none.
    std::string value;
};

class CertificateDescriptor : public ConfigurationObjectBase
{
public:
    // One-line form: "/" + short name + "=" + value per element, in order.
    std::string subject;
    std::string issuer;
    // The certificate passes the issued-by check against itself.
    bool selfSigned = false;
    // The X.509 version as numbered by the standard (encoded value + 1).
    int32_t version = 0;
    // As the TLS library prints an ASN.1 time ("Jan  2 03:04:05 2026 GMT").
    std::string notBefore;
    std::string notAfter;
    // Big-endian magnitude bytes as upper-case hex pairs joined by ":";
    // empty for a zero serial.
    std::string serial;
    // SHA-1 of the DER encoding, 20 upper-case hex pairs joined by ":".
    std::string fingerprint;
    std::vector<CertificateSubjectElement> subjectElements;
    std::vector<CertificateSubjectElement> issuerElements;
    std::string certificatePem;
    // SubjectPublicKeyInfo as a "PUBLIC KEY" PEM block.
    std::string publicKeyPem;
};

} // namespace ConfigurationObjects
