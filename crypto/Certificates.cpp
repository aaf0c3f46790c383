/*
 * Converts between PEM or PKCS#12 data and OpenSSL objects, and reads names, dates, serials and
 * fingerprints out of parsed certificates. Text whose references are to be followed passes through
 * resolveWith first, then through readCertificate or readPrivateKey, which parse it from a memory
 * BIO; pemOf does the reverse for the functions that write PEM. The descriptor is assembled from
 * the smaller getters, and the text dump is printed from the descriptor. Parsed objects belong to
 * the caller unless they sit in a CertificateCollection, which frees them itself.
 */
#include "crypto/Certificates.hpp"

#include "crypto/CryptoSetup.hpp"
#include "runtime/utils/Files.hpp"
#include "runtime/utils/Text.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <string_view>

namespace Crypto
{

namespace
{

const char kCertStorePrefix[] = "@certstore://";
const char kFilePrefix[] = "@file://";

// Longest serial number converted (RFC 5280 allows 20 bytes; anything near
// this is malformed).
constexpr int kMaxSerialBytes = 256;

bool startsWith(const std::string& text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

void resolveWith(std::string& text, CertificateResolver resolver)
{
    if (startsWith(text, kCertStorePrefix)) {
        // sizeof counts the terminating NUL of the array, hence the - 1: 13 characters are cut
        // off.
        std::string identifier = text.substr(sizeof kCertStorePrefix - 1);
        std::string resolved;
        if (resolver == nullptr || !resolver(identifier.c_str(), resolved)) {
            // A missing resolver or a failed lookup ends as empty text, which the parsers refuse;
            // anything the resolver wrote before failing is dropped.
            resolved.clear();
        }
        text = std::move(resolved);
    } else if (startsWith(text, "@")
               && (text.find("://") == std::string::npos || startsWith(text, kFilePrefix))) {
        size_t skip = startsWith(text, kFilePrefix) ? sizeof kFilePrefix - 1 : 1;
        text = Utils::readTextFile(text.substr(skip));
    }
    Utils::crlfToLf(text);
}

// A read-only memory BIO over the text (not copied: the text must outlive it).
BIO* readOnlyBio(std::string_view text)
{
    // BIO_new_mem_buf takes an int and reads a negative length as "up to the NUL", so callers must
    // first refuse sizes above INT32_MAX, as both readers below do.
    return BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
}

// Gives the first certificate in pem, which the caller must free; the PEM reader passes over other
// text and other kinds of block on the way to it.
X509* readCertificate(std::string_view pem)
{
    if (pem.empty() || pem.size() > static_cast<size_t>(INT32_MAX)) {
        return nullptr;
    }
    BIO* bio = readOnlyBio(pem);
    X509* certificate = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (certificate == nullptr) {
        // Errors left in the thread's queue could be taken by a later OpenSSL call, such as
        // SSL_get_error, for its own.
        ERR_clear_error();
    }
    return certificate;
}

// With no callback given, OpenSSL takes the last argument of the PEM reader as the pass phrase
// itself, a NUL-terminated string. Blocks that are not private keys are passed over, so a text
// holding a certificate and its key works here too.
EVP_PKEY* readPrivateKey(std::string_view pem)
{
    if (pem.empty() || pem.size() > static_cast<size_t>(INT32_MAX)) {
        return nullptr;
    }
    BIO* bio = readOnlyBio(pem);
    // An empty pass phrase: an encrypted key fails instead of prompting on
    // the terminal of an unattended daemon.
    EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>("")) : nullptr;
    BIO_free(bio);
    if (key == nullptr) {
        ERR_clear_error();
    }
    return key;
}

// Runs write on a growing memory BIO and returns what it produced. write must return 1 for
// success, as the PEM_write_bio functions do; with any other result the partial output is dropped
// and the text is empty.
template <typename Write>
std::string pemOf(Write write)
{
    std::string text;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio != nullptr && write(bio) == 1) {
        char* data = nullptr;
        // data points into the BIO's own buffer, so the bytes have to be copied before BIO_free.
        long length = BIO_get_mem_data(bio, &data);
        if (length > 0) {
            text.assign(data, static_cast<size_t>(length));
        }
    }
    BIO_free(bio);
    ERR_clear_error();
    return text;
}

std::string nameOneLine(const X509_NAME* name)
{
    std::string text;
    // Given no buffer, X509_NAME_oneline allocates one of the needed length, so long names are not
    // cut; that buffer must go back through OPENSSL_free.
    char* line = name != nullptr ? X509_NAME_oneline(name, nullptr, 0) : nullptr;
    if (line != nullptr) {
        text = line;
        OPENSSL_free(line);
    }
    return text;
}

// "/C=US/O=Acme/CN=host" into (C, US), (O, Acme), (CN, host): each non-empty
// piece split at its first "=".  The one-line form cannot show a "/" inside a
// value; such a value is split there as well.
std::vector<ConfigurationObjects::CertificateSubjectElement> nameElements(const std::string& oneLine)
{
    std::vector<ConfigurationObjects::CertificateSubjectElement> elements;
    size_t at = 0;
    // For "/C=US/CN=a" the first slash is at 0, so the empty piece before it is skipped and at
    // becomes 1; the next slash, at 5, yields "C=US", and the last round finds no slash and takes
    // "CN=a" up to the end. After a trailing "/" at equals size(), which find and the length test
    // both handle.
    while (at <= oneLine.size()) {
        size_t slash = oneLine.find('/', at);
        size_t end = slash == std::string::npos ? oneLine.size() : slash;
        if (end > at) {
            std::string piece = oneLine.substr(at, end - at);
            ConfigurationObjects::CertificateSubjectElement element;
            size_t equals = piece.find('=');
            // Without "=" the npos count takes the whole piece as the name. So "/O=A/B" gives (O,
            // A) and (B, empty).
            element.name = piece.substr(0, equals);
            element.value = equals == std::string::npos ? "" : piece.substr(equals + 1);
            elements.push_back(std::move(element));
        }
        if (slash == std::string::npos) {
            break;
        }
        at = slash + 1;
    }
    return elements;
}

std::string separatorHex(const uint8_t* bytes, size_t length, const char* separator)
{
    if (separator == nullptr || separator[0] == '\0') {
        return Utils::toHex(bytes, length);
    }
    return Utils::bytesToHex(bytes, length, separator[0]);
}

} // namespace

