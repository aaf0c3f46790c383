// Our groups' SAP/SDP adverts and the adverts other engines send us.  The
// bytes are made and read by the pure core in SapAdvert; this file keeps the
// schedule, the discovered groups and the socket side.
#include "engine/discovery/DiscoveryManager.hpp"

#include "engine/discovery/SapAdvert.hpp"
#include "engine/net/UdpSocketConnection.hpp"

#include "crypto/Digests.hpp"
#include "runtime/Logger.hpp"
#include "runtime/ReferencedBuffer.hpp"
#include "runtime/utils/Env.hpp"

#include <algorithm>
#include <cstring>

namespace
{

// Negative settings count as 0 before the cast to unsigned. Without the clamp, -1 would become a
// huge number and wrap when it is added to the current time.
uint64_t ageTimeout(int32_t ms)
{
    return static_cast<uint64_t>(std::max<int32_t>(ms, 0));
}

} // namespace

// Spreads adverts out so that engines started together do not keep sending together. The result
// lies from half the interval up to just below twice that half: 5000 gives 2500 to 4999. An
// interval of 0 or 1 has a half of 0 and yields 1, which also keeps the modulo from dividing by
// zero.
uint64_t DiscoveryManager::randomizedAdvertisingInterval(uint64_t intervalMs)
{
    const uint64_t half = intervalMs / 2;
    const uint64_t result = half == 0 ? 1 : half + Crypto::randomU64() % half;
    LOGD(kTag, "randomizedAdvertisingInterval %lu results in %lu", static_cast<unsigned long>(intervalMs),
         static_cast<unsigned long>(result));
    return result;
}

const std::string& DiscoveryManager::advertConstantSetting()
{
    // Read once: a constant that changed under a running engine would make
    // it deaf to the adverts of the peers it shared the old one with.
    static const std::string constant = [] {
        const std::string configured = Utils::getEnvString(Sap::kAdvertConstantVariable, "");
        if (configured.empty()) {
            return std::string(Sap::kDefaultAdvertConstant);
        }
        // A malformed setting does not fall back to the default constant. The empty string
        // returned instead stands for "off" and stays so for the life of the process, because the
        // static is initialised once.
        if (!Sap::isAdvertConstant(configured)) {
            LOGE(kTag, "%s must be a GUID in braces (38 characters); sap/sdp adverts are off",
                 Sap::kAdvertConstantVariable);
            return std::string();
        }
        return configured;
    }();
    return constant;
}

// Only registers the group; nothing is sent from here. collectDueAdverts picks the entry up once
// its due time has passed. An id that is already registered keeps its first entry, so new
// addresses or ports take effect only after unadvertiseGroup.
void DiscoveryManager::advertiseGroup(const char* id, int32_t type, const char* rxAddress, int32_t rxPort,
                                      const char* txAddress, int32_t txPort)
{
    if (id == nullptr) {
        return;
    }
    LOGD(kTag, "{%p} advertiseGroup %s", static_cast<void*>(this), id);
    if (!Sap::fitsGroupLine(id) || (rxAddress != nullptr && !Sap::fitsGroupLine(rxAddress)) ||
        (txAddress != nullptr && !Sap::fitsGroupLine(txAddress))) {
        // Group ids and addresses may come from a device's document.
        LOGW(kTag, "{%p} advertiseGroup %s: a blank or line break in its id or addresses; not advertised",
             static_cast<void*>(this), id);
        return;
    }
    // A length equal to the limit still passes. The log cuts the id to 64 characters because the
    // id itself may be the overlong part.
    if (std::strlen(id) > Sap::kMaxGroupIdBytes ||
        (rxAddress != nullptr && std::strlen(rxAddress) > Sap::kMaxAddressBytes) ||
        (txAddress != nullptr && std::strlen(txAddress) > Sap::kMaxAddressBytes)) {
        LOGW(kTag, "{%p} advertiseGroup %.64s...: its id or an address is too long for an advert; not advertised",
             static_cast<void*>(this), id);
        return;
    }
    // The checks above look only at the arguments, so the lock is taken just for the map. It is
    // recursive, so a thread that already holds it may call in.
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    if (_advertisedGroups.find(id) != _advertisedGroups.end()) {
        return;
    }
    LOGD(kTag, "{%p} advertiseGroup adding %s", static_cast<void*>(this), id);
    AdvertisedGroupEntry entry;
    entry.type = type;
    // A null address is kept as an empty string, since a std::string must not be built from a null
    // pointer.
    entry.rxAddress = rxAddress != nullptr ? rxAddress : "";
    entry.rxPort = rxPort;
    entry.txAddress = txAddress != nullptr ? txAddress : "";
    entry.txPort = txPort;
    const uint64_t nowMs = static_cast<uint64_t>(now());
    const auto& ssdp = _configuration.ssdp;
    // The test for a positive interval comes before the cast, so a negative setting cannot turn
    // into an enormous unsigned one. The interval is copied into the entry, and later rounds
    // reschedule from that copy, not from the configuration.
    if (ssdp.enabled && ssdp.advertising.enabled && ssdp.advertising.intervalMs > 0) {
        entry.ssdpIntervalMs = static_cast<uint64_t>(ssdp.advertising.intervalMs);
        entry.nextSsdpAdvertAt = nowMs + randomizedAdvertisingInterval(entry.ssdpIntervalMs);
    }
    const auto& sap = _configuration.sap;
    if (sap.enabled && sap.advertising.enabled && sap.advertising.intervalMs > 0) {
        entry.sapIntervalMs = static_cast<uint64_t>(sap.advertising.intervalMs);
        // The first advert waits too: registered at 10000 with an interval of 5000, the group
        // falls due between 12500 and 14999.
        entry.nextSapAdvertAt = nowMs + randomizedAdvertisingInterval(entry.sapIntervalMs);
    }
    _advertisedGroups.emplace(id, std::move(entry));
}

