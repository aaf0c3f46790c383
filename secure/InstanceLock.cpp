#include "secure/InstanceLock.hpp"

#include "secure/SecureUtils.hpp"
#include "runtime/utils/Files.hpp"
#include "runtime/utils/Time.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace
{

// The line a failure leaves in lastError: what could not be done, to which
// path, and the system's reason, so that a permission, a missing folder or a
// read-only file system reads as what it is and not as another instance.
std::string failureText(const char* what, const std::string& path, int error)
{
    return std::string(what) + path + ": " + std::strerror(error);
}

} // namespace

InstanceLock::~InstanceLock()
{
    release();
}

int InstanceLock::acquire(const std::string& app, const std::string& instanceKey, const std::string& directory)
{
    release();
    _instanceKey = instanceKey;
    _lastError.clear();

    const std::string folder = directory.empty() ? Utils::tempDirectory() + "/halcyx/instance-locks" : directory;
    if (!Utils::makeDirectories(folder, 0775)) {
        _lastError = failureText("unable to create lock directory: ", folder, errno);
        return kError;
    }
    _lockPath = folder + "/" + Utils::fileSafeName(app) + "-" + Utils::fileSafeName(instanceKey) + ".lock";

    // The folder may be shared (the temporary folder): a symbolic link
    // planted there must not lead the open, and the later write, elsewhere.
    int fd = ::open(_lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (fd < 0) {
        _lastError = failureText("unable to open lock file: ", _lockPath, errno);
        return kError;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Only a lock held through another open file means another
        // instance; the system refusing the lock itself is an error.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return kHeldElsewhere;
        }
        _lastError = failureText("unable to lock lock file: ", _lockPath, error);
        return kError;
    }
    // Another user's file is locked but not rewritten: its content is theirs.
    struct stat info = {};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && ::ftruncate(fd, 0) == 0) {
        char line[1024];
        const int length = std::snprintf(line, sizeof line, "{\"pid\":%d,\"ts\":%" PRId64 ",\"app\":\"", ::getpid(),
                                         Utils::systemNowMs());
        std::string content(line, static_cast<size_t>(length > 0 ? length : 0));
        content += app + "\"," + "\"instanceKey\":\"" + instanceKey + "\"}\n";
        // The content only informs whoever looks; the lock is what counts,
        // so a short write does not undo it.  A torn line would misinform,
        // so what a short write left is cut away and the file says nothing.
        if (::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
            static_cast<void>(::ftruncate(fd, 0));
        }
    }
    _fd = fd;
    _held = true;
    return kAcquired;
}

int InstanceLock::acquireForKeys(const std::string& app, const std::string& part1, const std::string& part2,
                                 const std::string& directory)
{
    return acquire(app, Utils::makeInstanceKey(app, part1, part2), directory);
}

void InstanceLock::release()
{
    if (!_held) {
        return;
    }
    if (_fd >= 0) {
        ::flock(_fd, LOCK_UN);
        ::close(_fd);
    }
    _fd = -1;
    _held = false;
}

namespace Utils
{
std::string makeInstanceKey(const std::string& app, const std::string& part1, const std::string& part2)
{
    return sha256Hex(app + "|" + part1 + "|" + part2);
}
} // namespace Utils
