// Housekeeping, watchdogs and the engine status report.

#include "engine/Engine.hpp"

#include "engine/discovery/DiscoveryManager.hpp"
#include "engine/groups/Group.hpp"
#include "engine/media/RtpPacket.hpp"
#include "engine/timeline/TimelineManager.hpp"

#include "runtime/Logger.hpp"
#include "runtime/ProcessMonitor.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/TimerManager.hpp"
#include "runtime/utils/AtomicFile.hpp"
#include "runtime/utils/Command.hpp"
#include "runtime/utils/Env.hpp"
#include "runtime/utils/ShellCommand.hpp"
#include "runtime/utils/Time.hpp"

#include "config/ConfigurationJson.hpp"
#include "secure/BlobPacket.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace
{

// slowIo runs the database compaction and the report command, either of
// which may take many seconds on a slow disk: its watchdog allows a minute.
TaskExecutor::WatchdogSettings slowIoWatchdogSettings()
{
    TaskExecutor::WatchdogSettings settings;
    settings.enabled = true;
    settings.intervalMs = 180000;
    // The same queue also carries the heap return and the status file write, so a new task given
    // to _slowIo has to finish within this limit too, since abortOnHang is set.
    settings.hangDetectionMs = 60000;
    settings.abortOnHang = true;
    settings.slowExecutionThresholdMs = 15000;
    return settings;
}

// Rounded up to three decimals, as the report promises.
double percentage(float value)
{
    // Scaling by 1000 before the ceiling keeps three decimals: 12.3401 becomes 12340.1, then
    // 12341, and comes out as 12.341. A value such as 12.5 is unchanged.
    return std::ceil(static_cast<double>(value) * 1000.0) / 1000.0;
}

// Reads one snapshot through the common base, so pools of different element types give the report
// the same set of keys.
nlohmann::json poolStatistics(IPoolBase& pool)
{
    PoolStats stats;
    pool.getStats(stats);
    nlohmann::json out = nlohmann::json::object();
    out["maxPooledBytes"] = stats.maxPooledBytes;
    out["maxActiveObjects"] = stats.maxActiveObjects;
    out["allocations"] = stats.allocations;
    out["releases"] = stats.releases;
    out["cacheHits"] = stats.cacheHits;
    out["cacheMisses"] = stats.cacheMisses;
    out["allocationDenials"] = stats.allocationDenials;
    out["pooledObjects"] = stats.pooledObjects;
    out["pooledBytes"] = stats.pooledBytes;
    out["activeObjects"] = stats.activeObjects;
    out["hitPercentage"] = percentage(stats.hitPercentage);
    out["missPercentage"] = percentage(stats.missPercentage);
    out["denialPercentage"] = percentage(stats.denialPercentage);
    return out;
}

// Wall clock, for timestamps a reader compares with real time. Intervals in the housekeeping code
// use the steady clock instead, so the two must not be mixed.
uint64_t systemNowSecs()
{
    return static_cast<uint64_t>(Utils::systemNowMs() / 1000);
}

} // namespace

// ---- Housekeeping ----------------------------------------------------------------

void Engine::startHousekeeping()
{
    _housekeepingEnabled = true;
    _lastTaskQueueStatsMs = 0;
    // Zero stands for "no pass has run yet"; nextHousekeepingDueMs() tests for it.
    _lastHousekeepingMs.store(0, std::memory_order_release);
    _lastDatabaseCleanMs = 0;
    _databaseNeedsCleaning.store(true, std::memory_order_release);  // Timeline
    // The timer keeps a raw pointer to this engine, so stopHousekeeping() has to cancel it before
    // the engine goes away.
    _housekeepingTimerId = _timerManager->setTimer(&Engine::housekeepingTimerCallback, this,
                                                   static_cast<uint64_t>(_policy.internals.housekeeperIntervalMs),
                                                   true);
}

// Clearing the flag comes on top of cancelling the timer because a pass may already be queued on
// _mainQ; housekeepingPass() then sees the flag and returns. An id of zero means no timer is held,
// so a second call cancels nothing.
void Engine::stopHousekeeping()
{
    _housekeepingEnabled = false;
    if (_housekeepingTimerId != 0) {
        _timerManager->cancelTimer(_housekeepingTimerId);
        _housekeepingTimerId = 0;
    }
}

void Engine::housekeepingTimerCallback(uint64_t /*timerId*/, void* userData)
{
    static_cast<Engine*>(userData)->performHousekeeping();
}

