// Logging controls of the interface: the environment read at load time and
// the host's log hook.

#include "engine/api/CorvelEngine.h"
#include "engine/api/InterfaceState.hpp"

#include "engine/LogConfigArgs.hpp"
#include "runtime/Logger.hpp"

#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Runs only inside the child started by the tests below: prints what the
// load-time initialiser made of the environment.
TEST(LoggingEnvironmentProbe, Report)
{
    if (std::getenv("CORVEL_TEST_ENV_PROBE") == nullptr) {
        GTEST_SKIP() << "runs as a child of the environment tests";
    }
    ILogger* logger = processLogger();
    ASSERT_NE(nullptr, logger);
    std::printf("PROBE level=%d syslog=%d filter=%s\n", logger->getLevel(), logger->isSyslogEnabled() ? 1 : 0,
                LogConfigArgs::classFilter().c_str());
}

struct ProbeResult
{
    std::string report;
    std::string output;
};

ProbeResult probe(const std::string& environment)
{
    std::string command = "env " + environment +
                          " CORVEL_TEST_ENV_PROBE=1 /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_filter=LoggingEnvironmentProbe.Report 2>&1";
    ProbeResult result;
    TestSupport::runCommand(command, &result.output);
    size_t at = result.output.find("PROBE ");
    if (at != std::string::npos) {
        result.report = result.output.substr(at + 6, result.output.find('\n', at) - at - 6);
    }
    return result;
}

TEST(LoggingEnvironment, LevelSyslogAndClassFilterAreReadOnceAtLoad)
{
    struct Row
    {
        std::string environment;
        std::string report;
        size_t levelWarnings;
    };
    const std::vector<Row> rows{
        {"CORVEL_LOG_LEVEL=4", "level=4 syslog=1 filter=", 0},
        {"CORVEL_LOG_LEVEL=0", "level=0 syslog=1 filter=", 0},
        // Not a level: the default stays (3), never silence, with one
        // warning; empty is no value at all.
        {"CORVEL_LOG_LEVEL=abc", "level=3 syslog=1 filter=", 1},
        {"CORVEL_LOG_LEVEL=debug", "level=3 syslog=1 filter=", 1},
        {"CORVEL_LOG_LEVEL=3x", "level=3 syslog=1 filter=", 1},
        {"CORVEL_LOG_LEVEL=7", "level=3 syslog=1 filter=", 1},
        {"CORVEL_LOG_LEVEL=-1", "level=3 syslog=1 filter=", 1},
        {"CORVEL_LOG_LEVEL=' 4'", "level=3 syslog=1 filter=", 1},
        {"CORVEL_LOG_LEVEL=", "level=3 syslog=1 filter=", 0},
        {"CORVEL_LOG_SYSLOG=yes", "level=3 syslog=1 filter=", 0},
        {"CORVEL_LOG_SYSLOG=1", "level=3 syslog=0 filter=", 0},
        {"CORVEL_LOG_SYSLOG=", "level=3 syslog=0 filter=", 0},
        {"CORVEL_LOG_ARGS_CLASSES='[group][bridge]'", "level=3 syslog=1 filter=[GROUP][BRIDGE]", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.environment);
        const ProbeResult result = probe("-u CORVEL_LOG_LEVEL -u CORVEL_LOG_SYSLOG " + row.environment);
        EXPECT_EQ(row.report, result.report);
        size_t warnings = 0;
        for (size_t at = result.output.find("is not a log level"); at != std::string::npos;
             at = result.output.find("is not a log level", at + 1)) {
            ++warnings;
        }
        EXPECT_EQ(row.levelWarnings, warnings) << result.output;
    }
}

TEST(LoggingEnvironment, AGarbageLevelIsReportedOnce)
{
    ProbeResult result = probe("CORVEL_LOG_LEVEL=abc CORVEL_LOG_SYSLOG=n");
    const std::string line = "CORVEL_LOG_LEVEL 'abc' is not a log level (0 to 4) - keeping level 3";
    size_t first = result.output.find(line);
    ASSERT_NE(std::string::npos, first) << result.output;
    EXPECT_EQ(std::string::npos, result.output.find(line, first + 1));
}

// A policy whose identity openssl made into files in dir.  The engine keeps
// its data in dataDirectory (dir when empty): without one it makes a folder
// of its own under the system's temporary folder, which nothing removes.
std::string fileIdentityPolicy(const TestSupport::TempDir& dir, const std::string& dataDirectory = "")
{
    EXPECT_EQ(0, TestSupport::runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=t -keyout " +
                                         dir.file("k.pem") + " -out " + dir.file("c.pem") + " 2>/dev/null"));
    return "{\"dataDirectory\":\"" + (dataDirectory.empty() ? dir.path() : dataDirectory) +
           "\",\"networking\":{\"defaultNic\":\"lo\"},\"timelines\":{\"enabled\":false},"
           "\"security\":{\"certificate\":{\"certificate\":\"@file://" +
           dir.file("c.pem") + "\",\"key\":\"@file://" + dir.file("k.pem") + "\"}}}";
}

std::mutex gHookLock;
std::vector<std::string> gHookLines;
std::vector<pthread_t> gHookThreads;

void hostHook(int /*level*/, const char* tag, const char* line)
{
    std::lock_guard<std::mutex> hold(gHookLock);
    if (std::string(tag) == "hostTest") {
        std::string text = line;
        gHookLines.push_back(text.substr(text.rfind(": ") + 2));
        gHookThreads.push_back(pthread_self());
    }
}

size_t hookLineCount()
{
    std::lock_guard<std::mutex> hold(gHookLock);
    return gHookLines.size();
}

