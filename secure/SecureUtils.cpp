#include "secure/SecureUtils.hpp"

#include "crypto/Digests.hpp"
#include "runtime/utils/Guid.hpp"

#include <climits>
#include <cstdio>
#include <cstring>

namespace Utils
{

namespace
{
// Bytes read from the kernel's UUID file: a 36-character UUID and its line
// end fit with room to spare.
constexpr size_t kUuidReadBytes = 64;
} // namespace

void randomBytes(uint8_t* bytes, size_t length)
{
    if (bytes == nullptr) {
        return;
    }
    // Whole bytes from the generator: reducing wider values modulo 255 would
    // skew the distribution and never yield 0xFF.
    size_t done = 0;
    while (done < length) {
        const int chunk = static_cast<int>(length - done < INT_MAX ? length - done : INT_MAX);
        if (Crypto::getRandomBytes(bytes + done, chunk) != 1) {
            std::memset(bytes, 0, length);
            return;
        }
        done += static_cast<size_t>(chunk);
    }
}

std::string newGuidString()
{
    uint8_t guid[kGuidBytes] = {};
    bool parsed = false;
    if (std::FILE* file = std::fopen("/proc/sys/kernel/random/uuid", "re")) {
        char text[kUuidReadBytes + 1] = {};
        const size_t got = std::fread(text, 1, kUuidReadBytes, file);
        std::fclose(file);
        text[got] = 0;
        text[std::strcspn(text, "\r\n")] = 0;
        parsed = got > 0 && parseGuid(text, guid);
    }
    if (!parsed) {
        randomBytes(guid, sizeof guid);
    }
    std::string out;
    guidToString(guid, out);
    return out;
}

std::string sha256Hex(const std::string& text)
{
    Crypto::Digester digester;
    if (!digester.initialize() || !digester.update(text.data(), text.size()) || !digester.finalize()) {
        return {};
    }
    return digester.getHexDigest();
}

} // namespace Utils
