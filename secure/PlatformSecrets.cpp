#include "secure/PlatformSecrets.hpp"

#include "crypto/Transformer.hpp"
#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/utils/AtomicFile.hpp"
#include "runtime/utils/Base64.hpp"
#include "runtime/utils/Env.hpp"
#include "runtime/utils/Files.hpp"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

const char kTag[] = "platformSecretTx";

// Bounds outside file mode: key characters, and stored text (after
// encryption and encoding) in bytes.
constexpr size_t kMaxKeyLength = 512;
constexpr size_t kMaxStoredLength = 4096;
// Room the cipher framing needs beyond the value when encrypting (IV and one
// padding block, plus one spare), and beyond the ciphertext when decrypting.
constexpr size_t kEncryptSlackBytes = 33;
constexpr size_t kDecryptSlackBytes = 17;

// Wipes a buffer that held a secret, or bytes of one, when it goes out of
// scope: every way out of a read, a failed decryption above all (it has
// already written the plaintext of every block before the one that failed),
// gives its memory back clean.
template <typename Buffer>
class WipeOnExit
{
public:
    explicit WipeOnExit(Buffer& buffer) : _buffer(buffer) {}
    ~WipeOnExit()
    {
        if constexpr (std::is_same_v<Buffer, std::string>) {
            // A text cut short after it was read (at a zero byte) still
            // holds the rest in its spare room.
            _buffer.resize(_buffer.capacity());
        }
        OPENSSL_cleanse(_buffer.data(), _buffer.size());
    }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    Buffer& _buffer;
};

std::string sanitizeKey(const char* key)
{
    std::string name = key;
    for (char& c : name) {
        if (c < '!' || c > '~' || c == '.' || c == '/' || c == '\\') {
            c = '_';
        }
    }
    return name.empty() ? "empty_key" : name;
}

std::string fileModePath(const char* key)
{
    return "corvel_" + sanitizeKey(key) + ".secret";
}

// The store's folder under the user's data directory; false when neither
// XDG_DATA_HOME nor HOME gives one.
bool storeFolder(std::string& folder)
{
    std::string base = Utils::getEnvString("XDG_DATA_HOME", "");
    if (base.empty()) {
        base = Utils::getEnvString("HOME", "");
        if (base.empty()) {
            return false;
        }
        base += "/.local/share";
    }
    folder = base + "/halcyx/corvel/secrets";
    return true;
}

bool keyInBounds(const char* key)
{
    if (key == nullptr) {
        return false;
    }
    const size_t length = strnlen(key, kMaxKeyLength + 1);
    return length >= 1 && length <= kMaxKeyLength;
}

// The value as the store keeps it when a password is given; false (logged)
// when it cannot be encrypted.
bool encryptValue(const char* value, const char* hexPassword, std::string& text)
{
    Crypto::Key256 key = {};
    if (!Crypto::deriveKeyFromHexPassword(hexPassword, key)) {
        LOGW(kTag, "encrypt: failed to derive key from hex");
        return false;
    }
    auto encryptor = Crypto::newEncryptor(Crypto::kCipherAes256Cbc, key.data(), Crypto::kTransformerKeyBits);
    OPENSSL_cleanse(key.data(), key.size());
    if (encryptor->mode() == Crypto::Transformer::modeNone) {
        LOGW(kTag, "encrypt: failed to create encryptor");
        return false;
    }
    const size_t length = std::strlen(value);
    std::vector<uint8_t> cipher(length + kEncryptSlackBytes);
    const uint64_t produced = encryptor->transform(reinterpret_cast<const uint8_t*>(value), length, 0, cipher.data());
    if (produced == 0) {
        LOGW(kTag, "encrypt: transform failed");
        return false;
    }
    text = Utils::base64Encode(cipher.data(), produced);
    return !text.empty();
}

