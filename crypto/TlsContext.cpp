/*
 * Prepares OpenSSL contexts with an identity and checks certificates against a collection plus the
 * cached system roots. An endpoint first makes a context, which FIPS mode restricts, and then puts
 * a certificate and key on it from PEM texts or a PKCS#12 bundle; both routes meet in one helper,
 * so they fail with the same texts. Certificate checking sorts a collection into trust anchors and
 * untrusted helpers, then runs OpenSSL's verification with a forgiving callback. Failing OpenSSL
 * calls are followed by clearing the thread's error queue, because SSL_get_error consults that
 * queue and a stale entry would be blamed on a later connection.
 */
#include "crypto/TlsContext.hpp"

#include "crypto/CryptoSetup.hpp"
#include "runtime/Logger.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstring>

namespace Crypto
{

namespace
{

const char kTag[] = "Crypto";

// OpenSSL's texts are at most this long; the buffer keeps one byte for NUL.
constexpr size_t kErrorTextBytes = 1024;

// Key and certificate go on the context together with the same failure texts
// whether they came from PEM or from a PKCS#12 bundle.  A null key puts none.
bool useOnContext(SSL_CTX* context, X509* certificate, EVP_PKEY* key, std::string& error)
{
    // The certificate goes first so that the key is compared with this certificate and not with
    // one the context held before. The context takes its own references, so the caller still
    // releases both objects.
    if (SSL_CTX_use_certificate(context, certificate) <= 0) {
        ERR_clear_error();
        error = "SSL_CTX_use_certificate() failed";
        return false;
    }
    if (key == nullptr) {
        return true;
    }
    if (SSL_CTX_use_PrivateKey(context, key) <= 0) {
        ERR_clear_error();
        error = "SSL_CTX_use_PrivateKey() failed";
        return false;
    }
    if (SSL_CTX_check_private_key(context) == 0) {
        ERR_clear_error();
        error = "SSL_CTX_check_private_key() failed";
        return false;
    }
    return true;
}

// The codes lenientVerifyCallback forgives; see the header for what that
// lets through.
bool isForgiven(int code)
{
    // Codes are OpenSSL's numbers: 10 (expired) is matched by name and 85 by the range in the
    // default branch, while 20 (local issuer not found) matches neither and stays a failure.
    switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_NO_EXPLICIT_POLICY:
        return true;
    default:
        // The strict-mode checks, X509_V_ERR_SIGNATURE_ALGORITHM_INCONSISTENCY
        // (78) through X509_V_ERR_EXTENSIONS_REQUIRE_VERSION_3 (93).
        return code >= 78 && code <= 93;
    }
}

} // namespace

