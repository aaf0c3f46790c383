#include "crypto/CertStore.hpp"

#include "crypto/Certificates.hpp"
#include "crypto/Digests.hpp"
#include "crypto/GuidText.hpp"
#include "crypto/Transformer.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/AtomicFile.hpp"
#include "runtime/utils/Env.hpp"
#include "runtime/utils/Files.hpp"
#include "runtime/utils/Text.hpp"
#include "runtime/utils/Time.hpp"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

const char kTag[] = "CertStore";
const char kMagic[] = "Corvel CertStore";
static_assert(sizeof kMagic - 1 == CertStore::kMagicBytes);
const char kStoreKeyVariable[] = "CORVEL_CERTSTORE_KEY";

// A store file holds a few certificates and keys; anything this large is not
// one, and reading it whole (plus twice its size to decrypt) would exhaust
// memory before the digest check could refuse it.
constexpr uint64_t kMaxFileBytes = 64ull * 1024 * 1024;

// Messages of the read and save steps, in the order the steps run.
const char kMsgFileSize[] = "Invalid certstore file size";
const char kMsgCannotRead[] = "Cannot read certstore";
const char kMsgMagic[] = "Not an Corvel CertStore";
const char kMsgVersion[] = "Unsupported certstore version";
const char kMsgDigestor[] = "Cannot create digestor";
const char kMsgChunk1[] = "Cannot digest chunk 1";
const char kMsgChunk2[] = "Cannot digest chunk 2";
const char kMsgDigest[] = "Digest failure";
const char kMsgCorrupted[] = "CertStore has been corrupted";
const char kMsgPassword[] = "Password failure";
const char kMsgDecryptor[] = "newDecryptor failed";
const char kMsgDecrypt[] = "Cannot decrypt certstore";
const char kMsgDocument[] = "CertStore is corrupted";
const char kMsgNoId[] = "Certificate has no ID";
const char kMsgNoContent[] = "Certificate has no content";
const char kMsgEntryLoad[] = "Certificate and/or keys could not be loaded [%s] for '%s'";
const char kMsgRandom[] = "Cannot create key random";
const char kMsgSerialize[] = "Cannot serialize certstore";
const char kMsgEncryptor[] = "newEncryptor failed";
const char kMsgEncrypt[] = "Cannot encrypt certstore";
const char kMsgOpenWrite[] = "Cannot open '%s' for writing";
const char kMsgWrite[] = "Cannot write to '%s'";
const char kMsgNoStore[] = "No or invalid certstore";
const char kMsgNoIdArg[] = "No or invalid ID";

std::atomic<const char*> gFailingStep{nullptr};
std::atomic<void (*)(const char*)> gBeforeRenameHook{nullptr};

// True when a test asked the step with this message to fail.
bool injected(const char* message)
{
    const char* failing = gFailingStep.load();
    return failing != nullptr && std::strcmp(failing, message) == 0;
}

// The built-in store key, masked so that its 64 bytes never stand in the
// program as one run; unmasked at first use.
constexpr uint8_t kMaskedStoreKey[CertStore::kStoreKeyBytes] = {
    0xC2, 0x49, 0xD8, 0x07, 0xEC, 0x83, 0x88, 0x44, 0x95, 0x32, 0xEA, 0x58, 0xC9, 0x80, 0x0B, 0x3B,
    0xD3, 0xB1, 0xED, 0x1B, 0x8E, 0x39, 0x7F, 0xCE, 0xC6, 0x1E, 0xE5, 0xF6, 0xD5, 0x95, 0xCE, 0x0C,
    0xF0, 0xCB, 0x01, 0x87, 0x66, 0x23, 0xC7, 0xB7, 0xED, 0x53, 0xBB, 0xE8, 0x2A, 0x04, 0x4B, 0x42,
    0xD6, 0x2C, 0x30, 0x53, 0x42, 0x31, 0xB4, 0x6B, 0x4B, 0xF6, 0x31, 0x02, 0x27, 0xD8, 0x3F, 0x5F,
};

