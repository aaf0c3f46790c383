/*
 * Runs InstanceLock against real lock files in temporary folders and checks results, file contents
 * and error texts. Attempts from a second process are made in forked children, which hand their
 * outcome back as an exit code, or through a pipe when a pid or an error text must come along. The
 * binary also defines its own flock, steered by one shared atomic. A child sets that atomic in its
 * own copy of memory, so a forced failure ends with the child and the parent keeps real locking.
 */
#include "secure/InstanceLock.hpp"
#include "runtime/utils/Time.hpp"

#include "tests/runtime/TestFiles.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

// The system's flock, unless a test asks it to fail: a lock refused for
// another reason than another holder (no lock records left, a file system
// that keeps none) cannot be brought about on a local file system.  Every
// flock of this binary comes here.
namespace
{
// Zero passes calls through to the kernel; any other value is the errno that flock fails with. It
// needs no reset, because the test stores to it only in a forked child.
std::atomic<int> g_flockFailure{0};
}

extern "C" int flock(int fd, int operation) noexcept
{
    const int failure = g_flockFailure.load();
    if (failure != 0) {
        errno = failure;
        return -1;
    }
    // The raw system call is needed because calling flock by name would come back into this
    // function. It also returns -1 and sets errno on failure, so callers see the usual contract.
    return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

namespace
{

// Runs body in a child process and returns its exit code (-1 when it did
// not exit normally).
int inChild(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    // The child leaves by _exit, so it runs no exit handlers and no destructors of objects copied
    // from the parent, such as the TempDir. Only the low eight bits of the body's value reach the
    // parent.
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceLockTest, LockFileNameAndContent)
{
    TestSupport::TempDir dir;
    InstanceLock lock;
    EXPECT_FALSE(lock.isHeld());
    // Taken before acquire, so that this and a second reading afterwards bracket the timestamp
    // written to the file.
    const int64_t before = Utils::systemNowMs();
    ASSERT_EQ(lock.acquire("my app", "k/1", dir.path()), InstanceLock::kAcquired);
    EXPECT_TRUE(lock.isHeld());
    // The space and the slash turn into underscores in the file name only: "my app" and "k/1" give
    // my_app-k_1.lock, while instanceKey() and the JSON keep the original texts.
    EXPECT_EQ(lock.lockPath(), dir.path() + "/my_app-k_1.lock");
    EXPECT_EQ(lock.instanceKey(), "k/1");
    EXPECT_EQ(lock.lastError(), "");

    const std::string content = TestSupport::readFile(lock.lockPath());
    const std::string prefix = "{\"pid\":" + std::to_string(::getpid()) + ",\"ts\":";
    // With a start position of 0, rfind can match only at index 0, so this is a prefix test.
    ASSERT_EQ(content.rfind(prefix, 0), 0u) << content;
    const std::string suffix = ",\"app\":\"my app\",\"instanceKey\":\"k/1\"}\n";
    // Strictly greater leaves room for at least one timestamp character, and keeps the subtraction
    // in the next check from wrapping below zero.
    ASSERT_GT(content.size(), prefix.size() + suffix.size());
    EXPECT_EQ(content.substr(content.size() - suffix.size()), suffix);
    // stoll stops at the first character that is not a digit, here the comma that opens the
    // suffix, so only the timestamp is parsed.
    const int64_t ts = std::stoll(content.substr(prefix.size()));
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, Utils::systemNowMs());

    // An independent reader sees one JSON object.
    if (TestSupport::haveProgram("python3")) {
        std::string out;
        EXPECT_EQ(TestSupport::runCommand("python3 -c \"import json,sys;d=json.load(open(sys.argv[1]));"
                                          "print(d['pid'],d['app'],d['instanceKey'])\" '" +
                                              lock.lockPath() + "'",
                                          &out),
                  0);
        EXPECT_EQ(out, std::to_string(::getpid()) + " my app k/1\n");
    }

    lock.release();
    EXPECT_FALSE(lock.isHeld());
    // Releasing a lock that is no longer held must be tolerated.
    lock.release();
}

TEST(InstanceLockTest, SecondProcessIsRefusedUntilTheFirstReleases)
{
    TestSupport::TempDir dir;
    InstanceLock lock;
    ASSERT_EQ(lock.acquire("quend", "node-1", dir.path()), InstanceLock::kAcquired);
    const std::string path = lock.lockPath();
    const std::string firstContent = TestSupport::readFile(path);

    // One exit code carries two checks: a refused object that still claims to hold the lock yields
    // 100 and so fails the comparison below.
    auto tryFromChild = [&] {
        InstanceLock other;
        const int result = other.acquire("quend", "node-1", dir.path());
        return result == InstanceLock::kHeldElsewhere && other.isHeld() ? 100 : result;
    };
    EXPECT_EQ(inChild(tryFromChild), InstanceLock::kHeldElsewhere);
    EXPECT_EQ(TestSupport::readFile(path), firstContent) << "a refused attempt must leave the file alone";

    // Another object in this process is refused as well.
    InstanceLock same;
    // A flock belongs to the open file description, not to the process, so a second open of the
    // same file conflicts even here.
    EXPECT_EQ(same.acquire("quend", "node-1", dir.path()), InstanceLock::kHeldElsewhere);
    EXPECT_FALSE(same.isHeld());
    // A different key is a different instance.
    EXPECT_EQ(same.acquire("quend", "node-2", dir.path()), InstanceLock::kAcquired);

    lock.release();
    pid_t childPid = 0;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // inChild waits for the child to end before the parent reads. That works because a pid fits in
    // the pipe's buffer, so the child's write does not wait for a reader.
    const int result = inChild([&] {
        InstanceLock other;
        const int code = other.acquire("quend", "node-1", dir.path());
        const pid_t self = ::getpid();
        // 99 marks a failed or short write, to tell it from a result of acquire.
        return ::write(pipeFds[1], &self, sizeof self) == sizeof self ? code : 99;
    });
    ASSERT_EQ(::read(pipeFds[0], &childPid, sizeof childPid), static_cast<ssize_t>(sizeof childPid));
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_EQ(result, InstanceLock::kAcquired);
    // The comma after the pid matters: without it, pid 12 would also match a file that begins with
    // pid 123.
    EXPECT_EQ(TestSupport::readFile(path).rfind("{\"pid\":" + std::to_string(childPid) + ",", 0), 0u)
        << "the new holder rewrites the lock file";

    // The child has ended, and with it its lock.
    EXPECT_EQ(lock.acquire("quend", "node-1", dir.path()), InstanceLock::kAcquired);
}

TEST(InstanceLockTest, DestroyingOrReacquiringReleases)
{
    TestSupport::TempDir dir;
    {
        InstanceLock lock;
        ASSERT_EQ(lock.acquire("a", "one", dir.path()), InstanceLock::kAcquired);
        // Taking a second key with the same object gives up the first, which is why another object
        // can get "one" below.
        ASSERT_EQ(lock.acquire("a", "two", dir.path()), InstanceLock::kAcquired);
        InstanceLock other;
        EXPECT_EQ(other.acquire("a", "one", dir.path()), InstanceLock::kAcquired);
        EXPECT_EQ(other.acquire("a", "two", dir.path()), InstanceLock::kHeldElsewhere);
        // The key is that of the latest attempt, even though that attempt was refused.
        EXPECT_EQ(other.instanceKey(), "two");
    }
    InstanceLock later;
    EXPECT_EQ(later.acquire("a", "two", dir.path()), InstanceLock::kAcquired);
}

TEST(InstanceLockTest, KeysFromPartsAndTheDefaultFolder)
{
    TestSupport::TempDir dir;
    const char* savedTmp = std::getenv("TMP");
    // Copied at once, because the setenv below may invalidate the pointer from getenv. After that
    // the pointer is only compared with null, to tell an unset TMP from an empty one.
    const std::string saved = savedTmp != nullptr ? savedTmp : "";
    ::setenv("TMP", dir.path().c_str(), 1);

    InstanceLock lock;
    // The empty folder argument selects the default location, which the path check below expects
    // under TMP.
    ASSERT_EQ(lock.acquireForKeys("corvelquendd", "node", "/etc/corvelquendd/conf.json", ""), InstanceLock::kAcquired);
    const std::string key = Utils::makeInstanceKey("corvelquendd", "node", "/etc/corvelquendd/conf.json");
    EXPECT_EQ(lock.instanceKey(), key);
    EXPECT_EQ(lock.lockPath(), dir.path() + "/halcyx/instance-locks/corvelquendd-" + key + ".lock");
    struct stat info = {};
    EXPECT_EQ(::stat(lock.lockPath().c_str(), &info), 0);

    if (savedTmp != nullptr) {
        ::setenv("TMP", saved.c_str(), 1);
    } else {
        ::unsetenv("TMP");
    }

    CORVEL_REQUIRE_PROGRAM("sha256sum");
    std::string output;
    // The key is recomputed outside the program: SHA-256 of the three parts joined by '|', in
    // upper-case hex. printf '%s' adds no newline, which would change the digest, and cut drops
    // the name column of sha256sum.
    ASSERT_EQ(TestSupport::runCommand(
                  "printf '%s' 'corvelquendd|node|/etc/corvelquendd/conf.json' | sha256sum | cut -c1-64 | tr a-f A-F",
                  &output),
              0);
    EXPECT_EQ(key + "\n", output);
}

// What a child's attempt gave: the result and the last error; a result of
// -1 when the child could not set the case up, with the reason in error.
struct Attempt
{
    int result = -1;
    std::string error;
};

// Runs prepare and then one acquire of app "app", key "key" in folder in a
// child process, so that a case may change its user or its mounts.
Attempt attemptInChild(const std::string& folder, const std::function<std::string()>& prepare)
{
    int pipeFds[2];
    // The default Attempt has result -1 and no "SKIP " text, so a failed pipe counts as a test
    // failure and not as a skipped case.
    if (::pipe(pipeFds) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        const std::string problem = prepare();
        std::string report;
        if (!problem.empty()) {
            // Same layout as a real result, number, space, text: "-1 SKIP cannot mount" is later
            // split into -1 and "SKIP cannot mount".
            report = "-1 " + problem;
        } else {
            InstanceLock lock;
            const int result = lock.acquire("app", "key", folder);
            report = std::to_string(result) + " " + lock.lastError();
        }
        const bool sent = ::write(pipeFds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string report;
    char chunk[512];
    ssize_t n = 0;
    // End of file comes only once every write end is closed, so the parent has to close its own
    // before this loop. Reading before waitpid also means a long report cannot fill the pipe and
    // leave both sides waiting.
    while ((n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0) {
        report.append(chunk, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    Attempt attempt;
    // Only the first space separates; later ones belong to the error. An empty error still leaves
    // that space, so having none means no report arrived.
    const size_t space = report.find(' ');
    if (space == std::string::npos) {
        attempt.error = "the child reported nothing";
        return attempt;
    }
    attempt.result = std::stoi(report.substr(0, space));
    attempt.error = report.substr(space + 1);
    return attempt;
}

// Drops to the unprivileged user when running as root, so that file modes
// bind; empty on success.
std::string becomeNobody()
{
    // The group has to change first: once the user id is no longer root, the process may not
    // switch its group.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        return std::string("cannot become nobody: ") + std::strerror(errno);
    }
    return "";
}

TEST(InstanceLockTest, EachFailureIsReportedAsWhatItIs)
{
    TestSupport::TempDir dir;
    // The unprivileged rows must reach into the folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string lockFile = "/app-key.lock";

    InstanceLock holder;
    // Stays in scope through the whole table, since the first case needs this process to hold the
    // lock while the child tries.
    ASSERT_EQ(holder.acquire("app", "key", dir.file("held")), InstanceLock::kAcquired);

    TestSupport::writeFile(dir.file("plain"), "x");
    ASSERT_EQ(::mkdir(dir.file("dir-in-the-way").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("dir-in-the-way/app-key.lock").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("planted").c_str(), 0755), 0);
    TestSupport::writeFile(dir.file("victim"), "precious");
    // The link points at a file with known content, so following it and truncating the target
    // would show in the check after the loop.
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("planted/app-key.lock").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("closed").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("readonly").c_str(), 0755), 0);

    struct Case
    {
        const char* name;
        std::string folder;
        std::function<std::string()> prepare;
        int result;
        std::string error;
    };
    const auto nothing = [] { return std::string(); };
    // Expected errors are compared whole, path and system wording included, so changing a message
    // in InstanceLock means changing it here.
    const std::vector<Case> cases = {
        {"held by another process", dir.file("held"), nothing, InstanceLock::kHeldElsewhere, ""},
        {"a file where the folder goes", dir.file("plain/locks"), nothing, InstanceLock::kError,
         "unable to create lock directory: " + dir.file("plain/locks") + ": Not a directory"},
        {"no right to make the folder", dir.file("closed/locks"), becomeNobody, InstanceLock::kError,
         "unable to create lock directory: " + dir.file("closed/locks") + ": Permission denied"},
        {"no right to make the file", dir.file("closed"), becomeNobody, InstanceLock::kError,
         "unable to open lock file: " + dir.file("closed") + lockFile + ": Permission denied"},
        {"a folder where the file goes", dir.file("dir-in-the-way"), nothing, InstanceLock::kError,
         "unable to open lock file: " + dir.file("dir-in-the-way") + lockFile + ": Is a directory"},
        {"a symbolic link where the file goes", dir.file("planted"), nothing, InstanceLock::kError,
         "unable to open lock file: " + dir.file("planted") + lockFile + ": Too many levels of symbolic links"},
        {"a read-only file system", dir.file("readonly"),
         [&] {
             // A mount of our own, in a mount namespace of our own (a user
             // namespace too when not root), gone with the child.
             if (::unshare(::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount("tmpfs", dir.file("readonly").c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
                 // The "SKIP " prefix is what the loop below looks for. The private remount comes
                 // before the tmpfs mount so that the latter does not spread to the parent's
                 // namespace.
                 return std::string("SKIP cannot mount a read-only file system here: ") + std::strerror(errno);
             }
             return std::string();
         },
         InstanceLock::kError,
         "unable to open lock file: " + dir.file("readonly") + lockFile + ": Read-only file system"},
        {"a lock the system refuses", dir.file("refused"),
         [] {
             // Runs in the child after the fork, so holder and the later acquires in the parent
             // are not affected.
             g_flockFailure.store(ENOLCK);
             return std::string();
         },
         InstanceLock::kError,
         "unable to lock lock file: " + dir.file("refused") + lockFile + ": No locks available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Attempt attempt = attemptInChild(c.folder, c.prepare);
        // The prefix is tested as well as -1, because a failed becomeNobody or a missing report
        // also gives -1 and must fail the test.
        if (attempt.result == -1 && attempt.error.rfind("SKIP ", 0) == 0) {
            std::cout << c.name << ": " << attempt.error << "\n";
            continue;
        }
        EXPECT_EQ(attempt.result, c.result) << attempt.error;
        EXPECT_EQ(attempt.error, c.error);
    }
    // The link planted where the lock file goes was not followed.
    EXPECT_EQ(TestSupport::readFile(dir.file("victim")), "precious");

    // A later success clears the error.
    InstanceLock lock;
    // Fails first on purpose, so that there is an error for the next acquire on the same object to
    // clear.
    EXPECT_EQ(lock.acquire("app", "key", dir.file("plain/locks")), InstanceLock::kError);
    EXPECT_FALSE(lock.isHeld());
    EXPECT_EQ(lock.acquire("app", "other", dir.path()), InstanceLock::kAcquired);
    EXPECT_EQ(lock.lastError(), "");
}

TEST(InstanceLockTest, AnotherUsersLockFileIsNotTruncated)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file to another user";
    }
    TestSupport::TempDir dir;
    const std::string path = dir.file("app-key.lock");
    TestSupport::writeFile(path, "their content");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    InstanceLock lock;
    // Ownership by someone else does not prevent locking; the lock is gained while the file keeps
    // its old text instead of the usual JSON.
    EXPECT_EQ(lock.acquire("app", "key", dir.path()), InstanceLock::kAcquired);
    EXPECT_TRUE(lock.isHeld());
    EXPECT_EQ(TestSupport::readFile(path), "their content");
    // Still a real lock.
    EXPECT_EQ(inChild([&] {
                  // The child opens the file anew, so the refusal shows that a lock is really in
                  // force although nothing was written to the file.
                  InstanceLock other;
                  return other.acquire("app", "key", dir.path());
              }),
              InstanceLock::kHeldElsewhere);
}

} // namespace