// The timer callback only queues the work, so the pass itself runs as a task on the main queue.
// The lambda holds a bare this, so the engine must outlive whatever is queued.
void Engine::performHousekeeping()
{
    _mainQ->submit("performHousekeeping", [this] { housekeepingPass(); });
}

// With a last pass at 100000 and an interval of 10000 the answer is 110000. Before the first pass
// there is no base to count from, so the result is one interval from the moment of the call and
// moves forward with each call.
int64_t Engine::nextHousekeepingDueMs() const
{
    int64_t last = _lastHousekeepingMs.load(std::memory_order_acquire);
    return (last != 0 ? last : Utils::steadyNowMs()) + _policy.internals.housekeeperIntervalMs;
}

// Does nothing here. housekeepingPass() calls it with 1 to 12 as it enters each step, so the
// numbers have to stay in line with the order of the steps.
void Engine::onHousekeepingStep(int /*step*/) {}

void Engine::housekeepingPass()
{
    if (!_housekeepingEnabled) {
        return;
    }
    // One steady reading serves the interval checks of the whole pass, so a slow early step does
    // not shift the later ones, and changes to the wall clock do not disturb them.
    const int64_t now = Utils::steadyNowMs();
    bool roundTripsDue = false;

    onHousekeepingStep(1);
    _lastHousekeepingMs.exchange(now, std::memory_order_acq_rel);
    {
        // A period whose timer thread the system refused keeps its
        // registrants waiting for ticks; only a new registration for it
        // would ask again, and one whose registrations are all made gets
        // none.  Each pass asks once; a refusal is its own line.
        std::lock_guard<std::recursive_mutex> hold(_timerLock);
        // The lock is held across startCoreTimer(), and this loop keeps a reference to the record
        // meanwhile, so that call must not remove entries from _timerRecords.
        for (auto& [period, record] : _timerRecords) {
            if (record->running || record->targets.empty()) {
                continue;
            }
            startCoreTimer(period);
            // The flag is read again because startCoreTimer() reports nothing to this caller; a
            // record still not running is simply tried again at the next pass.
            if (record->running) {
                LOGI(kTag, "core timer for %lu nanos started at housekeeping after a refused start",
                     static_cast<unsigned long>(period));
            }
        }
    }

    {
        onHousekeepingStep(2);
        CORVEL_TRACK_OPERATION();
        const int32_t interval = _policy.internals.logTaskQueueStatsIntervalMs;
        // An interval of zero or less turns this log line off.
        if (interval > 0 && now - _lastTaskQueueStatsMs > interval) {
            _lastTaskQueueStatsMs = now;
            TaskExecutor::Statistics stats = _mainQ->getStatistics();
            // The depths add both priorities together. maxDepth adds two separate peaks, which
            // need not have occurred at the same moment: peaks of 5 and 7 print as 12, an upper
            // bound for the combined depth. Times are converted from nanoseconds to milliseconds.
            LOGI(kTag,
                 "task queue depth=%lu, maxDepth=%lu, opsExecuted=%lu, wakeups=%lu, spuriousWakeups=%lu, "
                 "minExecMs=%.6f, maxExecMs=%.6f, avgExecMs=%.6f",
                 static_cast<unsigned long>(stats.normalPriorityQueueDepth + stats.lowPriorityQueueDepth),
                 static_cast<unsigned long>(stats.lowPriorityQueueMaxDepth + stats.normalPriorityQueueMaxDepth),
                 static_cast<unsigned long>(stats.opsExecuted), static_cast<unsigned long>(stats.wakeUps),
                 static_cast<unsigned long>(stats.spuriousWakeups), static_cast<double>(stats.minExecNanos) / 1e6,
                 static_cast<double>(stats.maxExecNanos) / 1e6, static_cast<double>(stats.avgExecNanos) / 1e6);
        }
    }
    {
        onHousekeepingStep(3);
        CORVEL_TRACK_OPERATION();
        checkSharedSpeakersForInactivity();
    }
    {
        onHousekeepingStep(4);
        CORVEL_TRACK_OPERATION();
        // In whole milliseconds "> 4999" means at least 5000. The check happens only once per
        // pass, so the real spacing also depends on the housekeeper interval.
        if (_timelineManager != nullptr && now - _lastTimelineHousekeepingMs > 4999) {
            _lastTimelineHousekeepingMs = now;
            _timelineManager->performHousekeeping();
        }
    }
    {
        onHousekeepingStep(5);
        CORVEL_TRACK_OPERATION();
        if (_discoveryManager != nullptr && DiscoveryManager::houseKeepingDue(now, _lastDiscoveryHousekeepingMs)) {
            _lastDiscoveryHousekeepingMs = now;
            _discoveryManager->performHouseKeeping();
        }
    }
    {
        onHousekeepingStep(6);
        CORVEL_TRACK_OPERATION();
        for (const std::string& id : registeredGroupIds()) {
            // Each group is looked up again by its id, and one that can no longer be found is
            // skipped.
            if (Group* group = getGroup(id); group != nullptr) {
                group->performHousekeeping();
            }
        }
    }
    {
        onHousekeepingStep(7);
        CORVEL_TRACK_OPERATION();
        // This step only decides and stamps the time; the flag is used by the relay step that
        // follows, so the two must stay in this order. An interval of zero makes every pass due.
        roundTripsDue = now - _lastRoundTripMs >= _policy.networking.vantorRtTestIntervalMs;
        if (roundTripsDue) {
            _lastRoundTripMs = now;
        }
    }
    {
        onHousekeepingStep(8);
        CORVEL_TRACK_OPERATION();
        // Called on every pass, whether or not round trips are due; the flag is just passed along.
        performRelayLinkHousekeeping(roundTripsDue);
    }
    {
        onHousekeepingStep(9);
        CORVEL_TRACK_OPERATION();
        // A device clock, when one is set, replaces the pass time, so delays are judged against
        // that clock's own time base.
        checkOnDelayedAudioInputs(_audioDeviceClock ? _audioDeviceClock() : now);
    }
    {
        onHousekeepingStep(10);
        CORVEL_TRACK_OPERATION();
        if (now - _lastDatabaseCleanMs >= 60000) {
            _lastDatabaseCleanMs = now;
            cleanDatabase();
        }
    }
    {
        onHousekeepingStep(11);
        CORVEL_TRACK_OPERATION();
        // Memory a flood took goes back to the pools' idle limits here.
        _rtpPacketPool->maintenance();
        _blobPacketPool->maintenance();
        _inputAudioBufferPool.maintenance();
        _inboundPacketBufferPool.maintenance();
        // What the pools and the talkers let go of leaves the process too;
        // the heap walk stays off the main queue.
        _slowIo->submit("returnFreeHeap", [] { returnFreeHeapToSystem(kFreeHeapReturnBytes); });
    }
    {
        onHousekeepingStep(12);
        CORVEL_TRACK_OPERATION();
        produceStatusReportIfNeeded();
    }
}

