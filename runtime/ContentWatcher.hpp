#pragma once

#include "runtime/CorvelSemaphore.hpp"
#include "runtime/RateLimitedLog.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

// Watches one target on its own thread "contentWatcher" and calls back when
// it changes.  The target is a file, whose modification time (to the
// nanosecond the file system keeps) is checked every interval; or, when the
// target text starts with '@', a shell command that is run every interval (Utils::runCommand, 15000 ms
// time-out) and whose output is reported every time, changed or not.  A file
// that cannot be stat'ed is warned about when that starts, then at most once
// a minute with the count of failed checks, and once more when it can be
// again: a deleted service file must not fill the log at every check.
//
// Thread safety: start, checkNow, stop and the destructor belong to one
// controlling thread.  The callback runs on the watcher's thread and must
// not call stop on (or destroy) its own watcher: stop waits for the check in
// progress, callback included.
class ContentWatcher
{
public:
    enum NotificationType_t : int
    {
        // The target was seen for the first time.
        ntFirstSeen = 0,
        // The target changed; every report of a command target.
        ntChanged = 1,
    };

    // Called on the watcher's thread with the watcher, the kind of report,
    // the userData given to start, and the bytes reported: null and 0 for a
    // file, the command's output for a command (an empty output when it
    // failed or timed out).  The bytes are valid only during the call.
    //
    // An empty callback at the time of a report is the owner's programming
    // error: std::bad_function_call is raised on the watcher's thread, which
    // ends the process.
    using Callback = std::function<void(ContentWatcher* watcher, NotificationType_t type, void* userData,
                                        const uint8_t* data, size_t size)>;

    static constexpr const char* kThreadName = "contentWatcher";
    // Every command target run is given this long before it is killed.
    static constexpr uint64_t kCommandTimeoutMs = 15000;

    ContentWatcher() = default;
    // Stops, then releases the callback and the target.
    virtual ~ContentWatcher();

    ContentWatcher(const ContentWatcher&) = delete;
    ContentWatcher& operator=(const ContentWatcher&) = delete;

    // Stores the four values and starts the thread, without waiting for it.
    // The first check comes at once.  intervalSecs <= 0: after that first
    // check, the target is checked only on checkNow.  Returns false, changing
    // nothing, while the watcher runs (stop it first).  False as well when
    // the system refuses the thread (logged with the reason): the watcher is
    // then idle and may be started again.
    bool start(const std::string& target, int32_t intervalSecs, void* userData, Callback callback);

    // While running: the thread checks the target at once instead of at the
    // end of its interval.  Several calls before the thread wakes count once.
    void checkNow();

    // While running: cuts the current wait short and returns once the check
    // in progress (a command or callback included) has finished and the
    // thread has ended.  Otherwise does nothing.
    void stop();

    bool isRunning() const { return _running.load(std::memory_order_acquire); }

    // Checks finished since start (callbacks included), for diagnostics and
    // for tests that wait for a check which reports and logs nothing.
    uint64_t checks() const { return _checks.load(std::memory_order_acquire); }

private:
    void threadMain();
    // A file's modification time; zero means never seen.
    struct Modified
    {
        int64_t secs = 0;
        int64_t nanos = 0;
        bool operator==(const Modified&) const = default;
    };
    void checkFile(Modified* lastSeen);
    // The stat warning: the first of a run (unreported 0), or the count of
    // failed checks not logged since the last line.
    void warnStatFailures(uint64_t unreported);
    void runCommandTarget();

    // Written by the controlling thread before the thread starts and after it
    // ended; read-only for the thread.
    std::string _target;
    int32_t _intervalSecs = 0;
    void* _userData = nullptr;
    Callback _callback;

    // The watcher's thread only.
    RateLimitedLog _statFailureLog;

    std::atomic<bool> _running{false};
    std::atomic<uint64_t> _checks{0};
    std::thread _thread;
    CorvelSemaphore _started;
    CorvelSemaphore _completed;
    CorvelSemaphore _wakeUp;
};
