#include "runtime/ContentWatcher.hpp"

#include "runtime/Platform.hpp"
#include "tests/runtime/TimerTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using TimerTestSupport::waitUntil;

namespace
{

constexpr const char* kTag = "ContentWatcher";

struct Report
{
    ContentWatcher::NotificationType_t type;
    bool nullData;
    std::string data;
    std::string threadName;
    void* userData;
};

// Collects every report; the callback object holds a pointer to it.
struct Reports
{
    std::mutex lock;
    std::vector<Report> all;

    ContentWatcher::Callback callback()
    {
        return [this](ContentWatcher*, ContentWatcher::NotificationType_t type, void* userData, const uint8_t* data,
                      size_t size) {
            char name[16];
            PlatformGetThreadName(name, sizeof(name));
            std::lock_guard<std::mutex> guard(lock);
            all.push_back(Report{type, data == nullptr,
                                 data != nullptr ? std::string(reinterpret_cast<const char*>(data), size) : "",
                                 name, userData});
        };
    }

    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return all.size();
    }

    std::vector<Report> snapshot()
    {
        std::lock_guard<std::mutex> guard(lock);
        return all;
    }
};

// Gives the watcher's thread time to act on a checkNow that is expected to
// report nothing.  On a machine slower than this the check merges with the
// next one: the test then proves less, but never fails wrongly.
void letItCheck()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void touch(const std::string& path, const std::string& when)
{
    ASSERT_EQ(TestSupport::runCommand("touch -d '" + when + "' '" + path + "'"), 0);
}

// A file of the temporary folder, written and stamped with the time given.
std::string stampedFile(TestSupport::TempDir& dir, const std::string& name, const std::string& when)
{
    const std::string file = dir.file(name);
    std::ofstream(file) << "{}";
    touch(file, when);
    return file;
}

// Stamps the file with a new time, asks for a check, and waits for the one
// report that owes.
void stampAndAwaitReport(const std::string& file, const std::string& when, ContentWatcher& watcher, Reports& reports)
{
    const size_t before = reports.count();
    touch(file, when);
    watcher.checkNow();
    ASSERT_TRUE(waitUntil([&] { return reports.count() == before + 1; })) << when;
}

// A file present at start is reported once as first seen, then once per
// change of its modification time; a check that finds the same time reports
// nothing.
TEST(ContentWatcherTest, ReportsAFileFirstSeenThenChanged)
{
    TestSupport::TempDir dir;
    const std::string file = stampedFile(dir, "watched.json", "2020-01-01 00:00:00");

    CapturingLogger log;
    Reports reports;
    int owner = 0;
    ContentWatcher watcher;
    ASSERT_TRUE(watcher.start(file, 0, &owner, reports.callback()));
    ASSERT_TRUE(waitUntil([&] { return reports.count() == 1; }));

    watcher.checkNow();  // nothing changed
    letItCheck();
    stampAndAwaitReport(file, "2021-06-01 12:00:00", watcher, reports);
    stampAndAwaitReport(file, "2022-06-01 12:00:00", watcher, reports);
    watcher.stop();
    EXPECT_FALSE(watcher.isRunning());

    const std::vector<Report> all = reports.snapshot();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].type, ContentWatcher::ntFirstSeen);
    EXPECT_EQ(all[1].type, ContentWatcher::ntChanged);
    EXPECT_EQ(all[2].type, ContentWatcher::ntChanged);
    for (const Report& report : all) {
        EXPECT_TRUE(report.nullData);
        EXPECT_EQ(report.userData, &owner);
        EXPECT_EQ(report.threadName, "contentWatcher");
    }
    EXPECT_EQ(log.count(kTag, "started for '" + file + "'"), 1);
    EXPECT_EQ(log.count(kTag, "'" + file + "' changed for the first time"), 1);
    EXPECT_EQ(log.count(kTag, "'" + file + "' changed"), 2);
}

