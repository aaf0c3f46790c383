#pragma once

// TLS contexts for every TLS endpoint of the system (relay links, failback
// probes, QUIC connections, the HTTPS retriever), this node's certificate and
// key on a context, the system root certificates added to stores and
// collections, a lenient certificate check against a collection, and
// OpenSSL's error queue as texts.
//
// Threads: no state of its own; every function may be called from any
// thread.  A context is configured by one thread before it carries
// connections.  The system roots come from the layer's cache
// (crypto/CryptoSetup.hpp), shared under its own mutex.
//
// Ownership: objects returned as new (contexts, stores, stacks) belong to the
// caller.  Certificates of a collection stay the collection's.

#include "crypto/Certificates.hpp"
#include "crypto/Digests.hpp"

#include <openssl/ssl.h>
#include <openssl/types.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace Crypto
{

// A new context for the method (TLS_client_method(), TLS_server_method(),
// OSSL_QUIC_client_method(), ...), or null.  Outside FIPS mode the library's
// defaults stand.  In FIPS mode the context is held to TLS 1.3 with the
// groups and ciphersuites that enableFipsMode kept; a context that refuses
// any of them is released, the refusal logged under "Crypto", and null
// returned.
SSL_CTX* newSslContext(const SSL_METHOD* method);

// Puts this node's certificate (the first certificate of the text, which may
// hold its chain after it) and private key on the context.  Both texts are
// operator configuration and are resolved.  An empty key text puts no key.
// The certificates after the first become extra chain certificates, in order.
// False with error set to the failing step ("PEM_read_bio_X509() failed",
// "SSL_CTX_use_certificate() failed", "SSL_CTX_use_PrivateKey() failed",
// "SSL_CTX_check_private_key() failed", "SSL_CTX_add_extra_chain_cert()
// failed", ...); an empty certificate text gives false and no text.  After a
// failure the context may already hold the certificate but not the key.
bool useCertificateAndKeyOnSslContext(SSL_CTX* context, const std::string& certificate,
                                      const std::string& privateKey, std::string& error);

// The certificate and key of a PKCS#12 bundle (its first `used` bytes) on the
// context; CA certificates in the bundle are ignored.  Errors:
// "d2i_PKCS12_bio() failed", "PKCS12_parse() failed" (a wrong password among
// others) and the context errors of useCertificateAndKeyOnSslContext.
bool useP12OnSslContext(SSL_CTX* context, const ByteArray& bundle, const std::string& password,
                        std::string& error);

// The cached system roots added to store (nothing for null).
void addSystemCaCertificates(X509_STORE* store);
// Copies of the cached system roots appended to collection (nothing for
// null).
void collectSystemCaCertificates(CertificateCollection* collection);

// A CA certificate (X509_check_ca exactly 1) or one issued by itself; false
// for null.
bool isCaOrSelfIssued(X509* certificate);

// Builds a verification store from the system roots and the collection's
// trust anchors (isCaOrSelfIssued members), with lenientVerifyCallback as its
// verification callback, and an untrusted stack pointing at the collection's
// other members (not owning them).  The caller releases the store
// (X509_STORE_free) and the stack (sk_X509_free, not its certificates), and
// keeps the collection alive as long as the stack.  False for a null
// collection, or with error (when not null) "X509_STORE_new failed" or
// "sk_X509_new_null failed".
//
// LENIENT: see lenientVerifyCallback.  A store built here must never decide
// who a peer is.
bool buildVerificationStore(CertificateCollection* collection, std::string* error, X509_STORE** storeOut,
                            STACK_OF(X509)** untrustedOut);

// X509_STORE verification callback that forgives these failures (OpenSSL
// error codes), and leaves every other result as it was:
//   10 certificate expired, 11 CRL not yet valid, 12 CRL expired,
//   18 self-signed leaf, 19 self-signed certificate in the chain,
//   25 path length exceeded, 26 invalid purpose,
//   34 unhandled critical extension, 37 CA certificate that is not a CA,
//   43 no explicit policy, 78 to 93 the strict-mode checks.
//
// It therefore ACCEPTS: any self-signed certificate whatever its issuer
// (including one nobody trusts), a leaf "issued" by a certificate that is not
// a CA, and expired certificates.  It still refuses an issuer that cannot be
// found in a chain that is not self-signed, a bad signature and a
// certificate that is not yet valid (code 9).  It is for describing and
// sorting certificates, never for deciding a peer's identity: TLS peer
// checks use OpenSSL's own verification with the configured trust.
int lenientVerifyCallback(int status, X509_STORE_CTX* context);

// Checks certificate with OpenSSL's verification under lenientVerifyCallback
// (see above: lenient).  When both store and untrusted are given they are
// used (the store is referenced for the call, so it may be shared) and the
// collection is not looked at; otherwise a store and stack are built from
// the collection, and no collection gives false with an empty error.  A
// failed check sets error (when not null) to "X509_verify_cert returned %d,
// errorCode=%d, msg=" followed by OpenSSL's text for the code.
bool isCertVerifiedByCollection(X509* certificate, CertificateCollection* collection, std::string* error,
                                X509_STORE* store, STACK_OF(X509)* untrusted);

// The calling thread's OpenSSL error queue, oldest first, one text per code
// (at most 1023 characters each); the queue is empty afterwards.
std::vector<std::string> getOpenSslErrors();

} // namespace Crypto
