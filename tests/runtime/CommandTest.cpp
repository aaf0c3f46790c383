#include "runtime/utils/Command.hpp"

#include "tests/runtime/TimerTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using TimerTestSupport::waitUntil;

namespace
{

constexpr const char* kTag = "CommandTest";
constexpr uint64_t kGenerousMs = 60000;

struct OutputCase
{
    const char* name;
    const char* command;
    const char* expected;
};

// Commands that end in time: their whole standard output, exit status and
// standard error ignored, and no log line.
TEST(CommandTest, ReturnsTheWholeOutputOfACommandThatEnds)
{
    const OutputCase cases[] = {
        {"two lines", "printf 'one\\ntwo\\n'", "one\ntwo\n"},
        {"no output", "true", ""},
        {"no final line end", "printf 'partial'", "partial"},
        {"failing exit status", "echo out; exit 3", "out\n"},
        {"standard error not captured", "echo visible; echo hidden >&2", "visible\n"},
        {"unknown program", "corvel-no-such-program-xyz 2>/dev/null", ""},
        {"line longer than 8191 bytes", "head -c 20000 /dev/zero | tr '\\0' x; echo", nullptr},
        {"reads no console input", "cat", ""},
    };
    CapturingLogger log;
    for (const OutputCase& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string output = Utils::runCommand(&log, kTag, test.command, kGenerousMs);
        if (test.expected != nullptr) {
            EXPECT_EQ(output, test.expected);
        } else {
            EXPECT_EQ(output, std::string(20000, 'x') + "\n");
        }
    }
    EXPECT_EQ(log.size(), 0u);
}

// Output written in pieces with pauses between them, the last without a
// line end, is all collected: a pause is not the end of the output.
TEST(CommandTest, CollectsOutputWrittenSlowly)
{
    CapturingLogger log;
    const std::string output = Utils::runCommand(
        &log, kTag, "printf 'a'; sleep 0.3; printf 'b\\n'; sleep 0.3; echo c; sleep 0.3; printf d",
        kGenerousMs);
    EXPECT_EQ(output, "ab\nc\nd");
    EXPECT_EQ(log.size(), 0u);
}

// The shell's exit ends the run even when a background child it left keeps
// the output open; what arrived before is returned.
TEST(CommandTest, EndsWhenTheShellExitsThoughABackgroundChildHoldsTheOutput)
{
    TestSupport::TempDir dir;
    const std::string pidFile = dir.file("child.pid");
    CapturingLogger log;
    const std::string output = Utils::runCommand(
        &log, kTag, ("sleep 100 & echo $! > '" + pidFile + "'; echo started").c_str(), kGenerousMs);
    EXPECT_EQ(output, "started\n");
    EXPECT_EQ(log.size(), 0u);

    std::ifstream in(pidFile);
    pid_t child = 0;
    ASSERT_TRUE(in >> child);
    ::kill(child, SIGKILL);
}

// Output beyond 1 MiB is read to the end, so the command finishes, but not
// kept: the first MiB comes back and one warning tells how much was dropped.
TEST(CommandTest, KeepsAtMostOneMebibyteOfOutput)
{
    constexpr size_t kLimit = 1024 * 1024;
    struct Case
    {
        const char* name;
        const char* command;
        size_t written;
    };
    const Case cases[] = {
        {"exactly the limit", "head -c 1048576 /dev/zero | tr '\\0' x", kLimit},
        {"one byte over", "head -c 1048577 /dev/zero | tr '\\0' x", kLimit + 1},
        {"three megabytes, then a last word", "head -c 3000000 /dev/zero | tr '\\0' x; echo done", 3000005},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        CapturingLogger log;
        const std::string output = Utils::runCommand(&log, kTag, test.command, kGenerousMs);
        ASSERT_EQ(output.size(), std::min(test.written, kLimit));
        EXPECT_EQ(output.find_first_not_of('x'), std::string::npos);
        const std::vector<std::string> warnings = log.texts(ILogger::Level::warning, kTag);
        if (test.written <= kLimit) {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], "output of command '" + std::string(test.command) + "' cut at 1048576 bytes, " +
                                       std::to_string(test.written - kLimit) + " more discarded");
        }
        EXPECT_EQ(log.size(), warnings.size());
    }
}

