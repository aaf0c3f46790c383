// The engine interface's certificate store, encryption, signature, RIFF,
// FIPS and mission functions.  All but mission generation run on the
// caller's thread and need neither corvelInitialize nor a started engine:
// the process's certificate store exists from load time.
//
// Which texts may name a certificate elsewhere ("@certstore://", "@file://",
// "@path") follows the crypto layer's rule: the host's own certificates and
// keys (store entries, the signing identity, a certificate it asks to have
// described) are its configuration and are resolved; a certificate that came
// with signed data (a signature document, a RIFF file) is taken as PEM as it
// stands, so a file or a peer can never make us read a local file or the
// store's secrets.
//
// Passwords, PKCS#12 passwords and private keys are never logged, at any
// level: log lines are copied to syslog and support bundles.

#include "engine/api/CorvelEngine.h"
#include "engine/api/InterfaceGate.hpp"
#include "engine/api/InterfaceState.hpp"
#include "engine/api/QueuedCall.hpp"

#include "engine/Engine.hpp"
#include "engine/audio/RiffFile.hpp"

#include "crypto/CertStore.hpp"
#include "crypto/CertificateDocuments.hpp"
#include "crypto/Certificates.hpp"
#include "crypto/CryptoSetup.hpp"
#include "crypto/LiteralVerifier.hpp"
#include "crypto/Signatures.hpp"
#include "crypto/SigningInterfaces.hpp"
#include "crypto/Transformer.hpp"

#include "config/CertStoreRecords.hpp"
#include "config/ConfigurationJson.hpp"
#include "config/InterfaceDocuments.hpp"
#include "config/Security.hpp"

#include "runtime/Logger.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Text.hpp"

#include <nlohmann/json.hpp>

