#pragma once

// The certificate store: certificates, their private keys and tags, and free
// key/value pairs, kept in one encrypted, digested file.
//
// File layout (offsets in bytes):
//
//   0   16  magic "Corvel CertStore" (no terminator)
//   16  16  reserved, zero
//   32   1  version, 1
//   33   1  flags, 0
//   34  16  reserved, zero
//   50  16  key random: new on every save, mixed into the file key
//   66  32  SHA-256 of bytes 0..65 followed by bytes 98..end
//   98   n  AES-256-CBC of the compact JSON document: 16-byte IV + ciphertext
//
// File key: PBKDF2-HMAC-SHA1 (crypto/Transformer.hpp's salt and iteration
// count) over the bytes of the hex text  storeKeyHex + passwordHex +
// keyRandomHex, where storeKeyHex is the 64-byte store key
// (CORVEL_CERTSTORE_KEY, below).  The password is hex text; an empty one is
// valid.
//
// Store key setting: the environment variable CORVEL_CERTSTORE_KEY, read once
// per process on first use, holds the 64-byte store key as 128 hex digits.
// Unset or empty, the built-in key applies, so stores written before the
// setting existed keep opening.  A value that is not 128 hex digits is
// refused (logged once) and then no store can be read or saved: falling back
// to the built-in key would quietly write stores that the configured key
// cannot open.
//
// Saving is atomic: the image goes to a new file beside the store (mode
// 0600), is flushed to the device and renamed over the store, and the folder
// is flushed, all under the exclusive advisory lock (flock) that readers take
// on the store file.  A crash or a full disk leaves the previous store whole.
// Readers and savers wait for that lock at most Utils::kLockWaitMs, then
// fail naming the file.
//
// Threads: any thread may call any operation; one recursive mutex guards the
// whole object (operations nest: a read clears, a change saves, and a
// reference inside the store resolves through the process-wide store).  No
// thread of its own.  Messages are logged under the tag "CertStore".
//
// Texts come in as C strings (null counts as absent) and go out through
// std::string; nothing throws.

