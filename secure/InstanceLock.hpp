#pragma once

// A lock file that keeps two processes from running the same instance.
// Library corvel_runtime_secure (instance keys are SHA-256 digests).
//
// The lock is a flock lock on "<folder>/<app>-<key>.lock", held for as long
// as this object keeps the file open; the kernel drops it when the process
// ends, however it ends, so a crashed instance never leaves a stale lock.
// While held, the file holds one line for whoever looks:
//   {"pid":P,"ts":T,"app":"A","instanceKey":"K"}\n
// (P the process id, T the wall clock in ms since 1970, A and K as given,
// inserted without escaping).
//
// Threads: one object is used by one thread at a time.

#include <string>

class InstanceLock
{
public:
    // Results of acquire.
    static constexpr int kAcquired = 0;
    static constexpr int kHeldElsewhere = 1;
    static constexpr int kError = 2;

    InstanceLock() = default;
    // Releases what it holds.
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock for app and key in directory (empty: tempDirectory() +
    // "/halcyx/instance-locks", created 0775).  Releases a lock this object
    // holds first.  kAcquired; kHeldElsewhere when another open file holds
    // it (another process, or another object), and only then; kError when
    // the folder cannot be made, the file cannot be opened or the system
    // refuses the lock for any other reason, with lastError() naming the
    // step, the path and the system's reason ("unable to open lock file:
    // <path>: Permission denied").  The file is never opened through a
    // symbolic link, and a file owned by another user is locked but left as
    // it is.  Does not wait.
    int acquire(const std::string& app, const std::string& instanceKey, const std::string& directory);
    // acquire with the key Utils::makeInstanceKey(app, part1, part2).
    int acquireForKeys(const std::string& app, const std::string& part1, const std::string& part2,
                       const std::string& directory);
    // Unlocks and closes the file when held; the file itself stays.
    void release();

    bool isHeld() const { return _held; }
    // The lock file and key of the last attempt, and why it failed with
    // kError (empty otherwise).
    std::string lockPath() const { return _lockPath; }
    std::string instanceKey() const { return _instanceKey; }
    std::string lastError() const { return _lastError; }

private:
    bool _held = false;
    std::string _lockPath;
    std::string _instanceKey;
    std::string _lastError;
    int _fd = -1;
};

namespace Utils
{
// SHA-256 of app + "|" + part1 + "|" + part2: 64 upper-case hex digits.
std::string makeInstanceKey(const std::string& app, const std::string& part1, const std::string& part2);
} // namespace Utils
