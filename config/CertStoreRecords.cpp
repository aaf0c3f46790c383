/*
 * Turns the certificate store document into records and back, and writes the descriptors shown to
 * the host. Reading is strict for certificates and lenient for key/value pairs: the certificate
 * reader throws on a bad entry, and CertStore::deserialize turns that into a refusal of the whole
 * document. Both CertStore entry points are noexcept and report failure through their result.
 */
#include "config/CertStoreRecords.hpp"

#include "config/DocumentText.hpp"

namespace ConfigurationObjects
{

namespace
{

// A required string member: the library's type error when it is missing or
// of another kind, so that the list reader can refuse the whole list.
const std::string& requiredString(const nlohmann::json& j, const char* key)
{
    const nlohmann::json* value = JsonDetail::findKey(j, key);
    if (value == nullptr || !value->is_string()) {
        throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" must be a string", &j);
    }
    // The reference points into j, so it is valid only while that document lives; the callers copy
    // it at once.
    return value->get_ref<const std::string&>();
}

} // namespace

// May throw with the record partly filled, for example with the id set and the certificate text
// missing. The caller has to discard the record then, as CertStore::deserialize does by clearing
// the list.
void from_json(const nlohmann::json& j, CertStoreCertificate& p)
{
    resetToDefaults(p);
    if (!j.is_object()) {
        throw nlohmann::json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(),
                                                 &j);
    }
    p.id = requiredString(j, "id");
    p.certificatePem = requiredString(j, "certificatePem");
    // An entry without a key is legitimate, so these two fall back to empty text instead of
    // throwing.
    readOptional("privateKeyPem", p.privateKeyPem, j, "");
    readOptional("tags", p.tags, j, "");
}

void from_json(const nlohmann::json& j, KvPair& p)
{
    resetToDefaults(p);
    readOptional("key", p.key, j, "");
    readOptional("value", p.value, j, "");
}

bool CertStore::deserialize(const char* text) noexcept
{
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    try {
        nlohmann::json doc;
        // Parsing goes into a local document before any member is cleared, which is what leaves
        // the record untouched when the text is not JSON.
        if (!parseStrictJson(text, doc)) {
            return false;
        }
        id.clear();
        certificates.clear();
        kvp.clear();
        readOptional("id", id, doc, "");
        // An absent key is not an error: the store then simply has no certificates. A key that is
        // present must read whole.
        if (const nlohmann::json* list = JsonDetail::findKey(doc, "certificates"); list != nullptr) {
            try {
                readList(*list, certificates);
            } catch (const nlohmann::json::exception&) {
                // Keeping part of the list, or none of it, would open the
                // store with identities missing, and the next save would
                // erase them from the file: the document is refused whole.
                id.clear();
                // The pairs were cleared above and not yet read, so the record is now completely
                // empty.
                certificates.clear();
                return false;
            }
        }
        if (const nlohmann::json* list = JsonDetail::findKey(doc, "kvp"); list != nullptr) {
            try {
                readList(*list, kvp);
            } catch (const nlohmann::json::exception&) {
                // Pairs read before the failure are dropped as well, but the certificates stay and
                // the call still succeeds.
                kvp.clear();
            }
        }
        return true;
    } catch (...) {
        // Only running out of memory gets here.
        return false;
    }
}

bool CertStore::serialize(std::string& text) const noexcept
{
    try {
        nlohmann::json value;
        to_json(value, *this);
        // The strict handler throws on invalid UTF-8 instead of substituting characters, so
        // altered key or certificate text is never written as if it were good.
        text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        return true;
    } catch (...) {
        // Leaves nothing from an earlier call that could be mistaken for this store's document.
        text.clear();
        return false;
    }
}

void to_json(nlohmann::json& j, const CertStoreCertificate& p)
{
    j = nlohmann::json{
        {"id", p.id},
        {"certificatePem", p.certificatePem},
        {"privateKeyPem", p.privateKeyPem},
        {"tags", p.tags},
    };
}

void to_json(nlohmann::json& j, const KvPair& p)
{
    j = nlohmann::json{{"key", p.key}, {"value", p.value}};
}

void to_json(nlohmann::json& j, const CertStore& p)
{
    j = nlohmann::json::object();
    j["id"] = p.id;
    j["certificates"] = nlohmann::json(p.certificates);
    j["kvp"] = p.kvp;
}

// The descriptor tells only whether a private key exists; its text has no field here. An absent
// "certificatePem" means that the text was empty.
void to_json(nlohmann::json& j, const CertStoreCertificateElement& p)
{
    j = nlohmann::json{{"id", p.id}, {"hasPrivateKey", p.hasPrivateKey}, {"tags", p.tags}};
    if (!p.certificatePem.empty()) {
        j["certificatePem"] = p.certificatePem;
    }
}

// Certificates go out in their reduced element form, but the key/value pairs are copied in full,
// so anything stored there reaches the host.
void to_json(nlohmann::json& j, const CertStoreDescriptor& p)
{
    j = nlohmann::json::object();
    j["id"] = p.id;
    j["fileName"] = p.fileName;
    j["version"] = p.version;
    j["flags"] = p.flags;
    j["certificates"] = nlohmann::json(p.certificates);
    j["kvp"] = p.kvp;
}

// The name is written as a value, not as a key, so two elements with the same name can both appear
// in a list.
void to_json(nlohmann::json& j, const CertificateSubjectElement& p)
{
    j = nlohmann::json{{"name", p.name}, {"value", p.value}};
}

// Empty fields are written too, unlike the store element's "certificatePem", so a reader can count
// on each key being present.
void to_json(nlohmann::json& j, const CertificateDescriptor& p)
{
    j = nlohmann::json::object();
    j["subject"] = p.subject;
    j["issuer"] = p.issuer;
    j["selfSigned"] = p.selfSigned;
    j["version"] = p.version;
    j["notBefore"] = p.notBefore;
    j["notAfter"] = p.notAfter;
    j["serial"] = p.serial;
    j["fingerprint"] = p.fingerprint;
    j["subjectElements"] = p.subjectElements;
    j["issuerElements"] = p.issuerElements;
    j["certificatePem"] = p.certificatePem;
    j["publicKeyPem"] = p.publicKeyPem;
}

} // namespace ConfigurationObjects
