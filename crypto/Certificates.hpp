#pragma once

// Certificates and keys: PEM text (or a reference to it) and PKCS#12 bundles
// turned into OpenSSL objects and back, PEM bundles split into collections,
// validity checks, and the description of a certificate as a record and as a
// fixed eight-line dump.
//
// Where a text comes from decides how it is read.  A certificate or key text
// is PEM, or a reference that names where the PEM is:
//
//   "@certstore://" + id   the entry of the process-wide certificate store
//                          (through the resolvers given to Crypto::initialize)
//   "@file://" + path      the whole content of that file
//   "@" + path (no "://")  the same
//   "@" + other "x://..."  not a reference: left as it is
//
// References are for operator configuration only: the service configuration,
// the engine policy, certificate store entries, the command line and the
// host's own calls.  Following one reads a local file or the store's secrets,
// so a text that arrived from elsewhere (a relay reply, a discovered
// document, a mission, the certificate chunk of a received file or signature)
// must never be resolved.  Every function below that takes a certificate text
// therefore takes a References argument and has no default: the caller says
// which kind of text it holds.  Functions that also take a private key always
// resolve, because a private key is this node's own configuration by nature.
//
// Objects returned as new belong to the caller: release them with freeX509,
// freePrivateKey or deleteCertificateCollection.  All functions are reentrant;
// none logs.  Failures show as null, false, empty text or a fixed error text.

#include "config/CertificateDescriptor.hpp"
#include "crypto/Digests.hpp"

#include <openssl/types.h>

#include <string>
#include <vector>

namespace Crypto
{

enum class References
{
    // Operator configuration: references are replaced by the PEM they name.
    resolve,
    // Text from a peer, the network or someone else's file: taken as PEM as
    // it stands; a reference is not followed (and so does not parse).
    literal,
};

// Operator configuration only (see above).  Replaces a reference by the text
// it names; a reference that names nothing (no store entry, unreadable file)
// becomes empty text.  Every text then has CR LF turned into LF.
void resolveCertificateText(std::string& text);
// The same with the private-key resolver for "@certstore://".
void resolvePrivateKeyText(std::string& text);

// One certificate from the text; null when the text is empty or holds no PEM
// certificate.
X509* pemToX509(const std::string& text, References references);
// PEM text of the certificate; empty on failure or for null.
std::string x509ToPem(X509* certificate);

// Reads this node's certificate and, when privateKey is not empty, its key;
// both texts are resolved.  certificateOut is required; publicKeyOut and
// privateKeyOut may be null (the key is then not read).  With an empty
// certificate text: false and nothing touched.  On failure every given output
// is null and error holds "PEM_read_bio_X509() failed", "X509_get_pubkey()
// failed" or "PEM_read_bio_PrivateKey() failed".  An empty key text leaves
// *privateKeyOut as it was.
bool loadCertificateAndKey(const std::string& certificate, const std::string& privateKey, X509** certificateOut,
                           EVP_PKEY** publicKeyOut, EVP_PKEY** privateKeyOut, std::string& error);

// Unencrypted PKCS#8 PEM ("PRIVATE KEY"); empty for null or on failure.
std::string privateKeyToPem(EVP_PKEY* key);
// SubjectPublicKeyInfo PEM ("PUBLIC KEY"); empty for null or on failure.
std::string publicKeyToPem(EVP_PKEY* key);
// A new reference to the certificate's public key, or null.
EVP_PKEY* getPublicKey(X509* certificate);

// The certificate and key of a PKCS#12 bundle (the first `used` bytes of
// bundle).  A bundle holding CA certificates only gives its last one as the
// certificate.  Errors: "d2i_PKCS12_bio() failed", "PKCS12_parse() failed"
// (a wrong password among other causes).
bool parseP12(const ByteArray& bundle, const std::string& password, X509** certificateOut, EVP_PKEY** keyOut,
              std::string& error);

namespace detail
{
// What a PKCS#12 bundle without a certificate of its own gives.
enum class P12Fallback
{
    lastCaCertificate,  // parseP12's rule
    none,               // a TLS identity: a CA certificate is never taken as our own
};
// parseP12 with the fallback chosen; same outputs and errors ("PKCS12_parse()
// failed" for a bundle that gives no certificate).
bool parseP12(const ByteArray& bundle, const std::string& password, P12Fallback fallback, X509** certificateOut,
              EVP_PKEY** keyOut, std::string& error);
} // namespace detail

void freeX509(X509* certificate);
void freePrivateKey(EVP_PKEY* key);

// A list of certificates that owns them.
class CertificateCollection
{
public:
    CertificateCollection() = default;
    virtual ~CertificateCollection();
    CertificateCollection(const CertificateCollection&) = delete;
    CertificateCollection& operator=(const CertificateCollection&) = delete;

