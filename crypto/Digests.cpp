#include "crypto/Digests.hpp"

#include "runtime/Logger.hpp"
#include "runtime/utils/Text.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <atomic>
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
    std::FILE* file = std::fopen(path.c_str(), "rbe");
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

// Bumped in every forked child: a thread's buffer filled under another
// generation belongs to the parent and must not be handed out again.
std::atomic<uint64_t> g_forkGeneration{0};

void countFork()
{
    g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

// 128 IVs per refill: the generator's system call and locking amortised to
// a few nanoseconds per packet, 2 KiB per thread that encrypts.
constexpr size_t kRandomBlockBytes = 2048;

struct RandomBuffer
{
    uint8_t bytes[kRandomBlockBytes];
    size_t used = kRandomBlockBytes;  // nothing left to hand out
    uint64_t generation = 0;

    RandomBuffer()
    {
        // Registered once per process, before any buffer can be filled.
        [[maybe_unused]] static const bool registered = pthread_atfork(nullptr, nullptr, countFork) == 0;
    }
    ~RandomBuffer() { discard(); }

    void discard()
    {
        OPENSSL_cleanse(bytes, sizeof bytes);
        used = kRandomBlockBytes;
    }

    bool refill()
    {
        generation = g_forkGeneration.load(std::memory_order_relaxed);
        if (RAND_bytes(bytes, static_cast<int>(sizeof bytes)) != 1) {
            ERR_clear_error();
            discard();
            return false;
        }
        used = 0;
        return true;
    }
};

thread_local RandomBuffer t_random;

} // namespace

bool bufferedRandomBytes(uint8_t* out, size_t length)
{
    if (length > kRandomBlockBytes) {
        if (RAND_bytes(out, static_cast<int>(length)) != 1) {
            ERR_clear_error();
            return false;
        }
        return true;
    }
    RandomBuffer& buffer = t_random;
    if (buffer.generation != g_forkGeneration.load(std::memory_order_relaxed)) {
        buffer.discard();
    }
    if (kRandomBlockBytes - buffer.used < length && !buffer.refill()) {
        return false;
    }
    std::memcpy(out, buffer.bytes + buffer.used, length);
    // Handed-out bytes are wiped from the buffer at once.
    OPENSSL_cleanse(buffer.bytes + buffer.used, length);
    buffer.used += length;
    return true;
}

namespace
{
template <typename T>
T randomValue()
{
    T value = 0;
    if (!bufferedRandomBytes(reinterpret_cast<uint8_t*>(&value), sizeof value)) {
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
