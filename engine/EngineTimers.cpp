// The high-resolution timer registrants and the groups' PCM power report.
// One core timer thread per period hands its ticks to engineMainQ, or, when
// the queue sleeps with nothing to do, runs them itself as the queue's task;
// every phase call runs as an engineMainQ task under the timer lock, which
// is recursive so that a registrant may register or unregister from inside
// its own phase.

#include "engine/Engine.hpp"
#include "engine/groups/Group.hpp"

#include "runtime/Logger.hpp"
#include "runtime/TaskExecutor.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

bool Engine::TimerRecord::holds(const IHighResTimerNotification* target) const
{
    return std::any_of(targets.begin(), targets.end(), [target](const auto& entry) { return entry.first == target; });
}

void Engine::registerForHighResolutionTimer(IHighResTimerNotification* target, uint64_t periodNs)
{
    if (!isStarted() || target == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> hold(_timerLock);
    reapRetiredTimers();
    std::unique_ptr<TimerRecord>& record = _timerRecords[periodNs];
    if (record == nullptr) {
        record = std::make_unique<TimerRecord>();
    }
    if (record->holds(target)) {
        return;
    }
    target->addRefTarget();
    record->targets.emplace_back(target, 0);
    ++_timerMembershipChanges;
    // The first target starts the period's timer; a later one tries again
    // when the system refused the timer its predecessors asked for.
    startCoreTimer(periodNs);
}

void Engine::unregisterFromHighResolutionTimer(IHighResTimerNotification* target, uint64_t periodNs)
{
    std::lock_guard<std::recursive_mutex> hold(_timerLock);
    auto found = _timerRecords.find(periodNs);
    if (found == _timerRecords.end()) {
        return;
    }
    auto& targets = found->second->targets;
    auto entry = std::find_if(targets.begin(), targets.end(), [target](const auto& e) { return e.first == target; });
    if (entry == targets.end()) {
        return;
    }
    targets.erase(entry);
    ++_timerMembershipChanges;
    target->releaseTarget();
    if (!targets.empty()) {
        return;
    }
    stopCoreTimer(periodNs);
    dropTimerRecord(found->second);
    _timerRecords.erase(found);
}

void Engine::dropTimerRecord(std::unique_ptr<TimerRecord>& record)
{
    // The last target may leave inside a tick that runs on this very
    // timer's thread: the thread cannot join itself, and the tick still
    // runs on it, so the timer outlives the record until a later reaping.
    if (record->timer->onTimerThread()) {
        _retiredTimers.push_back(std::move(record->timer));
    }
    record.reset();
}

void Engine::reapRetiredTimers()
{
    // Joined under the timer lock: a timer thread never waits for it.
    for (auto retired = _retiredTimers.begin(); retired != _retiredTimers.end();) {
        if ((*retired)->onTimerThread()) {
            ++retired;
            continue;
        }
        retired = _retiredTimers.erase(retired);
    }
}

void Engine::startCoreTimer(uint64_t periodNs)
{
    if (!isStarted()) {
        LOGD(kTag, "not starting core timer for %lu nanos - engine is not started", static_cast<unsigned long>(periodNs));
        return;
    }
    std::lock_guard<std::recursive_mutex> hold(_timerLock);
    auto found = _timerRecords.find(periodNs);
    if (found == _timerRecords.end() || found->second->running) {
        return;
    }
    for (auto& entry : found->second->targets) {
        entry.second = 0;
    }
    LOGD(kTag, "starting core timer for %lu nanos", static_cast<unsigned long>(periodNs));
    // A timer thread the system refuses (logged with its reason) costs this
    // period its ticks, not the engine its life: the targets stay
    // registered, and the next registration for the period tries again.
    found->second->running = found->second->timer->start(&Engine::coreTimerCallback, periodNs, this);
}

void Engine::stopCoreTimer(uint64_t periodNs)
{
    std::lock_guard<std::recursive_mutex> hold(_timerLock);
    auto found = _timerRecords.find(periodNs);
    if (found == _timerRecords.end() || !found->second->running) {
        return;
    }
    found->second->running = false;
    LOGD(kTag, "stopping core timer for %lu nanos", static_cast<unsigned long>(periodNs));
    // Safe under the lock: the timer thread never waits for it (it only
    // tries it).  On the timer's own thread, inside a tick run there, the
    // stop only tells the thread to end after the tick.
    found->second->timer->stop();
}

void Engine::stopAllCoreTimers()
{
    std::lock_guard<std::recursive_mutex> hold(_timerLock);
    for (auto& [period, record] : _timerRecords) {
        stopCoreTimer(period);
        // Every registration took a target reference; the stop gives them
        // all back, as a removal would.
        for (auto& entry : record->targets) {
            entry.first->releaseTarget();
        }
        record->targets.clear();
        dropTimerRecord(record);
    }
    _timerRecords.clear();
    ++_timerMembershipChanges;
    reapRetiredTimers();
}

bool Engine::coreTimerCallback(void* userData, uint64_t periodNs)
{
    auto* engine = static_cast<Engine*>(userData);
    if (engine->isStarted()) {
        engine->notifyHighResTimerRegistrants(periodNs);
    }
    return true;
}

void Engine::notifyHighResTimerRegistrants(uint64_t periodNs)
{
    // The timer thread only tries the timer lock: a thread that stops this
    // timer holds the lock while it joins the thread.  With the lock, and
    // engineMainQ asleep with nothing queued, the tick runs here as the
    // queue's task, sparing the queue a wake-up per tick; otherwise it is
    // queued, behind what the queue has to do.
    std::unique_lock<std::recursive_mutex> hold(_timerLock, std::try_to_lock);
    if (hold.owns_lock()) {
        auto found = _timerRecords.find(periodNs);
        if (found != _timerRecords.end() && found->second->timer->onTimerThread()) {
            _mainQ->submitOrRunIfIdle("notifyHighResTimerRegistrants", [this, periodNs] { dispatchTick(periodNs); });
            return;
        }
        hold.unlock();
    }
    _mainQ->submit("notifyHighResTimerRegistrants", [this, periodNs] { dispatchTick(periodNs); });
}

void Engine::dispatchTick(uint64_t periodNs)
{
    std::lock_guard<std::recursive_mutex> hold(_timerLock);
    auto found = _timerRecords.find(periodNs);
    if (found == _timerRecords.end()) {
        return;
    }
    // The passes walk a snapshot taken before the first phase, each target
    // held for the whole tick; a target removed during the tick gets none of
    // its later phases, one added during it starts with the next tick.
    std::vector<std::pair<IHighResTimerNotification*, uint64_t>>& snapshot = _tickSnapshot;
    snapshot.assign(found->second->targets.begin(), found->second->targets.end());
    for (const auto& entry : snapshot) {
        entry.first->addRefTarget();
    }
    // Queues that allow it are woken once, after the last phase, for all
    // the tasks the phases hand them.
    TaskExecutor::WakeBatch heldWakes;
    const uint64_t membership = _timerMembershipChanges;
    auto stillRegistered = [this, periodNs, membership](IHighResTimerNotification* target) {
        if (_timerMembershipChanges == membership) {
            return true;
        }
        auto record = _timerRecords.find(periodNs);
        return record != _timerRecords.end() && record->second->holds(target);
    };
    for (const auto& [target, ordinal] : snapshot) {
        if (stillRegistered(target)) {
            target->onHighResTimerPreTick(periodNs, ordinal + 1);
        }
    }
    for (const auto& [target, ordinal] : snapshot) {
        if (stillRegistered(target)) {
            target->onHighResTimerTick(periodNs, ordinal);
        }
    }
    for (const auto& [target, ordinal] : snapshot) {
        if (stillRegistered(target)) {
            target->onHighResTimerPostTick(periodNs, ordinal + 1);
        }
    }
    // Each tick counts: the ordinal tells a registrant which tick it is in.
    // Without a (un)registration during the tick, which any insertion or
    // removal of a record counts as, the record found first is still it.
    if (auto record = _timerMembershipChanges == membership ? found : _timerRecords.find(periodNs);
        record != _timerRecords.end()) {
        for (auto& entry : record->second->targets) {
            ++entry.second;
        }
    }
    for (const auto& entry : snapshot) {
        entry.first->releaseTarget();
    }
    snapshot.clear();
}

size_t Engine::coreTimerCount()
{
    std::lock_guard<std::recursive_mutex> hold(_timerLock);
    return _timerRecords.size();
}

size_t Engine::timerTargetCount(uint64_t periodNs)
{
    std::lock_guard<std::recursive_mutex> hold(_timerLock);
    auto found = _timerRecords.find(periodNs);
    return found != _timerRecords.end() ? found->second->targets.size() : 0;
}

// ---- PCM power levels -------------------------------------------------------------

namespace
{

bool isTracked(const Group& group)
{
    return group.isPcmPowerTrackingIn() || group.isPcmPowerTrackingOut();
}

} // namespace

void Engine::beginGroupPcmPowerTracking(const char* id)
{
    _mainQ->submit("beginGroupPcmPowerTracking", [this, id = std::string(id != nullptr ? id : "")] {
        Group* group = getGroup(id);
        if (group == nullptr) {
            LOGW(kTag, "beginGroupPcmPowerTracking/group '%s' not found", id.c_str());
            return;
        }
        LOGD(kTag, "beginGroupPcmPowerTracking/starting pcm power tracking on group '%s'", id.c_str());
        const bool anyTracked = std::any_of(_groups.begin(), _groups.end(),
                                            [](const auto& entry) { return isTracked(*entry.second); });
        group->setPcmPowerTrackingIn(true);
        group->setPcmPowerTrackingOut(true);
        if (!anyTracked) {
            LOGD(kTag, "beginGroupPcmPowerTracking/no existing pcm power tracking, starting timer");
            registerForHighResolutionTimer(this, kPcmPowerReportPeriodNs);
        }
    });
}

void Engine::endGroupPcmPowerTracking(const char* id)
{
    _mainQ->submit("endGroupPcmPowerTracking", [this, id = std::string(id != nullptr ? id : "")] {
        Group* group = getGroup(id);
        if (group == nullptr) {
            LOGW(kTag, "endGroupPcmPowerTracking/group '%s' not found", id.c_str());
            return;
        }
        LOGD(kTag, "endGroupPcmPowerTracking/ending pcm power tracking on group '%s'", id.c_str());
        group->setPcmPowerTrackingIn(false);
        group->setPcmPowerTrackingOut(false);
        const bool anyTracked = std::any_of(_groups.begin(), _groups.end(),
                                            [](const auto& entry) { return isTracked(*entry.second); });
        if (!anyTracked) {
            LOGD(kTag, "endGroupPcmPowerTracking/no more pcm power tracking, stopping timer");
            unregisterFromHighResolutionTimer(this, kPcmPowerReportPeriodNs);
        }
    });
}

std::string Engine::groupPcmPowerLevelsJson() const
{
    nlohmann::json levels = nlohmann::json::array();
    for (const auto& [id, group] : _groups) {
        if (isTracked(*group)) {
            levels.push_back({{"id", id}, {"in", group->getPcmPowerLevelIn()}, {"out", group->getPcmPowerLevelOut()}});
        }
    }
    return levels.dump();
}

void Engine::reportGroupPcmPowerLevels()
{
    if (_engineSubscriber != nullptr) {
        _engineSubscriber->onEngineGroupByGroupPcmPowerLevels(groupPcmPowerLevelsJson().c_str());
    }
}

void Engine::onHighResTimerPreTick(uint64_t, uint64_t) {}

void Engine::onHighResTimerTick(uint64_t, uint64_t)
{
    reportGroupPcmPowerLevels();
}

void Engine::onHighResTimerPostTick(uint64_t, uint64_t) {}
