#include "crypto/CryptoSetup.hpp"

#include "crypto/FipsModule.h"
#include "crypto/PlatformCa.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Text.hpp"
#include "runtime/utils/Time.hpp"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/trace.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Crypto
{

namespace
{

const char kTag[] = "Crypto";

// The root CA cache lives this long from its build, so a changed system
// bundle is picked up within a minute without reloading it per connection.
constexpr int64_t kRootCacheLifetimeMs = 60000;

// The longest module directory kept (PATH_MAX less the terminator).
constexpr size_t kMaxModuleDirectory = 4095;

// Variables through which the environment could point OpenSSL at another
// configuration, module folder, CA set or CPU feature mask than the ones the
// layer chooses.
const char* const kScrubbedVariables[] = {
    "OPENSSL_CONF",  "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES", "SSL_CERT_FILE",
    "SSL_CERT_DIR",  "OPENSSL_ia32cap",      "RANDFILE",        "QLOGDIR",         "OSSL_QFILTER",
};

struct LayerState
{
    // Flags are read on any thread without a lock.
    std::atomic<bool> onceGuard{false};
    std::atomic<bool> initialized{false};
    std::atomic<bool> fipsAttempted{false};
    std::atomic<bool> fipsActive{false};
    std::atomic<CertificateResolver> certificateResolver{nullptr};
    std::atomic<CertificateResolver> privateKeyResolver{nullptr};

    // Written by enableFipsMode during start-up; read by TLS set-up after it.
    std::string fipsModuleDirectory;
    std::string fipsCurves;
    std::string fipsCiphersuites;

    // Guards everything below: the path list is read by a rebuild on any
    // thread, so a late setRootCaPaths must not race it.
    std::mutex cacheMutex;
    std::vector<std::string> rootCaPaths;
    X509_STORE* cachedRoots = nullptr;
    int64_t cacheBuildMs = 0;
    int64_t (*cacheClock)() = nullptr;
};

LayerState& state()
{
    // Never destroyed: threads that outlive main may still log or append.
    static LayerState* s = new LayerState;
    return *s;
}

int64_t cacheNowMs(LayerState& s)
{
    return s.cacheClock != nullptr ? s.cacheClock() : Utils::steadyNowMs();
}

// The cached root store, rebuilt when missing or expired.  Caller holds the
// cache mutex.  `who` names the operation in the log lines.
X509_STORE* cachedRootsLocked(LayerState& s, const char* who)
{
    int64_t now = cacheNowMs(s);
    if (s.cachedRoots != nullptr) {
        if (now - s.cacheBuildMs <= kRootCacheLifetimeMs) {
            LOGD(kTag, "%s using cached store", who);
            return s.cachedRoots;
        }
        LOGD(kTag, "%s cache expired - will rebuild", who);
        X509_STORE_free(s.cachedRoots);
        s.cachedRoots = nullptr;
    }
    s.cacheBuildMs = cacheNowMs(s);
    LOGD(kTag, "%s rebuilding cache", who);
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        LOGE(kTag, "%s: X509_STORE_new failed", who);
        return nullptr;
    }
    int count = PlatformLoadCaFilesIntoStore(store, &s.rootCaPaths);
    if (count <= 0) {
        LOGW(kTag, "%s failed to cache any root CA certificates", who);
        X509_STORE_free(store);
        return nullptr;
    }
    LOGD(kTag, "%s cached %d root CA certificates/bundles", who, count);
    s.cachedRoots = store;
    return store;
}

template <typename Visit>
void forEachCachedRoot(const char* who, Visit visit)
{
    LayerState& s = state();
    std::lock_guard<std::mutex> lock(s.cacheMutex);
    X509_STORE* roots = cachedRootsLocked(s, who);
    if (roots == nullptr) {
        return;
    }
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(roots);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
        if (X509_OBJECT_get_type(object) == X509_LU_X509) {
            visit(X509_OBJECT_get0_X509(object));
        }
    }
}

