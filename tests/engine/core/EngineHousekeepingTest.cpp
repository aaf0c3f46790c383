// Housekeeping passes and the status report they produce.

#include "tests/engine/core/EngineTestSupport.hpp"

#include "runtime/TaskExecutor.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace
{

using EngineTest::basePolicy;
using EngineTest::RecordingEngine;

class EngineHousekeepingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CORVEL_REQUIRE_PROGRAM("openssl");
        _identity = EngineTest::makeIdentity(_dir);
    }

    void start(const nlohmann::json& extra)
    {
        _engine = std::make_unique<RecordingEngine>();
        _engine->performInitialization();
        ASSERT_TRUE(_engine->setPolicy(basePolicy(_dir, _identity, extra).dump().c_str()));
        _engine->start();
    }

    void TearDown() override
    {
        if (_engine != nullptr) {
            _engine->stop();
            _engine->performCleanup();
        }
    }

    CapturingLogger _log;
    TestSupport::TempDir _dir;
    EngineTest::Identity _identity;
    std::unique_ptr<RecordingEngine> _engine;
};

TEST_F(EngineHousekeepingTest, PassesRunTheTwelveStepsInOrderAtTheInterval)
{
    start({{"internals", {{"housekeeperIntervalMs", 0}, {"logTaskQueueStatsIntervalMs", 1}}}});
    ASSERT_TRUE(_engine->waitForSteps(36));
    std::vector<int> steps = _engine->steps();
    steps.resize(36);
    std::vector<int> expected;
    for (int pass = 0; pass < 3; ++pass) {
        for (int step = 1; step <= 12; ++step) {
            expected.push_back(step);
        }
    }
    EXPECT_EQ(expected, steps);
    // Clamped, not spun: the interval reads 100 ms.
    EXPECT_EQ(100, _engine->policy().internals.housekeeperIntervalMs);
    size_t statistics = 0;
    for (const std::string& line : _log.texts(ILogger::Level::info, "Engine")) {
        statistics += line.rfind("task queue depth=", 0) == 0 ? 1 : 0;
    }
    EXPECT_GE(statistics, 2u);
}