struct StoreKey
{
    bool usable = false;
    // 128 upper-case hex digits.
    std::string hex;
};

StoreKey readStoreKey()
{
    StoreKey key;
    const std::string configured = Utils::getEnvString(kStoreKeyVariable, "");
    if (configured.empty()) {
        uint8_t bytes[CertStore::kStoreKeyBytes];
        for (size_t i = 0; i < sizeof bytes; ++i) {
            bytes[i] = static_cast<uint8_t>(kMaskedStoreKey[i] ^ static_cast<uint8_t>(0x6D + 37 * i));
        }
        key.hex = Utils::toHex(bytes, sizeof bytes);
        OPENSSL_cleanse(bytes, sizeof bytes);
        key.usable = true;
        return key;
    }
    uint8_t bytes[CertStore::kStoreKeyBytes];
    if (configured.size() != 2 * CertStore::kStoreKeyBytes
        || Utils::hexToBytes(configured.c_str(), configured.size(), bytes) != CertStore::kStoreKeyBytes) {
        LOGE(kTag, "%s must be %zu hexadecimal digits; no certificate store can be read or saved",
             kStoreKeyVariable, 2 * CertStore::kStoreKeyBytes);
        return key;
    }
    key.hex = Utils::toHex(bytes, sizeof bytes);
    OPENSSL_cleanse(bytes, sizeof bytes);
    key.usable = true;
    return key;
}

// Read once: a store key that changed while the process runs would make it
// write stores that its own earlier stores' readers cannot open.
const StoreKey& storeKey()
{
    static const StoreKey key = readStoreKey();
    return key;
}

// Zeroes a text that held key material or the decrypted document.
void wipe(std::string& text)
{
    if (!text.empty()) {
        OPENSSL_cleanse(text.data(), text.size());
    }
    text.clear();
}

// Splits at " ,;\t"; true when one token equals tag exactly.
bool tagListHas(const std::string& tags, const std::string& tag)
{
    static constexpr char kSeparators[] = " ,;\t";
    size_t start = tags.find_first_not_of(kSeparators);
    while (start != std::string::npos) {
        size_t end = tags.find_first_of(kSeparators, start);
        size_t length = (end == std::string::npos ? tags.size() : end) - start;
        if (length == tag.size() && tags.compare(start, length, tag) == 0) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        start = tags.find_first_not_of(kSeparators, end);
    }
    return false;
}

bool isStoreReference(const char* text)
{
    return text != nullptr && std::strncmp(text, CertStore::kReferencePrefix, std::strlen(CertStore::kReferencePrefix)) == 0;
}

// A text that resolution reads from a file: "@file://path", or "@path" with
// no other scheme.
bool isFileReference(const std::string& text)
{
    static constexpr char kFilePrefix[] = "@file://";
    return !text.empty() && text[0] == '@' && !isStoreReference(text.c_str())
           && (text.find("://") == std::string::npos || text.compare(0, sizeof kFilePrefix - 1, kFilePrefix) == 0);
}

// SHA-256 of header bytes 0..65 and the encrypted document; logs the failing
// step's message.
bool digestImage(const uint8_t* header, const uint8_t* document, size_t documentBytes, uint8_t* out)
{
    Crypto::Digester digester;
    if (injected(kMsgDigestor) || !digester.initialize()) {
        LOGE(kTag, "%s", kMsgDigestor);
        return false;
    }
    if (injected(kMsgChunk1) || !digester.update(header, CertStore::kDigestOffset)) {
        LOGE(kTag, "%s", kMsgChunk1);
        return false;
    }
    if (documentBytes > 0 && (injected(kMsgChunk2) || !digester.update(document, documentBytes))) {
        LOGE(kTag, "%s", kMsgChunk2);
        return false;
    }
    if (injected(kMsgDigest) || !digester.finalize() || digester.getDigestLength() != CertStore::kDigestBytes) {
        LOGE(kTag, "%s", kMsgDigest);
        return false;
    }
    std::memcpy(out, digester.getDigest(), CertStore::kDigestBytes);
    return true;
}

