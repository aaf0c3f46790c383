/*
 * Reads and writes 16-bit PCM WAVE files that may also carry a JSON description, a certificate and
 * a signature. Writing builds the whole image in memory, feeding the signer as chunks are
 * appended, then replaces the target file in one step. Reading walks a file or a memory image
 * through one common reader: it first looks for the certificate, then checks the RIFF header, then
 * takes the chunks in file order while feeding the verifier, and finally checks the signature and
 * hands over the audio. Writer and reader must feed exactly the same bytes in the same order: the
 * form type "WAVE" and every chunk with its header and padding, except the signature chunk. The
 * RIFF id and total size stay outside the signature.
 */
#include "engine/audio/RiffFile.hpp"

#include "crypto/SigningInterfaces.hpp"

#include "runtime/Logger.hpp"
#include "runtime/utils/AtomicFile.hpp"
#include "runtime/utils/Files.hpp"
#include "runtime/utils/Text.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

namespace RiffUtils
{

namespace
{

using RiffUtils::kTag;

// A four-byte id followed by a 32-bit little-endian size that does not count these eight bytes.
constexpr size_t kChunkHeaderBytes = 8;
// Bytes an unknown chunk is fed to a verifier in, so its size never decides
// an allocation.
constexpr size_t kFeedBlockBytes = 64 * 1024;
// Bytes of audio read at a time: a file of hundreds of megabytes is read in
// steps, so a caller that is told to stop need not wait for all of it.
constexpr size_t kAudioBlockBytes = 1024 * 1024;

uint32_t readLe32(const uint8_t* p)
{
    // Each byte is widened to unsigned before its shift, since a top byte of 0x80 or more shifted
    // as an int would reach the sign bit. The bytes 10 00 00 00 (hex) give 16 on a host of either
    // byte order.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t readLe16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void putLe32(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

void putLe16(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

bool idIs(const uint8_t* id, const char* name)
{
    // Ids in a file have no terminator, so exactly four bytes are compared. The blank in "fmt "
    // and "sig " is part of the id.
    return std::memcmp(id, name, 4) == 0;
}

// An id from a file as printable characters for a log line.
char printable(uint8_t c)
{
    return std::isprint(c) ? static_cast<char>(c) : '?';
}

// Text chunks are written with their terminator and perhaps a pad byte. Cutting at the first NUL
// removes both, and text without a NUL is taken whole.
std::string textUpToNul(const uint8_t* data, size_t length)
{
    // An empty chunk's buffer may be null, which memchr must never see.
    if (length == 0) {
        return {};
    }
    const void* nul = std::memchr(data, 0, length);
    size_t used = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : length;
    return std::string(reinterpret_cast<const char*>(data), used);
}

// ---- Sources ---------------------------------------------------------------

// Random-access bytes the reader walks: a file or an image in memory.
class Source
{
public:
    // Sources are used through this base, so the reader has one code path for files and memory. It
    // keeps only a reference, and the source has to outlive it.
    virtual ~Source() = default;
    virtual uint64_t size() const = 0;
    // Exactly n bytes from offset, or false.
    virtual bool read(uint64_t offset, void* out, size_t n) = 0;
};

class MemorySource : public Source
{
public:
    explicit MemorySource(std::span<const uint8_t> bytes) : _bytes(bytes) {}
    uint64_t size() const override { return _bytes.size(); }
    bool read(uint64_t offset, void* out, size_t n) override
    {
        // The offset is tested first so that the subtraction cannot wrap. With 16 bytes and offset
        // 10, a read of 6 passes and a read of 7 fails.
        if (offset > _bytes.size() || n > _bytes.size() - offset) {
            return false;
        }
        if (n > 0) {
            std::memcpy(out, _bytes.data() + offset, n);
        }
        return true;
    }

private:
    std::span<const uint8_t> _bytes;
};

// Borrows the descriptor: readRiff opens and closes it. The size is the one measured at opening,
// and every bounds check of the reader works from it.
class FileSource : public Source
{
public:
    FileSource(int fd, uint64_t size) : _fd(fd), _size(size) {}
    uint64_t size() const override { return _size; }
    bool read(uint64_t offset, void* out, size_t n) override
    {
        auto* at = static_cast<uint8_t*>(out);
        while (n > 0) {
            // pread takes its own offset, so the certificate pass and the chunk pass can both
            // start from the front without seeking. It may return fewer bytes than asked, hence
            // the loop.
            ssize_t got = ::pread(_fd, at, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // Zero means the file ended before n bytes were read, for instance because it shrank
            // after its size was taken. That counts as a failure just as an error does.
            if (got <= 0) {
                return false;
            }
            at += got;
            offset += static_cast<uint64_t>(got);
            n -= static_cast<size_t>(got);
        }
        return true;
    }

private:
    int _fd;
    uint64_t _size;
};

// ---- Reader ----------------------------------------------------------------

struct Outputs
{
    // A null pointer here means the caller does not want that value; the checks of the file run
    // all the same. Most values are stored while the chunks are walked, so after a failed read
    // some may already be set, and the result of the call decides whether they count.
    int32_t* channels;
    int32_t* sampleRate;
    std::vector<int16_t>* samples;
    size_t* sampleCount;
    std::string* json;
    std::string* certificatePem;
    std::string* signatureHex;
};

// Serves one read: the seen flags and the gathered audio are never reset, so a second file needs a
// new Reader.
class Reader
{
public:
    Reader(Source& source, const char* name, IVerifier* verifier, const Outputs& out,
           const std::function<bool()>& keepGoing)
        : _source(source), _name(name), _verifier(verifier), _out(out), _keepGoing(keepGoing)
    {
    }

    bool read()
    {
        // The order matters and the first failure ends the read. The verifier must be started with
        // the certificate before any byte is fed to it, and the signature can be checked only
        // after the last chunk.
        return certificatePass() && headerPass() && chunkPass() && finish();
    }

    bool hadJsonChunk() const { return _haveJson; }
    int32_t channels() const { return _channels; }
    int32_t sampleRate() const { return _sampleRate; }
    size_t sampleCount() const { return _audioBytes / 2; }

private:
    void feed(const void* data, size_t length)
    {
        // Lets the chunk readers feed unconditionally: without a verifier this does nothing, and
        // empty data, whose pointer may be null, is never passed on.
        if (_verifier != nullptr && length > 0) {
            _verifier->update(data, length);
        }
    }

    // A text chunk's data and pad byte, after the size checks.
    bool readText(uint64_t offset, uint32_t size, uint32_t pad, std::vector<uint8_t>& data)
    {
        // The size is widened before the pad is added, so the sum cannot wrap at 32 bits. Callers
        // compare the size with the text limit first, because this allocates whatever it is told.
        data.resize(static_cast<size_t>(size) + pad);
        return _source.read(offset, data.data(), data.size());
    }

    bool refuseOversized(const uint8_t* id, uint64_t size, uint64_t limit)
    {
        LOGE(kTag, "'%s' has a '%c%c%c%c' chunk of %lu bytes, more than the %lu bytes allowed", _name,
             printable(id[0]), printable(id[1]), printable(id[2]), printable(id[3]),
             static_cast<unsigned long>(size), static_cast<unsigned long>(limit));
        return false;
    }

    // The pad byte after a chunk of odd size, when the file holds one: files
    // of other tools carry it uncounted; a last chunk may lack it.
    static uint32_t padAfter(uint32_t size, uint64_t remainingAfterData)
    {
        // Needs the bytes left after the data, not after the header. An odd chunk of 5 bytes with
        // 3 bytes behind it has a pad; one that ends exactly at the end of the file has none.
        return (size & 1u) != 0 && remainingAfterData > 0 ? 1u : 0u;
    }

    // The writer puts the certificate behind the audio, yet the verifier needs it before the first
    // signed byte, so this pass jumps from header to header to find it. The first "cert" chunk
    // wins. A malformed structure merely ends the search, since the later passes examine it again
    // and report it. With neither a verifier nor a wish for the certificate, the pass is skipped.
    bool certificatePass()
    {
        if (_verifier == nullptr && _out.certificatePem == nullptr) {
            return true;
        }
        const uint64_t length = _source.size();
        uint8_t head[12];
        bool found = false;
        std::string certificate;
        if (length >= 12 && _source.read(0, head, 12) && idIs(head, "RIFF") && readLe32(head + 4) == length - 8 &&
            idIs(head + 8, "WAVE")) {
            uint64_t position = 12;
            // The position never passes the length: each size is compared with what is left before
            // it is added, and a pad is counted only when a byte remains. The unsigned subtraction
            // therefore cannot wrap.
            while (length - position >= kChunkHeaderBytes) {
                uint8_t chunk[kChunkHeaderBytes];
                if (!_source.read(position, chunk, sizeof(chunk))) {
                    break;
                }
                position += kChunkHeaderBytes;
                uint32_t size = readLe32(chunk + 4);
                if (size > length - position) {
                    break;
                }
                if (idIs(chunk, "cert")) {
                    if (size > kMaxTextChunkBytes) {
                        return refuseOversized(chunk, size, kMaxTextChunkBytes);
                    }
                    std::vector<uint8_t> data;
                    if (!readText(position, size, 0, data)) {
                        break;
                    }
                    certificate = textUpToNul(data.data(), data.size());
                    found = true;
                    break;
                }
                position += size;
                position += padAfter(size, length - position);
            }
        }
        if (found && _out.certificatePem != nullptr) {
            *_out.certificatePem = certificate;
        }
        // A missing certificate matters only when verification was asked for. A caller that wants
        // just the text gets a successful read and its string left untouched.
        if (_verifier != nullptr) {
            if (!found) {
                LOGE(kTag, "'%s' has no certificate", _name);
                return false;
            }
            // From here on the verifier accumulates whatever feed hands it, beginning with the
            // form type in headerPass.
            if (!_verifier->start(certificate.c_str())) {
                LOGE(kTag, "'%s' has an invalid certificate", _name);
                return false;
            }
        }
        return true;
    }

    bool headerPass()
    {
        const uint64_t length = _source.size();
        if (length < kChunkHeaderBytes) {
            LOGE(kTag, "'%s' has an invalid file size(1)", _name);
            return false;
        }
        uint8_t head[kChunkHeaderBytes];
        if (!_source.read(0, head, sizeof(head))) {
            LOGE(kTag, "cannot read chunk header (RIFF) from '%s'", _name);
            return false;
        }
        // Returns without a log line, unlike the other refusals here: the file is simply of
        // another kind.
        if (!idIs(head, "RIFF")) {
            return false;
        }
        uint32_t size = readLe32(head + 4);
        // The size field counts everything behind the first eight bytes, so a file of 244 bytes
        // must say 236. Both truncated files and files with bytes appended are refused here.
        if (size != length - 8) {
            LOGE(kTag, "'%s' has mismatched sizing remainingBytes=%zu, chunk.size=%u", _name,
                 static_cast<size_t>(length - 8), size);
            return false;
        }
        uint8_t format[4];
        if (!_source.read(8, format, sizeof(format))) {
            LOGE(kTag, "failed to read format FOURCC from '%s'", _name);
            return false;
        }
        if (!idIs(format, "WAVE")) {
            LOGE(kTag, "format of '%s' is not WAVE", _name);
            return false;
        }
        // The signature begins with these four bytes. The RIFF size cannot be part of it, because
        // it also counts the signature chunk, which is created after signing ends.
        feed(format, sizeof(format));
        return true;
    }

    bool chunkPass()
    {
        const uint64_t length = _source.size();
        // The 12 bytes of id, size and form type are known to exist, as headerPass has read them.
        uint64_t position = 12;
        while (position < length) {
            const uint64_t remaining = length - position;
            uint8_t header[kChunkHeaderBytes];
            // One to seven stray bytes after the last chunk cannot form a header and fail the
            // read.
            if (remaining < kChunkHeaderBytes || !_source.read(position, header, sizeof(header))) {
                LOGE(kTag, "cannot read chunk header from '%s'", _name);
                return false;
            }
            position += kChunkHeaderBytes;
            const uint32_t size = readLe32(header + 4);
            // Checked for every chunk before its reader runs, so those readers and the pad
            // calculation can rely on the data lying inside the file.
            if (size > length - position) {
                LOGE(kTag, "corruption detected in '%s'", _name);
                return false;
            }
            const uint32_t pad = padAfter(size, length - position - size);
            if (!readChunk(header, position, size, pad)) {
                return false;
            }
            // Chunk readers get the position by value, so the advance is the same whether a chunk
            // was read, fed or skipped.
            position += static_cast<uint64_t>(size) + pad;
        }
        return true;
    }

    bool readChunk(const uint8_t* header, uint64_t position, uint32_t size, uint32_t pad)
    {
        if (idIs(header, "sig ")) {
            return readSignature(header, position, size, pad);
        }
        if (idIs(header, "json")) {
            return readJson(header, position, size, pad);
        }
        if (idIs(header, "fmt ")) {
            return readFormat(header, position, size);
        }
        if (idIs(header, "data")) {
            return readData(header, position, size, pad);
        }
        // Without a verifier an unknown chunk is not even read; chunkPass just steps over it.
        if (_verifier == nullptr) {
            return true;
        }
        // Unknown chunks are covered by the signature too, and "cert" comes through here as well:
        // its earlier read was only to start the verifier, and its bytes are fed now, in file
        // order.
        feed(header, kChunkHeaderBytes);
        uint8_t block[kFeedBlockBytes];
        uint64_t left = static_cast<uint64_t>(size) + pad;
        while (left > 0) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof(block)));
            if (!_source.read(position, block, n)) {
                LOGE(kTag, "failed to read chunk %c%c%c%c from '%s'", printable(header[0]), printable(header[1]),
                     printable(header[2]), printable(header[3]), _name);
                return false;
            }
            feed(block, n);
            position += n;
            left -= n;
        }
        return true;
    }

    // "json" and "sig ": one each, not empty, within the text limit.  name
    // and duplicateName are what the messages call the chunk.
    bool readTextChunk(const uint8_t* header, const char* name, const char* duplicateName, bool& seen,
                       uint64_t position, uint32_t size, uint32_t pad, std::vector<uint8_t>& data)
    {
        // The flag is set only after a full read, and hadJsonChunk later relies on it to tell a
        // file with a description from one without.
        if (seen) {
            LOGE(kTag, "duplicate '%s' chunk from %s", duplicateName, _name);
            return false;
        }
        if (size == 0) {
            LOGE(kTag, "corrupted %s element '%s'", name, _name);
            return false;
        }
        if (size > kMaxTextChunkBytes) {
            return refuseOversized(header, size, kMaxTextChunkBytes);
        }
        if (!readText(position, size, pad, data)) {
            LOGE(kTag, "failed to read '%s' chunk from %s", name, _name);
            return false;
        }
        seen = true;
        return true;
    }

    // Held for the verification, not signed itself.
    bool readSignature(const uint8_t* header, uint64_t position, uint32_t size, uint32_t pad)
    {
        std::vector<uint8_t> data;
        if (!readTextChunk(header, "sig", "esig", _haveSignature, position, size, pad, data)) {
            return false;
        }
        // The length passed is the size without the pad byte, so an uncounted pad never becomes
        // part of the text.
        _signature = textUpToNul(data.data(), size);
        if (_out.signatureHex != nullptr) {
            *_out.signatureHex = _signature;
        }
        return true;
    }

    bool readJson(const uint8_t* header, uint64_t position, uint32_t size, uint32_t pad)
    {
        // The header is fed before the checks because the verifier must see bytes in file order.
        // If a check then fails the whole read fails, so the early feed has no effect on a result.
        feed(header, kChunkHeaderBytes);
        std::vector<uint8_t> data;
        if (!readTextChunk(header, "json", "json", _haveJson, position, size, pad, data)) {
            return false;
        }
        // The full buffer is fed, terminator and pad included, while the caller gets only the text
        // before the NUL.
        feed(data.data(), data.size());
        if (_out.json != nullptr) {
            *_out.json = textUpToNul(data.data(), size);
        }
        return true;
    }

    // A "fmt " chunk is always 16 bytes here, so it has no pad byte.
    bool readFormat(const uint8_t* header, uint64_t position, uint32_t size)
    {
        feed(header, kChunkHeaderBytes);
        if (_haveFormat) {
            LOGE(kTag, "duplicate 'fmt' chunk from %s", _name);
            return false;
        }
        // Only the plain 16-byte block is accepted; a longer one with extension fields is refused
        // even if its samples are PCM.
        if (size != 16) {
            LOGE(kTag, "invalid 'fmt' chunk size from %s", _name);
            return false;
        }
        uint8_t data[16];
        if (!_source.read(position, data, sizeof(data))) {
            LOGE(kTag, "failed to read 'fmt' chunk from %s", _name);
            return false;
        }
        feed(data, sizeof(data));
        // Little-endian fields at fixed offsets: format at 0, channels at 2, rate at 4 and bits
        // per sample at 14. The byte rate at 8 and the block size at 12 are neither used nor
        // compared.
        const uint16_t format = readLe16(data);
        const uint16_t channels = readLe16(data + 2);
        const uint32_t rate = readLe32(data + 4);
        const uint16_t bits = readLe16(data + 14);
        // The samples are taken as 16-bit PCM whatever the block says: any
        // other format would come back as noise reported as audio.
        if (format != 1 || bits != 16 || channels == 0 || rate == 0 ||
            rate > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
            LOGE(kTag, "'%s' is not 16-bit PCM audio (format %u, channels %u, rate %u, bits %u)", _name,
                 static_cast<unsigned>(format), static_cast<unsigned>(channels), rate, static_cast<unsigned>(bits));
            return false;
        }
        // Channels and rate are above zero from here on, which synthesisedDescription needs for
        // its division.
        _haveFormat = true;
        _channels = channels;
        _sampleRate = static_cast<int32_t>(rate);
        if (_out.channels != nullptr) {
            *_out.channels = _channels;
        }
        if (_out.sampleRate != nullptr) {
            *_out.sampleRate = _sampleRate;
        }
        return true;
    }

    // A file may hold several "data" chunks, and their bytes are joined in file order. The format
    // chunk may come before or after them, since finish is what asks for it.
    bool readData(const uint8_t* header, uint64_t position, uint32_t size, uint32_t pad)
    {
        feed(header, kChunkHeaderBytes);
        // The limit applies to the sum over all "data" chunks and is tested before the array
        // grows. The 64-bit sum cannot wrap.
        if (_audioBytes + size > kMaxAudioBytes) {
            return refuseOversized(header, _audioBytes + size, kMaxAudioBytes);
        }
        // Straight into the sample array, a block at a time; an odd last
        // byte (half a sample) is kept for the signature but not as audio.
        const uint64_t total = _audioBytes + size;
        // Rounded up so that an odd byte has room: 7 bytes need 4 elements. The write pointer is
        // taken after the resize, which may move the array, and starts just behind the audio of
        // earlier chunks.
        _audio.resize(static_cast<size_t>((total + 1) / 2));
        uint8_t* at = reinterpret_cast<uint8_t*>(_audio.data()) + _audioBytes;
        for (uint64_t done = 0; done < size;) {
            // Asked before each block, so 2.5 MiB of audio asks three times. An empty function
            // never stops the read.
            if (_keepGoing && !_keepGoing()) {
                // A stop asked for, not a fault of the file.
                LOGD(kTag, "stopped reading '%s' after %lu of its 'data' bytes", _name,
                     static_cast<unsigned long>(_audioBytes + done));
                return false;
            }
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, kAudioBlockBytes));
            if (!_source.read(position + done, at + done, n)) {
                LOGE(kTag, "failed to read 'data' chunk from %s", _name);
                return false;
            }
            done += n;
        }
        // The chunk is fed in one piece once all its blocks are in, still as file bytes; any
        // conversion to the host's byte order waits until finish.
        feed(at, size);
        // The pad byte is signed but not audio, so it is read apart from the array and left out of
        // the byte count.
        if (pad != 0) {
            uint8_t padByte = 0;
            if (!_source.read(position + size, &padByte, 1)) {
                LOGE(kTag, "failed to read 'data' chunk from %s", _name);
                return false;
            }
            feed(&padByte, 1);
        }
        _audioBytes += size;
        return true;
    }

