// Policy intake: the engine's policy and identity as the interface hands
// them over, read, corrected and completed before the first start.

#include "engine/Engine.hpp"

#include "engine/LogConfigArgs.hpp"
#include "engine/discovery/DiscoveryManager.hpp"
#include "engine/media/RtpPayloadManager.hpp"

#include "runtime/Logger.hpp"
#include "runtime/utils/Files.hpp"
#include "runtime/utils/Guid.hpp"
#include "runtime/utils/Text.hpp"

#include "crypto/CertStore.hpp"
#include "crypto/Certificates.hpp"

#include <nlohmann/json.hpp>

namespace
{

// Turns two JSON texts into _policy and _identity. setPolicy parses its text, fills the pool
// limits, settles the identity certificate, corrects the numbers, derives the paths and last sets
// up the audio registry and RTP map; the order matters, since later steps read what earlier ones
// settled. Unreadable JSON or a missing certificate makes it return false, while a number out of
// range is replaced and the intake goes on. setUserIdentity falls back to the former node id when
// the new one is absent or no GUID. deriveDirectories writes the node id into paths, so they carry
// the id held when it runs.
constexpr const char* kTag = Engine::kTag;
constexpr const char* kCertStorePrefix = "@certstore://";

// Zero counts as "not set", so a policy cannot ask for a limit of zero here; any other value
// stays, even 1.
void defaultLimit(uint32_t& value, uint32_t fallback, const char* name)
{
    if (value == 0) {
        value = fallback;
        LOGD(kTag, "assigning default %u to %s", fallback, name);
    }
}

// Unlike defaultLimit this overrides the host: 512 becomes 0 just as 0 does.
void forceZero(uint32_t& value, const char* name)
{
    // Pooled-object limits stay off: the pools are bounded by bytes.
    value = 0;
    LOGD(kTag, "assigning default %u to %s", 0u, name);
}

// One jitter-buffer or network minimum: below the floor becomes the
// replacement, with the error line.
void raise(int32_t& value, bool below, int32_t replacement, const char* message)
{
    // The replacement need not be the floor: a jitterTrimPercentage of -1 becomes 10 although 0 is
    // accepted.
    if (below) {
        value = replacement;
        LOGE(kTag, "%s", message);
    }
}

std::string readableCertificate(const std::string& text)
{
    return Crypto::certificatePemToText(text, Crypto::References::resolve);
}

} // namespace

bool Engine::setPolicy(const char* json)
{
    LogConfigArgs::logConfigArgs("bool Engine::setPolicy(const char*)", "EnginePolicy", json);
    // The null test must come first, as the second test reads the first character.
    if (json == nullptr || json[0] == 0) {
        LOGF(kTag, "setPolicy failed to deserialize!");
        return false;
    }
    // The first false turns exceptions off, so broken text gives a discarded value to test for;
    // the second keeps comments in the JSON a syntax error.
    nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false, false);
    if (parsed.is_discarded()) {
        LOGF(kTag, "setPolicy failed to deserialize!");
        return false;
    }
    // Cleared only once the text has parsed: unreadable JSON leaves the earlier policy in place,
    // and no field of that policy mixes with the new one.
    _policy.clear();
    ConfigurationObjects::from_json(parsed, _policy);

    ConfigurationObjects::TuningSettings& tuning = _policy.internals.tuning;
    defaultLimit(tuning.maxPooledRtpMb, 4, "maxPooledRtpMb");
    forceZero(tuning.maxPooledRtpObjects, "maxPooledRtpObjects");
    defaultLimit(tuning.maxActiveRtpObjects, 4096, "maxActiveRtpObjects");
    defaultLimit(tuning.maxPooledBlobMb, 4, "maxPooledBlobMb");
    forceZero(tuning.maxPooledBlobObjects, "maxPooledBlobObjects");
    defaultLimit(tuning.maxActiveBlobObjects, 4096, "maxActiveBlobObjects");
    defaultLimit(tuning.maxPooledBufferMb, 4, "maxPooledBufferMb");
    forceZero(tuning.maxPooledBufferObjects, "maxPooledBufferObjects");
    defaultLimit(tuning.maxActiveBufferObjects, 4096, "maxActiveBufferObjects");

    // Has to precede applyPolicyCorrections, which copies this certificate and key to the
    // timelines when they have none of their own.
    if (!resolveIdentityCertificate()) {
        return false;
    }
    applyPolicyCorrections();
    deriveDirectories();
    correctUdpStreaming();
    rebuildAudioDeviceRegistry(true);

    if (_policy.rtpMap.empty()) {
        _policy.rtpMap = RtpPayloadManager::builtInRtpMap();
    }
    // Runs after the corrections, so the rate passed on is 8000 or 16000 and the channels 1 or 2.
    // Without a manager the completed map simply stays in _policy.
    if (_rtpPayloadManager != nullptr) {
        _rtpPayloadManager->setAudioFormat(_policy.audio.internalRate, _policy.audio.internalChannels);
        _rtpPayloadManager->loadMap(_policy.rtpMap);
    }
    return true;
}