// The store document's transformer, an encryptor for a save or a decryptor
// for a load, keyed from the password and the header's key random; null,
// with the failing step logged, when the key does not derive or the
// transformer cannot be made.  The derived key is wiped before returning.
std::unique_ptr<Crypto::Transformer> newStoreTransformer(bool encrypt, const std::string& passwordHex,
                                                         const uint8_t* keyRandom)
{
    std::array<uint8_t, 32> key = {};
    if (injected(kMsgPassword) || !CertStore::deriveStoreKey(passwordHex, keyRandom, key)) {
        LOGE(kTag, "%s", kMsgPassword);
        return nullptr;
    }
    std::unique_ptr<Crypto::Transformer> transformer =
        encrypt ? Crypto::newEncryptor(Crypto::kCipherAes256Cbc, key.data(), Crypto::kTransformerKeyBits)
                : Crypto::newDecryptor(Crypto::kCipherAes256Cbc, key.data(), Crypto::kTransformerKeyBits);
    OPENSSL_cleanse(key.data(), key.size());
    const char* failure = encrypt ? kMsgEncryptor : kMsgDecryptor;
    const auto mode = encrypt ? Crypto::Transformer::modeEncrypt : Crypto::Transformer::modeDecrypt;
    if (injected(failure) || transformer->mode() != mode) {
        LOGE(kTag, "%s", failure);
        return nullptr;
    }
    return transformer;
}

// An open store file holding the exclusive advisory lock that readers and
// savers take.  Closing releases the lock.
class LockedFile
{
public:
    LockedFile() = default;
    ~LockedFile() { close(); }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    // Opens path read-only without blocking, refuses anything but a regular
    // file before locking, and waits for the lock at most
    // Utils::kLockWaitMs in all: a process holding the lock for ever must
    // not stall a load or a save for ever.  A saver renames a new file over
    // the path while holding the lock on the old one, so a lock granted on a
    // file that no longer is the path's is dropped and taken again on the
    // current file.  False with errno, and the reason in reason, when it
    // cannot be opened or locked.
    bool open(const std::string& path, std::string& reason)
    {
        const int64_t deadlineMs = Utils::steadyNowMs() + Utils::kLockWaitMs;
        for (;;) {
            _fd = Utils::openRegularFileForReading(path, &reason);
            if (_fd < 0) {
                return false;
            }
            const int64_t leftMs = deadlineMs - Utils::steadyNowMs();
            if (!Utils::lockDescriptorWithin(_fd, Utils::kLockExclusive, leftMs > 0 ? static_cast<int>(leftMs) : 0)) {
                const int saved = errno;
                close();
                reason = Utils::lockFailureText(path, saved);
                errno = saved;
                return false;
            }
            struct stat held = {};
            struct stat current = {};
            if (::fstat(_fd, &held) == 0 && ::stat(path.c_str(), &current) == 0 && held.st_dev == current.st_dev
                && held.st_ino == current.st_ino) {
                return true;
            }
            close();
            if (Utils::steadyNowMs() >= deadlineMs) {
                reason = "'" + path + "' was replaced over and over for " + std::to_string(Utils::kLockWaitMs)
                         + " ms";
                errno = EWOULDBLOCK;
                return false;
            }
        }
    }

    int fd() const { return _fd; }

    void close()
    {
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
    }

private:
    int _fd = -1;
};