    bool finish()
    {
        // A missing "data" chunk is accepted and gives zero samples, whereas a missing format
        // chunk leaves nothing to interpret samples with.
        if (!_haveFormat) {
            LOGE(kTag, "'%s' has no fmt chunk", _name);
            return false;
        }
        if (_out.sampleCount != nullptr) {
            *_out.sampleCount = static_cast<size_t>(_audioBytes / 2);
        }
        // The samples are handed over only after this check, so a file that fails verification
        // never delivers its audio.
        if (_verifier != nullptr && !verifySignature()) {
            return false;
        }
        if (_out.samples != nullptr) {
            // Drops the half sample of an odd total: 7 bytes leave 3 samples, the same number
            // reported as the sample count.
            _audio.resize(static_cast<size_t>(_audioBytes / 2));
            // On a big-endian host each element still holds its file bytes, so it is rebuilt from
            // them in place. Little-endian hosts compile none of this.
            if constexpr (std::endian::native != std::endian::little) {
                for (int16_t& sample : _audio) {
                    auto* bytes = reinterpret_cast<const uint8_t*>(&sample);
                    sample = static_cast<int16_t>(readLe16(bytes));
                }
            }
            *_out.samples = std::move(_audio);
        }
        return true;
    }

    bool verifySignature()
    {
        if (!_haveSignature) {
            LOGE(kTag, "cannot verify '%s' as it has no signature", _name);
            return false;
        }
        // Two hex digits make one byte, so an odd number of digits cannot be a signature. Refusing
        // empty text also keeps the buffer below from having no bytes.
        if (_signature.empty() || _signature.size() % 2 != 0) {
            LOGE(kTag, "'%s' has an invalid signature data length", _name);
            return false;
        }
        std::vector<uint8_t> signature(_signature.size() / 2);
        bool decoded = Utils::hexToBytes(_signature.c_str(), _signature.size(), signature.data()) == signature.size();
        // The tests run in this order: the text must decode to the full length, the verifier must
        // have met no error while being fed, and only then is the signature compared.
        if (!decoded || _verifier->hasError() || !_verifier->verify(signature.data(), signature.size())) {
            LOGE(kTag, "'%s' failed signature verification!", _name);
            return false;
        }
        return true;
    }