bool Engine::resolveIdentityCertificate()
{
    ConfigurationObjects::SecurityCertificate& identity = _policy.security.certificate;
    if ((identity.certificate.empty() || identity.key.empty()) && _certStore != nullptr) {
        std::string id;
        if (_certStore->findIdByTag(kEngineDefaultTag, id)) {
            identity.certificate = kCertStorePrefix + id;
            identity.key = kCertStorePrefix + id;
            LOGI(kTag, "using certstore identity with tag '%s' : '%s'", kEngineDefaultTag, id.c_str());
        }
    }
    // Reached with or without a store, so this one test covers no store, no entry under the tag
    // and a half-filled policy.
    if (identity.certificate.empty() || identity.key.empty()) {
        LOGF(kTag, "no default identity certificate and/or key provided");
        return false;
    }
    LOGI(kTag, "default identity certificate:\n%s", readableCertificate(identity.certificate).c_str());

    std::vector<std::string>& caCertificates = _policy.security.caCertificates;
    // The store's CA certificates stand in for an empty list and are never merged into one the
    // policy supplied.
    if (caCertificates.empty() && _certStore != nullptr) {
        for (const std::string& id : _certStore->getIdsForTags({"-ca", "-cadefault"})) {
            caCertificates.push_back(kCertStorePrefix + id);
            LOGI(kTag, "added CA certificate from certstore '%s'", id.c_str());
        }
    }
    for (const std::string& ca : caCertificates) {
        LOGI(kTag, "ca certificate:\n%s", readableCertificate(ca).c_str());
    }
    return true;
}