// The value from stored text encrypted with hexPassword; false (logged)
// when it cannot be decoded or decrypted.
bool decryptText(const std::string& text, const char* hexPassword, std::string& value)
{
    std::vector<uint8_t> cipher;
    if (!Utils::base64Decode(text, cipher) || cipher.empty()) {
        LOGW(kTag, "decrypt: base64 decode failed");
        return false;
    }
    Crypto::Key256 key = {};
    const WipeOnExit wipeKey(key);
    if (!Crypto::deriveKeyFromHexPassword(hexPassword, key)) {
        LOGW(kTag, "decrypt: failed to derive key from hex");
        return false;
    }
    auto decryptor = Crypto::newDecryptor(Crypto::kCipherAes256Cbc, key.data(), Crypto::kTransformerKeyBits);
    if (decryptor->mode() == Crypto::Transformer::modeNone) {
        LOGW(kTag, "decrypt: failed to create decryptor");
        return false;
    }
    std::vector<uint8_t> plain(cipher.size() + kDecryptSlackBytes);
    const WipeOnExit wipePlain(plain);
    const uint64_t produced = decryptor->transform(cipher.data(), cipher.size(), 0, plain.data());
    if (produced == 0) {
        LOGW(kTag, "decrypt: transform failed");
        return false;
    }
    const char* start = reinterpret_cast<const char*>(plain.data());
    value.assign(start, strnlen(start, produced));
    return true;
}

// The stored text of key; false when there is none or it is out of bounds.
bool readStoredText(const char* key, std::string& text)
{
    if (PlatformUsesFileSecrets()) {
        text = Utils::readTextFile(fileModePath(key));
        return !text.empty();
    }
    std::string folder;
    if (!keyInBounds(key) || !storeFolder(folder)) {
        return false;
    }
    // Read straight into the text: a stdio stream would pass a clear secret
    // through a buffer of its own and free it unwiped.
    const int fd = ::open((folder + "/" + sanitizeKey(key)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info = {};
    bool ok = ::fstat(fd, &info) == 0 && info.st_size >= 1 && static_cast<uint64_t>(info.st_size) <= kMaxStoredLength;
    if (ok) {
        text.resize(static_cast<size_t>(info.st_size));
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        ok = got == text.size();
    }
    ::close(fd);
    return ok;
}

// Replaces the secret file whole: rewriting it in place would lose the old
// secret to a write cut short by a full disk or a crash, leaving a truncated
// text that reads back as a wrong secret.  The new text goes to a file of
// its own in the same folder (mkostemp makes it 0600), reaches the disk, and
// is renamed over the old one.  The temporary name is short because a key
// may fill a whole file name.  False, with the old file untouched, when any
// step fails.
bool writeSecretFile(const std::string& path, const std::string& text)
{
    const std::string folder = Utils::folderOfPath(path);
    std::string temporary = folder + "/.corvel-secret.XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = Utils::writeAllToFd(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename reaches the disk with its folder; the secret is already
    // whole under its name either way, so a failure here fails nothing.
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return true;
}

} // namespace

bool PlatformSetSecret(const char* key, const char* value, const char* hexPassword)
{
    if (key == nullptr || value == nullptr) {
        return false;
    }
    std::string text;
    if (hexPassword != nullptr && hexPassword[0] != 0) {
        if (!encryptValue(value, hexPassword, text)) {
            return false;
        }
    } else {
        text = value;
    }
    if (PlatformUsesFileSecrets()) {
        return writeSecretFile(fileModePath(key), text);
    }
    std::string folder;
    if (!keyInBounds(key) || text.size() > kMaxStoredLength || !storeFolder(folder)) {
        return false;
    }
    if (!Utils::makeDirectories(folder, 0700)) {
        return false;
    }
    return writeSecretFile(folder + "/" + sanitizeKey(key), text);
}

bool PlatformGetSecret(const char* key, char** out, const char* hexPassword)
{
    if (out == nullptr) {
        return false;
    }
    *out = nullptr;
    // Read without a password the stored text is the secret itself.
    std::string text;
    const WipeOnExit wipeText(text);
    if (key == nullptr || !readStoredText(key, text)) {
        return false;
    }
    std::string value;
    const WipeOnExit wipeValue(value);
    if (hexPassword != nullptr && hexPassword[0] != 0) {
        if (!decryptText(text, hexPassword, value)) {
            return false;
        }
    } else {
        value.swap(text);
    }
    *out = ::strdup(value.c_str());
    return *out != nullptr;
}

bool PlatformDeleteSecret(const char* key)
{
    if (key == nullptr) {
        return false;
    }
    if (PlatformUsesFileSecrets()) {
        Utils::deleteFile(fileModePath(key));
        return true;
    }
    std::string folder;
    if (!keyInBounds(key) || !storeFolder(folder)) {
        return false;
    }
    return ::unlink((folder + "/" + sanitizeKey(key)).c_str()) == 0 || errno == ENOENT;
}