TEST(LogHook, LinesBeforeInitialiseArriveInOrderOnTheNotificationThread)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    ASSERT_EQ(0, corvelSetLogHook(&hostHook));
    LOGI("hostTest", "one");
    LOGW("hostTest", "two");
    EXPECT_EQ(0u, hookLineCount());

    TestSupport::TempDir dir;
    ASSERT_EQ(0, corvelInitialize(fileIdentityPolicy(dir).c_str(), "{}", nullptr));
    LOGI("hostTest", "three");
    for (int i = 0; i < 2000 && hookLineCount() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Back to the console: later lines no longer reach the host.
    ASSERT_EQ(0, corvelSetLogHook(nullptr));
    LOGI("hostTest", "four");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> hold(gHookLock);
        EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), gHookLines);
        for (pthread_t thread : gHookThreads) {
            EXPECT_TRUE(pthread_equal(thread, gHookThreads.front()));
            EXPECT_FALSE(pthread_equal(thread, pthread_self()));
        }
    }
    EXPECT_EQ(0, corvelShutdown());
}

// The lines held for the hook before the queue exists are bounded: the
// first ones are kept, the rest counted and reported once the queue exists.
TEST(LogHook, BufferedLinesAreBoundedAndTheDropIsReported)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    static std::atomic<size_t> kept{0};
    static std::atomic<size_t> dropReports{0};
    ASSERT_EQ(0, corvelSetLogHook([](int, const char* tag, const char* line) {
        if (std::string(tag) == "flood") {
            kept.fetch_add(1);
        } else if (std::string(line).find("log lines for the log hook were dropped") != std::string::npos) {
            dropReports.fetch_add(1);
        }
    }));
    for (int i = 0; i < 5000; ++i) {
        LOGI("flood", "line %d", i);
    }
    TestSupport::TempDir dir;
    ASSERT_EQ(0, corvelInitialize(fileIdentityPolicy(dir).c_str(), "{}", nullptr));
    for (int i = 0; i < 4000 && dropReports.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LE(kept.load(), 4096u);
    EXPECT_GE(kept.load(), 4000u);  // whatever else logged before init shares the bound
    EXPECT_EQ(1u, dropReports.load());
    corvelSetLogHook(nullptr);
    EXPECT_EQ(0, corvelShutdown());
}

// The logger is the process's: the engine's shutdown stops its output thread
// but neither drops the host's lines queued before it nor silences the host
// after it (a daemon logs its own stop to the end after the engine's).
TEST(LogAfterShutdown, TheHostsLinesAroundTheShutdownAreAllWritten)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    auto* logger = dynamic_cast<ConsoleLogger*>(processLogger());
    if (logger == nullptr) {
        GTEST_SKIP() << "a test before this one put a logger of its own in the interface's place";
    }
    // Left open: the output thread may still be writing a batch it began
    // before the logger is switched back.
    static const int fd = ::memfd_create("corvel-log", 0);
    ASSERT_GE(fd, 0);
    const int previousFd = logger->getOutputFd();
    logger->setOutputFd(fd);
    auto written = [] {
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        for (off_t at = 0; (got = ::pread(fd, buffer, sizeof(buffer), at)) > 0; at += got) {
            text.append(buffer, static_cast<size_t>(got));
        }
        return text;
    };

    TestSupport::TempDir dir;
    ASSERT_EQ(0, corvelInitialize(fileIdentityPolicy(dir).c_str(), "{}", nullptr));
    for (int i = 0; i < 100; ++i) {
        LOGE("hostTest", "before the shutdown %d", i);
    }
    ASSERT_EQ(0, corvelShutdown());
    EXPECT_TRUE(logger->isEnabled());
    LOGE("hostTest", "after the shutdown");
    for (int i = 0; i < 12000 && written().find("after the shutdown") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    logger->setOutputFd(previousFd);
    const std::string text = written();
    size_t at = 0;
    for (int i = 0; i < 100; ++i) {
        at = text.find("before the shutdown " + std::to_string(i), at);
        ASSERT_NE(std::string::npos, at) << i;
    }
    EXPECT_NE(std::string::npos, text.find("after the shutdown", at));
}

// Runs only as a child: leaves a started engine to the exit-time teardown.
TEST(ExitTeardownProbe, StartedEngineLeftRunning)
{
    // The parent's folder for the engine's data: the engine still runs when
    // this test's own folder goes.
    const char* dataDirectory = std::getenv("CORVEL_TEST_EXIT_PROBE");
    if (dataDirectory == nullptr) {
        GTEST_SKIP() << "runs as a child of ExitTeardown";
    }
    TestSupport::TempDir dir;
    ASSERT_EQ(0, corvelInitialize(fileIdentityPolicy(dir, dataDirectory).c_str(), "{}", nullptr));
    ASSERT_EQ(0, corvelStart());
    std::printf("PROBE started\n");
    std::fflush(stdout);
}

// The process ends with the engine started: the teardown stops it (bounded),
// shuts it down and frees it (the child's leak check), quietly.
TEST(ExitTeardown, StopsAndShutsDownAStartedEngineQuietly)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    TestSupport::TempDir data;
    std::string output;
    int status = TestSupport::runCommand("env CORVEL_TEST_EXIT_PROBE='" + data.path() + "' /proc/" +
                                             std::to_string(getpid()) +
                                             "/exe --gtest_filter=ExitTeardownProbe.StartedEngineLeftRunning 2>&1",
                                         &output);
    EXPECT_EQ(0, status) << output;
    EXPECT_NE(std::string::npos, output.find("PROBE started")) << output;
    EXPECT_EQ(std::string::npos, output.find("not initialized in")) << output;
    EXPECT_EQ(std::string::npos, output.find("LeakSanitizer")) << output;
}

} // namespace
