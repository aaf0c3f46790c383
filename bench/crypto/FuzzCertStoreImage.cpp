// Feeds arbitrary bytes to the certificate store's image reader twice: as
// they are (nearly always stopped by the digest), and with a correct digest
// put in, so the password, decryption and document steps see them too.  A
// store that reads must describe itself and answer lookups.

#include "crypto/CertStore.hpp"
#include "crypto/Digests.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// The password of the seed corpus's stores.
const char kPassword[] = "F00D";

void readAndUse(const uint8_t* data, size_t size)
{
    CertStore store;
    const bool read = store.loadFromMemory(data, size, kPassword);
    if (read != store.isValid()) {
        std::fprintf(stderr, "the read result and the store's validity differ\n");
        std::abort();
    }
    ConfigurationObjects::CertStoreDescriptor descriptor;
    if (store.getDescriptor(descriptor, true) != read) {
        std::fprintf(stderr, "a store that read cannot describe itself (or the reverse)\n");
        std::abort();
    }
    for (const auto& element : descriptor.certificates) {
        std::string text;
        if (!store.getCertificatePem(element.id.c_str(), text) || text.empty()) {
            std::fprintf(stderr, "a described entry cannot be looked up\n");
            std::abort();
        }
    }
    store.getIdsForTags({"-ca", "-cadefault"});
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    readAndUse(data, size);
    if (size >= CertStore::kHeaderBytes) {
        // An exact-size copy: a read past the end still shows.
        std::vector<uint8_t> image(data, data + size);
        Crypto::Digester digester;
        if (!digester.initialize() || !digester.update(image.data(), CertStore::kDigestOffset)
            || !digester.update(image.data() + CertStore::kHeaderBytes, size - CertStore::kHeaderBytes)
            || !digester.finalize()) {
            std::abort();
        }
        std::memcpy(image.data() + CertStore::kDigestOffset, digester.getDigest(), CertStore::kDigestBytes);
        readAndUse(image.data(), image.size());
    }
    return 0;
}
