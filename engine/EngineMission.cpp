// Mission generation: the host's request for a sample mission document.

#include "engine/Engine.hpp"

#include "crypto/CertStore.hpp"
#include "crypto/MissionGenerator.hpp"

#include "runtime/Logger.hpp"

#include <string>

std::string Engine::generateMission(const char* keyPhrase, int32_t groupCount, const char* relayHost,
                                    const char* missionName, const char* certStoreFileName,
                                    const char* certStorePasswordHex, const char* certificateId)
{
    MissionGenerator generator;
    std::string certificate;
    std::string key;
    const std::string storeFile = certStoreFileName != nullptr ? certStoreFileName : "";
    if (!storeFile.empty()) {
        // A store of its own for this call: the process's open store is not
        // touched.  The store logs why it cannot give what is asked.
        CertStore store;
        if (store.load(storeFile.c_str(), certStorePasswordHex != nullptr ? certStorePasswordHex : "")) {
            std::string id = certificateId != nullptr ? certificateId : "";
            if (id.empty() && !store.findIdByTag(kEngineDefaultTag, id)) {
                id.clear();
            }
            if (!id.empty() &&
                (!store.getCertificatePem(id.c_str(), certificate) || !store.getPrivateKeyPem(id.c_str(), key))) {
                certificate.clear();
                key.clear();
            }
        }
    } else {
        certificate = _policy.security.certificate.certificate;
        key = _policy.security.certificate.key;
    }
    if (certificate.empty() || key.empty()) {
        LOGE(kTag, "no certificate and/or key available for mission generation");
        return std::string();
    }
    return generator.generate(keyPhrase, groupCount, relayHost, missionName, certificate, key);
}
