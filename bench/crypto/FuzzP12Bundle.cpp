// PKCS#12 bundles from elsewhere (certificate store imports, TLS identities
// handed over by a host): any bytes under any password are refused with one
// of the two named errors or give a certificate, and both readings of a
// bundle without a certificate of its own agree.
// Input: one byte for the password's length (up to 32), the password, then
// the bundle.
#include "bench/fuzz/FuzzChecks.hpp"
#include "crypto/Certificates.hpp"
#include "crypto/Digests.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace
{
using FuzzChecks::check;

struct Reading
{
    bool ok = false;
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    std::string error;
};

Reading read(const Crypto::ByteArray& bundle, const std::string& password, Crypto::detail::P12Fallback fallback)
{
    Reading r;
    r.ok = Crypto::detail::parseP12(bundle, password, fallback, &r.certificate, &r.key, r.error);
    if (r.ok) {
        check(r.certificate != nullptr);
    } else {
        check(r.certificate == nullptr && r.key == nullptr);
        check(r.error == "d2i_PKCS12_bio() failed" || r.error == "PKCS12_parse() failed");
    }
    return r;
}

void release(Reading& r)
{
    Crypto::freeX509(r.certificate);
    Crypto::freePrivateKey(r.key);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const size_t passwordLength = std::min<size_t>(data[0] % 33, size - 1);
    const std::string password(reinterpret_cast<const char*>(data + 1), passwordLength);
    Crypto::ByteArray bundle;
    bundle.assign(data + 1 + passwordLength, size - 1 - passwordLength);

    Reading own = read(bundle, password, Crypto::detail::P12Fallback::none);
    Reading any = read(bundle, password, Crypto::detail::P12Fallback::lastCaCertificate);
    // A bundle that gives a certificate of its own gives it either way; one
    // that gives none under the strict reading may give a CA certificate.
    check(!own.ok || any.ok);
    if (own.ok) {
        check(X509_cmp(own.certificate, any.certificate) == 0);
    }
    release(own);
    release(any);
    return 0;
}