#include <openssl/crypto.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace CorvelInterface
{

namespace
{

// Gives the store on loan: the global state keeps ownership, so callers must not delete it. Null
// means there is no state or no store in it, and each caller turns that into its own failure or
// empty result.
CertStore* processStore()
{
    GlobalVars* state = gState.load(std::memory_order_acquire);
    return state != nullptr ? state->certStore.get() : nullptr;
}

// The host's JSON text, or a discarded value for empty text or text that
// is not JSON.
nlohmann::json parseOrDiscard(const std::string& text)
{
    // The false argument switches parser exceptions off, so bad text comes back as a discarded
    // value. Callers must test is_discarded() before they convert the result, as no exception will
    // stop them.
    return text.empty() ? nlohmann::json(nlohmann::json::value_t::discarded)
                        : nlohmann::json::parse(text, nullptr, false);
}

// Folds every reason for a failed store or crypto call into one result code; the cause is not
// passed on to the host.
int code(bool ok)
{
    return ok ? CORVEL_RESULT_OK : CORVEL_RESULT_GENERAL_FAILURE;
}

// Takes the text by value, so the new result is complete before the old one is replaced. The
// returned pointer belongs to the thread's result text and holds only until that text is next
// changed, so a host that needs it longer must copy it.
const char* setResult(std::string text)
{
    std::string& result = resultText();
    result = std::move(text);
    return result.c_str();
}

// The verifier of RIFF checks: the certificate comes from the file, so it
// is read as PEM as it stands.
using MyVerifier = Crypto::LiteralVerifier;

// The shared body of corvelEncrypt and corvelDecrypt, which differ only in the transformer they
// ask for. It returns the number of bytes written to dst or the failure code. No capacity is
// passed in, so the caller must make dst large enough for the output.
int transform(bool encrypt, const uint8_t* src, size_t srcSize, uint8_t* dst, const char* passwordHex)
{
    // The count comes back as an int: an output that could not be counted
    // is refused rather than reported as a wrapped length.
    if (src == nullptr || dst == nullptr || srcSize > static_cast<size_t>(INT_MAX) - Crypto::kTransformOverheadBytes) {
        // The overhead is subtracted from INT_MAX rather than added to srcSize, because a sum with
        // a srcSize near the top of size_t would wrap round to a small number and pass the test.
        return CORVEL_RESULT_GENERAL_FAILURE;
    }
    Crypto::Key256 key = {};
    if (!Crypto::deriveKeyFromHexPassword(passwordHex, key)) {
        return CORVEL_RESULT_GENERAL_FAILURE;
    }
    std::unique_ptr<Crypto::Transformer> transformer =
        encrypt ? Crypto::newEncryptor(Crypto::kCipherAes256Cbc, key.data(), Crypto::kTransformerKeyBits)
                : Crypto::newDecryptor(Crypto::kCipherAes256Cbc, key.data(), Crypto::kTransformerKeyBits);
    // Wiped before the transformer is checked, so that the failure return below leaves no derived
    // key on the stack either.
    OPENSSL_cleanse(key.data(), key.size());
    if (transformer == nullptr || transformer->mode() == Crypto::Transformer::modeNone) {
        LOGE(kTag, "%s", encrypt ? "newEncryptor failed" : "newDecryptor failed");
        return CORVEL_RESULT_GENERAL_FAILURE;
    }
    // A count of 0 stands for failure. The cast to int relies on the size test at the top, which
    // leaves room for the overhead within INT_MAX.
    uint64_t written = transformer->transform(src, srcSize, 0, dst);
    return written == 0 ? CORVEL_RESULT_GENERAL_FAILURE : static_cast<int>(written);
}

} // namespace

// The file reads and its signature checks out against the certificate it
// carries.
bool internal_verifyRiff(const char* fileName)
{
    MyVerifier verifier;
    // The null arguments are outputs nobody needs here; only the verdict counts.
    // corvelGetRiffDescriptor makes the opposite call, with outputs and no verifier.
    return RiffUtils::readRiff(fileName, nullptr, nullptr, nullptr, nullptr, nullptr, &verifier, false, nullptr,
                               nullptr);
}

// Fills the calling thread's result text with the mission the engine
// generates on the call queue; empty when the library is not initialised.
void internal_GenerateMissionUsingCertStore(const char* keyPhrase, int groupCount, const char* relayHost,
                                            const char* missionName, const char* certStoreFileName,
                                            const char* certStorePasswordHex, const char* certificateId)
{
    LOGD(kTag, "internal_GenerateMissionUsingCertStore()");
    std::string& result = resultText();
    // Cleared before the first early return, so that a call that gets no further leaves an empty
    // text and not the result of an earlier call on this thread.
    result.clear();
    // Lives until the function returns, so it also spans the wait for the call queue below.
    const InterfaceCall entry;
    if (!entry.inside()) {
        return;
    }
    TaskExecutor* apiCallQ = gApiCallQ.load(std::memory_order_acquire);
    if (!gInitialized.load(std::memory_order_acquire) || apiCallQ == nullptr) {
        return;
    }
    if (gApiNotificationQ.load(std::memory_order_acquire) == nullptr) {
        LOGW(kTag, "not initialized");
        return;
    }
    struct Request
    {
        std::string keyPhrase, relayHost, missionName, storeFile, storePassword, certificateId, mission;
        int groupCount;
        // Runs when the last holder lets go, be it the caller or the queued task. The declared
        // destructor also rules out an implicit move, so the temporary below is copied into the
        // shared object and wipes its own copy of the password as well.
        ~Request() { OPENSSL_cleanse(storePassword.data(), storePassword.size()); }
    };
    // The task works on copies of the host's strings and shares ownership of them, so it depends
    // neither on the host's pointers nor on this stack frame.
    auto request = std::make_shared<Request>(Request{textOf(keyPhrase), textOf(relayHost), textOf(missionName),
                                                     textOf(certStoreFileName), textOf(certStorePasswordHex),
                                                     textOf(certificateId), std::string(), groupCount});
    apiCallQ->submitAndWait("internal_GenerateMissionUsingCertStore", [request] {
        // The engine is looked up when the task runs, not when it is queued. If there is none by
        // then, mission stays empty and so does the host's result.
        if (Engine* engine = gEngine.load(std::memory_order_acquire); engine != nullptr) {
            request->mission = engine->generateMission(
                request->keyPhrase.c_str(), request->groupCount, request->relayHost.c_str(),
                request->missionName.c_str(), request->storeFile.c_str(), request->storePassword.c_str(),
                request->certificateId.c_str());
        }
    });
    // Copied here and not in the task: the result text belongs to a thread, and the task would
    // fill the text of the queue's worker, which the host never reads.
    result = request->mission;
}

} // namespace CorvelInterface