    Source& _source;
    const char* _name;
    IVerifier* _verifier;
    Outputs _out;
    std::function<bool()> _keepGoing;

    bool _haveJson = false;
    bool _haveFormat = false;
    bool _haveSignature = false;
    std::string _signature;
    int32_t _channels = 0;
    int32_t _sampleRate = 0;
    // The audio as read, little-endian; whole samples only at the end.
    std::vector<int16_t> _audio;
    uint64_t _audioBytes = 0;
};

// The description of a file that carries none: what a timeline event of it
// would say.  Built with the JSON writer: the path is the host's and may
// hold any character.
std::string synthesisedDescription(const std::string& path, const struct stat& info, int32_t channels,
                                   int32_t sampleRate, size_t sampleCount)
{
    // Samples count every channel: the duration is per channel.
    const double ms = static_cast<double>(sampleCount) * 1000.0 /
                      (static_cast<double>(sampleRate) * static_cast<double>(channels));
    // The modification time in milliseconds stands for the end of the recording, and the start is
    // found by going back by the duration. 48000 samples in stereo at 16000 Hz last 1500 ms.
    const uint64_t ended = static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000u +
                           static_cast<uint64_t>(info.st_mtim.tv_nsec) / 1000000u;
    const uint64_t durationMs = static_cast<uint64_t>(std::llround(ms));
    // A duration longer than the time since the epoch would wrap the unsigned subtraction, so the
    // start stays at 0 then.
    const uint64_t started = ended > durationMs ? ended - durationMs : 0;
    nlohmann::json event = {
        {"id", Utils::fileNameWithoutExtension(path)},
        {"groupId", Utils::secondPathElement(path)},
        {"type", 1},
        {"direction", 4},
        {"started", started},
        {"ended", ended},
        {"inProgress", false},
        {"audio", {{"ms", std::round(ms * 10.0) / 10.0}, {"samples", sampleCount}}},
        {"uri", "file://" + path},
    };
    nlohmann::json document = {{"corvelEvent", std::move(event)}};
    // Paths on disk need not be valid UTF-8, and the writer would throw on such bytes by default;
    // this handler substitutes them instead.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- Writer ----------------------------------------------------------------

// What a plain create would give a new file: 0666 less the process umask,
// read without changing it (umask() would change it for every thread).
mode_t creationMode()
{
    // Used when the status text cannot be read or has no such field; the result is then 0644.
    mode_t mask = 022;
    // "Umask:" is an early line (after Name), well inside the bound.
    const std::string status = Utils::readFileWithin("/proc/self/status", 4096);
    // The leading newline makes the name match only at the start of a line.
    static constexpr char kField[] = "\nUmask:";
    const size_t at = status.find(kField);
    if (at != std::string::npos) {
        // The value is octal and strtoul skips the blank before it: a field of 0027 gives a mask
        // of 027, hence a mode of 0640. The array size counts the terminating NUL, so one is taken
        // off to land right behind the colon.
        mask = static_cast<mode_t>(std::strtoul(status.c_str() + at + sizeof(kField) - 1, nullptr, 8)) & 0777;
    }
    return 0666 & ~mask;
}

// Appends a chunk: header (size padded to even), data, pad byte; all of it
// fed to the signer when there is one and counted in the running total.
void writeChunk(std::string& image, const char* id, const void* data, size_t length, uint64_t* running,
                ISigner* signer)
{
    // The size field includes the pad byte, so five bytes of data are stored as a chunk of size 6
    // and 14 bytes in all. Reading such a file therefore never finds an odd size.
    const size_t padded = length + (length & 1u);
    uint8_t header[kChunkHeaderBytes];
    std::memcpy(header, id, 4);
    putLe32(header + 4, static_cast<uint32_t>(padded));
    image.append(reinterpret_cast<const char*>(header), sizeof(header));
    // Remembered as an index, because the appends below may move the string's storage. The signer
    // gets its pointer only after the pad has been added.
    const size_t dataAt = image.size();
    if (length > 0) {
        image.append(static_cast<const char*>(data), length);
    }
    if (padded != length) {
        image.push_back('\0');
    }
    if (signer != nullptr) {
        signer->update(header, sizeof(header));
        if (padded > 0) {
            signer->update(image.data() + dataAt, padded);
        }
    }
    if (running != nullptr) {
        *running += sizeof(header) + padded;
    }
}

bool buildImage(const char* path, int32_t channels, int32_t sampleRate, const int16_t* samples, size_t sampleCount,
                const char* json, ISigner* signer, std::string& image)
{
    // The terminator is stored with the text, so an empty string still makes a chunk of one byte
    // plus padding, which the reader accepts as not empty.
    const size_t jsonLength = json != nullptr ? std::strlen(json) + 1 : 0;
    // Every size field is 32 bits: the whole file must stay below 4 GiB.
    const uint64_t limit = std::numeric_limits<uint32_t>::max() - 4096;
    // Arranged so that nothing wraps: the count is compared with half the limit before it is
    // doubled, and the second test subtracts an amount already known to fit.
    if (sampleCount > limit / 2 || jsonLength > limit - sampleCount * 2) {
        LOGE(kTag, "riff of %zu samples is too large for '%s'", sampleCount, path);
        return false;
    }
    // Covers the header, the JSON chunk with its pad, the format chunk and the audio. The
    // certificate and signature come on top and may make the string grow.
    image.reserve(12 + 8 + jsonLength + 1 + 24 + 8 + sampleCount * 2);
    uint64_t running = 0;
    // The length is explicit because the literal holds zero bytes. They keep the place of the
    // total size, which is filled in at the end.
    image.append("RIFF\0\0\0\0", 8);
    image.append("WAVE", 4);
    if (signer != nullptr) {
        signer->update("WAVE", 4);
    }
    // Counts what follows the first eight bytes. 100 mono samples without JSON or signer add up to
    // 4 + 24 + 208 = 236, in a file of 244 bytes.
    running += 4;
    if (json != nullptr) {
        writeChunk(image, "json", json, jsonLength, &running, signer);
    }
    uint8_t format[16];
    const uint16_t channelCount = static_cast<uint16_t>(channels);
    putLe16(format, 1);
    putLe16(format + 2, channelCount);
    putLe32(format + 4, static_cast<uint32_t>(sampleRate));
    // Bytes per second and, next, bytes per sample frame, both for two-byte samples: stereo at
    // 16000 Hz gives 64000 and 4.
    putLe32(format + 8, static_cast<uint32_t>(sampleRate) * channelCount * 2u);
    putLe16(format + 12, static_cast<uint16_t>(channelCount * 2u));
    putLe16(format + 14, 16);
    writeChunk(image, "fmt ", format, sizeof(format), &running, signer);

    if constexpr (std::endian::native == std::endian::little) {
        writeChunk(image, "data", samples, sampleCount * 2, &running, signer);
    } else {
        // The samples are converted into a copy first, so that the signer sees the little-endian
        // bytes that go into the file and the caller's array stays as it is.
        std::string data(sampleCount * 2, '\0');
        for (size_t i = 0; i < sampleCount; ++i) {
            putLe16(reinterpret_cast<uint8_t*>(data.data()) + 2 * i, static_cast<uint16_t>(samples[i]));
        }
        writeChunk(image, "data", data.data(), data.size(), &running, signer);
    }
    if (signer != nullptr) {
        const char* certificate = signer->getCertificatePem();
        if (certificate == nullptr) {
            LOGE(kTag, "no certificate available for '%s'", path);
            return false;
        }
        if (certificate[0] == 0) {
            LOGE(kTag, "no certificate data for '%s'", path);
            return false;
        }
        // Must come before finish so that the signature covers the certificate as well. The
        // terminator is written too, for textUpToNul to cut at.
        writeChunk(image, "cert", certificate, std::strlen(certificate) + 1, &running, signer);
        signer->finish();
        if (signer->hasError()) {
            LOGE(kTag, "no signature available for '%s'", path);
            return false;
        }
        const char* signature = signer->getSignatureHex();
        if (signature == nullptr) {
            LOGE(kTag, "no signature generated for '%s'", path);
            return false;
        }
        if (signature[0] == 0) {
            LOGE(kTag, "no signature data generated for '%s'", path);
            return false;
        }
        // No signer is passed, since the signature cannot cover itself, but the chunk still counts
        // towards the total size. The reader likewise keeps these bytes from its verifier.
        writeChunk(image, "sig ", signature, std::strlen(signature) + 1, &running, nullptr);
    }
    putLe32(reinterpret_cast<uint8_t*>(image.data()) + 4, static_cast<uint32_t>(running));
    return true;
}

} // namespace

