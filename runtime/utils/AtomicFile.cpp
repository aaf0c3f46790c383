/*
 * Replaces a file by filling a temporary one beside it, syncing that and renaming it over the
 * target, so a reader opening the path finds the old text or the new, never a part.
 */
#include "runtime/utils/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace Utils
{

bool writeAllToFd(int fd, const void* data, size_t length)
{
    const char* at = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t written = ::write(fd, at, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A write may take fewer bytes than offered: with 4 of 10 taken, the next round offers the
        // remaining 6.
        at += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

std::string folderOfPath(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // "/a" gives "/", since cutting at index 0 would leave an empty string; "/a/b" gives "/a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool replaceFileAtomically(const std::string& path, const std::string& text, mode_t mode)
{
    if (path.empty()) {
        errno = EINVAL;
        return false;
    }
    std::string target = path;
    // Resolves symbolic links, so the rename replaces the file behind a link and not the link
    // itself. A path that does not exist yet fails here and is used as given.
    if (char* real = ::realpath(path.c_str(), nullptr); real != nullptr) {
        target = real;
        std::free(real);
    }
    // Same folder as the target, because rename cannot cross filesystems.
    std::string temporary = target + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // fchmod sets the mode regardless of the umask. The sync precedes the rename, or a crash could
    // leave the final name on incomplete data.
    bool ok = ::fchmod(fd, mode) == 0 && writeAllToFd(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    int savedErrno = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok) {
        ok = ::rename(temporary.c_str(), target.c_str()) == 0;
        savedErrno = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        errno = savedErrno;
        return false;
    }
    // The rename reaches the disk only with its folder; a failure here loses
    // nothing a reader can see, so it does not fail the write.
    int folder = ::open(folderOfPath(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

} // namespace Utils
