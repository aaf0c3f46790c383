#include "engine/timeline/TimelineManager.hpp"

#include "engine/timeline/DbUtils.hpp"
#include "engine/timeline/Timeline.hpp"
#include "runtime/Logger.hpp"
#include "runtime/Stopwatch.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Files.hpp"
#include "runtime/utils/Time.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace
{
constexpr const char* kTag = TimelineManager::kTag;
constexpr uint64_t kBytesPerMb = 1000000;

uint64_t megabytes(int32_t mb)
{
    // A negative size in the policy counts as none rather than wrapping to
    // an endless budget.
    return mb > 0 ? static_cast<uint64_t>(mb) * kBytesPerMb : 0;
}
} // namespace

TimelineManager::TimelineManager() = default;

TimelineManager::~TimelineManager()
{
    if (_running) {
        stop();
    }
    std::lock_guard<std::recursive_mutex> hold(_lock);
    for (auto& entry : _timelines) {
        entry.second->release();
    }
    _timelines.clear();
}

bool TimelineManager::configure(const ConfigurationObjects::EnginePolicyTimelines* section, sqlite3* database,
                                bool maintenanceRequested)
{
    if (section == nullptr) {
        LOGW(kTag, "no configuration provided");
        return false;
    }
    _policy = *section;
    {
        std::lock_guard<std::recursive_mutex> hold(_lock);
        _usedMemoryBytes = 0;
        _maxMemoryBytes = megabytes(_policy.maxMemMb);
        _maxDiskBytes = megabytes(_policy.maxDiskMb);
    }
    LOGI(kTag, "timeline manager configured for %zu memory bytes, %zu disk bytes",
         static_cast<size_t>(_maxMemoryBytes), static_cast<size_t>(_maxDiskBytes));
    _db = database;
    _maintenanceRequested = maintenanceRequested;
    return true;
}

bool TimelineManager::initializeStorage()
{
    if (_running) {
        return true;
    }
    _running = true;
    _lastGroomingMs = 0;
    if (_policy.ephemeral) {
        purge();
    }
    if (_maintenanceRequested) {
        LOGI(kTag, "rebuilding timeline database due to maintenance flag set by engine");
        rebuildDatabase();
        if (_policy.ephemeral) {
            purge();
        }
    }
    removeEmptyDirectories();
    return true;
}

Timeline* TimelineManager::getTimeline(const std::string& groupId, const std::string& groupName)
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    Timeline* timeline = nullptr;
    if (auto found = _timelines.find(groupId); found != _timelines.end()) {
        timeline = found->second;
    } else {
        timeline = new Timeline(groupId, groupName);
        timeline->setQuotaManager(this);
        timeline->setSlowIo(_slowIo);
        timeline->setDatabase(_db);
        timeline->setThisNodeId(_thisNodeId);
        timeline->setNotifier(_notifier);
        timeline->setDatabaseChangedHandler(_databaseChanged);
        if (_policy.enabled) {
            timeline->setGroupDirectory(_policy.storageRoot + "/" + groupId);
            timeline->setSigningDisabled(_policy.disableSigningAndVerification);
            if (_policy.disableSigningAndVerification) {
                LOGW(kTag, "timeline has been prevented from performing tamper-proof signing and verification "
                           "operations");
            } else {
                timeline->setSigningMaterial(_policy.security.certificate, _policy.security.key);
                if (_policy.security.certificate.empty() || _policy.security.key.empty()) {
                    LOGW(kTag, "timeline will not be able to perform tamper-proofing signing operations");
                }
                if (_policy.security.certificate.empty()) {
                    LOGW(kTag, "timeline will not be able to perform tamper-proofing verification operations");
                }
            }
        }
        timeline->addRef();
        _timelines.emplace(groupId, timeline);
    }
    timeline->addRef();
    return timeline;
}

void TimelineManager::releaseTimeline(const std::string& groupId)
{
    Timeline* timeline = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(_lock);
        auto found = _timelines.find(groupId);
        if (found == _timelines.end()) {
            return;
        }
        timeline = found->second;
        _timelines.erase(found);
    }
    if (_policy.enabled) {
        Utils::Stopwatch watch;
        watch.start();
        timeline->saveAllEvents();
        watch.stop();
        const double ns = static_cast<double>(watch.elapsedNs());
        LOGD(kTag, "saved timeline for group %s in %f nanoseconds (%f milliseconds)", groupId.c_str(), ns, ns / 1e6);
    }
    timeline->release();
}

size_t TimelineManager::allocateQuotaBytes(size_t bytes)
{
    if (bytes == 0) {
        LOGE(kTag, "request for 0 bytes!!");
        return 0;
    }
    size_t granted = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(_lock);
        const uint64_t available = _maxMemoryBytes > _usedMemoryBytes ? _maxMemoryBytes - _usedMemoryBytes : 0;
        granted = static_cast<size_t>(std::min<uint64_t>(bytes, available));
        _usedMemoryBytes += granted;
    }
    if (granted == 0) {
        LOGE(kTag, "allocateQuotaBytes had a request for %zu bytes but we're out of available space - 0 returned",
             bytes);
    } else if (granted < bytes) {
        LOGW(kTag, "allocateQuotaBytes had a request for %zu bytes but we're low on available space - %zu returned",
             bytes, granted);
    }
    return granted;
}

void TimelineManager::releaseQuotaBytes(size_t bytes)
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    if (bytes > _usedMemoryBytes) {
        _usedMemoryBytes = 0;
        LOGE(kTag, "releaseQuotaBytes of %zu results in negative use count", bytes);
    } else {
        _usedMemoryBytes -= bytes;
    }
}

uint64_t TimelineManager::usedMemoryBytes()
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    return _usedMemoryBytes;
}

size_t TimelineManager::timelineCount()
{
    std::lock_guard<std::recursive_mutex> hold(_lock);
    return _timelines.size();
}

void TimelineManager::performHousekeeping()
{
    const int64_t now = Utils::steadyNowMs();
    std::lock_guard<std::recursive_mutex> hold(_lock);
    if (now - _lastGroomingMs >= _policy.groomingIntervalSecs * 1000) {
        _lastGroomingMs = now;
        groomEvents();
    }
}

void TimelineManager::groomEvents()
{
    if (_slowIo != nullptr) {
        _slowIo->submit("groomEvents", [this] { groom(); });
    }
}

bool TimelineManager::stop()
{
    if (!_running) {
        return true;
    }
    _running = false;
    while (_slowIo != nullptr && !_slowIo->isIdle()) {
        LOGD(kTag, "waiting for signing tasks to complete");
        // sleep_for resumes after a signal for the rest of its time.
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
    }
    if (_policy.ephemeral) {
        purge();
    }
    return true;
}

void TimelineManager::purge()
{
    if (_db != nullptr) {
        DbUtils::exec(_db, nullptr, nullptr, "DELETE FROM timeline_events;");
    }
    // The root names what the tree removal deletes: never the file system's.
    const int removed = _policy.storageRoot.empty() || _policy.storageRoot == "/"
                            ? 0
                            : Utils::removeDirectoryTree(_policy.storageRoot);
    if (removed > 0) {
        LOGI(kTag, "purged %d events and containers", removed);
    }
    databaseChanged();
}
