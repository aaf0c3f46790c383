#include "engine/timeline/TimelineManager.hpp"

#include "engine/timeline/DbUtils.hpp"
#include "engine/timeline/Timeline.hpp"
#include "runtime/Logger.hpp"
#include "runtime/Stopwatch.hpp"
#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Files.hpp"
#include "runtime/utils/Time.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

namespace
{
constexpr uint64_t kBytesPerMb = 1000000;
// The longest name most file systems take for one folder (NAME_MAX).
constexpr size_t kMaxFolderNameBytes = 255;

// Why the id cannot name a folder under the storage root; null when it can.
const char* unsafeFolderName(const std::string& id)
{
    if (id.empty()) {
        return "empty";
    }
    if (id.size() > kMaxFolderNameBytes) {
        return "longer than 255 bytes";
    }
    if (id[0] == '.') {
        return "starts with '.'";
    }
    for (const char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\') {
            return "holds a path separator";
        }
        if (byte < 0x20 || byte == 0x7F) {
            return "holds a control byte";
        }
    }
    return nullptr;
}

// The id as a log line may carry it: control bytes as \xNN.
std::string printable(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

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
        // A negative disk size read as none would have every pass delete
        // every finished recording; it is no disk limit instead, as the
        // widened value always meant, and age and count still groom.
        _maxDiskBytes = _policy.maxDiskMb < 0 ? std::numeric_limits<uint64_t>::max() : megabytes(_policy.maxDiskMb);
    }
    {
        std::lock_guard<std::mutex> hold(_quotaLock);
        _usedMemoryBytes = 0;
        _maxMemoryBytes = megabytes(_policy.maxMemMb);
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
    removeCutShortWrites();
    settleFilesLeftAside();
    if (_policy.ephemeral) {
        purge();
    }
    // Owed by an earlier start that met the database locked: only a start
    // rebuilds, before any timeline reads or writes the table, never a
    // grooming pass, whose table would be half built under the host's
    // queries on engineMainQ.
    const bool owed = rebuildOwed();
    if (_maintenanceRequested || owed) {
        if (_maintenanceRequested) {
            LOGI(kTag, "rebuilding timeline database due to maintenance flag set by engine");
        } else {
            LOGI(kTag, "rebuilding timeline database owed by an earlier start");
        }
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
            // The id comes from a group definition or from discovery: it
            // names a folder only when it cannot lead out of the root.
            if (const char* fault = unsafeFolderName(groupId); fault != nullptr) {
                LOGE(kTag, "group id '%s' cannot name a storage folder (%s) - its timeline records nothing",
                     printable(groupId).c_str(), fault);
            } else {
                timeline->setGroupDirectory(_policy.storageRoot + "/" + groupId);
            }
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
        // Not the manager's lock: a grooming pass holds that one over its
        // whole disk scan, and the audio path must not wait for it.
        std::lock_guard<std::mutex> hold(_quotaLock);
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
    std::lock_guard<std::mutex> hold(_quotaLock);
    if (bytes > _usedMemoryBytes) {
        _usedMemoryBytes = 0;
        LOGE(kTag, "releaseQuotaBytes of %zu results in negative use count", bytes);
    } else {
        _usedMemoryBytes -= bytes;
    }
}

uint64_t TimelineManager::usedMemoryBytes()
{
    std::lock_guard<std::mutex> hold(_quotaLock);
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
    // The interval comes from the host's policy: one too long for
    // milliseconds in 64 bits means never, not an overflow.
    int64_t intervalMs = 0;
    if (__builtin_mul_overflow(_policy.groomingIntervalSecs, int64_t{1000}, &intervalMs)) {
        intervalMs = _policy.groomingIntervalSecs > 0 ? std::numeric_limits<int64_t>::max()
                                                      : std::numeric_limits<int64_t>::min();
    }
    std::lock_guard<std::recursive_mutex> hold(_lock);
    if (now - _lastGroomingMs >= intervalMs) {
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
    std::lock_guard<std::recursive_mutex> hold(_lock);
    if (_db != nullptr) {
        DbUtils::exec(_db, nullptr, nullptr, "DELETE FROM timeline_events;");
    }
    // Only what the timelines wrote goes: the root may be a folder the
    // operator shares with other files (a home folder, say), so foreign
    // files stay, and so do the folders that hold them.
    const std::string& root = _policy.storageRoot;
    int removed = 0;
    if (!root.empty()) {
        // An empty store owes no rebuild.
        setRebuildOwed(false);
        static const char* const kEventExtensions[] = {"wav", "json", nullptr};
        for (const std::string& directory : Utils::listDirectories(root)) {
            if (isHiddenName(directory)) {
                continue;
            }
            const std::string folder = root + "/" + directory;
            for (const std::string& name : Utils::listFiles(folder, kEventExtensions)) {
                // What grooming moved aside and did not get to unlink is the
                // timelines' own too, hidden name or not.
                if ((!isHiddenName(name) || isAsideName(name)) && Utils::deleteFile(folder + "/" + name) == 0) {
                    ++removed;
                }
            }
            if (Utils::removeDirectory(folder) == 0) {
                ++removed;
            } else {
                LOGW(kTag, "purge kept folder '%s' (%s)", folder.c_str(), std::strerror(errno));
            }
        }
        if (Utils::removeDirectory(root) == 0) {
            ++removed;
        } else if (errno != ENOENT) {
            LOGW(kTag, "purge kept storage root '%s' (%s)", root.c_str(), std::strerror(errno));
        }
    }
    _groomedLeftovers.clear();
    _rowsOfGroomedFiles.clear();
    if (removed > 0) {
        LOGI(kTag, "purged %d events and containers", removed);
    }
    databaseChanged();
}