using namespace CorvelInterface;

// ---- Certificate store ---------------------------------------------------------

extern "C" int corvelCreateCertStore(const char* fileName, const char* passwordHex)
{
    // Works on the process's one store, the same one that the open, set, delete and import calls
    // use. A null password is passed on as an empty string.
    CertStore* store = processStore();
    return store != nullptr ? code(store->create(fileName, passwordHex != nullptr ? passwordHex : ""))
                            : CORVEL_RESULT_GENERAL_FAILURE;
}

extern "C" int corvelOpenCertStore(const char* fileName, const char* passwordHex)
{
    CertStore* store = processStore();
    return store != nullptr ? code(store->load(fileName, passwordHex != nullptr ? passwordHex : ""))
                            : CORVEL_RESULT_GENERAL_FAILURE;
}

extern "C" int corvelOpenCertStoreFromMemory(const uint8_t* image, size_t imageSize, const char* passwordHex)
{
    CertStore* store = processStore();
    return store != nullptr ? code(store->loadFromMemory(image, imageSize, passwordHex != nullptr ? passwordHex : ""))
                            : CORVEL_RESULT_GENERAL_FAILURE;
}

extern "C" int corvelCloseCertStore(void)
{
    // Closing succeeds even when there is no store, so a host may call it at any time and more
    // than once.
    if (CertStore* store = processStore(); store != nullptr) {
        store->clear();
    }
    return CORVEL_RESULT_OK;
}

extern "C" int corvelSetCertStoreCertificatePem(const char* id, const char* certificatePem, const char* privateKeyPem,
                                                const char* tags)
{
    CertStore* store = processStore();
    // Unlike the password of the open calls, none of these pointers is replaced when null: the
    // store receives them just as the host gave them.
    return store != nullptr ? code(store->setCertificatePem(id, certificatePem, privateKeyPem, tags))
                            : CORVEL_RESULT_GENERAL_FAILURE;
}

extern "C" int corvelSetCertStoreCertificateFromBuffer(const char* id, const uint8_t* p12, size_t p12Size,
                                                       const char* p12Password, const char* tags)
{
    CertStore* store = processStore();
    return store != nullptr ? code(store->setCertificateP12(id, p12, p12Size, p12Password, tags))
                            : CORVEL_RESULT_GENERAL_FAILURE;
}

extern "C" int corvelSetCertStoreCertificateTags(const char* id, const char* tags)
{
    CertStore* store = processStore();
    return store != nullptr ? code(store->setCertificateTags(id, tags)) : CORVEL_RESULT_GENERAL_FAILURE;
}

extern "C" int corvelDeleteCertStoreCertificate(const char* id)
{
    CertStore* store = processStore();
    return store != nullptr ? code(store->deleteCertificate(id)) : CORVEL_RESULT_GENERAL_FAILURE;
}

extern "C" const char* corvelGetCertStoreCertificatePem(const char* id)
{
    std::string pem;
    CertStore* store = processStore();
    // A missing store and a failed lookup both give an empty string. The clear drops whatever a
    // failed lookup may have left in pem.
    if (store == nullptr || !store->getCertificatePem(id, pem)) {
        pem.clear();
    }
    return setResult(std::move(pem));
}

extern "C" const char* corvelGetActiveCertStoreDescriptor(void)
{
    resultText().clear();
    // A closed store still gives an object: its fields are empty.
    ConfigurationObjects::CertStoreDescriptor descriptor;
    if (CertStore* store = processStore(); store == nullptr || !store->getDescriptor(descriptor, true)) {
        // Starts again from a fresh object, so fields that a failed getDescriptor may have filled
        // do not reach the host.
        descriptor = ConfigurationObjects::CertStoreDescriptor();
    }
    return setResult(ConfigurationObjects::serialize(descriptor, -1));
}

