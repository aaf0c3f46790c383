#pragma once

// Folders, paths, small files under advisory locks and directory walks.
//
// Whole-file reads and writes take a flock lock on the file, so a reader
// never sees a file half written by another process or thread that uses
// these helpers too.  Whole-file reads wait for that lock at most
// kLockWaitMs: any process that can open a configuration file could
// otherwise stall a load or a reload for ever by holding a lock on it.
// Writes and openLockedFile/lockFile wait without a time-out.  Every
// function may be called from any thread.  Only ensureDirectory logs (tag
// "Utils"); everything else reports failure in its result: false, -1, an
// empty text or list, and for the checked reader a reason text.

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace Utils
{

// ---- Folders and paths -----------------------------------------------------

// "/etc/" + name; "/etc" for a null name.
std::string systemConfigPath(const char* name);

// The first of TMP, TEMP, TMPDIR and USERPROFILE that is set and not empty
// (cut to 1023 characters), else "/tmp"; trailing '/' and '\\' removed (a
// value made only of separators gives an empty text).
std::string tempDirectory();

// Creates every missing directory of path with mode (less the umask); '\\'
// counts as '/'.  True when the whole path exists afterwards, as a directory
// or (not checked) as anything else of that name.
bool makeDirectories(const std::string& path, mode_t mode);

// Makes directory exist, falling back to the temporary folder.  A directory
// that starts with '$' names an environment variable: when it is set, its
// value (cut to 4095 characters) followed by subPath is used.  A plain
// directory is used as written (subPath not appended).  When the result
// cannot be examined ("directory '%s' does not exist", level E) or is not a
// directory ("directory '%s' is not a directory", level F), and when
// directory is empty, it becomes tempDirectory() + subPath, created but not
// checked.  subPath: null or starting with '/'.
void ensureDirectory(std::string& directory, const char* subPath);

// Creates a new empty file "<directory>/<prefix>XXXXXX" (mkostemp, mode 0600)
// and returns its path; directory null or empty uses tempDirectory(), or
// "/tmp" when that is empty.  Empty when the file cannot be created.
std::string makeTempFile(const char* directory, const char* prefix);

// The part after the last '/' or '\\' (a separator in the first position
// does not count); the whole text when there is none.
std::string fileName(const std::string& path);
// fileName without its last '.' and what follows (a leading '.' of the name
// does not count: ".profile" stays).
std::string fileNameWithoutExtension(const std::string& path);
// What follows the last '.' of fileName (leading '.' not counted); empty
// when none.
std::string fileExtension(const std::string& path);
// The name of the folder holding the last element: split on '/' and '\\'
// (empty elements dropped), the second element from the end.  Empty when
// the text has no separator or fewer than two elements.
std::string secondPathElement(const std::string& path);

// ---- Files and advisory locks ---------------------------------------------

// Lock types of openLockedFile and lockFile; any other value takes no lock.
inline constexpr int kLockShared = 1;
inline constexpr int kLockExclusive = 2;

// Largest file the whole-file reader accepts, in bytes (16 MiB).  The files
// read whole are configuration files, certificate and key texts and small
// secrets, all of them kilobytes; the reader sizes its buffer from the file,
// so without a cap a huge (or sparse) file would exhaust memory.
inline constexpr size_t kMaxTextFileBytes = 16u * 1024 * 1024;

// Longest wait for a file's advisory lock by the whole-file reader, in
// milliseconds.  Writers through these helpers hold the lock for one write,
// and a certificate store save for one flushed write and a rename: well
// under this even on a loaded machine.  A lock held longer is taken to be
// held for ever; the read fails and the caller's next load tries again.
inline constexpr int kLockWaitMs = 5000;

// The whole file, read in binary mode under an exclusive lock, up to its
// first NUL byte.  The file is opened without blocking and must be a regular
// file (a FIFO or a device is refused before any lock or read), no larger
// than kMaxTextFileBytes; the lock is waited for at most kLockWaitMs.  On
// failure returns false, text empty, errno set (ENOENT, EACCES... from the
// open, EINVAL for a file that is not regular, EFBIG for one too large,
// EWOULDBLOCK for a lock not granted in time, EIO for a short read, ENOMEM)
// and, when error is not null, a reason that names the file and the limit
// it broke.  A file that shrinks while being read is refused.  The lock is
// released and the file closed in every case.  Never throws.
bool readTextFile(const std::string& path, std::string& text, std::string* error) noexcept;

// The checked reader above with the reason dropped: empty text on any
// failure (errno as above).
std::string readTextFile(const std::string& path);

// The bytes of a file, read up to its end or maxBytes, whichever comes
// first, without a lock and without trusting its size: files the kernel
// makes up as they are read (under /proc or /sys) report a size of 0.
// Opened close-on-exec, so a command another thread starts meanwhile never
// inherits it.  Empty when the file cannot be opened or read.
std::string readFileWithin(const std::string& path, size_t maxBytes);

// Opens path read-only without blocking (a FIFO without a writer would
// otherwise block the open) and checks that it is a regular file.  The
// descriptor (close-on-exec, O_NONBLOCK cleared) or -1 with errno set: the
// open's own errno, or EINVAL when the path is not a regular file; error,
// when not null, then says which.
int openRegularFileForReading(const std::string& path, std::string* error);

// Takes the flock lock of lockType (kLockShared or kLockExclusive) on fd,
// waiting at most waitMs milliseconds (0: one try).  False with errno
// EWOULDBLOCK when the lock was not granted in time, or the flock's errno.
bool lockDescriptorWithin(int fd, int lockType, int waitMs);

// The reason a bounded reader of path gives when lockDescriptorWithin failed
// with error: for EWOULDBLOCK "the lock on '<path>' was not granted within
// <kLockWaitMs> ms: another process holds it".
std::string lockFailureText(const std::string& path, int error);

// Replaces the file's content with text under an exclusive lock (waiting for
// it).  The file is created (mode 0666 less the umask) but truncated only
// once the lock is held, so a reader holding the lock never sees it empty.
// False for a null text, or when the file cannot be opened, locked or fully
// written.
bool writeTextFile(const std::string& path, const char* text);

// writeTextFile for files that must stay private to their owner: a new file
// is created 0600 and an existing one narrowed to 0600 before the text is
// written.
bool writePrivateTextFile(const std::string& path, const char* text);

// fopen with mode, then the lock of lockType (waiting).  The file is always
// opened close-on-exec ('e' is added to mode when missing).  Null when the
// file cannot be opened or the lock fails (the file is then closed).
std::FILE* openLockedFile(const std::string& path, const char* mode, int lockType);
// Releases the lock and closes; null is ignored.
void closeLockedFile(std::FILE* file);
// Takes the lock of lockType (waiting): true when taken; any other lockType
// takes nothing and gives true; a null file gives false.
bool lockFile(std::FILE* file, int lockType);
// Releases the lock; null is ignored.
void unlockFile(std::FILE* file);

// unlink: 0 or -1.
int deleteFile(const std::string& path);
// rmdir of an empty directory: 0 or -1.
int removeDirectory(const std::string& path);

// ---- Directory walks --------------------------------------------------------
//
// A null or empty path fails with errno EINVAL, a path of 4096 characters or
// more with ENAMETOOLONG, a directory that cannot be opened with its own
// errno; a failed walk gives an empty list.  Entries come in the directory's
// own order; their kind comes from lstat, so symbolic links are never
// followed (a link is neither a file nor a directory).  An entry whose joined
// path would reach 4096 characters, whose name reaches 256, or whose status
// cannot be read is skipped.  Lists hold names, not paths.

// The regular files of the directory (not recursive).  With extensions (a
// null-terminated list), only files whose extension (after the last '.' of
// the name; empty when none) equals one entry exactly.
std::vector<std::string> listFiles(const std::string& path, const char* const* extensions);
// Every entry that is a directory, "." and ".." and hidden ones included.
std::vector<std::string> listDirectories(const std::string& path);
// False as soon as a regular file is found; true when none is, and when the
// directory cannot be walked.
bool directoryHasNoFiles(const std::string& path);
// Removes everything below the directory, then the directory; returns the
// number of entries removed plus one (an entry counts whether or not its
// unlink succeeded).  When the walk fails the directory's rmdir is still
// tried and 1 is returned.
int removeDirectoryTree(const std::string& path);

// Keeps ASCII letters, digits, '-' and '_'; every other byte becomes '_'.
std::string fileSafeName(const std::string& text);

} // namespace Utils
