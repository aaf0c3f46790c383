#pragma once

// The platform secret store: small key-to-value secrets kept in files, each
// optionally encrypted with a key derived from a hex password.  Library
// corvel_runtime_secure.
//
// Where a secret lives (chosen by CORVEL_PLATFORM_USE_FILE_SECRETS, as the
// last PlatformInitialize read it):
//   file mode:  "corvel_" + sanitised key + ".secret" in the working directory
//   otherwise:  <base>/halcyx/corvel/secrets/<sanitised key>, where <base> is
//               XDG_DATA_HOME when set and not empty, else HOME +
//               "/.local/share" when HOME is set and not empty; with neither
//               the store is unavailable.
// Sanitising a key: every character outside '!'..'~', and every '.', '/' and
// '\\', becomes '_'; an empty result is "empty_key".  So no key can name a
// file outside the store's folder.  A write replaces the secret file whole
// (a new 0600 file in the same folder, flushed and renamed over the old one,
// whatever mode that had; a symbolic link in its place is replaced, not
// followed), so a write that fails or is cut short leaves the old secret; the
// store's folders are made 0700 (folders that already exist are left as
// they are).
//
// File content: the value's text, no header, no line end.  Stored with a
// password: the standard Base64 text of [16-byte random IV][AES-256-CBC
// ciphertext with PKCS padding], the key being PBKDF2-HMAC-SHA1 of the
// password's bytes (the crypto layer's Transformer framing and key
// derivation).  Outside file mode keys are 1 to 512 characters and stored
// texts at most 4096.
//
// Warnings are logged under "platformSecretTx".  Any thread; the store has
// no lock of its own: concurrent writes of one key leave one of the values.


// Stores value under key; hexPassword null or empty stores it in clear.
// False for a null key or value, a key or text out of bounds, no store, or
// any failure to encrypt or write.
bool PlatformSetSecret(const char* key, const char* value, const char* hexPassword);

// Reads the secret into *out, a new C string the caller releases with free.
// False (and *out null) when out is null, the secret is missing, empty or
// out of bounds, or cannot be decoded or decrypted with hexPassword.  Read
// without a password, an encrypted secret comes back as its Base64 text.
bool PlatformGetSecret(const char* key, char** out, const char* hexPassword);

// Removes the secret; true when it was removed or did not exist (always
// true in file mode).  False for a null, empty or too long key, or no store.
bool PlatformDeleteSecret(const char* key);