extern "C" const char* corvelGetCertStoreFileDescriptor(const char* fileName, const char* passwordHex)
{
    resultText().clear();
    const std::string name = textOf(fileName);
    // A store of its own, gone on return: looking into a file leaves the process's open store as
    // it is. Failure gives an empty string here, whereas corvelGetActiveCertStoreDescriptor still
    // gives an object.
    CertStore store;
    if (!store.load(name.c_str(), passwordHex != nullptr ? passwordHex : "")) {
        LOGE(kTag, "cannot load certificate store '%s'", name.c_str());
        return setResult(std::string());
    }
    ConfigurationObjects::CertStoreDescriptor descriptor;
    if (!store.getDescriptor(descriptor, true)) {
        LOGE(kTag, "failed to obtain descriptor for certificate store '%s'", name.c_str());
        return setResult(std::string());
    }
    return setResult(ConfigurationObjects::serialize(descriptor, -1));
}

extern "C" int corvelImportToCertStore(const char* newId, const char* sourceId, const char* sourceFileName,
                                       const char* sourcePasswordHex, const char* tags)
{
    CertStore* target = processStore();
    // The source file is opened in a separate local store, so the import changes the process's
    // store only through the one setCertificatePem call at the end.
    CertStore source;
    if (target == nullptr ||
        !source.load(sourceFileName, sourcePasswordHex != nullptr ? sourcePasswordHex : "")) {
        return CORVEL_RESULT_GENERAL_FAILURE;
    }
    const std::string id = textOf(sourceId);
    std::string entryTags = textOf(tags);
    // Empty tags mean that the entry keeps those it has in the source. If the source entry is
    // tagged "a", an import with no tags stores "a", and one with "b" stores "b". When the id is
    // not found the tags stay empty, and the certificate lookup below decides the outcome.
    if (entryTags.empty()) {
        ConfigurationObjects::CertStoreDescriptor descriptor;
        if (source.getDescriptor(descriptor, false)) {
            for (const ConfigurationObjects::CertStoreCertificateElement& element : descriptor.certificates) {
                if (element.id == id) {
                    entryTags = element.tags;
                    break;
                }
            }
        }
    }
    std::string certificate;
    std::string key;
    // The order matters: the target is written only once both the certificate and its key have
    // been read and are not empty. An entry without a private key is therefore not imported.
    bool ok = source.getCertificatePem(id.c_str(), certificate) && !certificate.empty() &&
              source.getPrivateKeyPem(id.c_str(), key) && !key.empty() &&
              target->setCertificatePem(newId, certificate.c_str(), key.c_str(), entryTags.c_str());
    // Reached on success and failure alike, since the chain above has no early return. The target
    // has already been given the key by then.
    OPENSSL_cleanse(key.data(), key.size());
    return code(ok);
}

extern "C" const char* corvelGetCertificateDescriptorFromPem(const char* pem)
{
    resultText().clear();
    // The host's own question about a certificate it holds: a reference in
    // it is the host's configuration.
    return setResult(pem != nullptr ? Crypto::certificateDescriptorText(pem, Crypto::References::resolve)
                                    : std::string());
}

extern "C" const char* corvelGetArrayOfCertificateDescriptorsFromPem(const char* pem)
{
    // Follows the same reference rule as the single descriptor call above: the text is the host's
    // own, so references in it are resolved. Null gives an empty string.
    resultText().clear();
    return setResult(pem != nullptr ? Crypto::certificateDescriptorArrayText(pem, Crypto::References::resolve)
                                    : std::string());
}

// ---- Encryption and signatures ------------------------------------------------------

extern "C" int corvelEncrypt(const uint8_t* src, size_t srcSize, uint8_t* dst, const char* passwordHex)
{
    return transform(true, src, srcSize, dst, passwordHex);
}

extern "C" int corvelDecrypt(const uint8_t* src, size_t srcSize, uint8_t* dst, const char* passwordHex)
{
    return transform(false, src, srcSize, dst, passwordHex);
}