// Edits _policy in place and cannot fail. The "< 1" tests catch zero and negative values alike;
// values within range are left alone.
void Engine::applyPolicyCorrections()
{
    ConfigurationObjects::EnginePolicyInternals& internals = _policy.internals;
    if (internals.vnConnectionTimeoutSecs < 1) {
        internals.vnConnectionTimeoutSecs = 5;
        LOGD(kTag, "assigning default vnConnectionTimeoutSecs to %d seconds", internals.vnConnectionTimeoutSecs);
    }
    if (internals.vnTransactionTimeoutMs < 1) {
        internals.vnTransactionTimeoutMs = 10000;
        LOGD(kTag, "assigning default vnTransactionTimeoutMs to %d ms", internals.vnTransactionTimeoutMs);
    }
    if (internals.stickyTidHangSecs < 1) {
        internals.stickyTidHangSecs = 10;
        LOGD(kTag, "assigning default stickyTidHangSecs to %d seconds", internals.stickyTidHangSecs);
    }
    // A zero or negative period re-arms the housekeeping timer at once after
    // every pass: the timer thread spins and engineMainQ fills with passes.
    if (internals.housekeeperIntervalMs < kMinHousekeeperIntervalMs) {
        // Logged before the assignment so the line shows the refused value; the blocks above log
        // afterwards and show the default.
        LOGE(kTag, "housekeeperIntervalMs %d cannot be less than %d - using %d", internals.housekeeperIntervalMs,
             kMinHousekeeperIntervalMs, kMinHousekeeperIntervalMs);
        internals.housekeeperIntervalMs = kMinHousekeeperIntervalMs;
    }

    ConfigurationObjects::EnginePolicyTimelines& timelines = _policy.timelines;
    if (timelines.maxEventAgeSecs < 1) {
        // 30 days of 86400 seconds; the grooming default below is 30 minutes of 60.
        timelines.maxEventAgeSecs = 2592000;
        LOGD(kTag, "assigning default timeline event age to 30 days");
    }
    if (timelines.maxEvents < 1) {
        timelines.maxEvents = 1000;
    }
    if (timelines.groomingIntervalSecs < 1) {
        timelines.groomingIntervalSecs = 1800;
        LOGD(kTag, "assigning default timeline grooming interval to 30 minutes");
    }
    // Replaced as a pair, so a signing key is not left beside another certificate. In setPolicy
    // the identity pair is known to be filled by now.
    if (timelines.security.certificate.empty() || timelines.security.key.empty()) {
        timelines.security.certificate = _policy.security.certificate.certificate;
        timelines.security.key = _policy.security.certificate.key;
        LOGD(kTag, "assigning default certificate for timeline signing");
    }
    LOGI(kTag, "timeline signing certificate:\n%s", readableCertificate(timelines.security.certificate).c_str());

    ConfigurationObjects::RtpProfile& rtp = _policy.networking.rtpProfile;
    raise(rtp.jitterMinMs, rtp.jitterMinMs < 20, 20, "rtpJitterMinMs cannot be less than 20");
    raise(rtp.jitterMaxFactor, rtp.jitterMaxFactor < 1, 1, "rtpJitterMaxFactor cannot be less than 1");
    raise(rtp.jitterTrimPercentage, rtp.jitterTrimPercentage < 0, 10, "rtpJitterTrimPercentage cannot be less than 0");
    raise(rtp.jitterUnderrunReductionThresholdMs, rtp.jitterUnderrunReductionThresholdMs < 1500, 1500,
          "rtpJitterUnderrunReductionThresholdMs cannot be less than 1500");
    raise(rtp.jitterUnderrunReductionAger, rtp.jitterUnderrunReductionAger < 1, 1,
          "rtpJitterUnderrunReductionAger cannot be less than 1");
    raise(rtp.latePacketSequenceRange, rtp.latePacketSequenceRange < 1, 5,
          "rtpProfile.latePacketSequenceRange cannot be less than or equal to 0");
    raise(rtp.latePacketTimestampRangeMs, rtp.latePacketTimestampRangeMs <= 20, 20,
          "rtpProfile.latePacketTimestampRangeMs cannot be less than or equal to 20");
    raise(rtp.inboundProcessorInactivityMs, rtp.inboundProcessorInactivityMs < 250, 250,
          "rtpProfile.inboundProcessorInactivityMs cannot be less than 250");

    ConfigurationObjects::EnginePolicyNetworking& networking = _policy.networking;
    raise(networking.multicastRejoinSecs, networking.multicastRejoinSecs < 5, 5,
          "multicastRejoinSecs cannot be less than 5");
    raise(networking.vantorRtTestIntervalMs, networking.vantorRtTestIntervalMs < 5000, 5000,
          "vantorRtTestIntervalMs cannot be less than 5000");

    ConfigurationObjects::EnginePolicyAudio& audio = _policy.audio;
    // Not rounded to the nearest rate: 48000 and 11025 both become 16000. Channels work likewise,
    // 6 becoming 2.
    if (audio.internalRate != 8000 && audio.internalRate != 16000) {
        audio.internalRate = 16000;
    }
    if (audio.internalChannels != 1 && audio.internalChannels != 2) {
        audio.internalChannels = 2;
    }
    LOGI(kTag, "all audio set to rate of %dKhz %s", audio.internalRate / 1000,
         audio.internalChannels == 2 ? "stereo" : "mono");

}