bool readAll(int fd, uint8_t* data, size_t length)
{
    while (length > 0) {
        ssize_t got = ::read(fd, data, length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        data += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

// Replaces the file at path with image so that the path names the whole old
// or the whole new store at every moment, also across a crash: new file in
// the same folder (mode 0600, the store holds private keys), flushed,
// renamed over the old one, folder flushed; all under the readers' lock on
// the old file.  Logs the failure and returns false; the old file is then
// untouched.
bool replaceFile(const std::string& path, const std::vector<uint8_t>& image)
{
    // A store reached through a symbolic link is replaced where it lives, so
    // the link keeps pointing at it.
    std::string target = path;
    if (char* real = ::realpath(path.c_str(), nullptr); real != nullptr) {
        target = real;
        std::free(real);
    }

    LockedFile lock;
    std::string reason;
    if (!lock.open(target, reason) && errno != ENOENT) {
        LOGE(kTag, kMsgOpenWrite, path.c_str());
        LOGE(kTag, "%s", reason.c_str());
        return false;
    }

    std::string temporary = target + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0 || injected(kMsgOpenWrite)) {
        if (fd >= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
        }
        LOGE(kTag, kMsgOpenWrite, path.c_str());
        return false;
    }
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && !injected(kMsgWrite) && Utils::writeAllToFd(fd, image.data(), image.size())
              && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) {
        if (auto hook = gBeforeRenameHook.load(); hook != nullptr) {
            hook(temporary.c_str());
        }
        ok = ::rename(temporary.c_str(), target.c_str()) == 0;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        LOGE(kTag, kMsgWrite, path.c_str());
        return false;
    }
    // The rename itself reaches the disk only with its folder.
    int folder = ::open(Utils::folderOfPath(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::fsync(folder) != 0) {
        LOGW(kTag, "Cannot flush the folder of '%s' (errno %d)", path.c_str(), errno);
    }
    if (folder >= 0) {
        ::close(folder);
    }
    return true;
}

} // namespace

namespace CertStoreDetail
{
void failStepForTest(const char* failingMessage)
{
    gFailingStep.store(failingMessage);
}

void setBeforeRenameHookForTest(void (*hook)(const char* temporaryPath))
{
    gBeforeRenameHook.store(hook);
}
} // namespace CertStoreDetail

CertStore::CertStore() = default;

CertStore::~CertStore()
{
    clear();
    wipe(_passwordHex);
}

bool CertStore::deriveStoreKey(const std::string& passwordHex, const uint8_t* keyRandom, std::array<uint8_t, 32>& key)
{
    const StoreKey& storeKeyHex = storeKey();
    if (!storeKeyHex.usable || keyRandom == nullptr) {
        return false;
    }
    std::string text = storeKeyHex.hex;
    text += passwordHex;
    text += Utils::toHex(keyRandom, kKeyRandomBytes);
    bool ok = Crypto::deriveKeyFromHexPassword(text.c_str(), key);
    wipe(text);
    return ok;
}

bool CertStore::create(const char* fileName, const char* passwordHex)
{
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        clear();
        wipe(_passwordHex);
        _passwordHex = passwordHex != nullptr ? passwordHex : "";
        _header.fill(0);
        _fileName = fileName != nullptr ? fileName : "";
        _valid = true;
    }
    return save();
}

bool CertStore::load(const char* fileName, const char* passwordHex)
{
    const std::string name = fileName != nullptr ? fileName : "";
    LOGI(kTag, "Loading '%s'", name.c_str());
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        _fileName = name;
    }
    if (name.empty()) {
        LOGE(kTag, "Cannot open certstore: no file name");
        return false;
    }
    LockedFile file;
    std::string reason;
    if (!file.open(name, reason)) {
        LOGE(kTag, "Cannot open certstore: %s", reason.c_str());
        return false;
    }
    struct stat status = {};
    if (::fstat(file.fd(), &status) != 0 || status.st_size < 0) {
        LOGE(kTag, "%s", kMsgCannotRead);
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    if (size < kHeaderBytes || size > kMaxFileBytes) {
        LOGE(kTag, "%s", kMsgFileSize);
        return false;
    }
    std::vector<uint8_t> image(size);
    if (injected(kMsgCannotRead) || !readAll(file.fd(), image.data(), image.size())) {
        LOGE(kTag, "%s", kMsgCannotRead);
        return false;
    }
    return loadFromMemory(image.data(), image.size(), passwordHex);
}