extern "C" const char* corvelSignDataUsingCertStore(const uint8_t* data, size_t size,
                                                    const char* securityCertificateJson)
{
    resultText().clear();
    const std::string text = textOf(securityCertificateJson);
    if (text.empty()) {
        return setResult(std::string());
    }
    nlohmann::json parsed = parseOrDiscard(text);
    // Stricter than corvelVerifyDataSignature, which tests only for discarded text: valid JSON
    // such as a number or an array is turned away here before from_json sees it.
    if (parsed.is_discarded() || !parsed.is_object()) {
        // The text holds a private key: it is never written to the log.
        LOGE(kTag, "cannot deserialize '%s'", "(not a JSON object)");
        return setResult(std::string());
    }
    ConfigurationObjects::SecurityCertificate identity;
    ConfigurationObjects::from_json(parsed, identity);
    std::vector<uint8_t> signature;
    std::string error;
    // Null data is signed as zero bytes whatever size says; the empty literal gives the signer a
    // pointer that is not null. corvelVerifyDataSignature treats null data in the same way.
    bool signedOk = Crypto::signUsingCertificatePem(data != nullptr ? data : reinterpret_cast<const uint8_t*>(""),
                                                    data != nullptr ? size : 0, identity.certificate, identity.key,
                                                    signature, error);
    // The signer was the last user of this field, so it is wiped before the outcome is looked at
    // and the failure return is covered too.
    OPENSSL_cleanse(identity.key.data(), identity.key.size());
    if (!signedOk) {
        if (!error.empty()) {
            LOGE(kTag, "cannot sign data: %s", error.c_str());
        }
        return setResult(std::string());
    }
    ConfigurationObjects::SecureSignature result;
    // The document goes wherever the data goes; the identity named may keep
    // its key beside the certificate, and that key must not go with it.
    result.certificate = Crypto::certificatesOnlyPem(identity.certificate, Crypto::References::resolve);
    // Two hex digits for each byte: a 256-byte signature becomes 512 characters, which
    // corvelVerifyDataSignature halves again.
    result.signature = Utils::toHex(signature.data(), signature.size());
    return setResult(ConfigurationObjects::serialize(result, -1));
}

// Tells two kinds of failure apart: invalid parameters when the document or its certificate cannot
// be read, general failure when both can but the signature is malformed or does not match the
// data.
extern "C" int corvelVerifyDataSignature(const uint8_t* data, size_t size, const char* secureSignatureJson)
{
    const std::string text = textOf(secureSignatureJson);
    nlohmann::json parsed = parseOrDiscard(text);
    if (parsed.is_discarded()) {
        LOGE(kTag, "cannot deserialize '%s'", text.c_str());
        return CORVEL_RESULT_INVALID_PARAMETERS;
    }
    ConfigurationObjects::SecureSignature document;
    ConfigurationObjects::from_json(parsed, document);
    // The certificate travels with the signed data: never a reference.
    Crypto::Verifier verifier;
    if (!verifier.initialize(document.certificate, Crypto::References::literal)) {
        LOGE(kTag, "verifier cannot open certificate from '%s'", text.c_str());
        return CORVEL_RESULT_INVALID_PARAMETERS;
    }
    // Half the text's length: "a1b2" gives 2 bytes. An odd length such as 5 also rounds down to 2,
    // so the parity test below has to refuse it.
    std::vector<uint8_t> signature(document.signature.size() / 2);
    // The length tests come first, so hexToBytes only sees an even, non-empty text. It must also
    // yield the full number of bytes, so a text decoded only in part is refused.
    bool decoded = document.signature.size() % 2 == 0 && !signature.empty() &&
                   Utils::hexToBytes(document.signature.c_str(), document.signature.size(), signature.data()) ==
                       signature.size();
    // Null data skips the update, so the signature is checked against no bytes at all, the
    // counterpart of signing null data. Text that did not decode never reaches the verifier.
    bool valid = decoded && (data == nullptr || verifier.update(data, size)) &&
                 verifier.verify(signature.data(), signature.size());
    return valid ? CORVEL_RESULT_OK : CORVEL_RESULT_GENERAL_FAILURE;
}

// ---- RIFF files --------------------------------------------------------------------------

extern "C" int corvelVerifyRiff(const char* fileName)
{
    LOGD(kTag, "corvelVerifyRiff(%s)", fileName != nullptr ? fileName : "");
    return internal_verifyRiff(fileName) ? CORVEL_RESULT_OK : CORVEL_RESULT_GENERAL_FAILURE;
}

