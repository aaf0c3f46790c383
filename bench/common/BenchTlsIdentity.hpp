#pragma once

// A self-signed P-256 identity made in memory, for benchmarks that run TLS
// between two ends of their own.  Kept for the process's life: nothing frees
// it, as a benchmark makes one and exits.

#include <openssl/evp.h>
#include <openssl/x509.h>

struct BenchTlsIdentity
{
    BenchTlsIdentity()
    {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1,
                                   0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};