bool CertStore::loadFromMemory(const uint8_t* bytes, size_t count, const char* passwordHex)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    bool valid = loadImageLocked(bytes, count, passwordHex);
    _valid = valid;
    if (!valid) {
        clear();
    }
    return valid;
}

bool CertStore::loadImageLocked(const uint8_t* bytes, size_t count, const char* passwordHex)
{
    clear();
    wipe(_passwordHex);
    _passwordHex = passwordHex != nullptr ? passwordHex : "";
    if (bytes == nullptr || count < kHeaderBytes) {
        LOGE(kTag, "%s", kMsgFileSize);
        return false;
    }
    std::memcpy(_header.data(), bytes, kHeaderBytes);
    if (std::memcmp(bytes, kMagic, kMagicBytes) != 0) {
        LOGE(kTag, "%s", kMsgMagic);
        return false;
    }
    if (bytes[kVersionOffset] != kVersion) {
        LOGE(kTag, "%s", kMsgVersion);
        return false;
    }
    const uint8_t* document = bytes + kHeaderBytes;
    const size_t documentBytes = count - kHeaderBytes;
    uint8_t digest[kDigestBytes];
    if (!digestImage(bytes, document, documentBytes, digest)) {
        return false;
    }
    if (std::memcmp(digest, bytes + kDigestOffset, kDigestBytes) != 0) {
        LOGE(kTag, "%s", kMsgCorrupted);
        return false;
    }
    if (documentBytes == 0) {
        // A header alone is a store without entries; no key protects it, so
        // the password is not checked.
        return true;
    }

    std::unique_ptr<Crypto::Transformer> decryptor =
        newStoreTransformer(false, _passwordHex, bytes + kKeyRandomOffset);
    if (decryptor == nullptr) {
        return false;
    }
    std::string plain(2 * documentBytes + 33, '\0');
    uint64_t plainBytes =
        decryptor->transform(document, documentBytes, 0, reinterpret_cast<uint8_t*>(plain.data()));
    if (injected(kMsgDecrypt) || plainBytes == 0 || plainBytes >= plain.size()) {
        wipe(plain);
        LOGE(kTag, "%s", kMsgDecrypt);
        return false;
    }
    plain[plainBytes] = '\0';
    bool read = !injected(kMsgDocument) && _document.deserialize(plain.c_str());
    wipe(plain);
    if (!read) {
        LOGE(kTag, "%s", kMsgDocument);
        return false;
    }
    return checkEntriesLocked();
}

bool CertStore::checkEntriesLocked()
{
    for (const auto& entry : _document.certificates) {
        if (entry.id.empty()) {
            LOGE(kTag, "%s", kMsgNoId);
            return false;
        }
        if (entry.certificatePem.empty()) {
            LOGE(kTag, "%s", kMsgNoContent);
            return false;
        }
        X509* certificate = nullptr;
        std::string error;
        if (!Crypto::loadCertificateAndKey(entry.certificatePem, entry.privateKeyPem, &certificate, nullptr,
                                           nullptr, error)) {
            LOGE(kTag, kMsgEntryLoad, error.c_str(), entry.id.c_str());
            return false;
        }
        Crypto::freeX509(certificate);
        LOGI(kTag, "loaded '%s'", entry.id.c_str());
    }
    return true;
}

