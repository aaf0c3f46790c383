/*
 * Runs the file helpers against a real file system: directories, path splitting, text files,
 * locks, listings and tree removal. Tests that write to disk work inside a temporary directory of
 * their own, and those that change the temp variables hold a guard that puts the old values back.
 * Results are largely checked with direct system calls, so that a helper does not vouch for
 * itself. Lock tests need a rival holder, which is either a forked child or a second open of the
 * same file, because flock locks belong to the open file and not to the process.
 */
#include "runtime/utils/Files.hpp"

#include "tests/support/CapturingLogger.hpp"
#include "tests/runtime/TestFiles.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Strings = std::vector<std::string>;

// Directory entries come back in no fixed order, so listings are sorted before they are compared.
Strings sorted(Strings list)
{
    std::sort(list.begin(), list.end());
    return list;
}

bool isDirectory(const std::string& path)
{
    // lstat does not follow links, so a symbolic link to a directory does not pass for one.
    struct stat info = {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Saves and clears the variables tempDirectory reads; restores them after.
class TempVariables
{
public:
    // Must run before a test sets any of these variables: it clears them, and would otherwise save
    // the test's own value as the one to restore.
    TempVariables()
    {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            // The value is copied because getenv's pointer may go stale once the environment
            // changes. nullopt marks an unset variable, which differs from one set to empty text.
            _saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
    }
    // Runs on early returns from a failed ASSERT as well, so a failing test does not leak its
    // variables into the next.
    ~TempVariables()
    {
        for (const auto& [name, value] : _saved) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }

    // The order matters: the temp directory test pairs these names by index with its tmp, temp,
    // tmpdir and userProfile columns.
    static constexpr const char* kNames[] = {"TMP", "TEMP", "TMPDIR", "USERPROFILE"};

private:
    // The bare name pointers stay valid because they point to the string literals in kNames.
    std::vector<std::pair<const char*, std::optional<std::string>>> _saved;
};

TEST(FilesTest, TempDirectoryTakesTheFirstSetVariable)
{
    TempVariables guard;
    struct Case
    {
        const char* tmp;
        const char* temp;
        const char* tmpdir;
        const char* userProfile;
        const char* expected;
    };
    // An empty variable is passed over like an unset one. Trailing slashes and backslashes are
    // both trimmed, so "/c\/" gives "/c". "///" trims down to nothing and stays empty instead of
    // falling back to "/tmp".
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, "/tmp"},
        {nullptr, "/var/tmp/", nullptr, nullptr, "/var/tmp"},
        {"", "/var/tmp", nullptr, nullptr, "/var/tmp"},
        {"/a", "/b", "/c", "/d", "/a"},
        {nullptr, nullptr, "/c\\/", "/d", "/c"},
        {nullptr, nullptr, nullptr, "C:\\Users\\x\\", "C:\\Users\\x"},
        {"///", nullptr, nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        const char* values[] = {c.tmp, c.temp, c.tmpdir, c.userProfile};
        // Each round sets or unsets all four, so nothing from the previous row shows through.
        for (int i = 0; i < 4; ++i) {
            if (values[i] != nullptr) {
                ::setenv(TempVariables::kNames[i], values[i], 1);
            } else {
                ::unsetenv(TempVariables::kNames[i]);
            }
        }
        EXPECT_EQ(Utils::tempDirectory(), c.expected);
    }
    EXPECT_EQ(Utils::systemConfigPath("corvelquendd"), "/etc/corvelquendd");
    // A null name yields the bare configuration directory.
    EXPECT_EQ(Utils::systemConfigPath(nullptr), "/etc");
}

TEST(FilesTest, MakeDirectoriesCreatesEveryLevelAndAcceptsExisting)
{
    TestSupport::TempDir dir;
    // The backslash counts as a separator too, so this asks for three levels: a, a/b and a/b/c.
    const std::string path = dir.path() + "/a\\b/c";
    EXPECT_TRUE(Utils::makeDirectories(path, 0755));
    EXPECT_TRUE(isDirectory(dir.file("a")));
    EXPECT_TRUE(isDirectory(dir.file("a/b")));
    EXPECT_TRUE(isDirectory(dir.file("a/b/c")));
    EXPECT_TRUE(Utils::makeDirectories(path, 0755));

    TestSupport::writeFile(dir.file("file"), "x");
    EXPECT_TRUE(Utils::makeDirectories(dir.file("file"), 0755)); // an existing name of any kind
    // A regular file cannot have anything below it, so the walk fails at that level.
    EXPECT_FALSE(Utils::makeDirectories(dir.file("file/below"), 0755));
    EXPECT_FALSE(Utils::makeDirectories("", 0755));
}

// The first argument is both input and output: the helper rewrites it to the directory it settled
// on. The fallback directory under TMPDIR does not exist beforehand, so it has to be created as
// well.
TEST(FilesTest, EnsureDirectoryUsesVariablesAndFallsBackToTemp)
{
    TestSupport::TempDir dir;
    TempVariables guard;
    ::setenv("TMPDIR", (dir.path() + "/tmp").c_str(), 1);
    ::setenv("CORVEL_T_DATA", dir.file("srv").c_str(), 1);
    CapturingLogger logger;

    // A leading variable is expanded and the suffix added to its value. The plain path further
    // down is used as given, without the suffix.
    std::string fromVariable = "$CORVEL_T_DATA";
    Utils::ensureDirectory(fromVariable, "/x");
    EXPECT_EQ(fromVariable, dir.file("srv") + "/x");
    EXPECT_TRUE(isDirectory(fromVariable));

    std::string plain = dir.file("plain");
    Utils::ensureDirectory(plain, "/x");
    EXPECT_EQ(plain, dir.file("plain"));
    EXPECT_TRUE(isDirectory(plain));

    TestSupport::writeFile(dir.file("regular"), "x");
    // An existing file in the way is left alone: the caller gets the temp directory plus the
    // suffix, and one fatal message names the rejected path.
    std::string notDirectory = dir.file("regular");
    Utils::ensureDirectory(notDirectory, "/x");
    EXPECT_EQ(notDirectory, dir.path() + "/tmp/x");
    EXPECT_TRUE(isDirectory(notDirectory));
    EXPECT_EQ(logger.count(ILogger::Level::fatal, "Utils", "directory '" + dir.file("regular") + "' is not a directory"),
              1u);

    // A path that cannot be made (below a regular file) cannot be examined.
    std::string missing = dir.file("regular/sub");
    // With a null suffix the fallback is the temp directory itself.
    Utils::ensureDirectory(missing, nullptr);
    EXPECT_EQ(missing, dir.path() + "/tmp");
    EXPECT_EQ(logger.count(ILogger::Level::error, "Utils", "directory '" + dir.file("regular/sub") + "' does not exist"),
              1u);

    // An empty path goes straight to the fallback, suffix included.
    std::string empty;
    Utils::ensureDirectory(empty, "/y");
    EXPECT_EQ(empty, dir.path() + "/tmp/y");
    EXPECT_TRUE(isDirectory(empty));
    ::unsetenv("CORVEL_T_DATA");
}

TEST(FilesTest, MakeTempFileCreatesAPrivateEmptyFile)
{
    TestSupport::TempDir dir;
    const std::string a = Utils::makeTempFile(dir.path().c_str(), "cap-");
    const std::string b = Utils::makeTempFile(dir.path().c_str(), "cap-");
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind(dir.path() + "/cap-", 0), 0u);
    // The length is the directory, one slash, the four characters of "cap-" and six generated ones
    // that make the name unique.
    EXPECT_EQ(a.size(), dir.path().size() + 1 + 4 + 6);
    struct stat info = {};
    ASSERT_EQ(::stat(a.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Failure is reported as an empty name; the missing directory is not created.
    EXPECT_EQ(Utils::makeTempFile(dir.file("missing").c_str(), "x"), "");
}

TEST(FilesTest, PathPieces)
{
    struct Case
    {
        const char* path;
        const char* name;
        const char* stem;
        const char* extension;
        const char* second;
    };
    // A slash at the very start does not split, so "/c.wav" keeps it in both name and stem. Only
    // the last dot starts an extension, and a leading dot does not, so ".profile" is all stem. A
    // path ending in a separator has an empty name.
    const Case cases[] = {
        {"/a/b/c.wav", "c.wav", "c", "wav", "b"},
        {"c.wav", "c.wav", "c", "wav", ""},
        {"/c.wav", "/c.wav", "/c", "wav", ""},
        {"a\\b\\c.tar.gz", "c.tar.gz", "c.tar", "gz", "b"},
        {"/home/u/.profile", ".profile", ".profile", "", "u"},
        {"dir/noext", "noext", "noext", "", "dir"},
        {"a//b//", "", "", "", "a"},
        {"", "", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utils::fileName(c.path), c.name) << c.path;
        EXPECT_EQ(Utils::fileNameWithoutExtension(c.path), c.stem) << c.path;
        EXPECT_EQ(Utils::fileExtension(c.path), c.extension) << c.path;
        EXPECT_EQ(Utils::secondPathElement(c.path), c.second) << c.path;
    }
    EXPECT_EQ(Utils::fileSafeName("my app"), "my_app");
    EXPECT_EQ(Utils::fileSafeName("k/1.x-y_Z"), "k_1_x-y_Z");
    // Replacement works byte by byte: the accented letter takes two bytes in UTF-8 and becomes two
    // underscores.
    EXPECT_EQ(Utils::fileSafeName("caf\xc3\xa9"), "caf__");
}

TEST(FilesTest, TextFilesRoundTripAndStopAtNul)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("t.txt");
    EXPECT_TRUE(Utils::writeTextFile(path, "first version, rather long"));
    EXPECT_EQ(Utils::readTextFile(path), "first version, rather long");
    // Shorter than the text before it, so a write that did not truncate would leave the old tail
    // behind.
    EXPECT_TRUE(Utils::writeTextFile(path, "short"));
    EXPECT_EQ(TestSupport::readFile(path), "short");
    EXPECT_TRUE(Utils::writeTextFile(path, ""));
    EXPECT_EQ(TestSupport::readFile(path), "");
    // Null is refused, unlike the empty text above, which empties the file.
    EXPECT_FALSE(Utils::writeTextFile(path, nullptr));
    EXPECT_FALSE(Utils::writeTextFile(dir.file("missing/t.txt"), "x"));

    // The explicit length of 12 (6 + 1 + 5) carries the zero byte into the file; without it the
    // string would end at "before". The reader stops at that byte.
    TestSupport::writeFile(path, std::string("before\0after", 12));
    EXPECT_EQ(Utils::readTextFile(path), "before");
    EXPECT_EQ(Utils::readTextFile(dir.file("missing")), "");

    // Fixing the mask makes the 0644 expected below independent of the runner's setting. It
    // applies to the whole process, so it is restored once the files are made.
    const mode_t oldMask = ::umask(022);
    EXPECT_TRUE(Utils::writeTextFile(dir.file("public"), "x"));
    TestSupport::writeFile(dir.file("private"), "old");
    ::chmod(dir.file("private").c_str(), 0644);
    // This file already exists with mode 0644, so creating with a tight mode is not enough: the
    // helper must also narrow the mode of an existing file.
    EXPECT_TRUE(Utils::writePrivateTextFile(dir.file("private"), "secret"));
    EXPECT_TRUE(Utils::writePrivateTextFile(dir.file("new-private"), "secret"));
    ::umask(oldMask);
    struct stat info = {};
    ASSERT_EQ(::stat(dir.file("public").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(dir.file("private").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(TestSupport::readFile(dir.file("private")), "secret");
    ASSERT_EQ(::stat(dir.file("new-private").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// True when /proc/locks shows a process blocked waiting for a flock lock on
// the file with this inode.
bool someoneWaitsForLock(ino_t inode)
{
    std::ifstream locks("/proc/locks");
    std::string line;
    // The inode ends the device field and is followed by a space. Matching both the colon and the
    // space keeps inode 12 from matching 112 or 123.
    const std::string suffix = ":" + std::to_string(inode) + " ";
    while (std::getline(locks, line)) {
        // The arrow marks a waiting request; lines without it are locks already held.
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(suffix) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A child process holds the lock while a thread here calls writeTextFile. Once that thread is seen
// waiting, the child reads the file, still under its lock. A writer that truncated on opening,
// before it had the lock, would make the child see an empty file.
TEST(FilesTest, WriteTextFileWaitsForTheLockBeforeTruncating)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("shared.json");
    TestSupport::writeFile(path, "original content");
    struct stat info = {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);

    int toChild[2];
    int fromChild[2];
    // One pipe for each direction: the child reports through fromChild and waits for its go on
    // toChild.
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    // The fork comes before the writer thread starts, so the child does not copy a process with
    // that thread in mid-call.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other process: hold the lock, report, wait for the go, then
        // report what the file holds while the lock is still ours.
        int fd = ::open(path.c_str(), O_RDONLY);
        // _exit skips destructors and exit handlers, so the child does not delete the parent's
        // temporary directory. Each failing step has its own code, 2 to 4.
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            ::_exit(2);
        }
        char go = 'L';
        if (::write(fromChild[1], &go, 1) != 1 || ::read(toChild[0], &go, 1) != 1) {
            ::_exit(3);
        }
        char content[64] = {};
        ssize_t got = ::pread(fd, content, sizeof content - 1, 0);
        // An empty or failed read sends nothing, which the parent sees as empty text and reports
        // as a mismatch.
        if (::write(fromChild[1], content, got > 0 ? static_cast<size_t>(got) : 0) < 0) {
            ::_exit(4);
        }
        ::close(fromChild[1]);
        ::flock(fd, LOCK_UN);
        ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    char ready = 0;
    // Blocks until the child has the lock; a writer started sooner could get it first. If the
    // child dies early, the pipe closes and the read returns 0.
    ASSERT_EQ(::read(fromChild[0], &ready, 1), 1);

    bool written = false;
    std::thread writer([&] { written = Utils::writeTextFile(path, "new"); });
    // Wait (generously) until the writer is blocked in its flock.
    bool waiting = false;
    // Up to 20000 rounds with a pause of 1 ms, so at least 20 seconds before giving up.
    for (int i = 0; i < 20000 && !waiting; ++i) {
        waiting = someoneWaitsForLock(info.st_ino);
        if (!waiting) {
            ::usleep(1000);
        }
    }
    // A failure here does not end the test, since the child still has to be released and the
    // writer joined.
    EXPECT_TRUE(waiting) << "writeTextFile never waited for the lock";

    char go = 'G';
    ASSERT_EQ(::write(toChild[1], &go, 1), 1);
    std::string seen;
    char buffer[64];
    ssize_t got;
    // The loop ends when no write end is left open, which is why the parent closed its own copy of
    // fromChild[1] after the fork.
    while ((got = ::read(fromChild[0], buffer, sizeof buffer)) > 0) {
        seen.append(buffer, static_cast<size_t>(got));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The writer can finish only after the child lets go of the lock, and "written" may be read
    // only after this join.
    writer.join();
    ::close(toChild[1]);
    ::close(fromChild[0]);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(seen, "original content") << "the lock holder saw the file truncated";
    EXPECT_TRUE(written);
    EXPECT_EQ(TestSupport::readFile(path), "new");
}

// Whether another process could take the lock of the given flock kind on
// path right now (without waiting).
bool otherProcessCanLock(const std::string& path, int operation)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // The child opens the path itself: a descriptor inherited from the parent would share its
        // open file, and so its lock, and would not conflict. The lock ends with the child, so the
        // probe leaves nothing behind.
        int fd = ::open(path.c_str(), O_RDONLY);
        ::_exit(fd >= 0 && ::flock(fd, operation | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FilesTest, LockedFilesTakeTheRequestedLock)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("locked");
    TestSupport::writeFile(path, "x");
    struct Case
    {
        int lockType;
        bool sharedByOthers;
        bool exclusiveByOthers;
    };
    // A shared lock lets others share but not take it exclusively; an exclusive one blocks both.
    // The unknown types 0 and 7 still open the file, but lock nothing.
    const Case cases[] = {
        {Utils::kLockShared, true, false},
        {Utils::kLockExclusive, false, false},
        {0, true, true},
        {7, true, true},
    };
    for (const Case& c : cases) {
        std::FILE* file = Utils::openLockedFile(path, "rb", c.lockType);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(otherProcessCanLock(path, LOCK_SH), c.sharedByOthers) << "lock type " << c.lockType;
        EXPECT_EQ(otherProcessCanLock(path, LOCK_EX), c.exclusiveByOthers) << "lock type " << c.lockType;
        Utils::closeLockedFile(file);
        // Closing must also give up the lock, or the next row would start with the file still
        // locked.
        EXPECT_TRUE(otherProcessCanLock(path, LOCK_EX));
    }
    EXPECT_EQ(Utils::openLockedFile(dir.file("missing"), "rb", Utils::kLockShared), nullptr);
    EXPECT_FALSE(Utils::lockFile(nullptr, Utils::kLockShared));
    // Null is accepted here, so cleanup code may pass on the result of a failed open.
    Utils::unlockFile(nullptr);
    Utils::closeLockedFile(nullptr);

    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(Utils::lockFile(file, Utils::kLockExclusive));
    EXPECT_FALSE(otherProcessCanLock(path, LOCK_SH));
    // The lock goes while the file stays open, so the probe below does not depend on fclose.
    Utils::unlockFile(file);
    EXPECT_TRUE(otherProcessCanLock(path, LOCK_EX));
    std::fclose(file);

    EXPECT_EQ(Utils::deleteFile(path), 0);
    EXPECT_EQ(Utils::deleteFile(path), -1);
    ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0700), 0);
    EXPECT_EQ(Utils::removeDirectory(dir.file("d")), 0);
    EXPECT_EQ(Utils::removeDirectory(dir.file("d")), -1);
}

TEST(FilesTest, DirectoryWalksListByKindWithoutFollowingLinks)
{
    TestSupport::TempDir dir;
    const std::string root = dir.file("root");
    ASSERT_TRUE(Utils::makeDirectories(root + "/sub", 0755));
    ASSERT_TRUE(Utils::makeDirectories(root + "/.hidden", 0755));
    for (const char* name : {"x.wav", "y.json", "z.txt", "noext", "a.b.wav"}) {
        TestSupport::writeFile(root + "/" + name, "x");
    }
    // Both links would qualify if followed, one as a .wav file and one as a directory, yet neither
    // may show up in the listings.
    ASSERT_EQ(::symlink((root + "/x.wav").c_str(), (root + "/link.wav").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/sub").c_str(), (root + "/linkdir").c_str()), 0);

    // The list of extensions ends with a null pointer and holds them without the dot.
    const char* const wanted[] = {"wav", "json", nullptr};
    EXPECT_EQ(sorted(Utils::listFiles(root, wanted)), (Strings{"a.b.wav", "x.wav", "y.json"}));
    // A null list selects every regular file, and extra slashes after the root do no harm.
    EXPECT_EQ(sorted(Utils::listFiles(root + "//", nullptr)), (Strings{"a.b.wav", "noext", "x.wav", "y.json", "z.txt"}));
    // An empty extension selects files that have none, which is different from passing no list.
    const char* const noExtension[] = {"", nullptr};
    EXPECT_EQ(Utils::listFiles(root, noExtension), (Strings{"noext"}));
    // The entries "." and ".." are part of the result, so a caller that descends into it has to
    // skip them.
    EXPECT_EQ(sorted(Utils::listDirectories(root)), (Strings{".", "..", ".hidden", "sub"}));

    EXPECT_FALSE(Utils::directoryHasNoFiles(root));
    EXPECT_TRUE(Utils::directoryHasNoFiles(root + "/sub"));
    // True for a missing directory as well, so the answer does not show that the directory exists.
    EXPECT_TRUE(Utils::directoryHasNoFiles(dir.file("missing")));

    // Cleared first, so that the code checked below must come from the call. An empty listing
    // alone does not tell a failure from an empty directory.
    errno = 0;
    EXPECT_TRUE(Utils::listFiles("", nullptr).empty());
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // Linux allows a path 4096 bytes including its terminator, so 4096 characters are one too
    // many.
    EXPECT_TRUE(Utils::listDirectories(std::string(4096, 'a')).empty());
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(FilesTest, RemoveDirectoryTreeCountsEntriesAndRemovesLinksNotTargets)
{
    TestSupport::TempDir dir;
    const std::string root = dir.file("tree");
    ASSERT_TRUE(Utils::makeDirectories(root + "/empty", 0755));
    TestSupport::writeFile(root + "/one", "1");
    TestSupport::writeFile(root + "/two", "2");
    // Counts the directory "empty", the two files and the root itself.
    EXPECT_EQ(Utils::removeDirectoryTree(root), 4);
    EXPECT_NE(::access(root.c_str(), F_OK), 0);

    // A link to a folder outside is removed as a link; its target survives.
    const std::string outside = dir.file("outside");
    ASSERT_TRUE(Utils::makeDirectories(outside, 0755));
    TestSupport::writeFile(outside + "/keep", "k");
    ASSERT_TRUE(Utils::makeDirectories(root + "/deep/er", 0755));
    TestSupport::writeFile(root + "/deep/er/f", "f");
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/link").c_str()), 0);
    // Counts f, er, deep, the link and the root, which makes 5. The file behind the link is not
    // among them, as the walk does not enter it.
    EXPECT_EQ(Utils::removeDirectoryTree(root + "/"), 5);
    EXPECT_NE(::access(root.c_str(), F_OK), 0);
    EXPECT_EQ(TestSupport::readFile(outside + "/keep"), "k");

    // A missing or empty path also returns 1, so a result of 1 does not prove that something was
    // removed.
    EXPECT_EQ(Utils::removeDirectoryTree(dir.file("missing")), 1);
    EXPECT_EQ(Utils::removeDirectoryTree(""), 1);
}

} // namespace

namespace
{

// A file of the given size that takes no disk space.
void makeSparseFile(const std::string& path, off_t size)
{
    // The function returns void because the ASSERT macros need it. A failed one leaves only this
    // helper, and the calling test goes on.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate extends the file without writing data, so even a size of many gigabytes is made at
    // once.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

} // namespace

// The whole-file reader refuses, before it allocates, locks or blocks,
// anything that is not a small regular file, and says why.
TEST(FilesTest, CheckedReaderRefusesWhatIsNotASmallRegularFile)
{
    TestSupport::TempDir dir;
    // 64 shifted left by 30 is 68719476736, the byte count the "huge" row expects in the message.
    makeSparseFile(dir.file("huge"), off_t{64} << 30);
    makeSparseFile(dir.file("over"), static_cast<off_t>(Utils::kMaxTextFileBytes) + 1);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ::mkdir(dir.file("folder").c_str(), 0700);
    // The relative target is resolved from the link's own directory. The reader follows the link,
    // so the size that counts is the target's.
    ASSERT_EQ(::symlink("huge", dir.file("link-to-huge").c_str()), 0);

    struct Case
    {
        const char* name;
        int error;
        const char* reason;
    };
    const std::string limit = std::to_string(Utils::kMaxTextFileBytes);
    // The fifo has no writer, so an ordinary blocking open for reading would hang the test instead
    // of failing it.
    const Case cases[] = {
        {"missing", ENOENT, "No such file or directory (errno 2)"},
        {"huge", EFBIG, "holds 68719476736 bytes, more than the limit of "},
        {"over", EFBIG, "more than the limit of "},
        {"link-to-huge", EFBIG, "more than the limit of "},
        {"fifo", EINVAL, "is not a regular file"},
        {"folder", EINVAL, "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        // Old content shows that a failed read empties the output instead of leaving stale text in
        // it.
        std::string text = "left over";
        std::string reason;
        errno = 0;
        EXPECT_FALSE(Utils::readTextFile(path, text, &reason));
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(text, "");
        EXPECT_NE(reason.find("'" + path + "'"), std::string::npos) << reason;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        // Size refusals must also quote the limit, taken from the constant so that changing it
        // does not break the test.
        if (c.error == EFBIG) {
            EXPECT_NE(reason.find(limit), std::string::npos) << reason;
        }
        errno = 0;
        // This overload returns just the text, so errno is what tells a refusal from an empty
        // file.
        EXPECT_EQ(Utils::readTextFile(path), "");
        EXPECT_EQ(errno, c.error) << "the plain reader fails the same way";
    }

    // Exactly at the limit is still read (its zero bytes read as empty text).
    makeSparseFile(dir.file("at-limit"), static_cast<off_t>(Utils::kMaxTextFileBytes));
    std::string text;
    EXPECT_TRUE(Utils::readTextFile(dir.file("at-limit"), text, nullptr));
    TestSupport::writeFile(dir.file("small"), "content");
    EXPECT_TRUE(Utils::readTextFile(dir.file("small"), text, nullptr));
    EXPECT_EQ(text, "content");
}

// A lock held by another open file (here a shared lock on a descriptor of
// this process: flock locks of separate opens conflict like those of two
// processes) fails the read once the bound has passed, naming the file; a
// lock let go within the bound is waited for.
TEST(FilesTest, CheckedReaderWaitsForALockOnlyWithinItsBound)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("config.json");
    TestSupport::writeFile(path, "{}");
    const int holder = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    // Shared locks do not conflict with each other, so the refusal below also shows that the
    // reader asks for an exclusive lock.
    ASSERT_EQ(::flock(holder, LOCK_SH), 0);

    std::string text;
    std::string reason;
    errno = 0;
    EXPECT_FALSE(Utils::readTextFile(path, text, &reason));
    EXPECT_EQ(errno, EWOULDBLOCK);
    // The wait is taken from the constant, so the expected message follows a change of the bound.
    EXPECT_EQ(reason, "the lock on '" + path + "' was not granted within " + std::to_string(Utils::kLockWaitMs)
                          + " ms: another process holds it");

    // Let go once the reader is seen waiting (polling shows no waiter in
    // /proc/locks, so the reader's own progress is the signal): the read
    // then succeeds.
    std::atomic<bool> done{false};
    // A plain bool will do, as it is read only after the join. "done" is atomic because it is
    // checked while the reader is still running.
    bool read = false;
    std::thread reader([&] {
        read = Utils::readTextFile(path, text, &reason);
        done = true;
    });
    // This pause must stay shorter than kLockWaitMs; otherwise the reader would give up before the
    // lock is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load()) << "the reader took a lock that another open holds";
    ::close(holder);
    // Closing the only descriptor of that open released its lock. The join must come before the
    // checks, since the thread writes "read", "text" and "reason".
    reader.join();
    EXPECT_TRUE(read) << reason;
    EXPECT_EQ(text, "{}");
}