// What a failed FIPS switch leaves behind: the "null" provider we loaded
// stops OpenSSL from falling back to its default provider, so without this
// every later digest, cipher and TLS context would fail.  The default
// provider is loaded explicitly and kept for the life of the process.
void restoreDefaultProvider(OSSL_PROVIDER* nullProvider, OSSL_PROVIDER* fips, OSSL_PROVIDER* base)
{
    if (OSSL_PROVIDER_load(nullptr, "default") == nullptr) {
        LOGF(kTag, "OSSL_PROVIDER_load (default) failed");
    }
    EVP_default_properties_enable_fips(nullptr, 0);
    OSSL_PROVIDER_unload(base);
    OSSL_PROVIDER_unload(fips);
    OSSL_PROVIDER_unload(nullProvider);
    ERR_clear_error();
}

bool enableFips(const char* moduleDirectory, const char* moduleMac, const char* curves, const char* ciphersuites)
{
    LayerState& s = state();
    if (!s.initialized.load()) {
        return false;
    }
    if (s.fipsAttempted.exchange(true)) {
        return false;
    }

    s.fipsModuleDirectory = moduleDirectory != nullptr ? moduleDirectory : "";
    if (s.fipsModuleDirectory.size() > kMaxModuleDirectory) {
        s.fipsModuleDirectory.resize(kMaxModuleDirectory);
    }
    s.fipsCurves = curves != nullptr && curves[0] != '\0' ? curves : kDefaultFipsCurves;
    s.fipsCiphersuites = ciphersuites != nullptr && ciphersuites[0] != '\0' ? ciphersuites : kDefaultFipsCiphersuites;
    s.fipsActive = false;

    std::string modulePath =
        Utils::replaceAll(s.fipsModuleDirectory + "/" + kFipsModuleFileName, "\\", "/");
    std::string configuration = detail::fipsConfigurationText(modulePath, moduleMac != nullptr ? moduleMac : "");
    LOGI(kTag, "loading fips module '%s'\n%s", modulePath.c_str(), configuration.c_str());

    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        LOGF(kTag, "BIO_new failed\n");
        return false;
    }

    // Loaded first so that OpenSSL cannot fall back on its default provider
    // behind the FIPS one: in FIPS mode only approved algorithms may serve.
    OSSL_PROVIDER* nullProvider = OSSL_PROVIDER_load(nullptr, "null");
    OSSL_PROVIDER* fips = nullptr;
    OSSL_PROVIDER* base = nullptr;
    CONF* conf = nullptr;

    if (BIO_puts(bio, configuration.c_str()) <= 0) {
        LOGF(kTag, "BIO_puts failed\n");
    } else if ((conf = NCONF_new_ex(nullptr, nullptr)) == nullptr || NCONF_load_bio(conf, bio, nullptr) != 1) {
        // Nothing to add to what follows: the text is ours and always parses.
    } else if (CONF_modules_load(conf, nullptr, 0) != 1) {
        LOGF(kTag, "CONF_modules_load failed");
    } else if ((fips = OSSL_PROVIDER_load(nullptr, "fips")) == nullptr) {
        LOGF(kTag, "OSSL_PROVIDER_load (fips) failed");
    } else if ((base = OSSL_PROVIDER_load(nullptr, "base")) == nullptr) {
        LOGF(kTag, "OSSL_PROVIDER_load (base) failed");
    } else if (EVP_default_properties_enable_fips(nullptr, 1) != 1) {
        LOGF(kTag, "EVP_default_properties_enable_fips failed");
    } else {
        s.fipsActive = true;
    }
    NCONF_free(conf);
    BIO_free(bio);

    if (!s.fipsActive) {
        restoreDefaultProvider(nullProvider, fips, base);
    }
    // On success the providers stay loaded for the life of the process.
    return s.fipsActive;
}

} // namespace

bool initialize(CertificateResolver certificateResolver, CertificateResolver privateKeyResolver)
{
    LayerState& s = state();
    if (s.onceGuard.exchange(true)) {
        return s.initialized.load();
    }
    for (const char* name : kScrubbedVariables) {
        ::unsetenv(name);
    }
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);

    s.fipsActive = false;
    s.certificateResolver = certificateResolver;
    s.privateKeyResolver = privateKeyResolver;
    {
        std::lock_guard<std::mutex> lock(s.cacheMutex);
        X509_STORE_free(s.cachedRoots);
        s.cachedRoots = nullptr;
        s.cacheBuildMs = 0;
        s.rootCaPaths.clear();
    }
    s.initialized = true;
    return true;
}