bool processGone(pid_t pid)
{
    // Gone, or a zombie waiting for its new parent to reap it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return true;
    }
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// A command that outlives its time limit is killed with everything it
// started, the caller gets an empty text within the limit plus a second, and
// the time-out is logged once.
TEST(CommandTest, KillsACommandThatOutlivesItsLimit)
{
    TestSupport::TempDir dir;
    const std::string pidFile = dir.file("child.pid");
    CapturingLogger log;

    struct Case
    {
        const char* name;
        std::string command;
    };
    const Case cases[] = {
        {"sleeping shell", "echo early; sleep 100"},
        // Closes its output first: a pipe at its end does not mean the
        // command has ended.
        {"output closed early", "echo early; exec >&-; sleep 100"},
        {"background child", "sleep 100 & echo $! > '" + pidFile + "'; echo early; wait"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const size_t linesBefore = log.size();
        const auto start = std::chrono::steady_clock::now();
        const std::string output = Utils::runCommand(&log, kTag, test.command.c_str(), 1000);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(output, "");
        EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
        EXPECT_EQ(log.size(), linesBefore + 1);
        EXPECT_EQ(log.count(kTag, "command '" + test.command + "' timed out"), 1);
    }

    // The background sleep died with its shell's process group.
    std::ifstream in(pidFile);
    pid_t child = 0;
    ASSERT_TRUE(in >> child);
    EXPECT_TRUE(waitUntil([&] { return processGone(child); }));
}

// A limit of 0 has always passed by the first look, whatever was printed.
TEST(CommandTest, ZeroLimitTimesOutAtOnce)
{
    CapturingLogger log;
    EXPECT_EQ(Utils::runCommand(&log, kTag, "echo hello", 0), "");
    EXPECT_EQ(log.count(kTag, "command 'echo hello' timed out"), 1);
}

TEST(CommandTest, NullLoggerAndNullCommandAreSafe)
{
    EXPECT_EQ(Utils::runCommand(nullptr, kTag, "sleep 5", 100), "");
    CapturingLogger log;
    EXPECT_EQ(Utils::runCommand(&log, kTag, nullptr, kGenerousMs), "");
    EXPECT_EQ(log.countContaining(kTag, "popen() failed with error"), 1);
}

// With every descriptor below 1024 taken, the pipe gets one above it; a
// select-based wait would write outside its descriptor set there.
TEST(CommandTest, WorksWithPipeDescriptorsAbove1024)
{
    struct rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const struct rlimit saved = limit;
    if (limit.rlim_cur < 1200) {
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1200) {
            GTEST_SKIP() << "the descriptor limit is below 1200";
        }
        limit.rlim_cur = 1200;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    std::vector<int> fillers;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        if (fd >= 1030) {
            break;
        }
    }
    CapturingLogger log;
    // The logger's thread and the spawn take descriptors of their own; the
    // pipe comes after every filler.
    const std::string output =
        Utils::runCommand(&log, kTag, "printf 'a'; sleep 0.2; printf 'b'", kGenerousMs);
    for (int fd : fillers) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(output, "ab");
    EXPECT_EQ(log.size(), 0u);
}

// Several threads run commands at once without mixing their outputs.
TEST(CommandTest, RunsOnSeveralThreadsAtOnce)
{
    std::vector<std::string> outputs(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < outputs.size(); ++i) {
        threads.emplace_back([&outputs, i] {
            const std::string command = "for n in 1 2 3; do echo " + std::to_string(i) + "; sleep 0.05; done";
            outputs[i] = Utils::runCommand(nullptr, kTag, command.c_str(), kGenerousMs);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        const std::string line = std::to_string(i) + "\n";
        EXPECT_EQ(outputs[i], line + line + line);
    }
}

} // namespace
