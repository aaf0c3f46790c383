// The relay link's cluster configuration: the checks and defaults that turn
// each entry into a connection target, and the equality the engine shares
// links by.

#include "engine/relay/Leaf.hpp"

#include "crypto/Certificates.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Text.hpp"
#include "runtime/utils/Url.hpp"

#include <algorithm>
#include <utility>

namespace
{

constexpr const char* kTag = Leaf::kTag;

// The first value above 0 of the entry's own, the cluster's and the
// fallback, with the warnings that say which was taken.
int32_t effectiveTimeout(int32_t own, int32_t cluster, int32_t fallback, const char* ownWarning,
                         const char* clusterWarning)
{
    if (own >= 1) {
        return own;
    }
    LOGW(kTag, ownWarning, own, cluster);
    if (cluster >= 1) {
        return cluster;
    }
    LOGW(kTag, clusterWarning, fallback);
    return fallback;
}

// The same texts as often each, in any order: with a repeated text a plain
// "each of ours is in theirs" would hold one way and not the other.
bool sameCaCertificates(std::vector<std::string> ours, std::vector<std::string> theirs)
{
    if (ours.size() != theirs.size()) {
        return false;
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    return ours == theirs;
}

// The members that decide whether two entries reach the same relay the same
// way; the hop limit and the extra WebSocket protocols do not.
bool sameEntry(const ConfigurationObjects::Vantor& a, const ConfigurationObjects::Vantor& b)
{
    return a.host.address == b.host.address && a.host.port == b.host.port && a.protocol == b.protocol &&
           a.path == b.path && a.certificate == b.certificate && a.certificateKey == b.certificateKey &&
           a.verifyPeer == b.verifyPeer && a.allowSelfSignedCertificate == b.allowSelfSignedCertificate &&
           a.transactionTimeoutMs == b.transactionTimeoutMs && a.disableMessageSigning == b.disableMessageSigning &&
           a.connectionTimeoutSecs == b.connectionTimeoutSecs &&
           a.tcpTxOptions.priority == b.tcpTxOptions.priority && a.sni == b.sni &&
           sameCaCertificates(a.caCertificates, b.caCertificates);
}

// The host, path and extra protocols are written into the lines of the
// WebSocket upgrade request: a line break or other control byte in one
// would end its line early and let the rest pass as headers of its own.
bool hasControlByte(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

} // namespace

bool Leaf::setClusterConfiguration(const ConfigurationObjects::VantorCluster& cluster)
{
    if (cluster.vantors.empty()) {
        LOGE(kTag, "no vantors in cluster - connectivity will not be possible");
        return false;
    }
    _cluster = cluster;
    for (const ConfigurationObjects::Vantor& entry : cluster.vantors) {
        if (static_cast<uint32_t>(entry.protocol) > 2) {
            LOGE(kTag, "invalid protocol '%d'", entry.protocol);
            return false;
        }
        Target target;
        target.configuredAddress = entry.host.address;
        target.configuredPort = entry.host.port;
        target.protocol = entry.protocol;
        target.additionalProtocols = entry.additionalProtocols;
        target.vantor = entry;
        std::string scheme;
        Utils::parseUrl(entry.host.address, scheme, target.host, target.port, target.path);
        scheme = Utils::toLowerAscii(scheme);
        if (scheme == "https") {
            scheme = "wss";
        }
        if (!scheme.empty()) {
            if ((entry.protocol == 1 && scheme != "wss") || (entry.protocol == 2 && scheme != "quic")) {
                LOGE(kTag, "conflicting protocol '%s' in URL '%s'", scheme.c_str(), entry.host.address.c_str());
                return false;
            }
            const int transport = Utils::transportFromScheme(scheme);
            if (transport < 0) {
                LOGE(kTag, "invalid protocol '%s' in URL '%s'", scheme.c_str(), entry.host.address.c_str());
                return false;
            }
            target.protocol = transport;
        }
        if (target.port < 1) {
            target.port = entry.host.port;
        }
        if (target.port < 1) {
            target.port = target.protocol == 1 ? kDefaultWebSocketPort : kDefaultPort;
        }
        if (target.path.empty()) {
            target.path = entry.path.empty() ? "/" : entry.path;
        }
        for (const auto& [field, text] : {std::pair<const char*, const std::string*>{"host", &target.host},
                                          {"path", &target.path},
                                          {"additionalProtocols", &target.additionalProtocols}}) {
            if (hasControlByte(*text)) {
                LOGE(kTag, "vantor entry %s holds a control character", field);
                return false;
            }
        }
        target.transactionTimeoutMs = effectiveTimeout(
            entry.transactionTimeoutMs, cluster.transactionTimeoutMs, kFallbackTransactionTimeoutMs,
            "invalid transactionTimeoutMs of %d, using cluster default of %d",
            "invalid transactionTimeoutMs cluster default is invalid - using hardcoded value of %d");
        target.connectionTimeoutSecs = effectiveTimeout(
            entry.connectionTimeoutSecs, cluster.connectionTimeoutSecs, kFallbackConnectionTimeoutSecs,
            "invalid connectionTimeoutSecs of %d, using cluster default of %d",
            "invalid connectionTimeoutSecs cluster default is invalid - using hardcoded value of %d");
        if (entry.certificate.empty() || entry.certificateKey.empty()) {
            LOGE(kTag, "invalid or null vantor leaf certificate data - connectivity may not be possible");
        } else if (!entry.verifyPeer) {
            LOGW(kTag, "peer verification has been disabled - this is a major security threat!");
        } else {
            if (entry.allowSelfSignedCertificate) {
                LOGW(kTag, "allowing self-signed server certificates is a major security threat!");
            }
            // Each connection loads the list again into its own context; this
            // pass only tells the operator, at configuration time, what the
            // entry will trust beyond the system's roots.
            if (loadCaCertificates(entry, nullptr) == 0) {
                LOGE(kTag, entry.allowSelfSignedCertificate
                               ? "no CA certificates provided - verification will fail on non self-signed certificates"
                               : "no CA certificates provided - verification will always fail");
            } else {
                LOGD(kTag, "leaf certificate:\n%s",
                     Crypto::certificatePemToText(entry.certificate, Crypto::References::resolve).c_str());
            }
        }
        {
            std::lock_guard<std::mutex> hold(_targetLock);
            _targets.push_back(std::move(target));
            _redirects.emplace_back();
            _rolloverAtMs.push_back(0);
        }
    }
    std::lock_guard<std::mutex> hold(_targetLock);
    _currentIndex = 0;
    return true;
}

bool Leaf::isSameClusterConfiguration(const ConfigurationObjects::VantorCluster& cluster) const
{
    if (_cluster.connectionStrategy != cluster.connectionStrategy ||
        _cluster.vantors.size() != cluster.vantors.size()) {
        return false;
    }
    // Each entry of theirs pairs with one of ours at most, so a repeated
    // entry must be repeated as often on both sides: which link the engine
    // made first must not decide whether a group shares it.
    std::vector<bool> paired(cluster.vantors.size(), false);
    return std::all_of(_cluster.vantors.begin(), _cluster.vantors.end(), [&](const auto& ours) {
        for (size_t i = 0; i < cluster.vantors.size(); ++i) {
            if (!paired[i] && sameEntry(ours, cluster.vantors[i])) {
                paired[i] = true;
                return true;
            }
        }
        return false;
    });
}
