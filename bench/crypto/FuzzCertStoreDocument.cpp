// Feeds arbitrary text to the certificate store's document reader, then
// writes what it read and reads that again: the written form must read back
// to the same record.

#include "config/CertStoreRecords.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The reader takes a NUL-terminated text: the store passes its decrypted
    // document that way.
    const std::string text(reinterpret_cast<const char*>(data), size);
    ConfigurationObjects::CertStore document;
    if (!document.deserialize(text.c_str())) {
        return 0;
    }
    std::string written;
    if (!document.serialize(written)) {
        // Strings that are not valid UTF-8 cannot be written; the store
        // refuses to save such a document.
        return 0;
    }
    ConfigurationObjects::CertStore reread;
    if (!reread.deserialize(written.c_str()) || !(reread == document)) {
        std::fprintf(stderr, "written document does not read back the same: %s\n", written.c_str());
        std::abort();
    }
    return 0;
}