void resolveCertificateText(std::string& text)
{
    resolveWith(text, detail::certificateResolver());
}

void resolvePrivateKeyText(std::string& text)
{
    resolveWith(text, detail::privateKeyResolver());
}

X509* pemToX509(const std::string& text, References references)
{
    if (text.empty()) {
        return nullptr;
    }
    // Literal text goes to the parser untouched: no file or store is read and line ends are not
    // converted.
    if (references == References::literal) {
        return readCertificate(text);
    }
    // Resolving overwrites its argument, so it works on a copy of the caller's text.
    std::string resolved = text;
    resolveCertificateText(resolved);
    return readCertificate(resolved);
}

std::string x509ToPem(X509* certificate)
{
    if (certificate == nullptr) {
        return {};
    }
    return pemOf([certificate](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
}

// Objects are gathered in locals and handed out only once every step has succeeded, so a failure
// can free them all in one place. Each step runs only while ok holds, which keeps the first
// failure's text in error.
bool loadCertificateAndKey(const std::string& certificate, const std::string& privateKey, X509** certificateOut,
                           EVP_PKEY** publicKeyOut, EVP_PKEY** privateKeyOut, std::string& error)
{
    // This refusal leaves error as it was, so false does not imply a new message.
    if (certificate.empty() || certificateOut == nullptr) {
        return false;
    }
    std::string certificateText = certificate;
    resolveCertificateText(certificateText);
    X509* x509 = readCertificate(certificateText);
    EVP_PKEY* publicKey = nullptr;
    EVP_PKEY* key = nullptr;
    bool ok = true;
    if (x509 == nullptr) {
        error = "PEM_read_bio_X509() failed";
        ok = false;
    }
    if (ok && publicKeyOut != nullptr) {
        publicKey = X509_get_pubkey(x509);
        if (publicKey == nullptr) {
            ERR_clear_error();
            error = "X509_get_pubkey() failed";
            ok = false;
        }
    }
    // Used twice: to decide whether to read the key, and at the end to leave *privateKeyOut alone
    // when no key was asked for. A failure still sets that output to null.
    bool wantKey = !privateKey.empty() && privateKeyOut != nullptr;
    if (ok && wantKey) {
        std::string keyText = privateKey;
        resolvePrivateKeyText(keyText);
        key = readPrivateKey(keyText);
        // Wipes this copy of the key text before its memory is released. It has to follow
        // readPrivateKey, which reads straight from this buffer; the parsed key no longer needs
        // it.
        OPENSSL_cleanse(keyText.data(), keyText.size());
        if (key == nullptr) {
            error = "PEM_read_bio_PrivateKey() failed";
            ok = false;
        }
    }
    if (!ok) {
        // The OpenSSL free functions accept null, so it does not matter which step failed.
        X509_free(x509);
        EVP_PKEY_free(publicKey);
        EVP_PKEY_free(key);
        *certificateOut = nullptr;
        if (publicKeyOut != nullptr) {
            *publicKeyOut = nullptr;
        }
        if (privateKeyOut != nullptr) {
            *privateKeyOut = nullptr;
        }
        return false;
    }
    *certificateOut = x509;
    if (publicKeyOut != nullptr) {
        *publicKeyOut = publicKey;
    }
    if (wantKey) {
        *privateKeyOut = key;
    }
    return true;
}

std::string privateKeyToPem(EVP_PKEY* key)
{
    if (key == nullptr) {
        return {};
    }
    return pemOf([key](BIO* bio) {
        // Without a cipher the pass phrase arguments have no effect and the key is written in the
        // clear, so the returned text is itself a secret.
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

std::string publicKeyToPem(EVP_PKEY* key)
{
    if (key == nullptr) {
        return {};
    }
    return pemOf([key](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); });
}

EVP_PKEY* getPublicKey(X509* certificate)
{
    if (certificate == nullptr) {
        return nullptr;
    }
    // X509_get_pubkey adds a reference: the key may outlive the certificate, and the caller must
    // free it.
    EVP_PKEY* key = X509_get_pubkey(certificate);
    if (key == nullptr) {
        ERR_clear_error();
    }
    return key;
}

bool parseP12(const ByteArray& bundle, const std::string& password, X509** certificateOut, EVP_PKEY** keyOut,
              std::string& error)
{
    return detail::parseP12(bundle, password, detail::P12Fallback::lastCaCertificate, certificateOut, keyOut, error);
}

bool detail::parseP12(const ByteArray& bundle, const std::string& password, P12Fallback fallback,
                      X509** certificateOut, EVP_PKEY** keyOut, std::string& error)
{
    if (certificateOut == nullptr || keyOut == nullptr) {
        return false;
    }
    *certificateOut = nullptr;
    *keyOut = nullptr;
    PKCS12* p12 = nullptr;
    // used may not exceed the allocation, nor the int that the BIO takes. A bundle refused here
    // leaves p12 null and is reported just like one that does not decode.
    if (bundle.data != nullptr && bundle.used > 0 && bundle.used <= bundle.allocated
        && bundle.used <= static_cast<uint64_t>(INT32_MAX)) {
        BIO* bio = BIO_new_mem_buf(bundle.data.get(), static_cast<int>(bundle.used));
        p12 = bio != nullptr ? d2i_PKCS12_bio(bio, nullptr) : nullptr;
        BIO_free(bio);
    }
    if (p12 == nullptr) {
        ERR_clear_error();
        error = "d2i_PKCS12_bio() failed";
        return false;
    }
    // ok stands for a certificate, not for a key: a bundle of CA certificates alone succeeds under
    // lastCaCertificate with *keyOut still null.
    bool ok = false;
    // A result of 1 does not promise a certificate, because PKCS12_parse gives only the one that
    // matches the bundle's private key. Hence the separate test of *certificateOut.
    if (PKCS12_parse(p12, password.c_str(), keyOut, certificateOut, nullptr) == 1) {
        if (*certificateOut != nullptr) {
            ok = true;
        } else if (fallback == P12Fallback::lastCaCertificate) {
            STACK_OF(X509)* authorities = nullptr;
            // The first parse passed null for the additional certificates and so discarded them; a
            // second one collects them, leaving *keyOut alone.
            if (PKCS12_parse(p12, password.c_str(), nullptr, nullptr, &authorities) == 1 && authorities != nullptr
                && sk_X509_num(authorities) > 0) {
                *certificateOut = sk_X509_pop(authorities);
                ok = true;
            }
            // The certificate popped above is off the stack and now the caller's, so this frees
            // only the others.
            sk_X509_pop_free(authorities, X509_free);
        }
    }
    PKCS12_free(p12);
    ERR_clear_error();
    if (!ok) {
        // The parse may have produced a key although no certificate was found, so both outputs are
        // released before they become null.
        X509_free(*certificateOut);
        EVP_PKEY_free(*keyOut);
        *certificateOut = nullptr;
        *keyOut = nullptr;
        error = "PKCS12_parse() failed";
    }
    return ok;
}

void freeX509(X509* certificate)
{
    X509_free(certificate);
}

void freePrivateKey(EVP_PKEY* key)
{
    EVP_PKEY_free(key);
}

CertificateCollection::~CertificateCollection()
{
    clear();
}

void CertificateCollection::append(X509* certificate)
{
    // Null is never stored, so readers of the collection need no null check. Each stored pointer
    // is released once, so adding one twice takes a second reference.
    if (certificate != nullptr) {
        _certificates.push_back(certificate);
    }
}

void CertificateCollection::clear()
{
    for (X509* certificate : _certificates) {
        X509_free(certificate);
    }
    // Emptying the list keeps the destructor from freeing the same certificates again after an
    // explicit clear(). Pointers obtained earlier from at() or certificates() are no longer valid,
    // unless the holder took its own reference.
    _certificates.clear();
}

CertificateCollection* pemBundleToCertificates(const std::string& text, References references)
{
    if (text.empty()) {
        return nullptr;
    }
    std::string work = text;
    if (references == References::resolve) {
        resolveCertificateText(work);
    }
    // Like a C string, the bundle ends at its first NUL.
    work.resize(strnlen(work.c_str(), work.size()));

    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::string_view rest(work);
    CertificateCollection* collection = nullptr;
    for (;;) {
        size_t begin = rest.find(kBegin);
        if (begin == std::string_view::npos) {
            break;
        }
        // Searching from begin ignores an END marker that stands before the block. If no END
        // follows, the loop stops and the certificates found so far are still returned.
        size_t end = rest.find(kEnd, begin);
        if (end == std::string_view::npos) {
            break;
        }
        size_t blockEnd = end + kEnd.size();
        // Each block is parsed alone and literally: it is already resolved,
        // and a garbled block must not swallow the next one.
        X509* certificate = readCertificate(rest.substr(begin, blockEnd - begin));
        if (certificate != nullptr) {
            // Created with the first certificate that parses, so a collection returned from here
            // is never empty.
            if (collection == nullptr) {
                collection = new CertificateCollection;
            }
            collection->append(certificate);
        }
        // Continues one character past the END marker, where the line feed normally stands. When
        // the marker ends the text, blockEnd equals size(), and substr(blockEnd + 1) would throw;
        // the size itself gives an empty rest and ends the loop.
        rest = rest.substr(blockEnd < rest.size() ? blockEnd + 1 : rest.size());
    }
    return collection;
}

std::string certificatesOnlyPem(const std::string& text, References references)
{
    std::unique_ptr<CertificateCollection> collection(pemBundleToCertificates(text, references));
    std::string pem;
    if (collection != nullptr) {
        for (X509* certificate : collection->certificates()) {
            pem += x509ToPem(certificate);
        }
    }
    return pem;
}

void clearCertificateCollection(CertificateCollection* collection)
{
    if (collection != nullptr) {
        collection->clear();
    }
}

void deleteCertificateCollection(CertificateCollection* collection)
{
    delete collection;
}

bool certificateNamesHost(X509* certificate, const std::string& host)
{
    if (certificate == nullptr || host.empty()) {
        return false;
    }
    in6_addr v6{};
    in_addr v4{};
    const bool ipLiteral =
        ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
    // Both checks return 1 for a match, 0 for none and a negative value on error, so only a
    // comparison with 1 keeps an error from passing as a match.
    return ipLiteral ? X509_check_ip_asc(certificate, host.c_str(), 0) == 1
                     : X509_check_host(certificate, host.c_str(), host.size(), 0, nullptr) == 1;
}

int checkCertificateTimeValidity(X509* certificate)
{
    if (certificate == nullptr) {
        return 2;
    }
    // With a null second argument X509_cmp_time compares with the current time: -1 for earlier or
    // equal, 1 for later, 0 for an unreadable time. Testing against -1 therefore puts a future
    // start and an unreadable one together.
    if (X509_cmp_time(X509_get0_notBefore(certificate), nullptr) != -1) {
        return 1;
    }
    // Only a strictly later end counts as valid; an end equal to the current second is already
    // expired.
    return X509_cmp_time(X509_get0_notAfter(certificate), nullptr) == 1 ? 0 : 2;
}

bool asn1TimeToText(const ASN1_TIME* time, std::string& out)
{
    if (time == nullptr) {
        return false;
    }
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        return false;
    }
    char line[256] = {};
    // ASN1_TIME_print may leave an error text in the BIO when it fails, so its result is tested
    // before the line is read.
    bool ok = ASN1_TIME_print(bio, time) > 0 && BIO_gets(bio, line, sizeof line) > 0;
    BIO_free(bio);
    ERR_clear_error();
    if (ok) {
        out = line;
    }
    return ok;
}

// Only a null certificate makes this fail. A field that cannot be read does not: most become empty
// text, while notBefore and notAfter keep what the descriptor held.
bool getCertificateDescriptor(X509* certificate, ConfigurationObjects::CertificateDescriptor& descriptor)
{
    if (certificate == nullptr) {
        return false;
    }
    descriptor.subject = nameOneLine(X509_get_subject_name(certificate));
    for (auto& element : nameElements(descriptor.subject)) {
        descriptor.subjectElements.push_back(std::move(element));
    }
    descriptor.issuer = nameOneLine(X509_get_issuer_name(certificate));
    for (auto& element : nameElements(descriptor.issuer)) {
        descriptor.issuerElements.push_back(std::move(element));
    }
    // Asks whether the certificate could be its own issuer, judging by names and extensions; the
    // signature is not verified.
    descriptor.selfSigned = X509_check_issued(certificate, certificate) == X509_V_OK;
    // X.509 stores the version counted from zero: a v3 certificate holds 2 and is shown as 3.
    descriptor.version = static_cast<int32_t>(X509_get_version(certificate) + 1);
    asn1TimeToText(X509_get0_notBefore(certificate), descriptor.notBefore);
    asn1TimeToText(X509_get0_notAfter(certificate), descriptor.notAfter);
    descriptor.serial = getCertificateSerialHex(certificate, ":");
    descriptor.fingerprint = getCertificateFingerprintHex(certificate, ":");
    descriptor.certificatePem = x509ToPem(certificate);
    // getPublicKey returns a reference of its own, freed below. A null key needs no branch, since
    // publicKeyToPem turns it into empty text.
    EVP_PKEY* publicKey = getPublicKey(certificate);
    descriptor.publicKeyPem = publicKeyToPem(publicKey);
    EVP_PKEY_free(publicKey);
    ERR_clear_error();
    return true;
}

std::string certificateToText(X509* certificate)
{
    ConfigurationObjects::CertificateDescriptor descriptor;
    if (!getCertificateDescriptor(certificate, descriptor)) {
        return "null certificate";
    }
    std::string text;
    text += "subject..........: [" + descriptor.subject + "]\n";
    text += "issuer...........: [" + descriptor.issuer + "]\n";
    text += std::string("selfSigned.......: [") + (descriptor.selfSigned ? "1" : "0") + "]\n";
    text += "version..........: [" + std::to_string(descriptor.version) + "]\n";
    text += "notBefore........: [" + descriptor.notBefore + "]\n";
    text += "notAfter.........: [" + descriptor.notAfter + "]\n";
    text += "serial...........: [" + descriptor.serial + "]\n";
    text += "fingerprint......: [" + descriptor.fingerprint + "]";
    return text;
}

std::string certificatePemToText(const std::string& text, References references)
{
    if (text.empty()) {
        return {};
    }
    X509* certificate = pemToX509(text, references);
    if (certificate == nullptr) {
        // The failure comes back as text, so an empty result means only that the input was empty;
        // a reference that resolves to nothing ends here.
        return "PEM_read_bio_X509() failed";
    }
    std::string dump = certificateToText(certificate);
    X509_free(certificate);
    return dump;
}

std::string getSubjectField(X509* certificate, const std::string& name)
{
    if (certificate == nullptr) {
        return {};
    }
    // Names are compared exactly, in the short form of the one-line name: "CN" matches, "cn" does
    // not. With "/OU=a/OU=b" the result for "OU" is "a".
    for (const auto& element : nameElements(nameOneLine(X509_get_subject_name(certificate)))) {
        if (element.name == name) {
            return element.value;
        }
    }
    return {};
}

// The same lookup over elements already split, such as a descriptor's subjectElements. An element
// with an empty value and a missing one give the same result.
std::string getSubjectElementValue(const std::vector<ConfigurationObjects::CertificateSubjectElement>& elements,
                                   const std::string& name)
{
    for (const auto& element : elements) {
        if (element.name == name) {
            return element.value;
        }
    }
    return {};
}

std::string getCertificateSerialHex(X509* certificate, const char* separator)
{
    if (certificate == nullptr) {
        return {};
    }
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    std::string text;
    if (number != nullptr) {
        int length = BN_num_bytes(number);
        // BN_bn2bin is told no buffer size, so this bound is what keeps it inside bytes. A serial
        // of zero has length 0 and leaves the text empty.
        if (length > 0 && length <= kMaxSerialBytes) {
            uint8_t bytes[kMaxSerialBytes];
            // Only the magnitude is written, without sign or leading zero bytes: a serial encoded
            // as 00 C1 02 gives C1 02.
            int written = BN_bn2bin(number, bytes);
            text = separatorHex(bytes, static_cast<size_t>(written), separator);
        }
        BN_free(number);
    }
    ERR_clear_error();
    return text;
}

std::string getCertificateFingerprintHex(X509* certificate, const char* separator)
{
    if (certificate == nullptr) {
        return {};
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const EVP_MD* sha1 = EVP_get_digestbyname("sha1");
    // The digest covers the DER encoding of the whole certificate. SHA-1 fills 20 bytes of the
    // buffer, and length, set by this call, limits the conversion to those.
    if (sha1 == nullptr || X509_digest(certificate, sha1, digest, &length) != 1) {
        ERR_clear_error();
        return {};
    }
    return separatorHex(digest, length, separator);
}

} // namespace Crypto
