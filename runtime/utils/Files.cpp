/*
 * Wraps the POSIX file calls to work out folders and names, read and replace small files under
 * flock, and list or remove directories. The two text writers share one routine that opens, locks,
 * truncates and writes; the checked reader opens a regular file, waits a bounded time for the lock
 * and then sizes its buffer. The directory functions build on one walk that collects the entries
 * and closes the directory before its caller acts on them. No state is kept between calls, so
 * callers share just the file system, the environment and errno. The locks are advisory and bind
 * those who take them too.
 */
#include "runtime/utils/Files.hpp"

#include "runtime/Logger.hpp"
#include "runtime/utils/Env.hpp"
#include "runtime/utils/Time.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Utils
{

namespace
{

const char kTag[] = "Utils";

// Longest joined path a walk handles, and longest entry name, both
// exclusive: the limits of the C library's PATH_MAX and NAME_MAX buffers.
constexpr size_t kMaxWalkPath = 4096;
constexpr size_t kMaxEntryName = 256;
// Values taken from the environment are cut to these lengths.
constexpr size_t kMaxTempVariableLength = 1023;
// Both environment limits leave out the terminator, so the buffers are declared one byte larger.
constexpr size_t kMaxDirectoryVariableLength = 4095;
constexpr size_t kMaxTempTemplateLength = 4096;

// A backslash counts too, although Linux itself allows it inside a name.
bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

// The root "/" comes back empty, so that appending "/" and a name gives "/etc" and not "//etc".
// Callers that need a usable folder must handle the empty result.
std::string withoutTrailingSeparators(std::string path)
{
    while (!path.empty() && isSeparator(path.back())) {
        path.pop_back();
    }
    return path;
}

// Writes all of text to fd from its current position; false on any error.
bool writeAll(int fd, const char* text, size_t length)
{
    // write may take fewer bytes than asked: if 4096 of 10000 are accepted, the next round starts
    // at byte 4096 with 5904 left. A signal before anything was written (EINTR) just repeats the
    // call.
    while (length > 0) {
        ssize_t written = ::write(fd, text, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// A blocking flock returns EINTR when a signal handler runs, which is no refusal, so the wait is
// resumed. Other errors come back with errno as flock left it.
int flockRetrying(int fd, int operation)
{
    int result;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

// createMode takes effect at the open just for a file that does not exist yet; narrowMode applies
// it to an existing file as well. The steps run in the order open, lock, narrow, truncate, write,
// unlock, close.
bool writeLockedTextFile(const std::string& path, const char* text, mode_t createMode, bool narrowMode)
{
    if (text == nullptr) {
        return false;
    }
    // No O_TRUNC here: truncating before the lock is held would show a
    // reader that holds the lock an empty file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, createMode);
    if (fd < 0) {
        return false;
    }
    bool ok = flockRetrying(fd, LOCK_EX) == 0;
    if (ok) {
        // The mode is narrowed before the text goes in, so the new content is never stored under
        // wider permissions. fchmod also ignores the umask, unlike the mode given to open.
        if (narrowMode) {
            ok = ::fchmod(fd, createMode) == 0;
        }
        // The chain stops at the first failure: if the mode could not be narrowed, the old content
        // is neither truncated nor overwritten.
        ok = ok && ::ftruncate(fd, 0) == 0 && writeAll(fd, text, std::strlen(text));
        ::flock(fd, LOCK_UN);
    }
    // close stands first so that it runs even after an earlier failure; its own error, which may
    // report a delayed write error, also makes the result false.
    ok = ::close(fd) == 0 && ok;
    return ok;
}

// One directory entry as a walk sees it.
struct WalkEntry
{
    std::string name;
    // The whole st_mode, type bits included, to be tested with S_ISREG or S_ISDIR. A symbolic link
    // shows as a link, whatever it points to.
    mode_t mode;
};

// Reads the entries of path (kinds from lstat) into entries; false, with
// errno set, when the directory cannot be walked.
bool walkDirectory(const std::string& path, std::vector<WalkEntry>& entries)
{
    if (path.empty()) {
        errno = EINVAL;
        return false;
    }
    if (path.size() >= kMaxWalkPath) {
        errno = ENAMETOOLONG;
        return false;
    }
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return false;
    }
    const std::string base = withoutTrailingSeparators(path);
    while (struct dirent* entry = ::readdir(dir)) {
        const size_t nameLength = std::strlen(entry->d_name);
        // The 1 stands for the joining slash. With a base of 4000 characters a name of 94 gives
        // 4095 and is kept, while one of 95 gives 4096 and is skipped; the walk itself goes on.
        if (nameLength >= kMaxEntryName || base.size() + 1 + nameLength >= kMaxWalkPath) {
            errno = ENAMETOOLONG;
            continue;
        }
        const std::string joined = base + "/" + entry->d_name;
        struct stat info = {};
        // An entry deleted between readdir and lstat ends up here and is left out without failing
        // the walk.
        if (::lstat(joined.c_str(), &info) != 0) {
            continue;
        }
        entries.push_back({entry->d_name, info.st_mode});
    }
    ::closedir(dir);
    // Skipped entries do not change the result, and they may have set errno, so errno means
    // something just when the walk returns false. "." and ".." are in the list like other entries;
    // callers that recurse must pass over them.
    return true;
}

// Expects a bare name, not a path. "a.tar.gz" gives "gz"; ".profile" and "name." both give an
// empty text, the first because its dot leads the name, the second because nothing follows the
// dot.
std::string extensionOfName(const std::string& name)
{
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return {};
    }
    return name.substr(dot + 1);
}

} // namespace

std::string systemConfigPath(const char* name)
{
    if (name == nullptr) {
        return "/etc";
    }
    return std::string("/etc/") + name;
}

std::string tempDirectory()
{
    static const char* const kVariables[] = {"TMP", "TEMP", "TMPDIR", "USERPROFILE"};
    std::string directory = "/tmp";
    for (const char* variable : kVariables) {
        char value[kMaxTempVariableLength + 1];
        // getEnv also returns true for a variable set to an empty value; the second test lets the
        // search move on to the next variable in that case.
        if (getEnv(variable, value, sizeof value) && value[0] != 0) {
            directory = value;
            break;
        }
    }
    return withoutTrailingSeparators(directory);
}

bool makeDirectories(const std::string& path, mode_t mode)
{
    std::string copy = path;
    for (char& c : copy) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (copy.empty()) {
        return false;
    }
    // Creates the parents from the top down: "/a/b/c" makes "/a", then "/a/b", and the last mkdir
    // makes the full path. The search starts at index 1 so that a leading slash does not yield an
    // empty prefix.
    for (size_t at = copy.find('/', 1); at != std::string::npos; at = copy.find('/', at + 1)) {
        const std::string prefix = copy.substr(0, at);
        // EEXIST is accepted because parents usually exist and another process may create one at
        // the same moment. If a prefix is a plain file, the mkdir below it fails with ENOTDIR and
        // ends the loop.
        if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return ::mkdir(copy.c_str(), mode) == 0 || errno == EEXIST;
}

void ensureDirectory(std::string& directory, const char* subPath)
{
    // Building a std::string from a null pointer is undefined, so null becomes an empty suffix
    // here.
    const std::string sub = subPath != nullptr ? subPath : "";
    if (!directory.empty()) {
        if (directory[0] == '$') {
            char value[kMaxDirectoryVariableLength + 1];
            // With "$D" set to "/srv/x" and subPath "/log" the directory becomes "/srv/x/log"; no
            // separator is added, hence the rule that subPath starts with one.
            if (getEnv(directory.c_str() + 1, value, sizeof value)) {
                directory = std::string(value) + sub;
                makeDirectories(directory, 0755);
            }
        }
        // The result is ignored because the stat below decides. It follows symbolic links, so a
        // link to a directory is accepted.
        makeDirectories(directory, 0755);
        struct stat info = {};
        if (::stat(directory.c_str(), &info) != 0) {
            LOGE(kTag, "directory '%s' does not exist", directory.c_str());
            // An empty directory is the signal that leads past the return below to the temporary
            // folder.
            directory.clear();
        } else if (!S_ISDIR(info.st_mode)) {
            LOGF(kTag, "directory '%s' is not a directory", directory.c_str());
            directory.clear();
        }
        if (!directory.empty()) {
            return;
        }
    }
    directory = tempDirectory() + sub;
    makeDirectories(directory, 0755);
}

std::string makeTempFile(const char* directory, const char* prefix)
{
    // tempDirectory can itself return an empty text, for instance when TMP is "/", and the pattern
    // would then point into the root folder; the next test puts "/tmp" in its place.
    std::string folder = directory != nullptr && directory[0] != 0 ? directory : tempDirectory();
    if (folder.empty()) {
        folder = "/tmp";
    }
    std::string pattern = folder + "/" + (prefix != nullptr ? prefix : "") + "XXXXXX";
    if (pattern.size() > kMaxTempTemplateLength) {
        // Cut like the fixed template buffer it stands for; mkostemp then
        // refuses a cut template that no longer ends in the six X's.
        pattern.resize(kMaxTempTemplateLength);
    }
    // mkostemp replaces the six X's in the string's own buffer, so afterwards pattern holds the
    // real path.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    ::close(fd);
    // The file stays on disk, closed and empty; the caller reopens it by name and has to delete
    // it.
    return pattern;
}

std::string fileName(const std::string& path)
{
    // Looks at path[at - 1] from the end down to index 1, leaving out index 0: "/etc/hosts" gives
    // "hosts", but "/hosts" comes back whole. A path ending in a separator, such as "a/", gives an
    // empty name.
    for (size_t at = path.size(); at > 1; --at) {
        if (isSeparator(path[at - 1])) {
            return path.substr(at);
        }
    }
    return path;
}

std::string fileNameWithoutExtension(const std::string& path)
{
    std::string name = fileName(path);
    size_t dot = name.rfind('.');
    // Only the last extension goes: "a.tar.gz" becomes "a.tar".
    if (dot != std::string::npos && dot > 0) {
        name.resize(dot);
    }
    return name;
}

std::string fileExtension(const std::string& path)
{
    return extensionOfName(fileName(path));
}

std::string secondPathElement(const std::string& path)
{
    if (path.find_first_of("/\\") == std::string::npos) {
        return {};
    }
    // "/etc/app/x.conf" splits into "etc", "app" and "x.conf" and gives "app". A trailing
    // separator adds no element, so "/a/b/" gives "a".
    std::vector<std::string> elements;
    size_t at = 0;
    while (at < path.size()) {
        size_t start = path.find_first_not_of("/\\", at);
        if (start == std::string::npos) {
            break;
        }
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = path.size();
        }
        elements.emplace_back(path, start, end - start);
        at = end;
    }
    return elements.size() < 2 ? std::string() : elements[elements.size() - 2];
}

int openRegularFileForReading(const std::string& path, std::string* error)
{
    // O_NONBLOCK: opening a FIFO for reading otherwise waits for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Building the message allocates and may change errno, so the open's value is kept and put
        // back before returning.
        const int saved = errno;
        if (error != nullptr) {
            *error = "cannot open '" + path + "': " + std::strerror(saved) + " (errno " + std::to_string(saved) + ")";
        }
        errno = saved;
        return -1;
    }
    struct stat info = {};
    // The check is made on the open descriptor, not on the path, so the file examined is the one
    // that will be read even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        if (error != nullptr) {
            *error = "'" + path + "' is not a regular file";
        }
        errno = EINVAL;
        return -1;
    }
    // Reads of a regular file never block anyway; cleared so that nothing
    // downstream sees an EAGAIN it does not expect.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

bool lockDescriptorWithin(int fd, int lockType, int waitMs)
{
    // Unlike lockFile, a lockType other than kLockShared asks for the exclusive lock here.
    const int operation = (lockType == kLockShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    // flock has no time-out of its own and a signal to break the wait would
    // reach the whole process, so the lock is polled: first often, since
    // locks are usually held for a write or two, then every 50 ms.
    const int64_t startMs = steadyNowMs();
    // The pauses run 1, 2, 4, 8, 16 and 32 ms, then stay at 50 since 64 would pass the cap.
    long pauseUs = 1000;
    for (;;) {
        if (::flock(fd, operation) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        // Checked after the try, so waitMs 0 still makes one attempt. The limit is compared
        // between pauses, so the total wait can exceed waitMs by about one pause.
        if (steadyNowMs() - startMs >= waitMs) {
            // The last try may have ended in EINTR, and the clock was read since; callers
            // recognise a time-out by EWOULDBLOCK.
            errno = EWOULDBLOCK;
            return false;
        }
        ::usleep(static_cast<useconds_t>(pauseUs));
        pauseUs = pauseUs * 2 > 50000 ? 50000 : pauseUs * 2;
    }
}

// The text quotes kLockWaitMs, not the time really waited, so it fits callers that passed that
// limit to lockDescriptorWithin.
std::string lockFailureText(const std::string& path, int error)
{
    if (error == EWOULDBLOCK) {
        return "the lock on '" + path + "' was not granted within " + std::to_string(kLockWaitMs)
               + " ms: another process holds it";
    }
    return "cannot lock '" + path + "': " + std::strerror(error);
}

bool readTextFile(const std::string& path, std::string& text, std::string* error) noexcept
{
    // Holds the errno of the first failing step, with 0 meaning success, because the unlock and
    // close that follow may overwrite errno itself.
    int failure = 0;
    std::string reason;
    try {
        text.clear();
        int fd = openRegularFileForReading(path, &reason);
        if (fd < 0) {
            failure = errno;
        } else {
            if (!lockDescriptorWithin(fd, kLockExclusive, kLockWaitMs)) {
                failure = errno;
                reason = lockFailureText(path, failure);
            } else {
                // The size counts once the lock is held: a writer may have
                // been replacing the content until then.
                struct stat info = {};
                if (::fstat(fd, &info) != 0) {
                    failure = errno;
                    // The size test comes before the resize, so an oversized file never costs its
                    // memory. A file of exactly kMaxTextFileBytes passes.
                    reason = "cannot examine '" + path + "': " + std::strerror(failure);
                } else if (static_cast<unsigned long long>(info.st_size) > kMaxTextFileBytes) {
                    failure = EFBIG;
                    reason = "'" + path + "' holds " + std::to_string(info.st_size) + " bytes, more than the limit of "
                             + std::to_string(kMaxTextFileBytes) + " bytes";
                } else {
                    // The buffer is fixed at the size seen under the lock; bytes appended later by
                    // a writer that ignores the lock are not read.
                    text.resize(static_cast<size_t>(info.st_size));
                    size_t done = 0;
                    while (done < text.size()) {
                        ssize_t got = ::read(fd, text.data() + done, text.size() - done);
                        if (got < 0 && errno == EINTR) {
                            continue;
                        }
                        // End of file and a read error both leave done short of the size, which
                        // the test after the loop turns into EIO.
                        if (got <= 0) {
                            break;
                        }
                        done += static_cast<size_t>(got);
                    }
                    if (done != text.size()) {
                        failure = EIO;
                        reason = "cannot read '" + path + "' whole: it shrank while being read";
                    }
                }
                ::flock(fd, LOCK_UN);
            }
            ::close(fd);
        }
        if (failure == 0) {
            // Callers treat the text as a C string: what follows a NUL is
            // not theirs.
            size_t nul = text.find('\0');
            if (nul != std::string::npos) {
                text.resize(nul);
            }
            return true;
        }
    } catch (...) {
        // Only memory can run out here: the configuration loaders call this
        // outside their own error handling, and a daemon must not abort on it.
        failure = ENOMEM;
        // Building this message can run out of memory too; an exception leaving a noexcept
        // function would end the process, hence the inner handler.
        try {
            reason = "out of memory reading '" + path + "'";
        } catch (...) {
            reason.clear();
        }
    }
    // Swapping with an empty string gives the memory back, where clear would usually keep the
    // capacity, and drops a partly read text.
    std::string().swap(text);
    if (error != nullptr) {
        try {
            *error = std::move(reason);
        } catch (...) {
        }
    }
    // Set last, after the cleanup and the handling of the reason, so that nothing in between can
    // change what the caller sees.
    errno = failure;
    return false;
}

std::string readTextFile(const std::string& path)
{
    std::string text;
    readTextFile(path, text, nullptr);
    return text;
}

std::string readFileWithin(const std::string& path, size_t maxBytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    constexpr size_t kChunkBytes = 4096;
    std::string text;
    size_t done = 0;
    while (done < maxBytes) {
        // Grows one chunk ahead of what has been read: with maxBytes 10000 and full reads the
        // sizes are 4096, 8192 and 10000. After a short read of 100 bytes the next size is 4196.
        text.resize(std::min(maxBytes, done + kChunkBytes));
        const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // An error discards what was read before it, so a caller never gets the first part of a
        // file as if it were the whole.
        if (got < 0) {
            done = 0;
            break;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    // Cuts off the zero bytes that resize added beyond the last byte read.
    text.resize(done);
    return text;
}

bool writeTextFile(const std::string& path, const char* text)
{
    // An existing file keeps its permissions; 0666 matters just when the file is created.
    return writeLockedTextFile(path, text, 0666, false);
}

bool writePrivateTextFile(const std::string& path, const char* text)
{
    return writeLockedTextFile(path, text, 0600, true);
}

std::FILE* openLockedFile(const std::string& path, const char* mode, int lockType)
{
    if (mode == nullptr) {
        return nullptr;
    }
    // The descriptor must not outlive an exec in a command another thread
    // starts meanwhile: glibc's 'e' opens it close-on-exec.  It goes right
    // after the first letter, where glibc reads the modifiers.
    std::string closeOnExecMode = mode;
    // "r" becomes "re" and "w+" becomes "we+". An empty mode is passed on unchanged, because
    // inserting at index 1 of an empty string would throw.
    if (!closeOnExecMode.empty() && std::strchr(mode, 'e') == nullptr) {
        closeOnExecMode.insert(1, 1, 'e');
    }
    std::FILE* file = std::fopen(path.c_str(), closeOnExecMode.c_str());
    if (file == nullptr) {
        return nullptr;
    }
    if (!lockFile(file, lockType)) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

void closeLockedFile(std::FILE* file)
{
    if (file == nullptr) {
        return;
    }
    unlockFile(file);
    std::fclose(file);
}

bool lockFile(std::FILE* file, int lockType)
{
    if (file == nullptr) {
        return false;
    }
    // Succeeds without a lock, which lets openLockedFile open a file unlocked when given another
    // type.
    if (lockType != kLockShared && lockType != kLockExclusive) {
        return true;
    }
    return flockRetrying(::fileno(file), lockType == kLockShared ? LOCK_SH : LOCK_EX) == 0;
}

void unlockFile(std::FILE* file)
{
    if (file != nullptr) {
        ::flock(::fileno(file), LOCK_UN);
    }
}

int deleteFile(const std::string& path)
{
    return ::unlink(path.c_str()) == 0 ? 0 : -1;
}

int removeDirectory(const std::string& path)
{
    return ::rmdir(path.c_str()) == 0 ? 0 : -1;
}

std::vector<std::string> listFiles(const std::string& path, const char* const* extensions)
{
    std::vector<WalkEntry> entries;
    std::vector<std::string> names;
    if (!walkDirectory(path, entries)) {
        return names;
    }
    for (const WalkEntry& entry : entries) {
        if (!S_ISREG(entry.mode)) {
            continue;
        }
        if (extensions != nullptr) {
            const std::string extension = extensionOfName(entry.name);
            bool wanted = false;
            // The match is case-sensitive and without the dot: "conf" matches "a.conf", ".conf"
            // does not. An entry "" selects names without an extension.
            for (const char* const* want = extensions; *want != nullptr && !wanted; ++want) {
                wanted = extension == *want;
            }
            if (!wanted) {
                continue;
            }
        }
        names.push_back(entry.name);
    }
    return names;
}

std::vector<std::string> listDirectories(const std::string& path)
{
    std::vector<WalkEntry> entries;
    std::vector<std::string> names;
    if (walkDirectory(path, entries)) {
        for (const WalkEntry& entry : entries) {
            if (S_ISDIR(entry.mode)) {
                names.push_back(entry.name);
            }
        }
    }
    return names;
}

bool directoryHasNoFiles(const std::string& path)
{
    std::vector<WalkEntry> entries;
    if (!walkDirectory(path, entries)) {
        return true;
    }
    for (const WalkEntry& entry : entries) {
        // Subdirectories, symbolic links and sockets do not count as files, so true does not mean
        // that rmdir would succeed.
        if (S_ISREG(entry.mode)) {
            return false;
        }
    }
    return true;
}

int removeDirectoryTree(const std::string& path)
{
    int count = 0;
    std::vector<WalkEntry> entries;
    if (walkDirectory(path, entries)) {
        const std::string base = withoutTrailingSeparators(path);
        for (const WalkEntry& entry : entries) {
            // The walk lists both; following them would recurse into this same directory and into
            // its parent.
            if (entry.name == "." || entry.name == "..") {
                continue;
            }
            const std::string joined = base + "/" + entry.name;
            // The kind comes from lstat, so a link to a directory is unlinked and what it points
            // to stays untouched.
            if (S_ISDIR(entry.mode)) {
                // The nested call's plus one stands for the subdirectory itself: two files and one
                // empty subdirectory give 2 + 1 and, with the final one, 4.
                count += removeDirectoryTree(joined);
            } else {
                ::unlink(joined.c_str());
                ++count;
            }
        }
    }
    // rmdir needs an empty directory, so it comes after the entries. If one could not be removed
    // it fails too, and the count does not show it.
    if (!path.empty()) {
        ::rmdir(path.c_str());
    }
    return count + 1;
}

std::string fileSafeName(const std::string& text)
{
    std::string safe = text;
    // Works byte by byte, so the length stays the same and a two-byte UTF-8 letter becomes "__".
    // Different texts can meet: "a.b" and "a b" both give "a_b".
    for (char& c : safe) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        if (!keep) {
            c = '_';
        }
    }
    return safe;
}

} // namespace Utils
