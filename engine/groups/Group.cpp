#include "engine/groups/Group.hpp"

#include "engine/groups/IGroupServices.hpp"
#include "runtime/utils/Text.hpp"

#include "config/GroupReports.hpp"

Group::Group() = default;

Group::~Group() = default;

void Group::setEngine(IGroupNotifications* notifications, IGroupServices* services)
{
    _notifications = notifications;
    _services = services;
}

void Group::setTaskExecutor(TaskExecutor* executor) { _taskExecutor = executor; }

void Group::setId(const std::string& id) { _id = id; }

void Group::setCreationSequence(uint64_t sequence) { _creationSequence = sequence; }

int32_t Group::type() const { return static_cast<int32_t>(_configuration.type); }

std::string Group::alias() const { return _configuration.alias; }

bool Group::isJoined() const { return _joined; }

bool Group::isRxMuted() const { return _rxMuted; }

bool Group::isTxMuted() const { return _txMuted; }

int32_t Group::connectionMode() const { return _connectionMode; }

int32_t Group::directConnectionState() const { return _directConnectionState; }

int32_t Group::relayConnectionState() const { return _relayConnectionState; }

bool Group::configure(const ConfigurationObjects::Group& configuration, int32_t& errorCode)
{
    _configuration = configuration;
    errorCode = 0;
    return true;
}

bool Group::reconfigure(const ConfigurationObjects::Group& configuration, int32_t& status)
{
    _configuration = configuration;
    status = 1;
    return true;
}

void Group::join()
{
    _joined = true;
    if (_notifications != nullptr)
        _notifications->onGroupJoined(_id.c_str(), nullptr);
    if (_services != nullptr && !_configuration.blockAdvertising)
        _services->advertiseGroup(_id.c_str(), type(), _configuration.rx.address.c_str(), _configuration.rx.port,
                                  _configuration.tx.address.c_str(), _configuration.tx.port);
}

void Group::leave(bool notify)
{
    if (_transmitting)
        endTx(ConfigurationObjects::GroupTxDetail::txsEnded);
    _joined = false;
    _connectionMode = 0;
    _directConnectionState = 0;
    _relayConnectionState = 0;
    if (notify && _notifications != nullptr)
    {
        _notifications->onGroupLeft(_id.c_str(), nullptr);
        _notifications->onGroupDisconnected(_id.c_str(), nullptr);
    }
    if (_services != nullptr)
        _services->unadvertiseGroup(_id.c_str());
}

void Group::beginTx(int32_t, uint32_t) {}

void Group::beginTxAdvanced(const std::string&, bool) {}

void Group::endTx(int32_t txStatus)
{
    _transmitting = false;
    if (_notifications == nullptr)
        return;
    ConfigurationObjects::GroupTxDetail detail;
    detail.id = _id;
    detail.status = txStatus;
    _notifications->onGroupTxEnded(_id.c_str(), detail.serialize(-1).c_str());
}

void Group::setRxTag(uint16_t) {}

void Group::muteRx()
{
    _rxMuted = true;
    if (_notifications != nullptr)
        _notifications->onGroupRxMuted(_id.c_str(), nullptr);
}

void Group::unmuteRx()
{
    _rxMuted = false;
    if (_notifications != nullptr)
        _notifications->onGroupRxUnmuted(_id.c_str(), nullptr);
}

void Group::muteTx()
{
    _txMuted = true;
    if (_notifications != nullptr)
        _notifications->onGroupTxMuted(_id.c_str(), nullptr);
}

void Group::unmuteTx()
{
    _txMuted = false;
    if (_notifications != nullptr)
        _notifications->onGroupTxUnmuted(_id.c_str(), nullptr);
}

void Group::setRxVolume(int32_t, int32_t) {}

void Group::setRules(const std::string&) {}

void Group::registerRtpHandler(uint16_t) {}

void Group::unregisterRtpHandler(uint16_t) {}

void Group::notifyInboundRtpProcessorDrained(uint32_t) {}

void Group::sendBlob(uint8_t* buffer, size_t, const std::string&, bool ownsBuffer, bool)
{
    if (ownsBuffer)
        delete[] buffer;
}

void Group::sendRtp(uint8_t* buffer, size_t, const std::string&, bool ownsBuffer)
{
    if (ownsBuffer)
        delete[] buffer;
}

void Group::sendRaw(uint8_t* buffer, size_t, const std::string&, bool ownsBuffer, bool)
{
    if (ownsBuffer)
        delete[] buffer;
}

void Group::addLeaf(Leaf* leaf, const std::string&) { _leaves.push_back(leaf); }

void Group::getLeaves(std::vector<Leaf*>& leaves) const { leaves.insert(leaves.end(), _leaves.begin(), _leaves.end()); }

bool Group::hasPresenceGroupAffinity(const std::string& presenceGroupId) const
{
    const auto& affinities = _configuration.presenceGroupAffinities;
    if (affinities.empty())
        return true;
    const std::string wanted = Utils::toLowerAscii(presenceGroupId);
    for (const auto& affinity : affinities)
    {
        if (Utils::toLowerAscii(affinity) == wanted)
            return true;
    }
    return false;
}

void Group::updatePresenceGroupItem(const ConfigurationObjects::PresenceDescriptorGroupItem&) {}

void Group::removePresenceGroupItem(const std::string&) {}

void Group::updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor&, bool) {}

void Group::clearBridgeTargets() { _bridgeTargets.clear(); }

void Group::addBridgeTarget(Group* target) { _bridgeTargets.push_back(target); }

void Group::performHousekeeping() {}

void Group::produceTimelineReport(const std::string&)
{
    if (_notifications != nullptr)
        _notifications->onGroupTimelineReportFailed(_id.c_str(), nullptr);
}

void Group::addTimelineEvent(const std::string&, const uint8_t*, size_t) {}

void Group::updateTimelineEvent(const std::string&, const uint8_t*, size_t) {}

void Group::deleteTimelineEvent(const std::string&) {}

void Group::produceHealthReport()
{
    if (_notifications != nullptr)
        _notifications->onGroupHealthReport(_id.c_str(), "{}", nullptr);
}

void Group::produceStatsReport()
{
    if (_notifications != nullptr)
        _notifications->onGroupStatsReport(_id.c_str(), "{}", nullptr);
}

void Group::setPcmPowerTrackingIn(bool enable) { _pcmPowerTrackingIn = enable; }

void Group::setPcmPowerTrackingOut(bool enable) { _pcmPowerTrackingOut = enable; }

bool Group::isPcmPowerTrackingIn() const { return _pcmPowerTrackingIn; }

bool Group::isPcmPowerTrackingOut() const { return _pcmPowerTrackingOut; }

double Group::getPcmPowerLevelIn() const { return 0.0; }

double Group::getPcmPowerLevelOut() const { return 0.0; }
