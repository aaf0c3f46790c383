#include "crypto/PlatformCa.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <sys/stat.h>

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
        if (X509_STORE_load_locations(store, path.c_str(), nullptr) == 1) {
            ++loaded;
        }
    }
    // A missing or unreadable bundle is expected on most systems; its errors
    // must not surface in the next TLS call's error queue.
    ERR_pop_to_mark();
    return loaded;
}