extern "C" const char* corvelGetRiffDescriptor(const char* fileName)
{
    LOGD(kTag, "corvelGetRiffDescriptor()");
    resultText().clear();
    ConfigurationObjects::RiffDescriptor descriptor;
    descriptor.file = textOf(fileName);
    // Both start at 0 so that a read that fails before setting them still gives defined numbers.
    // Even then the host gets an object with the file name in it, not an empty string.
    int32_t channels = 0;
    size_t sampleCount = 0;
    if (RiffUtils::readRiff(fileName, &channels, nullptr, nullptr, &sampleCount, &descriptor.meta, nullptr, true,
                            &descriptor.certPem, &descriptor.signature)) {
        // A second pass over the file, this time with a verifier. The first pass ran without one,
        // so a file whose signature does not check out is still described, with verified false.
        descriptor.verified = internal_verifyRiff(fileName);
    }
    descriptor.channels = channels;
    descriptor.sampleCount = static_cast<int32_t>(sampleCount);
    // The certificate is the file's: described as it stands, never resolved.
    if (!descriptor.certPem.empty()) {
        // The collection is handed over to the caller, and the custom deleter frees it through the
        // crypto layer's own function on every way out of the block.
        std::unique_ptr<Crypto::CertificateCollection, void (*)(Crypto::CertificateCollection*)> certificates(
            Crypto::pemBundleToCertificates(descriptor.certPem, Crypto::References::literal),
            &Crypto::deleteCertificateCollection);
        // Only the first certificate of a bundle is described, while certPem keeps the whole text.
        // If describing it fails, the descriptor is reset so that no half-filled one is sent.
        if (certificates != nullptr && certificates->size() > 0 &&
            !Crypto::getCertificateDescriptor(certificates->at(0), descriptor.certDescriptor)) {
            descriptor.certDescriptor = ConfigurationObjects::CertificateDescriptor();
        }
    }
    return setResult(ConfigurationObjects::serialize(descriptor, -1));
}

// ---- FIPS -------------------------------------------------------------------------------

extern "C" int corvelSetFipsCrypto(const char* fipsSettingsJson)
{
    LOGD(kTag, "corvelSetFipsCrypto()");
    const std::string text = textOf(fipsSettingsJson);
    nlohmann::json parsed = parseOrDiscard(text);
    if (parsed.is_discarded()) {
        LOGE(kTag, "cannot deserialize crypto engine parameters '%s'", text.c_str());
        return CORVEL_RESULT_INVALID_PARAMETERS;
    }
    ConfigurationObjects::FipsCryptoSettings settings;
    ConfigurationObjects::from_json(parsed, settings);
    // Settings that are not enabled are accepted and nothing is done: this does not switch off a
    // FIPS mode that is already active.
    if (!settings.enabled) {
        return CORVEL_RESULT_OK;
    }
    return code(Crypto::enableFipsMode(settings.path.c_str(), settings.debug, settings.curves.c_str(),
                                       settings.ciphers.c_str()));
}

extern "C" int corvelIsCryptoFipsValidated(void)
{
    LOGD(kTag, "corvelIsCryptoFipsValidated()");
    // A plain yes or no as 1 or 0, not one of the CORVEL_RESULT codes that most of the int
    // functions here return.
    return Crypto::isFipsModeActive() ? 1 : 0;
}

// ---- Missions -------------------------------------------------------------------------------

extern "C" const char* corvelGenerateMission(const char* keyPhrase, int groupCount, const char* relayHost,
                                             const char* missionName)
{
    LOGD(kTag, "corvelGenerateMission()");
    // Shares the path of the certificate store variant, with the three store arguments left empty,
    // so the same conditions and the same wait on the call queue apply.
    internal_GenerateMissionUsingCertStore(keyPhrase, groupCount, relayHost, missionName, "", "", "");
    return resultText().c_str();
}

extern "C" const char* corvelGenerateMissionUsingCertStore(const char* keyPhrase, int groupCount,
                                                           const char* relayHost, const char* missionName,
                                                           const char* certStoreFileName,
                                                           const char* certStorePasswordHex,
                                                           const char* certificateId)
{
    LOGD(kTag, "corvelGenerateMissionUsingCertStore()");
    internal_GenerateMissionUsingCertStore(keyPhrase, groupCount, relayHost, missionName, certStoreFileName,
                                           certStorePasswordHex, certificateId);
    // The pointer is taken only after the call, because assigning the mission may move the
    // string's buffer and leave an earlier pointer dangling.
    return resultText().c_str();
}