    // Takes ownership of certificate.
    void append(X509* certificate);
    // Releases every certificate.
    void clear();
    size_t size() const { return _certificates.size(); }
    X509* at(size_t index) const { return _certificates.at(index); }
    const std::vector<X509*>& certificates() const { return _certificates; }

private:
    std::vector<X509*> _certificates;
};

// Every certificate block of the text, in order; blocks that do not parse
// are skipped.  Null when none parses.
CertificateCollection* pemBundleToCertificates(const std::string& text, References references);
// The certificates of the text alone, each written anew as PEM in the order
// they appear: anything else the text holds (the private key an identity
// file keeps beside them, comments) is left out.  Empty when no certificate
// block parses.  For certificate text that leaves this node with a signature.
std::string certificatesOnlyPem(const std::string& text, References references);
void clearCertificateCollection(CertificateCollection* collection);
void deleteCertificateCollection(CertificateCollection* collection);

// 0 valid now, 1 not yet valid (or its start unreadable), 2 expired (or its
// end unreadable, or no certificate).
int checkCertificateTimeValidity(X509* certificate);

// Whether the certificate names the host a connection meant to reach: an IP
// literal (IPv4 or IPv6) is matched against the IP addresses it lists, any
// other text against its DNS names (wildcards as X509_check_host allows them).
// Without this check any certificate a trusted CA issued, for any name, would
// pass.  False for a null certificate or an empty host.
bool certificateNamesHost(X509* certificate, const std::string& host);

// As ASN1_TIME_print writes it ("Jan  2 03:04:05 2026 GMT"), one line of at
// most 255 characters.  False, out unchanged, when it cannot be printed.
bool asn1TimeToText(const ASN1_TIME* time, std::string& out);

// Fills the descriptor from the certificate (fields overwritten, the two
// element lists appended to); false, descriptor untouched, for null.
bool getCertificateDescriptor(X509* certificate, ConfigurationObjects::CertificateDescriptor& descriptor);

// Eight lines "label: [value]" (subject, issuer, selfSigned, version,
// notBefore, notAfter, serial, fingerprint), the last without a line feed;
// "null certificate" for null.  For log lines.
std::string certificateToText(X509* certificate);
// certificateToText of the text's certificate; "PEM_read_bio_X509() failed"
// when it holds none; empty for empty text.
std::string certificatePemToText(const std::string& text, References references);

// The value of the first subject element called name; empty when none.
std::string getSubjectField(X509* certificate, const std::string& name);
std::string getSubjectElementValue(const std::vector<ConfigurationObjects::CertificateSubjectElement>& elements,
                                   const std::string& name);

// Serial number bytes (big-endian magnitude) and SHA-1 fingerprint as hex,
// joined by the separator's first character (none when null or empty).  Empty
// for null, a zero serial, a serial over 256 bytes or a digest failure.
std::string getCertificateSerialHex(X509* certificate, const char* separator);
std::string getCertificateFingerprintHex(X509* certificate, const char* separator);

} // namespace Crypto