// ---- Watchdogs -----------------------------------------------------------------------

void Engine::startWatchdogs()
{
    // A process halted at a breakpoint looks the same as a hung queue, and the slowIo settings
    // abort on a hang, so neither watchdog starts under a debugger.
    if (Utils::isBeingDebugged()) {
        LOGW(kTag, "watchdog has been disabled due to this process being debugged");
    } else if (_policy.internals.watchdog.enabled) {
        // The policy switch governs both queues, but its settings apply to the main queue alone;
        // slowIo takes its own, longer limits.
        _mainQ->startWatchdog(TaskExecutor::WatchdogSettings(_policy.internals.watchdog));
        _slowIo->startWatchdog(slowIoWatchdogSettings());
    } else {
        LOGE(kTag, "watchdog has been disabled by policy");
    }
    const int32_t threshold = _policy.internals.watchdog.slowExecutionThresholdMs;
    // Set in all three cases above, even with no watchdog running. The check comes before the cast
    // because a negative value would turn into a huge unsigned one.
    _mainQ->setSlowThresholdMs(threshold > 0 ? static_cast<uint64_t>(threshold) : 0);
}

void Engine::stopWatchdogs()
{
    _mainQ->stopWatchdog();
    _slowIo->stopWatchdog();
}

// ---- Status report -------------------------------------------------------------------------