#include "config/CertStoreRecords.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CertStore
{
public:
    static constexpr size_t kHeaderBytes = 98;
    static constexpr size_t kMagicBytes = 16;
    static constexpr uint8_t kVersion = 1;
    static constexpr size_t kVersionOffset = 32;
    static constexpr size_t kFlagsOffset = 33;
    static constexpr size_t kKeyRandomOffset = 50;
    static constexpr size_t kKeyRandomBytes = 16;
    static constexpr size_t kDigestOffset = 66;
    static constexpr size_t kDigestBytes = 32;
    static constexpr size_t kStoreKeyBytes = 64;
    // The prefix that names a store entry elsewhere in the system.
    static constexpr const char* kReferencePrefix = "@certstore://";

    CertStore();
    virtual ~CertStore();
    CertStore(const CertStore&) = delete;
    CertStore& operator=(const CertStore&) = delete;

    // A new empty store for fileName, saved at once.  The store is valid even
    // when that save fails (later changes try again).  True when saved.
    bool create(const char* fileName, const char* passwordHex);
    // Reads the file (under its lock).  False, with the reason logged, when it
    // cannot be read; the store is then empty and not valid.  The file is
    // opened without blocking and must be a regular file, checked before
    // its lock is taken; the lock is waited for at most Utils::kLockWaitMs
    // (runtime/utils/Files.hpp).  A file that cannot be opened or locked
    // logs "Cannot open certstore: " and the reason (with the errno text)
    // and changes only the store's file name.  A document whose
    // "certificates" list does not read whole is "CertStore is corrupted".
    bool load(const char* fileName, const char* passwordHex);
    // Reads a store image from memory; as load without a file.
    bool loadFromMemory(const uint8_t* bytes, size_t count, const char* passwordHex);
    // Writes the store to its file (atomically, see above).  False without a
    // message for a store that is not valid or has no file name.
    bool save();
    // Drops every entry and pair and the document id; not valid afterwards.
    // The file name, the password and the header copy stay.
    void clear();

    bool isValid();
    std::string fileName();

    // The first entry with the id: its certificate text, or its private-key
    // text (an entry without a key gives true and empty text).  False and
    // out empty when there is no such entry or no valid store.
    bool getCertificatePem(const char* id, std::string& out);
    bool getPrivateKeyPem(const char* id, std::string& out);

    // The id of the first entry carrying the tag (tags match exactly).
    bool findIdByTag(const char* tag, std::string& out);
    // Ids of every entry carrying the tag, in stored order.
    std::vector<std::string> listIdsByTag(const char* tag);
    // Ids of every entry carrying any of the tags, each once, in ascending
    // byte order.
    std::set<std::string> getIdsForTags(const std::vector<std::string>& tags);

    // Adds the entry, or replaces the texts of the first entry with the id
    // (which keeps its place), and saves.  A text that is a file reference
    // ("@file://path" or "@path") is stored as the text of that file, so the
    // store never depends on a file outside it and "@certstore://<id>"
    // resolves to the PEM itself; a key reference that gives no text is
    // refused.  The certificate must parse; the key text is stored unparsed.
    // Neither text may be an "@certstore://" reference: the store could not
    // resolve it while it opens, so such a put is refused.  A change whose
    // save fails stays in memory and the call returns false.
    bool setCertificatePem(const char* id, const char* certificate, const char* privateKey, const char* tags);
    // The certificate and key of a PKCS#12 bundle, stored as PEM texts.
    bool setCertificateP12(const char* id, const uint8_t* bytes, size_t count, const char* password,
                           const char* tags);
    bool setCertificateTags(const char* id, const char* tags);
    bool deleteCertificate(const char* id);
    // Changes (an empty value removes) an existing pair; an unknown key
    // changes nothing and gives true.  Not saved by itself.
    bool setKvp(const char* key, const char* value);

    // Fills the descriptor (certificate texts only with includeCertificatePem).
    // A store that is not valid gives false and an emptied descriptor.
    bool getDescriptor(ConfigurationObjects::CertStoreDescriptor& descriptor, bool includeCertificatePem);

    // The file key of a store: PBKDF2 over storeKeyHex + passwordHex +
    // keyRandomHex (see above).  False when the password is not plain
    // even-length hex or the store key setting is refused.
    static bool deriveStoreKey(const std::string& passwordHex, const uint8_t* keyRandom,
                               std::array<uint8_t, 32>& key);

private:
    // getCertificatePem and getPrivateKeyPem: `what` names the text in the
    // message of a failed lookup.
    bool getEntryText(const char* id, std::string ConfigurationObjects::CertStoreCertificate::*text, const char* what,
                      std::string& out);
    bool loadImageLocked(const uint8_t* bytes, size_t count, const char* passwordHex);
    bool checkEntriesLocked();
    // Logs "No or invalid certstore" at debug level when not valid.
    bool isValidLocked();
    // isValidLocked, then refuses a null or empty id with its error line.
    bool isValidWithIdLocked(const char* id);
    ConfigurationObjects::CertStoreCertificate* findLocked(const char* id);
    bool hasTagLocked(const ConfigurationObjects::CertStoreCertificate& entry, const std::string& tag) const;

    // State: every member below is guarded by _mutex.
    ConfigurationObjects::CertStore _document;
    std::recursive_mutex _mutex;
    std::string _fileName;
    std::string _passwordHex;
    bool _valid = false;
    std::array<uint8_t, kHeaderBytes> _header = {};
};

namespace CertStoreDetail
{
// Tests only: the read or save step whose message equals failingMessage
// fails as if its library call had failed (null: none).  Lets every check's
// message be shown, also those of steps that cannot fail on their own.
void failStepForTest(const char* failingMessage);
// Tests only: called with the temporary file's path once the new image is
// written and flushed, just before it replaces the store (null: none).
void setBeforeRenameHookForTest(void (*hook)(const char* temporaryPath));
} // namespace CertStoreDetail