void Engine::deriveDirectories()
{
    // The node id goes in first, so the environment expansion works on a path that no longer holds
    // the placeholder.
    std::string directory = Utils::replaceAll(_policy.dataDirectory, "${node_id}", _identity.nodeId);
    directory = Utils::expandEnvironmentReferences(directory.c_str());
    Utils::ensureDirectory(directory, kAppSubPath);
    _dataDirectory = directory;
    LOGI(kTag, "using '%s' as the engine root data directory", _dataDirectory.c_str());

    // Type 2 is the only one that yields a file path; types other than 1 and 2 end up in memory.
    switch (static_cast<int64_t>(_policy.database.type)) {
    case 1:
        _databasePath = ":pagedmemory:";
        break;
    case 2: {
        std::string name = _policy.database.fixedFileName.empty() ? std::string("corvel-engine.sqlite")
                                                                  : _policy.database.fixedFileName;
        // Only a bare name is placed in the data directory: with "/data", "a.sqlite" becomes
        // "/data/a.sqlite", while "sub/a.sqlite" is kept as written.
        if (name.find('/') == std::string::npos && name.find('\\') == std::string::npos) {
            name = _dataDirectory + "/" + name;
        }
        _databasePath = name;
        break;
    }
    default:
        _databasePath = ":memory:";
        break;
    }

    if (_policy.timelines.enabled) {
        std::string root = _policy.timelines.storageRoot.empty() ? _dataDirectory + "/timelines"
                                                                 : _policy.timelines.storageRoot;
        root = Utils::replaceAll(root, "${node_id}", _identity.nodeId);
        root = Utils::expandEnvironmentReferences(root.c_str());
        Utils::ensureDirectory(root, (std::string(kAppSubPath) + "/timelines").c_str());
        // Written back because startTimelines hands _policy.timelines to the timeline manager,
        // which must get the expanded path.
        _policy.timelines.storageRoot = root;
        LOGI(kTag, "using '%s' as the timeline persistence root ", root.c_str());
    }
}

void Engine::correctUdpStreaming()
{
    ConfigurationObjects::EngineNetworkingVnUdpStreaming& udp = _policy.networking.vnUdpStreaming;
    // With streaming disabled, the values stay as the host gave them, even out of range.
    if (udp.enabled) {
        if (udp.port < 0) {
            udp.port = 0;
            LOGW(kTag, "invalid port for UDP streaming, defaulted to %d", udp.port);
        }
        // Both ends are accepted: 5 and 60 stay, while 4 and 61 become 10, not the nearer bound.
        if (udp.keepaliveIntervalSecs < 5 || udp.keepaliveIntervalSecs > 60) {
            udp.keepaliveIntervalSecs = 10;
            LOGW(kTag, "invalid kepalive time for UDP streaming, defaulted to %d", udp.keepaliveIntervalSecs);
        }
        // 1 to 255 is what the one-byte TTL field of an IP header can carry, less zero.
        if (udp.ttl < 1 || udp.ttl > 255) {
            udp.ttl = 64;
            LOGW(kTag, "invalid TTL for UDP streaming, defaulted to %d", udp.ttl);
        }
    }
}

void Engine::setUserIdentity(const char* json)
{
    // A copy, not a reference: the field is cleared below before the old id may be needed.
    const std::string remembered = _identity.nodeId;
    bool read = false;
    if (json != nullptr && json[0] != 0) {
        nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
        if (!parsed.is_discarded()) {
            // A key missing from the new text leaves its field empty instead of keeping the old
            // value; only nodeId is restored later.
            _identity.nodeId.clear();
            _identity.userId.clear();
            _identity.displayName.clear();
            _identity.avatar.clear();
            // Valid JSON that is no object, such as [1], still counts as read: the fields stay
            // empty and no invalid-JSON error is logged.
            if (parsed.is_object()) {
                auto text = [&parsed](const char* key, std::string& out) {
                    auto found = parsed.find(key);
                    // The type test keeps get from throwing on a number or null; such a value is
                    // treated as absent.
                    if (found != parsed.end() && found->is_string()) {
                        out = found->get<std::string>();
                    }
                };
                text("nodeId", _identity.nodeId);
                text("userId", _identity.userId);
                text("displayName", _identity.displayName);
                text("avatar", _identity.avatar);
            }
            read = true;
        }
    }
    if (!read) {
        _identity.nodeId.clear();
        _identity.userId.clear();
        _identity.displayName.clear();
        _identity.avatar.clear();
        LOGE(kTag, "invalid user identity json configuration");
    }
    if (_identity.nodeId.empty()) {
        _identity.nodeId = remembered;
    }
    // _identity.nodeId and _nodeIdGuid must describe the same node, so after a refusal the GUID is
    // parsed again from the restored text.
    if (!Utils::stringToGuid(_identity.nodeId.c_str(), _nodeIdGuid)) {
        LOGE(kTag, "invalid user identity nodeId - not a GUID - resetting to '%s'", remembered.c_str());
        _identity.nodeId = remembered;
        Utils::stringToGuid(_identity.nodeId.c_str(), _nodeIdGuid);
    }
    // Sent last, once the id is settled, and also when it has not changed.
    if (_discoveryManager != nullptr) {
        _discoveryManager->setNodeId(_identity.nodeId);
    }
}