nlohmann::json Engine::buildStatusReport()
{
    const ConfigurationObjects::EngineStatusReportConfiguration& settings = _policy.statusReport;
    nlohmann::json report = nlohmann::json::object();
    report["nodeId"] = _identity.nodeId;
    report["version"] = kVersion;
    report["ts"] = systemNowSecs();
    // A negative interval counts as zero, so tsNext does not fall behind ts. With ts 1000 and an
    // interval of 30 it is 1030.
    report["tsNext"] = systemNowSecs() + static_cast<uint64_t>(std::max<int32_t>(settings.intervalSecs, 0));
    const int64_t uptimeMs = Utils::systemNowMs() - _engineStartTimeMs;
    // Uptime is taken from the wall clock, which can be set back past the start time; the result
    // is then zero instead of a wrapped unsigned number. Partial seconds are dropped: 5999 ms
    // gives 5.
    report["uptime"] = static_cast<uint64_t>(uptimeMs > 0 ? uptimeMs / 1000 : 0);
    // Rounded to the nearest two decimals, unlike percentage(), which rounds up: 12.678 gives
    // 12.68.
    report["systemCpuLoad"] = std::round(_processMonitor->cpuLoad().load() * 100.0) / 100.0;

    if (settings.includeTaskQueueDetail) {
        TaskExecutor::Statistics stats = _mainQ->getStatistics();
        nlohmann::json main = nlohmann::json::object();
        main["lowPriorityQueueDepth"] = stats.lowPriorityQueueDepth;
        main["lowPriorityQueueMaxDepth"] = stats.lowPriorityQueueMaxDepth;
        main["lowPriorityQueueFailures"] = stats.lowPriorityQueueFailures;
        main["normalPriorityQueueDepth"] = stats.normalPriorityQueueDepth;
        main["normalPriorityQueueMaxDepth"] = stats.normalPriorityQueueMaxDepth;
        main["normalPriorityQueueFailures"] = stats.normalPriorityQueueFailures;
        main["wakeUps"] = stats.wakeUps;
        main["spuriousWakeups"] = stats.spuriousWakeups;
        main["minExecNanos"] = stats.minExecNanos;
        main["maxExecNanos"] = stats.maxExecNanos;
        main["avgExecNanos"] = stats.avgExecNanos;
        report["taskQueues"] = {{"main", std::move(main)}};
    }
    if (settings.includeMemoryDetail) {
        nlohmann::json memory = nlohmann::json::object();
        memory["rtpProcessors"] = {
            {"maxActiveObjects", rtpProcessorLimit()},
            {"activeObjects", activeRtpProcessors().load(std::memory_order_acquire)},
            {"allocationsAllowed", rtpAllocationsAllowed()},
            {"allocationsDenied", rtpAllocationsDenied()},
        };
        memory["rtpPacketPool"] = poolStatistics(*_rtpPacketPool);
        memory["inboundPacketBufferPool"] = poolStatistics(_inboundPacketBufferPool);
        memory["blobPacketPool"] = poolStatistics(*_blobPacketPool);
        memory["inputAudioBufferPool"] = poolStatistics(_inputAudioBufferPool);
        report["memory"] = std::move(memory);
    }
    return report;
}

void Engine::produceStatusReportIfNeeded()
{
    const ConfigurationObjects::EngineStatusReportConfiguration& settings = _policy.statusReport;
    if (!settings.enabled) {
        return;
    }
    const int64_t now = Utils::steadyNowMs();
    if (now < _nextStatusReportMs) {
        return;
    }
    // Counted from this pass, not from the previous due time, so a late pass causes no burst of
    // catch-up reports: due at 10000, run at 12500 with 30 seconds, the next is due at 42500.
    // Widening before the multiplication avoids 32-bit overflow for long intervals.
    _nextStatusReportMs = now + static_cast<int64_t>(settings.intervalSecs) * 1000;
    std::string text = ConfigurationObjects::serializeJson(buildStatusReport(), -1);
    // The report is built on the main queue, while the file write and the command go to slowIo
    // because they may block. The task owns copies of the strings, since settings refers into
    // _policy and the task runs later.
    _slowIo->submit("produceStatusReportIfNeeded",
                    [fileName = settings.fileName, runCmd = settings.runCmd, text = std::move(text)] {
                        writeStatusReport(fileName, runCmd, text);
                    });
}

void Engine::writeStatusReport(const std::string& fileName, const std::string& runCmd, const std::string& text)
{
    // A reader (a monitoring script, the command below) polls this file: it
    // is replaced whole by rename, never truncated and rewritten in place.
    if (!Utils::replaceFileAtomically(fileName, text, 0644)) {
        LOGE(kTag, "failed to write status report to '%s'", fileName.c_str());
        // Returning here keeps the command from running against an older report or a missing file.
        return;
    }
    if (runCmd.empty()) {
        return;
    }
    // The file name and environment values are quoted as single shell words:
    // a name holding spaces, quotes or "$(...)" stays one argument.
    std::string command = Utils::expandShellCommand(runCmd, fileName);
    LOGD(kTag, "launching '%s'", command.c_str());
    // The wait occupies slowIo, so the timeout has to fit within the hang limit of
    // slowIoWatchdogSettings().
    Utils::runCommand(processLogger(), kTag, command.c_str(), kStatusReportCommandTimeoutMs);
}
