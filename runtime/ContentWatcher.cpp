/*
 * Runs a polling thread that looks at one target and hands what it finds to the owner's callback.
 * start stores the parameters before the thread exists and refuses to replace them until stop has
 * ended it, so the thread reads them without a lock. threadMain repeats a check followed by a
 * sleep on _wakeUp, which ends on the interval, on checkNow or on stop. _running is both the loop
 * condition and the guard that lets a single stop do the join.
 */
#include "runtime/ContentWatcher.hpp"

#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/StartThread.hpp"
#include "runtime/utils/Command.hpp"
#include "runtime/utils/Time.hpp"

#include <sys/stat.h>

namespace
{
constexpr const char* kTag = "ContentWatcher";
}

ContentWatcher::~ContentWatcher()
{
    // The thread reads the callback and the target, so it must have ended before they are
    // released.
    stop();
    _callback = nullptr;
    _target.clear();
}

bool ContentWatcher::start(const std::string& target, int32_t intervalSecs, void* userData, Callback callback)
{
    if (_running.load(std::memory_order_acquire)) {
        return false;
    }
    _target = target;
    _intervalSecs = intervalSecs;
    _userData = userData;
    _callback = std::move(callback);
    _started.reset();
    _completed.reset();
    // A stop or checkNow can leave this set when the loop ends without another wait; the next run
    // would then skip its first sleep.
    _wakeUp.reset();
    _statFailureLog = RateLimitedLog();
    _checks.store(0, std::memory_order_release);
    // Set before the thread starts: threadMain tests it first and would otherwise leave without a
    // check.
    _running.store(true, std::memory_order_release);
    if (!startThread(_thread, kThreadName, [this] { threadMain(); })) {
        _running.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void ContentWatcher::checkNow()
{
    if (_running.load(std::memory_order_acquire)) {
        _wakeUp.notify();
    }
}

void ContentWatcher::stop()
{
    // The exchange makes a second stop, or one after a refused start, return here instead of
    // waiting for a completion that never comes.
    if (!_running.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    _wakeUp.notify();
    _completed.wait();
    _thread.join();
}

void ContentWatcher::runCommandTarget()
{
    // The + 1 skips the '@': the target "@uptime" runs uptime.
    const std::string output =
        Utils::runCommand(processLogger(), kTag, _target.c_str() + 1, kCommandTimeoutMs);
    _callback(this, ntChanged, _userData, reinterpret_cast<const uint8_t*>(output.data()), output.size());
}

void ContentWatcher::warnStatFailures(uint64_t unreported)
{
    if (unreported == 0) {
        LOGW(kTag, "stat() failed for '%s'", _target.c_str());
    } else {
        LOGW(kTag, "stat() failed for '%s' (%llu more since the last report)", _target.c_str(),
             static_cast<unsigned long long>(unreported));
    }
}

void ContentWatcher::checkFile(Modified* lastSeen)
{
    struct stat info;
    if (::stat(_target.c_str(), &info) != 0) {
        uint64_t unreported = 0;
        if (_statFailureLog.failure(Utils::steadyNowMs(), unreported)) {
            warnStatFailures(unreported);
        }
        // lastSeen is kept: a file that vanishes and returns with the same time is not reported,
        // and with another time it is ntChanged.
        return;
    }
    if (_statFailureLog.failing()) {
        LOGI(kTag, "stat() works again for '%s' (%llu more failures since the last report)", _target.c_str(),
             static_cast<unsigned long long>(_statFailureLog.success()));
    }
    // To the nanosecond: in whole seconds, a file written again within the
    // second of a change already reported, after the owner had read it, kept
    // its reported time, and that edit was never reported.  A time of
    // exactly 0 looks like "never seen" and is not reported.
    const Modified modified{static_cast<int64_t>(info.st_mtim.tv_sec), static_cast<int64_t>(info.st_mtim.tv_nsec)};
    if (modified == *lastSeen) {
        return;
    }
    const bool firstSighting = *lastSeen == Modified{};
    *lastSeen = modified;
    if (firstSighting) {
        LOGD(kTag, "'%s' changed for the first time", _target.c_str());
        _callback(this, ntFirstSeen, _userData, nullptr, 0);
    } else {
        LOGD(kTag, "'%s' changed", _target.c_str());
        _callback(this, ntChanged, _userData, nullptr, 0);
    }
}

void ContentWatcher::threadMain()
{
    PlatformSetThreadName(kThreadName);
    _started.notify();
    LOGD(kTag, "started for '%s'", _target.c_str());

    const bool commandMode = !_target.empty() && _target[0] == '@';
    Modified lastSeen;
    while (_running.load(std::memory_order_acquire)) {
        if (commandMode) {
            runCommandTarget();
        } else {
            checkFile(&lastSeen);
        }
        _checks.fetch_add(1, std::memory_order_acq_rel);
        if (_intervalSecs >= 1) {
            // Widened before multiplying: 3000000 s times 1000 is 3000000000, too large for 32
            // signed bits.
            _wakeUp.waitFor(static_cast<int64_t>(_intervalSecs) * 1000);
        } else {
            _wakeUp.wait();
        }
    }

    // Failures counted since the last report would be lost with the watcher.
    if (_statFailureLog.failing()) {
        const uint64_t unreported = _statFailureLog.success();
        if (unreported != 0) {
            warnStatFailures(unreported);
        }
    }
    // stop still joins after this signal, so _target stays valid for the log line below.
    _completed.notify();
    LOGD(kTag, "completed watching '%s'", _target.c_str());
}