void deinitialize()
{
    LayerState& s = state();
    s.onceGuard = false;
    s.initialized = false;
    s.fipsActive = false;
    std::lock_guard<std::mutex> lock(s.cacheMutex);
    s.rootCaPaths.clear();
    X509_STORE_free(s.cachedRoots);
    s.cachedRoots = nullptr;
}

bool isInitialized()
{
    return state().initialized.load();
}

void setRootCaPaths(const std::vector<std::string>* paths)
{
    LayerState& s = state();
    if (!s.initialized.load()) {
        return;
    }
    std::vector<std::string> fresh;
    if (paths == nullptr) {
        PlatformGetDefaultCaLocations(fresh);
    } else {
        fresh = *paths;
    }
    std::lock_guard<std::mutex> lock(s.cacheMutex);
    s.rootCaPaths = std::move(fresh);
}

void appendCachedCaCertificates(X509_STORE* target)
{
    if (target == nullptr) {
        return;
    }
    forEachCachedRoot("appendCachedCaCertificates", [target](X509* certificate) {
        X509_STORE_add_cert(target, certificate);
    });
}

void appendCachedCaCertificatesAsPem(std::string& out)
{
    forEachCachedRoot("appendCachedCaCertificatesAsPem", [&out](X509* certificate) {
        std::string pem;
        BIO* bio = BIO_new(BIO_s_mem());
        if (bio != nullptr && PEM_write_bio_X509(bio, certificate) == 1) {
            char* data = nullptr;
            long length = BIO_get_mem_data(bio, &data);
            if (length > 0) {
                pem.assign(data, static_cast<size_t>(length));
            }
        }
        BIO_free(bio);
        if (!pem.empty()) {
            if (!out.empty()) {
                out += "\n";
            }
            out += pem;
        }
    });
}

bool enableFipsMode(const char* moduleDirectory, bool /*debug*/, const char* curves, const char* ciphersuites)
{
    return enableFips(moduleDirectory, CORVEL_FIPS_MODULE_MAC, curves, ciphersuites);
}

bool isFipsModeActive()
{
    return state().fipsActive.load();
}

std::string fipsCurves()
{
    return state().fipsCurves;
}

std::string fipsCiphersuites()
{
    return state().fipsCiphersuites;
}

std::string getOpenSslVersion()
{
    const char* version = OpenSSL_version(OPENSSL_VERSION);
    return version != nullptr && version[0] != '\0' ? version : "unknown";
}

size_t openSslTraceSink(const char* text, size_t count, int category, int command, void* /*data*/)
{
    if (command != OSSL_TRACE_CTRL_WRITE || count == 0 || text == nullptr) {
        return count;
    }
    char buffer[1024] = {};
    size_t limit = count < 1022 ? count : 1022;
    size_t length = strnlen(text, limit);
    std::memcpy(buffer, text, length);
    if (length > 0 && buffer[length - 1] == '\n') {
        buffer[length - 1] = '\0';
    }
    char tag[16];
    std::snprintf(tag, sizeof tag, "OSSL-%02d", category);
    LOGD(tag, "%s", buffer);
    return count;
}

namespace detail
{

std::string fipsConfigurationText(const std::string& modulePath, const char* moduleMac)
{
    return std::string("openssl_conf = openssl_init\n"
                       "config_diagnostics = 1\n"
                       "[openssl_init]\n"
                       "providers = provider_sect\n"
                       "[provider_sect]\n"
                       "fips = fips_sect\n"
                       "[fips_sect]\n"
                       "activate = 1\n"
                       "conditional-errors = 1\n"
                       "security-checks = 1\n"
                       "module = ")
        + modulePath + "\nmodule-mac = " + moduleMac + "\n";
}

bool enableFipsModeWithMac(const char* moduleDirectory, const char* moduleMac, const char* curves,
                           const char* ciphersuites)
{
    return enableFips(moduleDirectory, moduleMac, curves, ciphersuites);
}

void setCacheClock(int64_t (*nowMs)())
{
    LayerState& s = state();
    std::lock_guard<std::mutex> lock(s.cacheMutex);
    s.cacheClock = nowMs;
}

CertificateResolver certificateResolver()
{
    return state().certificateResolver.load();
}

CertificateResolver privateKeyResolver()
{
    return state().privateKeyResolver.load();
}

} // namespace detail

} // namespace Crypto
