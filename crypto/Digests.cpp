#include "crypto/Digests.hpp"

#include "runtime/Logger.hpp"
#include "runtime/utils/Text.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

namespace Crypto
{

namespace
{

const char kTag[] = "Crypto";

// Reads a file in blocks of this size: small enough for any thread's stack.
constexpr size_t kFileBlockBytes = 2048;

void logLastOpenSslError()
{
    logOpenSslError(ERR_get_error());
}

} // namespace

Digester::~Digester()
{
    EVP_MD_CTX_free(_context);
}

bool Digester::initialize()
{
    EVP_MD_CTX_free(_context);
    _context = EVP_MD_CTX_new();
    if (_context == nullptr || EVP_DigestInit_ex(_context, EVP_sha256(), nullptr) != 1) {
        logLastOpenSslError();
        EVP_MD_CTX_free(_context);
        _context = nullptr;
        return false;
    }
    return true;
}

bool Digester::update(const void* data, size_t length)
{
    if (_context == nullptr || EVP_DigestUpdate(_context, data, length) != 1) {
        logLastOpenSslError();
        return false;
    }
    return true;
}

bool Digester::finalize()
{
    if (_context == nullptr) {
        return false;
    }
    _digestLength = static_cast<uint32_t>(EVP_MD_get_size(EVP_sha256()));
    _digest = std::make_unique<uint8_t[]>(_digestLength);
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(_context, _digest.get(), &written) != 1) {
        logLastOpenSslError();
        return false;
    }
    _hexDigest = Utils::toHex(_digest.get(), _digestLength);
    return true;
}

void Digester::reset()
{
    EVP_MD_CTX_free(_context);
    _context = nullptr;
    _digest.reset();
    _digestLength = 0;
}

std::string sha256FileHex(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return {};
    }
    Digester digester;
    if (!digester.initialize()) {
        std::fclose(file);
        return {};
    }
    uint8_t block[kFileBlockBytes];
    for (;;) {
        size_t got = std::fread(block, 1, sizeof block, file);
        if (got > 0) {
            // A failed update is logged by the digester; the digest then
            // fails at finalize or is of what was added, as OpenSSL decides.
            digester.update(block, got);
        }
        if (got < sizeof block) {
            break;
        }
    }
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed || !digester.finalize()) {
        return {};
    }
    return digester.getHexDigest();
}

uint8_t* sha1(const void* data, size_t length, uint8_t* out)
{
    if (out == nullptr || (data == nullptr && length > 0)) {
        return nullptr;
    }
    if (EVP_Digest(data, length, out, nullptr, EVP_sha1(), nullptr) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return out;
}

int getRandomBytes(uint8_t* buffer, int length)
{
    return RAND_bytes(buffer, length);
}

namespace
{
template <typename T>
T randomValue()
{
    T value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
        // A half-filled value is not random either: report the documented 0.
        value = 0;
        ERR_clear_error();
    }
    return value;
}
} // namespace

uint16_t randomU16()
{
    return randomValue<uint16_t>();
}

uint32_t randomU32()
{
    return randomValue<uint32_t>();
}

uint64_t randomU64()
{
    return randomValue<uint64_t>();
}

void logOpenSslError(unsigned long code)
{
    char text[1024] = {};
    ERR_error_string_n(code, text, sizeof text);
    LOGE(kTag, "%s", text);
}

void ByteArray::assign(const void* bytes, size_t length)
{
    data = std::make_unique<uint8_t[]>(length > 0 ? length : 1);
    if (length > 0) {
        std::memcpy(data.get(), bytes, length);
    }
    allocated = length;
    used = length;
}

} // namespace Crypto

int safeSnprintf(char* buffer, size_t size, const char* format, ...)
{
    if (buffer == nullptr || size == 0) {
        return -1;
    }
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    if (written >= 0 && static_cast<size_t>(written) < size) {
        return written;
    }
    buffer[size - 1] = '\0';
    return -1;
}