bool CertStore::save()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!_valid || _fileName.empty()) {
        return false;
    }
    LOGI(kTag, "Saving '%s'", _fileName.c_str());

    _header.fill(0);
    std::memcpy(_header.data(), kMagic, kMagicBytes);
    _header[kVersionOffset] = kVersion;
    if (injected(kMsgRandom)
        || Crypto::getRandomBytes(_header.data() + kKeyRandomOffset, static_cast<int>(kKeyRandomBytes)) != 1) {
        LOGE(kTag, "%s", kMsgRandom);
        return false;
    }
    if (_document.id.empty()) {
        _document.id = Crypto::newGuidTextUpper();
    }

    std::string text;
    // A field that is not valid UTF-8 cannot be written as JSON; saving a
    // document without it would drop entries, so the file stays as it is.
    if (injected(kMsgSerialize) || !_document.serialize(text)) {
        wipe(text);
        LOGE(kTag, "%s", kMsgSerialize);
        return false;
    }

    std::unique_ptr<Crypto::Transformer> encryptor =
        newStoreTransformer(true, _passwordHex, _header.data() + kKeyRandomOffset);
    if (encryptor == nullptr) {
        wipe(text);
        return false;
    }
    std::vector<uint8_t> image(kHeaderBytes + text.size() + Crypto::kTransformOverheadBytes);
    uint64_t encrypted = encryptor->transform(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0,
                                              image.data() + kHeaderBytes);
    wipe(text);
    if (injected(kMsgEncrypt) || encrypted == 0) {
        LOGE(kTag, "%s", kMsgEncrypt);
        return false;
    }
    image.resize(kHeaderBytes + encrypted);
    std::memcpy(image.data(), _header.data(), kHeaderBytes);
    uint8_t digest[kDigestBytes];
    if (!digestImage(image.data(), image.data() + kHeaderBytes, encrypted, digest)) {
        return false;
    }
    std::memcpy(image.data() + kDigestOffset, digest, kDigestBytes);
    std::memcpy(_header.data() + kDigestOffset, digest, kDigestBytes);
    return replaceFile(_fileName, image);
}

void CertStore::clear()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    for (auto& entry : _document.certificates) {
        wipe(entry.privateKeyPem);
    }
    _document.certificates.clear();
    _document.kvp.clear();
    _document.id.clear();
    _valid = false;
}

bool CertStore::isValid()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _valid;
}

std::string CertStore::fileName()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _fileName;
}

bool CertStore::isValidLocked()
{
    if (!_valid) {
        LOGD(kTag, "%s", kMsgNoStore);
        return false;
    }
    return true;
}

bool CertStore::isValidWithIdLocked(const char* id)
{
    if (!isValidLocked()) {
        return false;
    }
    if (id == nullptr || id[0] == '\0') {
        LOGE(kTag, "%s", kMsgNoIdArg);
        return false;
    }
    return true;
}

ConfigurationObjects::CertStoreCertificate* CertStore::findLocked(const char* id)
{
    if (id == nullptr || id[0] == '\0') {
        return nullptr;
    }
    for (auto& entry : _document.certificates) {
        if (entry.id == id) {
            return &entry;
        }
    }
    return nullptr;
}

bool CertStore::hasTagLocked(const ConfigurationObjects::CertStoreCertificate& entry, const std::string& tag) const
{
    return !tag.empty() && tagListHas(entry.tags, tag);
}

bool CertStore::getEntryText(const char* id, std::string ConfigurationObjects::CertStoreCertificate::*text,
                             const char* what, std::string& out)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    const ConfigurationObjects::CertStoreCertificate* entry = isValidLocked() ? findLocked(id) : nullptr;
    if (entry == nullptr) {
        LOGE(kTag, "Cannot find %s for '%s'", what, id != nullptr ? id : "");
        out.clear();
        return false;
    }
    out = entry->*text;
    return true;
}

bool CertStore::getCertificatePem(const char* id, std::string& out)
{
    return getEntryText(id, &ConfigurationObjects::CertStoreCertificate::certificatePem, "certificate", out);
}