// Nothing on disk is touched until the complete image exists, signature included. False means that
// the arguments, the size, the signing or the file replacement failed.
bool writeRiff(const char* path, int32_t channels, int32_t sampleRate, const int16_t* samples, size_t sampleCount,
               const char* json, ISigner* signer)
{
    LOGD(kTag, "writing riff of %zu samples", sampleCount);
    const char* name = path != nullptr ? path : "";
    // The channel field has 16 bits, hence the upper bound. A null sample pointer is accepted with
    // a count of zero and gives an empty "data" chunk.
    if (name[0] == 0 || channels <= 0 || channels > 0xFFFF || sampleRate <= 0 ||
        (samples == nullptr && sampleCount > 0)) {
        LOGE(kTag, "cannot write riff '%s': no path, no samples or an invalid format (channels %d, rate %d)", name,
             channels, sampleRate);
        return false;
    }
    std::string image;
    if (!buildImage(name, channels, sampleRate, samples, sampleCount, json, signer, image)) {
        return false;
    }
    // A new file renamed over the path: a failure leaves what was there.
    if (!Utils::replaceFileAtomically(name, image, creationMode())) {
        // Saved at once, because the calls made for the log line may change errno.
        const int error = errno;
        LOGE(kTag, "cannot write riff '%s', errno=%d (%s)", name, error, std::strerror(error));
        return false;
    }
    return true;
}

