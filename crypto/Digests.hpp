#pragma once

// The smallest primitives of the crypto layer: the SHA-256 digester, digests
// of files and buffers, random values, a small owned byte buffer, a bounded
// formatter and the logging of OpenSSL's error codes.
//
// SHA-256, SHA-1 and random values come from OpenSSL (EVP, RAND); MD5 is the
// layer's own code, so md5Hex keeps working while FIPS mode withholds MD5
// from OpenSSL.  Hex text is upper case, two digits per byte.
//
// Threads: the free functions may be called from any thread.  A Digester or
// a ByteArray belongs to one thread at a time.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/types.h>

namespace Crypto
{

// Incremental SHA-256: initialize, update any number of times, finalize.
// OpenSSL failures are logged (logOpenSslError) and reported as false.
class Digester
{
public:
    Digester() = default;
    virtual ~Digester();
    Digester(const Digester&) = delete;
    Digester& operator=(const Digester&) = delete;

    // A new context with SHA-256 started on it (a previous one is released).
    bool initialize();
    // Valid only after a successful initialize; false otherwise.
    bool update(const void* data, size_t length);
    // Completes the digest: length 32, the bytes and their hex text.  On
    // failure the hex text is left as it was.
    bool finalize();

    // 0 until finalize, then 32.
    uint32_t getDigestLength() const { return _digestLength; }
    // Owned by the digester; null before finalize and after reset.
    const uint8_t* getDigest() const { return _digest.get(); }
    // 64 upper-case hex digits after finalize (owned by the digester); kept
    // across reset until the next finalize.
    const char* getHexDigest() const { return _hexDigest.c_str(); }

    // Releases the context and the digest bytes; the digester may be
    // initialised again.
    void reset();

private:
    EVP_MD_CTX* _context = nullptr;
    std::unique_ptr<uint8_t[]> _digest;
    uint32_t _digestLength = 0;
    std::string _hexDigest;
};

// SHA-256 of the file's bytes as hex; empty when it cannot be opened or
// digested.
std::string sha256FileHex(const std::string& path);

// MD5 (RFC 1321) of length bytes as 32 hex digits; any length, 0 included.
// Computed here, so it answers in FIPS mode as well.  MD5 is not a security
// function: callers use it only for identifiers and checksums.
std::string md5Hex(const void* data, size_t length);

// SHA-1 of length bytes into out (20 bytes); returns out, or null on failure.
uint8_t* sha1(const void* data, size_t length, uint8_t* out);

// RAND_bytes into buffer: 1 on success.
int getRandomBytes(uint8_t* buffer, int length);
// The same generator's output drawn through a buffer of this thread's own,
// filled in blocks so a packet's IV costs no system call.  The buffer is
// never shared between threads, is discarded in a forked child (parent and
// child never hand out the same bytes) and after any failure.  False when
// the generator fails; out is then unspecified.
bool bufferedRandomBytes(uint8_t* out, size_t length);
// Random values of the type's width; 0 when the generator fails (not
// reported otherwise).
uint16_t randomU16();
uint32_t randomU32();
uint64_t randomU64();

// Logs OpenSSL's text for the error code at error level under "Crypto".
void logOpenSslError(unsigned long code);

// An owned byte buffer: `data` holds `allocated` bytes, of which the first
// `used` are meaningful.  Its owner fills it; the layer reads data and used.
class ByteArray
{
public:
    ByteArray() = default;
    virtual ~ByteArray() = default;
    ByteArray(const ByteArray&) = delete;
    ByteArray& operator=(const ByteArray&) = delete;

    // Replaces the contents with a copy of length bytes.
    void assign(const void* bytes, size_t length);

    std::unique_ptr<uint8_t[]> data;
    uint64_t allocated = 0;
    uint64_t used = 0;
};

} // namespace Crypto

// vsnprintf into buffer: the length written, or -1 (writing nothing) for a
// null buffer or size 0, or -1 with buffer[size - 1] = NUL when the text was
// cut or could not be formatted.
int safeSnprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
