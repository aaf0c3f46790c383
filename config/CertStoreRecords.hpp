#pragma once

// The certificate store's records: the document kept encrypted inside a
// store file (its entries and key/value pairs), the descriptor of a store
// handed to the host, and the JSON writers of those and of the certificate
// descriptor (config/CertificateDescriptor.hpp).
//
// The store document holds private keys in clear once decrypted: never log
// its text, and drop copies of it as soon as they are used.

#include "config/CertificateDescriptor.hpp"
#include "config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects
{

// One stored certificate.
class CertStoreCertificate : public ConfigurationObjectBase
{
public:
    // The entry's id: "@certstore://" + id names it elsewhere.
    std::string id;
    // PEM text, or the certificate reference text that was stored.
    std::string certificatePem;
    // PEM text; empty when the entry has no key.
    std::string privateKeyPem;
    // Tags separated by any of space, comma, semicolon and tab.
    std::string tags;

    bool operator==(const CertStoreCertificate&) const = default;
};

// A free key/value text pair.
class KvPair : public ConfigurationObjectBase
{
public:
    std::string key;
    std::string value;

    bool operator==(const KvPair&) const = default;
};

// The decrypted store document.
class CertStore : public ConfigurationObjectBase
{
public:
    // The store's own id: braced upper-case GUID text once saved.
    std::string id;
    std::vector<CertStoreCertificate> certificates;
    std::vector<KvPair> kvp;

    // Reads the document from text (up to its first NUL; nothing beyond the
    // terminator is looked at).  False, the record untouched, for a null or
    // empty text and for text that is not JSON.  False, the record emptied,
    // when "certificates" is present but does not read whole: a value that
    // is not an array, or an element that is not an object or lacks a
    // string "id" or "certificatePem" (a store opened without some of its
    // entries would lose them at its next save).  Otherwise true: "id"
    // reads as empty text unless it is a string; a "kvp" value that is not
    // an array leaves the pairs empty, and an element that is not an object
    // reads as an empty pair; a top level that is not an object reads as
    // an empty document.  Never throws.
    bool deserialize(const char* text) noexcept;

    // The compact document text: every key always, keys in ascending byte
    // order, non-ASCII as UTF-8.  False, text emptied, when a field is not
    // valid UTF-8 (or memory runs out).  Never throws.
    bool serialize(std::string& text) const noexcept;

    bool operator==(const CertStore&) const = default;
};

// One stored certificate as the store descriptor shows it.
class CertStoreCertificateElement : public ConfigurationObjectBase
{
public:
    std::string id;
    // The entry holds a non-empty private-key text.
    bool hasPrivateKey = false;
    // Filled only when the caller asked for certificate text.
    std::string certificatePem;
    std::string tags;

    bool operator==(const CertStoreCertificateElement&) const = default;
};

// A summary of a store, for the host.
class CertStoreDescriptor : public ConfigurationObjectBase
{
public:
    std::string id;
    std::string fileName;
    // Header byte 32 of the store file: 1 for every store that opens.
    int32_t version = 0;
    // Header byte 33: 0 in every store this system writes.
    int32_t flags = 0;
    std::vector<CertStoreCertificateElement> certificates;
    std::vector<KvPair> kvp;

    bool operator==(const CertStoreDescriptor&) const = default;
};

// Store document readers (see CertStore::deserialize for the rules).
void from_json(const nlohmann::json& j, CertStoreCertificate& p);
void from_json(const nlohmann::json& j, KvPair& p);

// Writers: replace j with the record's object.
void to_json(nlohmann::json& j, const CertStoreCertificate& p);
void to_json(nlohmann::json& j, const KvPair& p);
void to_json(nlohmann::json& j, const CertStore& p);
// "certificatePem" only when it is not empty.
void to_json(nlohmann::json& j, const CertStoreCertificateElement& p);
void to_json(nlohmann::json& j, const CertStoreDescriptor& p);
void to_json(nlohmann::json& j, const CertificateSubjectElement& p);
// All twelve keys always.
void to_json(nlohmann::json& j, const CertificateDescriptor& p);

} // namespace ConfigurationObjects