// The first pass after a start compacts the database on slowIo (the
// maintenance flag is raised by the start); the stop closes the database
// only once no compaction runs.
TEST_F(EngineHousekeepingTest, FirstPassCompactsTheDatabaseBeforeTheStopClosesIt)
{
    CORVEL_REQUIRE_PROGRAM("sqlite3");
    start({{"internals", {{"housekeeperIntervalMs", 100}}}, {"database", {{"type", 2}}}});
    const std::string done = "database cleanup operation completed in";
    bool compacted = false;
    for (int i = 0; i < 4000 && !compacted; ++i) {
        for (const std::string& line : _log.texts(ILogger::Level::debug, "Engine")) {
            compacted = compacted || line.rfind(done, 0) == 0;
        }
        if (!compacted) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_TRUE(compacted);
    _engine->stop();
    std::string value;
    ASSERT_EQ(0, TestSupport::runCommand("sqlite3 -cmd '.timeout 20000' '" + _engine->databasePath() +
                                             "' \"SELECT key_value FROM engine_kv_pairs WHERE key_name='shutdown_ok';\"",
                                         &value));
    EXPECT_EQ("1\n", value);
}

TEST_F(EngineHousekeepingTest, StoppingWithAPassQueuedRunsNothing)
{
    start({{"internals", {{"housekeeperIntervalMs", 100}}}});
    ASSERT_TRUE(_engine->waitForSteps(12));
    _engine->stop();
    size_t after = _engine->steps().size();
    _engine->performHousekeeping();  // refused by the closed queue
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(after, _engine->steps().size());
    EXPECT_EQ(0u, after % 12);
}

TEST_F(EngineHousekeepingTest, WatchdogDisabledByPolicyStillSetsTheSlowThreshold)
{
    start({{"internals", {{"watchdog", {{"enabled", false}, {"slowExecutionThresholdMs", 250}}}}}});
    EXPECT_EQ(1u, _log.count(ILogger::Level::error, "Engine", "watchdog has been disabled by policy"));
    EXPECT_EQ(250u, _engine->mainExecutor().getSlowThresholdMs());
}

// The report: compact with sorted keys (checked against jq's own -S -c
// rendering), replaced whole (a reader polling it never sees a partial
// document), and its command given the file name as one shell word.
TEST_F(EngineHousekeepingTest, StatusReportIsAtomicSortedAndItsCommandQuoted)
{
    CORVEL_REQUIRE_PROGRAM("jq");
    // A name that breaks an unquoted command three ways.
    char cwd[4096] = {};
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof(cwd)));
    const std::string pwned = std::string(cwd) + "/pwned";
    ::unlink(pwned.c_str());
    const std::string folder = _dir.file("reports $(touch pwned) `touch pwned` 'q'");
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    const std::string report = folder + "/status \"report\".json";
    const std::string copy = _dir.file("copy.json");
    ::setenv("CORVEL_TEST_REPORT_SUFFIX", "x; touch /nonexistent-dir/pwned", 1);
    start({{"internals", {{"housekeeperIntervalMs", 100}}},
           {"statusReport",
            {{"enabled", true},
             {"intervalSecs", 0},
             {"fileName", report},
             {"includeMemoryDetail", true},
             {"includeTaskQueueDetail", true},
             // The command runs on every pass: the suffix is renamed into place
             // so that a read between two passes never meets a file the
             // shell has just truncated.
             {"runCmd", "cp ${fn} " + copy + " && echo $@{CORVEL_TEST_REPORT_SUFFIX} > " + _dir.file("suffix.tmp") +
                            " && mv " + _dir.file("suffix.tmp") + " " + _dir.file("suffix.txt")}}}});

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> partial{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::string text = TestSupport::readFile(report);
            if (!text.empty()) {
                reads.fetch_add(1);
                if (nlohmann::json::parse(text, nullptr, false).is_discarded()) {
                    partial.fetch_add(1);
                }
            }
        }
    });
    // The command has run whole once its last step wrote the suffix; a busy
    // machine may take many seconds to get there.
    for (int i = 0; i < 12000 && TestSupport::readFile(_dir.file("suffix.txt")).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    done = true;
    reader.join();
    ::unsetenv("CORVEL_TEST_REPORT_SUFFIX");

    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(0, partial.load());
    EXPECT_NE(0, ::access(pwned.c_str(), F_OK));
    EXPECT_EQ("x; touch /nonexistent-dir/pwned\n", TestSupport::readFile(_dir.file("suffix.txt")));

    // A command may still be copying as the engine stops: the checks below
    // read one snapshot.
    _engine->stop();
    const std::string snapshot = _dir.file("snapshot.json");
    // A copy caught half-written by a command that outlived the stop is read
    // again once that command has finished.
    std::string text = TestSupport::readFile(copy);
    for (int i = 0; i < 2000 && nlohmann::json::parse(text, nullptr, false).is_discarded(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        text = TestSupport::readFile(copy);
    }
    ASSERT_FALSE(text.empty());
    TestSupport::writeFile(snapshot, text);
    EXPECT_EQ(std::string::npos, text.find_first_of(" \n"));
    // jq writes numbers its own way (0.0 as 0): its sorted and its unsorted
    // renderings of our text agree exactly when our keys were sorted.
    std::string sorted;
    std::string asWritten;
    ASSERT_EQ(0, TestSupport::runCommand("jq -S -c . '" + snapshot + "'", &sorted));
    ASSERT_EQ(0, TestSupport::runCommand("jq -c . '" + snapshot + "'", &asWritten));
    EXPECT_EQ(sorted, asWritten);

    nlohmann::json doc = nlohmann::json::parse(text);
    std::vector<std::string> keys;
    for (auto& [key, value] : doc.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ((std::vector<std::string>{"memory", "nodeId", "systemCpuLoad", "taskQueues", "ts", "tsNext", "uptime",
                                        "version"}),
              keys);
    EXPECT_EQ("1.263.9114", doc["version"]);
    EXPECT_EQ(_engine->identity().nodeId, doc["nodeId"]);
    EXPECT_LE(doc["tsNext"].get<uint64_t>() - doc["ts"].get<uint64_t>(), 1u);  // interval 0
    for (const char* pool : {"rtpPacketPool", "inboundPacketBufferPool", "blobPacketPool", "inputAudioBufferPool"}) {
        ASSERT_TRUE(doc["memory"].contains(pool)) << pool;
        EXPECT_EQ(4u * 1048576u, doc["memory"][pool]["maxPooledBytes"]) << pool;
        EXPECT_EQ(0, doc["memory"][pool]["hitPercentage"]) << pool;
    }
    EXPECT_TRUE(doc["taskQueues"]["main"].contains("avgExecNanos"));
}

TEST_F(EngineHousekeepingTest, ReportPoolLimitsDoNotWrapAtFourGigabytes)
{
    start({{"internals", {{"housekeeperIntervalMs", 100}, {"tuning", {{"maxPooledRtpMb", 5000}}}}},
           {"statusReport", {{"includeMemoryDetail", true}}}});
    nlohmann::json doc;
    ASSERT_TRUE(_engine->mainExecutor().submitAndWait("report", [&] { doc = _engine->buildStatusReport(); }));
    EXPECT_EQ(5000ull * 1048576ull, doc["memory"]["rtpPacketPool"]["maxPooledBytes"].get<uint64_t>());
    EXPECT_FALSE(doc.contains("taskQueues"));
}

TEST_F(EngineHousekeepingTest, UnwritableReportIsLoggedAndRunsNoCommand)
{
    const std::string marker = _dir.file("ran");
    start({{"internals", {{"housekeeperIntervalMs", 100}}},
           {"statusReport",
            {{"enabled", true}, {"intervalSecs", 0}, {"fileName", _dir.file("missing/dir/r.json")}, {"runCmd", "touch " + marker}}}});
    const std::string line = "failed to write status report to '" + _dir.file("missing/dir/r.json") + "'";
    for (int i = 0; i < 2000 && _log.count(ILogger::Level::error, "Engine", line) < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(_log.count(ILogger::Level::error, "Engine", line), 2u);
    EXPECT_NE(0, ::access(marker.c_str(), F_OK));
}

} // namespace