bool CertStore::getPrivateKeyPem(const char* id, std::string& out)
{
    return getEntryText(id, &ConfigurationObjects::CertStoreCertificate::privateKeyPem, "private key", out);
}

bool CertStore::findIdByTag(const char* tag, std::string& out)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    const std::string wanted = tag != nullptr ? tag : "";
    if (isValidLocked()) {
        for (const auto& entry : _document.certificates) {
            if (hasTagLocked(entry, wanted)) {
                out = entry.id;
                return true;
            }
        }
    }
    LOGD(kTag, "Cannot find element with tag '%s'", wanted.c_str());
    out.clear();
    return false;
}

std::vector<std::string> CertStore::listIdsByTag(const char* tag)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    std::vector<std::string> ids;
    const std::string wanted = tag != nullptr ? tag : "";
    if (!isValidLocked()) {
        return ids;
    }
    for (const auto& entry : _document.certificates) {
        if (hasTagLocked(entry, wanted)) {
            ids.push_back(entry.id);
        }
    }
    return ids;
}

std::set<std::string> CertStore::getIdsForTags(const std::vector<std::string>& tags)
{
    std::set<std::string> ids;
    for (const auto& tag : tags) {
        for (auto& id : listIdsByTag(tag.c_str())) {
            ids.insert(std::move(id));
        }
    }
    return ids;
}

bool CertStore::setCertificatePem(const char* id, const char* certificate, const char* privateKey, const char* tags)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!isValidWithIdLocked(id)) {
        return false;
    }
    // A stored "@certstore://" text would be resolved through the
    // process-wide store while this store is being read, before it is valid:
    // the read would fail and every key in the file would be out of reach.
    if (isStoreReference(certificate) || isStoreReference(privateKey)) {
        LOGE(kTag, "Refusing to store a certificate store reference in '%s': store the PEM text itself", id);
        return false;
    }
    std::string certificateText = certificate != nullptr ? certificate : "";
    std::string keyText = privateKey != nullptr ? privateKey : "";
    // A file reference kept as given would make the store's every open
    // depend on that file: once it is gone or changed the store no longer
    // opens and all its keys are out of reach.  And "@certstore://<id>"
    // would resolve to the reference, which resolution does not follow
    // again.  The text the file holds is stored instead; of a certificate
    // file only its certificates, since an identity file often keeps its
    // private key beside them and certificate text is handed out and shown.
    if (isFileReference(certificateText)) {
        Crypto::resolveCertificateText(certificateText);
        std::string certificates = Crypto::certificatesOnlyPem(certificateText, Crypto::References::literal);
        if (!certificates.empty()) {
            wipe(certificateText);
            certificateText = std::move(certificates);
        }
    }
    if (isFileReference(keyText)) {
        const std::string reference = keyText;
        Crypto::resolvePrivateKeyText(keyText);
        if (keyText.empty()) {
            LOGE(kTag, "Private key reference '%s' for '%s' gives no text", reference.c_str(), id);
            return false;
        }
    }
    X509* parsed = nullptr;
    std::string error;
    if (!Crypto::loadCertificateAndKey(certificateText, keyText, &parsed, nullptr, nullptr, error)) {
        LOGE(kTag, "Certificate and/or keys could not be loaded [%s]", error.c_str());
        return false;
    }
    Crypto::freeX509(parsed);

    if (ConfigurationObjects::CertStoreCertificate* entry = findLocked(id); entry != nullptr) {
        entry->certificatePem = certificateText;
        wipe(entry->privateKeyPem);
        entry->privateKeyPem = keyText;
        entry->tags = tags != nullptr ? tags : "";
    } else {
        ConfigurationObjects::CertStoreCertificate added;
        added.id = id;
        added.certificatePem = certificateText;
        added.privateKeyPem = keyText;
        added.tags = tags != nullptr ? tags : "";
        _document.certificates.push_back(std::move(added));
    }
    if (!save()) {
        LOGW(kTag, "General failure while trying to put certificate '%s'", id);
        return false;
    }
    LOGI(kTag, "Added/updated certificate '%s'", id);
    return true;
}