SSL_CTX* newSslContext(const SSL_METHOD* method)
{
    SSL_CTX* context = method != nullptr ? SSL_CTX_new(method) : nullptr;
    if (context == nullptr) {
        return nullptr;
    }
    // Outside FIPS mode the context leaves here untouched; the restrictions below apply only to
    // contexts made while the mode is active, not to ones made earlier.
    if (!isFipsModeActive()) {
        return context;
    }
    const std::string curves = fipsCurves();
    const std::string ciphersuites = fipsCiphersuites();
    const char* failure = nullptr;
    // The minimum version has to accompany the suite list, because SSL_CTX_set_ciphersuites
    // governs TLS 1.3 only and older protocol versions would negotiate from a separate list.
    if (SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1) {
        failure = "SSL_CTX_set_min_proto_version failed";
    } else if (SSL_CTX_set1_curves_list(context, curves.c_str()) != 1) {
        failure = "SSL_CTX_set1_curves_list failed";
    } else if (SSL_CTX_set_ciphersuites(context, ciphersuites.c_str()) != 1) {
        failure = "SSL_CTX_set_ciphersuites failed";
    }
    // A partly restricted context is not handed out: the first refused setting skips the remaining
    // ones and the context is freed. The failure text is a literal, so clearing the queue before
    // logging loses nothing of it.
    if (failure != nullptr) {
        ERR_clear_error();
        LOGE(kTag, "%s", failure);
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

bool useCertificateAndKeyOnSslContext(SSL_CTX* context, const std::string& certificate,
                                      const std::string& privateKey, std::string& error)
{
    if (context == nullptr) {
        return false;
    }
    X509* x509 = nullptr;
    EVP_PKEY* key = nullptr;
    if (!loadCertificateAndKey(certificate, privateKey, &x509, nullptr, &key, error)) {
        return false;
    }
    bool ok = useOnContext(context, x509, key, error);
    // The text is parsed a second time for the chain, since loadCertificateAndKey gave back only
    // the leaf. A null result here leaves ok as it was, so the context then simply carries no
    // extra certificates.
    CertificateCollection* chain = ok ? pemBundleToCertificates(certificate, References::resolve) : nullptr;
    if (chain != nullptr) {
        // Index 0 is the leaf already on the context, so a text holding a leaf and two
        // intermediates adds members 1 and 2.
        for (size_t i = 1; ok && i < chain->size(); ++i) {
            X509* extra = chain->at(i);
            // SSL_CTX_add_extra_chain_cert takes over a reference without adding one. Without this
            // extra reference, deleting the collection below would leave the context pointing at
            // freed certificates.
            X509_up_ref(extra);
            // On success the context keeps the reference taken above.
            if (SSL_CTX_add_extra_chain_cert(context, extra) < 1) {
                X509_free(extra);
                ERR_clear_error();
                error = "SSL_CTX_add_extra_chain_cert() failed";
                ok = false;
            }
        }
        deleteCertificateCollection(chain);
    }
    // Only the local references end here; a context that accepted the key and certificate holds
    // its own.
    freePrivateKey(key);
    freeX509(x509);
    return ok;
}

bool useP12OnSslContext(SSL_CTX* context, const ByteArray& bundle, const std::string& password,
                        std::string& error)
{
    if (context == nullptr) {
        return false;
    }
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    // The bundle's CA certificates are never our identity: a context that
    // presented one would claim to be that authority.
    bool ok = detail::parseP12(bundle, password, detail::P12Fallback::none, &certificate, &key, error);
    if (ok) {
        ok = useOnContext(context, certificate, key, error);
    }
    freePrivateKey(key);
    freeX509(certificate);
    return ok;
}

void addSystemCaCertificates(X509_STORE* store)
{
    if (store != nullptr) {
        appendCachedCaCertificates(store);
    }
}

void collectSystemCaCertificates(CertificateCollection* collection)
{
    if (collection == nullptr) {
        return;
    }
    // A temporary store serves as an adapter, because the cache can only append to a store. Its
    // certificates are then read back as a stack.
    X509_STORE* roots = X509_STORE_new();
    if (roots == nullptr) {
        ERR_clear_error();
        return;
    }
    appendCachedCaCertificates(roots);
    STACK_OF(X509)* certificates = X509_STORE_get1_all_certs(roots);
    for (int i = 0; certificates != nullptr && i < sk_X509_num(certificates); ++i) {
        // The collection receives independent copies, so neither the stack nor the store needs to
        // outlive this call. A certificate that cannot be copied is skipped and the rest still
        // follow.
        X509* copy = X509_dup(sk_X509_value(certificates, i));
        if (copy != nullptr) {
            collection->append(copy);
        }
    }
    // X509_STORE_get1_all_certs returned a stack with a reference on each certificate, so both the
    // stack and those references are released, unlike the borrowed stack of
    // buildVerificationStore.
    sk_X509_pop_free(certificates, X509_free);
    X509_STORE_free(roots);
    ERR_clear_error();
}

bool isCaOrSelfIssued(X509* certificate)
{
    if (certificate == nullptr) {
        return false;
    }
    // X509_check_ca also returns values above 1 for weaker signs of a CA, such as 3 for a
    // self-signed version 1 certificate; those count here only through the second test.
    // X509_check_issued compares names and identifiers and verifies no signature.
    return X509_check_ca(certificate) == 1 || X509_check_issued(certificate, certificate) == X509_V_OK;
}

bool buildVerificationStore(CertificateCollection* collection, std::string* error, X509_STORE** storeOut,
                            STACK_OF(X509)** untrustedOut)
{
    if (collection == nullptr || storeOut == nullptr || untrustedOut == nullptr) {
        return false;
    }
    // The outputs are assigned only at the end, so after a failure the caller has nothing to
    // release.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        ERR_clear_error();
        if (error != nullptr) {
            *error = "X509_STORE_new failed";
        }
        return false;
    }
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    if (untrusted == nullptr) {
        ERR_clear_error();
        if (error != nullptr) {
            *error = "sk_X509_new_null failed";
        }
        X509_STORE_free(store);
        return false;
    }
    X509_STORE_set_verify_cb(store, lenientVerifyCallback);
    appendCachedCaCertificates(store);
    for (X509* member : collection->certificates()) {
        // The store takes its own reference to an anchor, but the stack gets a bare pointer. That
        // is why the collection must outlive the stack but not the store.
        if (isCaOrSelfIssued(member)) {
            // A certificate already among the system roots is refused as a
            // duplicate; the store still holds it, so that is not a failure.
            X509_STORE_add_cert(store, member);
        } else {
            sk_X509_push(untrusted, member);
        }
    }
    ERR_clear_error();
    *storeOut = store;
    *untrustedOut = untrusted;
    return true;
}

int lenientVerifyCallback(int status, X509_STORE_CTX* context)
{
    // OpenSSL calls this with 1 for a step that passed and 0 for each problem found. Returning 1
    // lets verification go on to later checks, so an expired certificate (10) is passed over while
    // a bad signature on the same certificate still ends in failure.
    if (status == 1 || context == nullptr) {
        return status;
    }
    return isForgiven(X509_STORE_CTX_get_error(context)) ? 1 : status;
}

bool isCertVerifiedByCollection(X509* certificate, CertificateCollection* collection, std::string* error,
                                X509_STORE* store, STACK_OF(X509)* untrusted)
{
    if (error != nullptr) {
        error->clear();
    }
    X509_STORE* useStore = nullptr;
    STACK_OF(X509)* useUntrusted = nullptr;
    bool builtStack = false;
    // Both must be given: a store without a stack, or the reverse, is ignored and a new pair is
    // built from the collection.
    if (store != nullptr && untrusted != nullptr) {
        // The added reference lets the single X509_STORE_free at the end serve a shared store and
        // a built one alike. A stack has no reference count, so builtStack records whether it is
        // ours to free.
        X509_STORE_up_ref(store);
        useStore = store;
        useUntrusted = untrusted;
        LOGD(kTag, "isCertVerifiedByCollection using provided store and stack");
    } else {
        if (collection == nullptr || !buildVerificationStore(collection, error, &useStore, &useUntrusted)) {
            return false;
        }
        builtStack = true;
    }

    bool verified = false;
    X509_STORE_CTX* verification = X509_STORE_CTX_new();
    if (verification == nullptr) {
        if (error != nullptr) {
            *error = "X509_STORE_CTX_new failed";
        }
    } else if (X509_STORE_CTX_init(verification, useStore, certificate, useUntrusted) != 1) {
        if (error != nullptr) {
            *error = "X509_STORE_CTX_init failed";
        }
    } else {
        int result = X509_verify_cert(verification);
        // X509_verify_cert can return 0 or a negative number on failure, so only exactly 1 counts
        // as verified. An issuer that cannot be found gives a text starting "X509_verify_cert
        // returned 0, errorCode=20, msg=".
        if (result == 1) {
            verified = true;
        } else if (error != nullptr) {
            int code = X509_STORE_CTX_get_error(verification);
            char numbers[128];
            safeSnprintf(numbers, sizeof numbers, "%d, errorCode=%d, msg=", result, code);
            *error = std::string("X509_verify_cert returned ") + numbers + X509_verify_cert_error_string(code);
        }
    }
    ERR_clear_error();
    // The verification context refers to the stack and the store, so it is released before them.
    X509_STORE_CTX_free(verification);
    if (builtStack) {
        sk_X509_free(useUntrusted);
    }
    X509_STORE_free(useStore);
    return verified;
}

std::vector<std::string> getOpenSslErrors()
{
    std::vector<std::string> texts;
    // ERR_get_error removes the oldest code as it returns it, and 0 means the queue is empty, so
    // the loop both collects and drains.
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        char buffer[kErrorTextBytes];
        std::memset(buffer, 0, sizeof buffer);
        ERR_error_string_n(code, buffer, sizeof buffer - 1);
        texts.emplace_back(buffer);
    }
    return texts;
}

} // namespace Crypto
