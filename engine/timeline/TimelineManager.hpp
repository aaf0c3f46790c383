#pragma once

// The engine's audio timelines: per-group event stores with quotas,
// grooming, disk offload and signing, kept in the engine database and under
// the timeline storage root.  The engine creates one at start when the
// policy enables timelines and drives its housekeeping; the timeline store
// itself joins this class with the timeline code.
//
// Thread safety: created, configured, driven and stopped on the engine's
// main queue; its own work runs on the executor it is given (slowIo).

#include "config/EngineReporting.hpp"

#include <atomic>
#include <cstdint>
#include <string>

class TaskExecutor;
struct sqlite3;

class TimelineManager
{
public:
    static constexpr const char* kTag = "TimelineManager";

    // executor: lent (the engine's slowIo).  nodeId: the node's GUID text.
    TimelineManager(TaskExecutor* executor, std::string nodeId);
    ~TimelineManager();

    TimelineManager(const TimelineManager&) = delete;
    TimelineManager& operator=(const TimelineManager&) = delete;

    // The timelines section, the database (lent, may be null) and whether the
    // database must be rebuilt; false when the settings cannot be used.
    bool configure(const ConfigurationObjects::EnginePolicyTimelines& settings, sqlite3* database, bool rebuild);
    // Prepares the storage at start.
    void initializeStorage();
    // Grooming tick; the engine calls it at most every 5 s.
    void performHousekeeping();
    // Waits for pending work.
    void stop();

    uint64_t housekeepingPasses() const { return _housekeepingPasses.load(std::memory_order_acquire); }
    const ConfigurationObjects::EnginePolicyTimelines& settings() const { return _settings; }

private:
    // Lent to us.
    TaskExecutor* _executor = nullptr;
    sqlite3* _database = nullptr;

    // State.
    std::string _nodeId;
    ConfigurationObjects::EnginePolicyTimelines _settings;
    bool _rebuild = false;
    std::atomic<uint64_t> _housekeepingPasses{0};
};