bool CertStore::setCertificateP12(const char* id, const uint8_t* bytes, size_t count, const char* password,
                                  const char* tags)
{
    Crypto::ByteArray bundle;
    if (bytes != nullptr && count > 0) {
        bundle.assign(bytes, count);
    }
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    std::string error;
    if (!Crypto::parseP12(bundle, password != nullptr ? password : "", &certificate, &key, error)) {
        LOGE(kTag, "Certificate and/or keys could not be loaded [%s]", error.c_str());
        return false;
    }
    std::string certificatePem = Crypto::x509ToPem(certificate);
    std::string keyPem = Crypto::privateKeyToPem(key);
    Crypto::freeX509(certificate);
    Crypto::freePrivateKey(key);
    bool stored = setCertificatePem(id, certificatePem.c_str(), keyPem.c_str(), tags);
    wipe(keyPem);
    return stored;
}

bool CertStore::setCertificateTags(const char* id, const char* tags)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!isValidWithIdLocked(id)) {
        return false;
    }
    ConfigurationObjects::CertStoreCertificate* entry = findLocked(id);
    if (entry == nullptr) {
        LOGW(kTag, "Element '%s' not found", id);
        return false;
    }
    entry->tags = tags != nullptr ? tags : "";
    if (!save()) {
        LOGW(kTag, "General failure while trying to save tags for '%s'", id);
        return false;
    }
    LOGI(kTag, "Updated tags for '%s'", id);
    return true;
}

bool CertStore::deleteCertificate(const char* id)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!isValidWithIdLocked(id)) {
        return false;
    }
    auto& entries = _document.certificates;
    auto found = entries.begin();
    while (found != entries.end() && found->id != id) {
        ++found;
    }
    if (found == entries.end()) {
        LOGW(kTag, "Certificate '%s' not found", id);
        return false;
    }
    wipe(found->privateKeyPem);
    entries.erase(found);
    if (!save()) {
        LOGW(kTag, "General failure while trying to delete certificate '%s'", id);
        return false;
    }
    LOGI(kTag, "Deleted certificate '%s'", id);
    return true;
}

bool CertStore::setKvp(const char* key, const char* value)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (key == nullptr || key[0] == '\0') {
        LOGE(kTag, "No or invalid key");
        return false;
    }
    if (!isValidLocked()) {
        return false;
    }
    auto& pairs = _document.kvp;
    for (auto pair = pairs.begin(); pair != pairs.end(); ++pair) {
        if (pair->key == key) {
            if (value == nullptr || value[0] == '\0') {
                pairs.erase(pair);
            } else {
                pair->value = value;
            }
            break;
        }
    }
    return true;
}

bool CertStore::getDescriptor(ConfigurationObjects::CertStoreDescriptor& descriptor, bool includeCertificatePem)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    descriptor.certificates.clear();
    descriptor.kvp.clear();
    descriptor.version = 0;
    descriptor.flags = 0;
    if (!isValidLocked()) {
        descriptor.id.clear();
        descriptor.fileName.clear();
        return false;
    }
    descriptor.fileName = _fileName;
    descriptor.version = _header[kVersionOffset];
    descriptor.flags = _header[kFlagsOffset];
    descriptor.id = _document.id;
    descriptor.kvp = _document.kvp;
    for (const auto& entry : _document.certificates) {
        ConfigurationObjects::CertStoreCertificateElement element;
        element.id = entry.id;
        element.hasPrivateKey = !entry.privateKeyPem.empty();
        element.tags = entry.tags;
        if (includeCertificatePem) {
            element.certificatePem = entry.certificatePem;
        }
        descriptor.certificates.push_back(std::move(element));
    }
    return true;
}