// An edit within the second of the change last reported is a change of its
// own: the owner read the file at that report, before the edit.
TEST(ContentWatcherTest, AnEditWithinTheSecondOfTheLastReportIsReported)
{
    TestSupport::TempDir dir;
    const std::string file = stampedFile(dir, "watched.json", "2020-01-01 00:00:00.100");

    Reports reports;
    ContentWatcher watcher;
    ASSERT_TRUE(watcher.start(file, 0, nullptr, reports.callback()));
    ASSERT_TRUE(waitUntil([&] { return reports.count() == 1; }));
    // Later in the same second, then earlier in it (a copy that kept an
    // older time): both differ from what was last reported.
    for (const char* when : {"2020-01-01 00:00:00.600", "2020-01-01 00:00:00.300"}) {
        stampAndAwaitReport(file, when, watcher, reports);
    }
    watcher.checkNow();  // the same time to the nanosecond: nothing
    letItCheck();
    watcher.stop();

    const std::vector<Report> all = reports.snapshot();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].type, ContentWatcher::ntFirstSeen);
    EXPECT_EQ(all[1].type, ContentWatcher::ntChanged);
    EXPECT_EQ(all[2].type, ContentWatcher::ntChanged);
}

// Asks for a check and waits until the watcher has made it.
void checkAndWait(ContentWatcher& watcher)
{
    const uint64_t before = watcher.checks();
    watcher.checkNow();
    ASSERT_TRUE(waitUntil([&] { return watcher.checks() == before + 1; }));
}

// A missing file is warned about when it goes missing, not at every check,
// and reported as first seen when it appears; a file stamped with the epoch
// is never reported.
TEST(ContentWatcherTest, MissingAndEpochFilesAreNotReported)
{
    TestSupport::TempDir dir;
    const std::string file = dir.file("later.json");
    CapturingLogger log;
    Reports reports;
    ContentWatcher watcher;
    ASSERT_TRUE(watcher.start(file, 0, nullptr, reports.callback()));
    const std::string warning = "stat() failed for '" + file + "'";
    ASSERT_TRUE(waitUntil([&] { return watcher.checks() == 1; }));
    checkAndWait(watcher);
    EXPECT_EQ(log.count(kTag, warning), 1u);

    std::ofstream(file) << "{}";
    touch(file, "@0");
    checkAndWait(watcher);
    EXPECT_EQ(reports.count(), 0u);
    touch(file, "2020-01-01 00:00:00");
    watcher.checkNow();
    ASSERT_TRUE(waitUntil([&] { return reports.count() == 1; }));
    watcher.stop();

    const std::vector<Report> all = reports.snapshot();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].type, ContentWatcher::ntFirstSeen);
    for (const CapturingLogger::Line& line : log.lines()) {
        if (line.text == warning) {
            EXPECT_EQ(line.level, ILogger::Level::warning);
        }
    }
}

// A file that cannot be stat'ed costs a warning when that starts and a
// line when it ends, with the count of the failed checks between; each time
// it goes missing again is an episode of its own, and a watcher stopped
// while it is missing logs the count it still owed.  (The count is due at
// most once a minute while the failure lasts: RateLimitedLog's own test.)
TEST(ContentWatcherTest, AMissingFileIsWarnedOncePerEpisodeWithItsCount)
{
    TestSupport::TempDir dir;
    const std::string file = dir.file("service.json");
    const std::string failed = "stat() failed for '" + file + "'";
    std::ofstream(file) << "{}";
    CapturingLogger log;
    Reports reports;
    ContentWatcher watcher;
    ASSERT_TRUE(watcher.start(file, 0, nullptr, reports.callback()));
    ASSERT_TRUE(waitUntil([&] { return watcher.checks() == 1; }));

    struct Episode
    {
        int missingChecks;  // the first included
        bool endsWithTheFile;
        std::vector<std::pair<ILogger::Level, std::string>> lines;
    } episodes[] = {
        {5, true,
         {{ILogger::Level::warning, failed},
          {ILogger::Level::info, "stat() works again for '" + file + "' (4 more failures since the last report)"}}},
        {1, true,
         {{ILogger::Level::warning, failed},
          {ILogger::Level::info, "stat() works again for '" + file + "' (0 more failures since the last report)"}}},
        {3, false, {{ILogger::Level::warning, failed}, {ILogger::Level::warning, failed + " (2 more since the last report)"}}},
    };
    for (const Episode& episode : episodes) {
        SCOPED_TRACE(episode.missingChecks);
        std::remove(file.c_str());
        log.clear();
        for (int i = 0; i < episode.missingChecks; ++i) {
            checkAndWait(watcher);
        }
        if (episode.endsWithTheFile) {
            std::ofstream(file) << "{}";
            checkAndWait(watcher);
        } else {
            watcher.stop();
        }
        std::vector<std::pair<ILogger::Level, std::string>> lines;
        for (const CapturingLogger::Line& line : log.lines()) {
            if (line.tag == kTag && line.text.find("stat()") != std::string::npos) {
                lines.emplace_back(line.level, line.text);
            }
        }
        EXPECT_EQ(lines, episode.lines);
    }
}

