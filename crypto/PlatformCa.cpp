#include "crypto/PlatformCa.hpp"

#include "runtime/utils/Files.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <sys/stat.h>

namespace
{

// Adds the certificates and revocation lists of one PEM bundle to store, as
// X509_STORE_load_locations would, and returns how many were added.  The
// file is read here because OpenSSL's own fopen leaves its descriptor open
// across an exec, and the root store is rebuilt while the daemon is running
// status commands from another thread.
int addPemBundle(X509_STORE* store, const std::string& path)
{
    const std::string text = Utils::readFileWithin(path, Utils::kMaxTextFileBytes);
    if (text.empty()) {
        return 0;
    }
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (bio == nullptr) {
        return 0;
    }
    // An empty password: an encrypted key in the bundle is skipped instead of
    // asking for one on the terminal.
    char noPassword[] = "";
    STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, noPassword);
    BIO_free(bio);
    int added = 0;
    bool failed = false;
    for (int i = 0; i < sk_X509_INFO_num(items) && !failed; ++i) {
        const X509_INFO* item = sk_X509_INFO_value(items, i);
        if (item->x509 != nullptr) {
            failed = X509_STORE_add_cert(store, item->x509) != 1;
            added += failed ? 0 : 1;
        }
        if (item->crl != nullptr && !failed) {
            failed = X509_STORE_add_crl(store, item->crl) != 1;
            added += failed ? 0 : 1;
        }
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    return added;
}

} // namespace

void PlatformGetDefaultCaLocations(std::vector<std::string>& list)
{
    static const char* const kLocations[] = {
        "/etc/ssl/certs/ca-certificates.crt",
        "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/cert.pem",
        "/etc/ssl/certs",
        "/usr/local/share/ca-certificates",
        "/usr/share/ca-certificates",
        "/etc/pki/tls/certs",
        "/etc/pki/ca-trust/source/anchors",
        "/etc/ca-certificates/trust-source/anchors",
        "/etc/ca-certificates/extracted",
    };
    for (const char* location : kLocations) {
        list.emplace_back(location);
    }
}

int PlatformLoadCaFilesIntoStore(X509_STORE* store, const std::vector<std::string>* list)
{
    if (store == nullptr || list == nullptr) {
        return 0;
    }
    int loaded = 0;
    ERR_set_mark();
    for (const std::string& path : *list) {
        // A folder opens as a file on Linux and then reads as nothing; it is
        // skipped up front so it never counts.
        struct stat info = {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        if (addPemBundle(store, path) > 0) {
            ++loaded;
        }
    }
    // A missing or unreadable bundle is expected on most systems; its errors
    // must not surface in the next TLS call's error queue.
    ERR_pop_to_mark();
    return loaded;
}