bool readRiffBytes(std::span<const uint8_t> bytes, const char* name, int32_t* channels, int32_t* sampleRate,
                   std::vector<int16_t>* samples, size_t* sampleCount, std::string* json, IVerifier* verifier,
                   std::string* certificatePem, std::string* signatureHex)
{
    // The bytes are only viewed, not copied, so they must stay in place until the call returns.
    MemorySource source(bytes);
    Outputs out{channels, sampleRate, samples, sampleCount, json, certificatePem, signatureHex};
    // The name serves log lines only and is replaced when null, as it is printed with %s. An image
    // in memory has no stop callback, and no description is made up for it.
    Reader reader(source, name != nullptr ? name : "", verifier, out, nullptr);
    return reader.read();
}

bool readRiff(const char* path, int32_t* channels, int32_t* sampleRate, std::vector<int16_t>* samples,
              size_t* sampleCount, std::string* json, IVerifier* verifier, bool synthesise,
              std::string* certificatePem, std::string* signatureHex, const std::function<bool()>& keepGoing)
{
    const std::string name = path != nullptr ? path : "";
    // Regular files only, opened without blocking: a FIFO or a device named
    // here would hang or stream for ever.
    int fd = name.empty() ? -1 : Utils::openRegularFileForReading(name, nullptr);
    // The one fstat supplies both the size the reader works with and the modification time used
    // for a made-up description.
    struct stat info = {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        LOGE(kTag, "cannot open '%s' for read", name.c_str());
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    FileSource source(fd, static_cast<uint64_t>(info.st_size));
    Outputs out{channels, sampleRate, samples, sampleCount, json, certificatePem, signatureHex};
    // The reader keeps the name as a bare pointer, which holds because the string lives until this
    // function returns.
    Reader reader(source, name.c_str(), verifier, out, keepGoing);
    bool ok = reader.read();
    ::close(fd);
    // A description is made up only after a successful read that met no "json" chunk. A
    // description found in the file is never overwritten, and a failed read adds none.
    if (ok && synthesise && json != nullptr && !reader.hadJsonChunk() && S_ISREG(info.st_mode)) {
        *json = synthesisedDescription(name, info, reader.channels(), reader.sampleRate(), reader.sampleCount());
    }
    return ok;
}

} // namespace RiffUtils
