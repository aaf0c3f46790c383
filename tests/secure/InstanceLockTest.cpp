#include "secure/InstanceLock.hpp"
#include "runtime/utils/Time.hpp"

#include "tests/runtime/TestFiles.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace
{

// Runs body in a child process and returns its exit code (-1 when it did
// not exit normally).
int inChild(const std::function<int()>& body)
{
    const pid_t child = ::fork();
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
    const int64_t before = Utils::systemNowMs();
    ASSERT_EQ(lock.acquire("my app", "k/1", dir.path()), InstanceLock::kAcquired);
    EXPECT_TRUE(lock.isHeld());
    EXPECT_EQ(lock.lockPath(), dir.path() + "/my_app-k_1.lock");
    EXPECT_EQ(lock.instanceKey(), "k/1");
    EXPECT_EQ(lock.lastError(), "");

    const std::string content = TestSupport::readFile(lock.lockPath());
    const std::string prefix = "{\"pid\":" + std::to_string(::getpid()) + ",\"ts\":";
    ASSERT_EQ(content.rfind(prefix, 0), 0u) << content;
    const std::string suffix = ",\"app\":\"my app\",\"instanceKey\":\"k/1\"}\n";
    ASSERT_GT(content.size(), prefix.size() + suffix.size());
    EXPECT_EQ(content.substr(content.size() - suffix.size()), suffix);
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
    lock.release();
}

TEST(InstanceLockTest, SecondProcessIsRefusedUntilTheFirstReleases)
{
    TestSupport::TempDir dir;
    InstanceLock lock;
    ASSERT_EQ(lock.acquire("quend", "node-1", dir.path()), InstanceLock::kAcquired);
    const std::string path = lock.lockPath();
    const std::string firstContent = TestSupport::readFile(path);

    auto tryFromChild = [&] {
        InstanceLock other;
        const int result = other.acquire("quend", "node-1", dir.path());
        return result == InstanceLock::kHeldElsewhere && other.isHeld() ? 100 : result;
    };
    EXPECT_EQ(inChild(tryFromChild), InstanceLock::kHeldElsewhere);
    EXPECT_EQ(TestSupport::readFile(path), firstContent) << "a refused attempt must leave the file alone";

    // Another object in this process is refused as well.
    InstanceLock same;
    EXPECT_EQ(same.acquire("quend", "node-1", dir.path()), InstanceLock::kHeldElsewhere);
    EXPECT_FALSE(same.isHeld());
    // A different key is a different instance.
    EXPECT_EQ(same.acquire("quend", "node-2", dir.path()), InstanceLock::kAcquired);

    lock.release();
    pid_t childPid = 0;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const int result = inChild([&] {
        InstanceLock other;
        const int code = other.acquire("quend", "node-1", dir.path());
        const pid_t self = ::getpid();
        return ::write(pipeFds[1], &self, sizeof self) == sizeof self ? code : 99;
    });
    ASSERT_EQ(::read(pipeFds[0], &childPid, sizeof childPid), static_cast<ssize_t>(sizeof childPid));
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_EQ(result, InstanceLock::kAcquired);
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
        ASSERT_EQ(lock.acquire("a", "two", dir.path()), InstanceLock::kAcquired);
        InstanceLock other;
        EXPECT_EQ(other.acquire("a", "one", dir.path()), InstanceLock::kAcquired);
        EXPECT_EQ(other.acquire("a", "two", dir.path()), InstanceLock::kHeldElsewhere);
        EXPECT_EQ(other.instanceKey(), "two");
    }
    InstanceLock later;
    EXPECT_EQ(later.acquire("a", "two", dir.path()), InstanceLock::kAcquired);
}

TEST(InstanceLockTest, KeysFromPartsAndTheDefaultFolder)
{
    TestSupport::TempDir dir;
    const char* savedTmp = std::getenv("TMP");
    const std::string saved = savedTmp != nullptr ? savedTmp : "";
    ::setenv("TMP", dir.path().c_str(), 1);

    InstanceLock lock;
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
    ASSERT_EQ(TestSupport::runCommand(
                  "printf '%s' 'corvelquendd|node|/etc/corvelquendd/conf.json' | sha256sum | cut -c1-64 | tr a-f A-F",
                  &output),
              0);
    EXPECT_EQ(key + "\n", output);
}

TEST(InstanceLockTest, ErrorsNameTheirCause)
{
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("plain"), "x");
    InstanceLock lock;
    EXPECT_EQ(lock.acquire("app", "key", dir.file("plain/locks")), InstanceLock::kError);
    EXPECT_EQ(lock.lastError(), "unable to create lock directory: " + dir.file("plain/locks"));
    EXPECT_FALSE(lock.isHeld());

    // A symbolic link planted where the lock file goes is not followed, and
    // the file it points at keeps its content.
    TestSupport::writeFile(dir.file("victim"), "precious");
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("app-key.lock").c_str()), 0);
    EXPECT_EQ(lock.acquire("app", "key", dir.path()), InstanceLock::kError);
    EXPECT_EQ(lock.lastError(), "unable to open lock file: " + dir.file("app-key.lock"));
    EXPECT_EQ(TestSupport::readFile(dir.file("victim")), "precious");

    // A later success clears the error.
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
    EXPECT_EQ(lock.acquire("app", "key", dir.path()), InstanceLock::kAcquired);
    EXPECT_TRUE(lock.isHeld());
    EXPECT_EQ(TestSupport::readFile(path), "their content");
    // Still a real lock.
    EXPECT_EQ(inChild([&] {
                  InstanceLock other;
                  return other.acquire("app", "key", dir.path());
              }),
              InstanceLock::kHeldElsewhere);
}

} // namespace