// A command target is run on every check and its output reported as a
// change each time, the first time included, unchanged or not.
TEST(ContentWatcherTest, ReportsACommandsOutputOnEveryCheck)
{
    Reports reports;
    ContentWatcher watcher;
    ASSERT_TRUE(watcher.start("@echo hello", 0, nullptr, reports.callback()));
    ASSERT_TRUE(waitUntil([&] { return reports.count() == 1; }));
    watcher.checkNow();
    ASSERT_TRUE(waitUntil([&] { return reports.count() == 2; }));
    watcher.stop();

    for (const Report& report : reports.snapshot()) {
        EXPECT_EQ(report.type, ContentWatcher::ntChanged);
        EXPECT_FALSE(report.nullData);
        EXPECT_EQ(report.data, "hello\n");
    }
}

// With an interval the target is checked again without being asked.
TEST(ContentWatcherTest, ChecksAgainEveryInterval)
{
    Reports reports;
    ContentWatcher watcher;
    ASSERT_TRUE(watcher.start("@printf tick", 1, nullptr, reports.callback()));
    ASSERT_TRUE(waitUntil([&] { return reports.count() >= 3; }));
    watcher.stop();
    const size_t stopped = reports.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(reports.count(), stopped);
}

// stop cuts a long wait short (an interval of an hour, or none at all); it
// does nothing on a watcher that never started; a running watcher refuses a
// second start; and a stopped one starts again.
TEST(ContentWatcherTest, StopIsPromptAndStartIsRepeatable)
{
    TestSupport::TempDir dir;
    const std::string file = stampedFile(dir, "f", "2020-01-01 00:00:00");

    ContentWatcher idle;
    idle.stop();
    EXPECT_FALSE(idle.isRunning());

    for (int32_t interval : {3600, 0, -5}) {
        SCOPED_TRACE(interval);
        Reports reports;
        ContentWatcher watcher;
        ASSERT_TRUE(watcher.start(file, interval, nullptr, reports.callback()));
        EXPECT_FALSE(watcher.start(file, interval, nullptr, reports.callback()));
        ASSERT_TRUE(waitUntil([&] { return reports.count() == 1; }));
        const auto start = std::chrono::steady_clock::now();
        watcher.stop();
        // An hour-long wait that was not cut short would hold the test far
        // longer than this.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(600));

        // A restart sees the file afresh.
        ASSERT_TRUE(watcher.start(file, interval, nullptr, reports.callback()));
        ASSERT_TRUE(waitUntil([&] { return reports.count() == 2; }));
        watcher.stop();
        EXPECT_EQ(reports.snapshot()[1].type, ContentWatcher::ntFirstSeen);
    }
}

// An empty callback is the owner's mistake and ends the process at the
// first report rather than being skipped silently.
TEST(ContentWatcherDeathTest, EmptyCallbackEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ContentWatcher watcher;
            watcher.start("@true", 0, nullptr, ContentWatcher::Callback());
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        "");
}

} // namespace
