#include "engine/discovery/DiscoveryManager.hpp"

#include "runtime/Logger.hpp"

DiscoveryManager::DiscoveryManager() = default;

DiscoveryManager::~DiscoveryManager() = default;

bool DiscoveryManager::configure(const ConfigurationObjects::DiscoveryConfiguration& configuration)
{
    _configuration = configuration;
    return true;
}

void DiscoveryManager::start()
{
    if (_running.exchange(true)) {
        return;
    }
    LOGD(kTag, "{%p} started", static_cast<void*>(this));
}

void DiscoveryManager::stop()
{
    if (!_running.exchange(false)) {
        return;
    }
    LOGD(kTag, "{%p} stopped", static_cast<void*>(this));
}

void DiscoveryManager::performHouseKeeping()
{
    _housekeepingPasses.fetch_add(1, std::memory_order_acq_rel);
}
