/*
 * Turns a group's password text into a ready pair of transformers, or leaves the group clear.
 * Setup runs in one direction: text to bytes, bytes to key, key to encryptor and decryptor, then
 * optionally a pool lent to both. Each attempt starts from a reset, and a failure after that
 * leaves no half-built state.
 */
#include "engine/groups/GroupCrypto.hpp"

#include "runtime/utils/Text.hpp"

void GroupCrypto::reset()
{
    // The transformers go before the pool because they may still hold the pointer lent by
    // setPassword.
    encryptor.reset();
    decryptor.reset();
    ivPool.clear();
}

std::vector<uint8_t> GroupCrypto::passwordBytes(const std::string& hexText)
{
    if (!Crypto::isValidPasswordHex(hexText.c_str())) {
        return {};
    }
    // The separators only group the pairs for people; the bytes are the pairs.
    std::string pairs;
    pairs.reserve(hexText.size());
    for (char c : hexText) {
        if (c != ':') {
            pairs.push_back(c);
        }
    }
    // For example "A1:B2" becomes "A1B2", giving two bytes; a conversion that yields any other
    // count is rejected.
    std::vector<uint8_t> bytes(pairs.size() / 2);
    if (bytes.empty() || Utils::hexToBytes(pairs.c_str(), bytes.data()) != bytes.size()) {
        return {};
    }
    return bytes;
}

bool GroupCrypto::setPassword(const std::string& password, bool lbCrypto, const std::string& certificate,
                              const std::string& privateKey, const char*& failureText)
{
    // Early returns below rely on this: an empty or invalid password leaves active() false, so
    // only the return value tells them apart.
    reset();
    failureText = nullptr;
    if (password.empty()) {
        return true;
    }
    const std::vector<uint8_t> bytes = passwordBytes(password);
    if (bytes.empty()) {
        failureText = "crypto password invalid";
        return false;
    }
    Crypto::Key256 key{};
    if (Crypto::deriveKeyFromPassword(bytes.data(), static_cast<int>(bytes.size()), key.data()) !=
        static_cast<int>(key.size())) {
        failureText = "PBKDF2 algorithm failed";
        return false;
    }
    encryptor = Crypto::newEncryptor(Crypto::kCipherAes256Cbc, key.data(), Crypto::kTransformerKeyBits);
    decryptor = Crypto::newDecryptor(Crypto::kCipherAes256Cbc, key.data(), Crypto::kTransformerKeyBits);
    // A transformer can exist yet be in modeNone, so a non-null pointer alone does not count as
    // success.
    if (encryptor == nullptr || encryptor->mode() == Crypto::Transformer::modeNone) {
        failureText = "newEncryptor failed";
        reset();
        return false;
    }
    if (decryptor == nullptr || decryptor->mode() == Crypto::Transformer::modeNone) {
        failureText = "newDecryptor failed";
        reset();
        return false;
    }
    if (!lbCrypto) {
        return true;
    }
    // Key bytes 1, 2, 3 and 4 at these indexes give 8202; the range is 8192 to 9212.
    const size_t poolBytes = size_t{key[0]} + key[1] + key[2] + key[4] + kIvPoolBaseBytes;
    if (!Crypto::generateIvPool(key.data(), poolBytes, ivPool, certificate, privateKey) ||
        ivPool.size() != poolBytes || !encryptor->setIvPool(ivPool.data(), ivPool.size()) ||
        !decryptor->setIvPool(ivPool.data(), ivPool.size())) {
        failureText = "createRandomBytesFromPassphrase failed";
        reset();
        return false;
    }
    return true;
}
