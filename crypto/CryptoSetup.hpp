#pragma once

// The crypto layer's process-wide state and its set-up: one-time
// initialisation of OpenSSL with a scrubbed environment, the two resolvers of
// "@certstore://" references, the system root CA paths with their cached
// store, FIPS mode, a trace sink for OpenSSL and its version text.
//
// Threads: initialize, deinitialize, setRootCaPaths and enableFipsMode take no
// lock; call them during start-up or shut-down, before or after the threads
// that use the layer.  The two append functions and the trace sink may be
// called from any thread.  Log tag "Crypto".

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Crypto
{

// Writes the PEM text that identifier names into out and returns true, or
// returns false when it has none.  Called on any thread that resolves a
// reference; it reads the identifier before it writes out.
using CertificateResolver = bool (*)(const char* identifier, std::string& out);

// Once per process (until deinitialize): scrubs the OpenSSL environment
// variables, initialises OpenSSL without reading any configuration file and
// keeps the resolvers (either may be null: its references then resolve to
// nothing).  A repeated call changes nothing and returns the initialised flag.
bool initialize(CertificateResolver certificateResolver, CertificateResolver privateKeyResolver);
// Back to not initialised: clears FIPS active, drops the root CA paths and the
// cached root store.  The resolvers stay, and FIPS cannot be tried again.
void deinitialize();
bool isInitialized();

// Replaces the root CA path list: null gives the platform's default
// locations, otherwise the paths in their order.  The cached root store is
// kept: a new list takes effect at its next rebuild.  Needs initialize first
// (does nothing before).
void setRootCaPaths(const std::vector<std::string>* paths);

// Adds the system root certificates to target (not owned; each added
// certificate is referenced by it).  The roots are loaded from the root CA
// paths into a cache that lives 60 s from its build; a build that loads no
// path leaves no cache, so the next call tries again.
void appendCachedCaCertificates(X509_STORE* target);
// The same certificates as PEM blocks appended to out, "\n" between blocks
// (and before the first when out was not empty).
void appendCachedCaCertificatesAsPem(std::string& out);

// Once per process, and only while initialised: switches the default library
// context to OpenSSL's FIPS provider loaded from moduleDirectory +
// "/hcx-fips.so" (backslashes become slashes), checked against the module MAC
// built in.  Null or empty curves and ciphersuites take the defaults below;
// they are what newSslContext applies in FIPS mode.  debug has no effect.
// True when FIPS mode became active in this call.  On any failure the layer
// stays usable without FIPS: the default provider serves every digest, cipher
// and TLS context as before.
bool enableFipsMode(const char* moduleDirectory, bool debug, const char* curves, const char* ciphersuites);
bool isFipsModeActive();

// The TLS groups and TLS 1.3 ciphersuites kept by enableFipsMode; empty until
// it ran.
std::string fipsCurves();
std::string fipsCiphersuites();

// Defaults of enableFipsMode: the NIST curves and AES-GCM suites that FIPS
// 140-3 approves, strongest first.
inline constexpr const char* kDefaultFipsCurves = "secp521r1:secp384r1:secp256r1";
inline constexpr const char* kDefaultFipsCiphersuites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";
// The module file name inside the module directory.
inline constexpr const char* kFipsModuleFileName = "hcx-fips.so";

// OpenSSL_version(OPENSSL_VERSION), or "unknown" when that is empty.
std::string getOpenSslVersion();

// An OSSL_trace_set_callback sink: logs each written trace text at debug level
// under the tag "OSSL-%02d" (the category), cut to 1022 characters and without
// one trailing line feed.  Returns count.  Not registered by the layer.
size_t openSslTraceSink(const char* text, size_t count, int category, int command, void* data);

namespace detail
{
// The OpenSSL configuration text that loads the FIPS provider module at
// modulePath with its MAC (hex), as enableFipsMode feeds it to the library.
std::string fipsConfigurationText(const std::string& modulePath, const char* moduleMac);
// enableFipsMode with the module MAC given instead of the built-in one, so the
// refusal of a wrong MAC can be shown.  Same once-per-process rule.
bool enableFipsModeWithMac(const char* moduleDirectory, const char* moduleMac, const char* curves,
                           const char* ciphersuites);
// The clock of the root CA cache (steady milliseconds); null restores the
// real one.  Tests only.
void setCacheClock(int64_t (*nowMs)());
// The resolvers kept by initialize.
CertificateResolver certificateResolver();
CertificateResolver privateKeyResolver();
} // namespace detail

} // namespace Crypto