// Drops the group from the schedule, so no later round collects it. No withdrawal is sent to peers
// from here. An unknown id is ignored.
void DiscoveryManager::unadvertiseGroup(const char* id)
{
    LOGD(kTag, "{%p} unadvertiseGroup %s", static_cast<void*>(this), id != nullptr ? id : "");
    if (id == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    auto found = _advertisedGroups.find(id);
    if (found != _advertisedGroups.end()) {
        LOGD(kTag, "{%p} unadvertiseGroup removed %s", static_cast<void*>(this), id);
        _advertisedGroups.erase(found);
    }
}

// Returns a copy made under the lock, so the caller can walk it without holding the lock, and
// changes to it do not reach the schedule.
std::map<std::string, AdvertisedGroupEntry> DiscoveryManager::advertisedGroups()
{
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    return _advertisedGroups;
}

// Also a copy. Entries are not compared with the clock here, so one past its expiresAt is still
// returned if it is in the map.
std::map<std::string, DiscoveredGroupEntry> DiscoveryManager::discoveredGroups()
{
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    return _discoveredGroups;
}

// Walks and changes _advertisedGroups without locking, so the caller must hold discoveryLock. The
// returned lines are in the form sendAdverts takes.
std::vector<std::string> DiscoveryManager::collectDueAdverts(int64_t nowMs)
{
    const uint64_t at = static_cast<uint64_t>(nowMs);
    std::vector<std::string> lines;
    for (auto& [id, entry] : _advertisedGroups) {
        if (entry.sapIntervalMs != 0 && entry.nextSapAdvertAt <= at) {
            // Counts from the current time, not from the missed due time, so a late call yields
            // one advert and no burst. Due at 10000 with an interval of 4000 but called at 25000,
            // the group gives one line and is next due between 27000 and 28999.
            entry.nextSapAdvertAt = at + randomizedAdvertisingInterval(entry.sapIntervalMs);
            lines.push_back(Sap::groupLine(
                {id, entry.type, entry.rxAddress, entry.rxPort, entry.txAddress, entry.txPort}));
        }
        if (entry.ssdpIntervalMs != 0 && entry.nextSsdpAdvertAt <= at) {
            entry.nextSsdpAdvertAt = at + randomizedAdvertisingInterval(entry.ssdpIntervalMs);
            LOGD(kTag, "advertising group %s on ssdp", id.c_str());
        }
    }
    return lines;
}

void DiscoveryManager::sendAdverts(const std::vector<std::string>& groupLines)
{
    if (groupLines.empty() || _advertConstant.empty()) {
        return;
    }
    // Without the socket the adverts are lost; the groups were rescheduled
    // already and go again one interval later.
    if (!_sapSocket) {
        return;
    }
    const std::string node = nodeId();
    const std::string tool = toolDescription();
    const Sap::AdvertTrailer trailer{node, tool, _configuration.sap.address.address, _advertConstant};
    Crypto::Digester digester;
    bool digesterFailed = false;
    // The lines are spread over as many packets as the size limit calls for, so one round may send
    // several datagrams.
    const std::vector<std::vector<uint8_t>> packets =
        Sap::buildAdverts(groupLines, trailer, Sap::kMaxAdvertBytes, &digester, &digesterFailed);
    if (digesterFailed) {
        LOGE(kTag, "could not setup digester for sap/sdp advert");
    }
    for (const std::vector<uint8_t>& bytes : packets) {
        // A failed allocation loses only this packet, and the loop goes on to the next. The groups
        // in the lost one wait for their next due time.
        IPooledPacket* packet = _allocator != nullptr ? _allocator->allocatePacket(IPooledPacket::kTypeBlob) : nullptr;
        if (packet == nullptr) {
            LOGE(kTag, "could not allocate a packet for sap/sdp advert");
            continue;
        }
        packet->assign(bytes.data(), bytes.size());
        _sapSocket->sendPacket(packet);
        // Counts packets handed to the socket, not confirmed deliveries.
        _sapAdvertsSent.fetch_add(1, std::memory_order_acq_rel);
        // The log reads from our own bytes, so the packet is not touched after it has been handed
        // over. The explicit length is needed because a string_view need not end in a null
        // character.
        const std::string_view body = Sap::bodyText(bytes);
        LOGD(kTag, "sending sap/sdp advert \n%.*s", static_cast<int>(body.size()), body.data());
    }
}

// Returns false only for a null buffer or a refused header. Once the header is accepted the result
// is true, even when the advert is then ignored: adverts off, no node, bad digest, no groups or
// our own node.
bool DiscoveryManager::handleSapPacket(ReferencedBuffer* buffer)
{
    if (buffer == nullptr) {
        return false;
    }
    const std::span<const uint8_t> datagram(buffer->bytes(), buffer->size());
    // One clock reading serves the warning budget, the expiry times and the back-off for the whole
    // datagram.
    const int64_t nowMs = now();
    const Sap::HeaderVerdict header = Sap::checkHeader(datagram);
    if (header != Sap::HeaderVerdict::accepted) {
        if (admitSapWarning(nowMs)) {
            LOGW(kTag, "{%p} %s", static_cast<void*>(this), Sap::headerMessage(header));
        }
        return false;
    }
    if (_advertConstant.empty()) {
        return true;
    }

    // Read without the lock: only the registration below touches the maps.
    Crypto::Digester digester;
    Sap::Advert advert;
    const Sap::BodyVerdict body = Sap::readBody(datagram, _advertConstant, &digester, advert);
    if (advert.digesterFailed) {
        LOGE(kTag, "could not setup digester for sap/sdp advert");
    }
    // Notices are logged before the verdict is looked at, so they appear even for a body whose
    // digest then fails. Skipping with continue instead of leaving the loop lets each suppressed
    // notice be counted as left out.
    for (const Sap::Advert::Notice& notice : advert.notices) {
        if (!admitSapWarning(nowMs)) {
            continue;
        }
        if (notice.extended) {
            LOGW(kTag, "{%p} sap group advert extended beyond understood tokens [%s]", static_cast<void*>(this),
                 notice.line.c_str());
        } else {
            LOGW(kTag, "{%p} cannot understand sap/sdp [%s]", static_cast<void*>(this), notice.line.c_str());
        }
    }
    // The count is tested first, so a datagram with nothing omitted uses up none of the budget.
    if (advert.omittedNotices > 0 && admitSapWarning(nowMs)) {
        LOGW(kTag, "{%p} %zu more sap/sdp lines not understood", static_cast<void*>(this), advert.omittedNotices);
    }
    if (body == Sap::BodyVerdict::noNode) {
        return true;
    }
    if (body == Sap::BodyVerdict::badDigest) {
        if (admitSapWarning(nowMs)) {
            LOGW(kTag, "{%p} digest does not check out", static_cast<void*>(this));
        }
        return true;
    }
    if (advert.groups.empty()) {
        return true;
    }

    // Held until the return, so it covers the listener calls and backOffOwnAdvert, which does not
    // lock for itself.
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    // With multicast loop-back our own adverts come back through the socket;
    // taking them would report our own groups as found elsewhere and back
    // off our adverts for good.
    if (!_nodeId.empty() && advert.nodeId == Sap::upperCase(_nodeId)) {
        return true;
    }
    const auto& sap = _configuration.sap;
    for (const Sap::GroupLine& line : advert.groups) {
        auto found = _discoveredGroups.find(line.id);
        const bool added = found == _discoveredGroups.end();
        if (added) {
            // The limit applies to new ids only. Known groups are still refreshed when the map is
            // full, including those that come later in the same advert. A refused group is neither
            // reported nor used to back off our own.
            if (!admitNewEntry(_discoveredGroups.size(), _groupLimit, "group")) {
                continue;
            }
            found = _discoveredGroups.try_emplace(line.id).first;
        }
        DiscoveredGroupEntry& entry = found->second;
        entry.group.id = line.id;
        entry.group.type = line.type;
        entry.group.rx.address = line.rxAddress;
        entry.group.rx.port = line.rxPort;
        entry.group.tx.address = line.txAddress;
        entry.group.tx.port = line.txPort;
        entry.reportJson = ConfigurationObjects::discoveredGroupReportJson(entry.group);
        // Each advert renews the expiry: received at 100000 with a timeout of 30000, the entry
        // lasts until 130000.
        entry.expiresAt = static_cast<uint64_t>(nowMs) + ageTimeout(sap.ageTimeoutMs);
        // An id listed twice in one datagram is reported as discovered the first time and as
        // rediscovered the second.
        if (added) {
            LOGD(kTag, "{%p} discovered group [%s]", static_cast<void*>(this), line.id.c_str());
            if (_listener != nullptr) {
                _listener->onGroupDiscovered(line.id.c_str(), entry.reportJson.c_str());
            }
        } else {
            LOGD(kTag, "{%p} rediscovered group [%s]", static_cast<void*>(this), line.id.c_str());
            if (_listener != nullptr) {
                _listener->onGroupRediscovered(line.id.c_str(), entry.reportJson.c_str());
            }
        }
        if (!sap.advertising.alwaysAdvertise) {
            backOffOwnAdvert(line.id, nowMs);
        }
    }
    return true;
}

// The caller must hold discoveryLock and pass an id that is already upper-cased. The whole map is
// walked because its keys keep their original case, so ids differing only in case are all put
// back.
void DiscoveryManager::backOffOwnAdvert(const std::string& upperId, int64_t nowMs)
{
    // Our ids keep the case they were given in (GUID text is lower case);
    // the advert's id arrives upper-cased, so both sides compare upper-cased.
    for (auto& [id, entry] : _advertisedGroups) {
        if (entry.sapIntervalMs == 0 || Sap::upperCase(id) != upperId) {
            continue;
        }
        LOGD(kTag, "{%p} advertised group %s is advertised by another - optimizing our own advertisement",
             static_cast<void*>(this), upperId.c_str());
        // With an interval of 10000, an advert from a peer every 4000 moves our due time at least
        // 5000 ahead each time, so ours stays silent. Once the peer stops, ours falls due in under
        // 10000.
        entry.nextSapAdvertAt = static_cast<uint64_t>(nowMs) + randomizedAdvertisingInterval(entry.sapIntervalMs);
    }
}

// A true result has already used up one warning, so ask only when there is something to log. The
// window starts at the first warning after the previous one closed, not on a clock minute.
bool DiscoveryManager::admitSapWarning(int64_t nowMs)
{
    std::lock_guard<std::recursive_mutex> hold(discoveryLock());
    closeSapWarningMinute(nowMs);
    if (!_sapWarnings.open) {
        _sapWarnings.open = true;
        _sapWarnings.openedAtMs = nowMs;
    }
    if (_sapWarnings.used < kSapWarningsPerMinute) {
        ++_sapWarnings.used;
        return true;
    }
    ++_sapWarnings.leftOut;
    return false;
}

// The caller holds discoveryLock. Suppressed warnings are summed up in one line as the window
// closes, and that line is not charged to the budget. The reset lets the next warning open a new
// window.
void DiscoveryManager::closeSapWarningMinute(int64_t nowMs)
{
    if (!_sapWarnings.open || nowMs - _sapWarnings.openedAtMs < kFullMapWarningIntervalMs) {
        return;
    }
    if (_sapWarnings.leftOut > 0) {
        LOGW(kTag, "{%p} %lu sap/sdp warnings were left out in the last minute", static_cast<void*>(this),
             static_cast<unsigned long>(_sapWarnings.leftOut));
    }
    _sapWarnings = WarningBudget{};
}
