#include "engine/timeline/TimelineManager.hpp"

#include "runtime/Logger.hpp"

TimelineManager::TimelineManager(TaskExecutor* executor, std::string nodeId)
    : _executor(executor), _nodeId(std::move(nodeId))
{
}

TimelineManager::~TimelineManager() = default;

bool TimelineManager::configure(const ConfigurationObjects::EnginePolicyTimelines& settings, sqlite3* database,
                                bool rebuild)
{
    _settings = settings;
    _database = database;
    _rebuild = rebuild;
    return true;
}

void TimelineManager::initializeStorage()
{
    LOGD(kTag, "{%p} storage at '%s'%s", static_cast<void*>(this), _settings.storageRoot.c_str(),
         _rebuild ? " (rebuild)" : "");
}

void TimelineManager::performHousekeeping()
{
    _housekeepingPasses.fetch_add(1, std::memory_order_acq_rel);
}

void TimelineManager::stop()
{
    LOGD(kTag, "{%p} stopped", static_cast<void*>(this));
}
