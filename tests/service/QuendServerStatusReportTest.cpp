// The status report: its members, the rates, the write by rename, the
// command with quoted substitutions, the group statistics it asks for.

#include "tests/service/QuendServerTestSupport.hpp"

#include "runtime/utils/Files.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <unistd.h>

using ServerTest::groupsJson;
using ServerTest::sessionJson;
using Json = nlohmann::json;

namespace
{

class StatusReport : public ServerTest::Server
{
protected:
    void startReporting(const std::string& fileName, int intervalSecs = 10)
    {
        configuration.statusReport.enabled = true;
        configuration.statusReport.fileName = fileName;
        configuration.statusReport.intervalSecs = intervalSecs;
        ASSERT_TRUE(startWith("{\"groups\":" + groupsJson({"A", "B"}) + ",\"sessions\":[" +
                              sessionJson("s", {"A", "B"}) + "]}"));
    }
    // One housekeeping pass, done.
    void housekeeping()
    {
        server->performHousekeeping();
        ASSERT_TRUE(server->waitForMainQueue());
        ASSERT_TRUE(server->waitForMainQueue());
        ASSERT_TRUE(server->waitForReportWriter());
    }
    Json report() { return Json::parse(TestSupport::readFile(path())); }
    std::string path() const { return dir.file("status.json"); }
};

TEST_F(StatusReport, NoReportBeforeTheEngineStarted)
{
    startReporting(path());
    housekeeping();
    EXPECT_FALSE(::access(path().c_str(), F_OK) == 0);
}

TEST_F(StatusReport, TheFirstReportHasExactlyTheBaseMembersInOrder)
{
    startReporting(path());
    engineStarted();
    housekeeping();
    const std::string text = TestSupport::readFile(path());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(std::string::npos, text.find('\n'));
    const Json doc = Json::parse(text);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ((std::vector<std::string>{"deviceId", "groups", "healthChecks", "hostName", "id", "queue",
                                        "systemCpuLoad", "ts", "uptime", "version"}),
              keys);
    EXPECT_EQ(Json({{"count", 2}}), doc["groups"]);
    EXPECT_EQ("test-daemon", doc["id"]);
    EXPECT_EQ("test-host", doc["hostName"]);
    EXPECT_EQ("1.263.9114", doc["version"]);
    EXPECT_EQ(0, doc["healthChecks"]["count"]);
    EXPECT_EQ(0.0, doc["healthChecks"]["rate"]);
    EXPECT_EQ(12u, doc["queue"].size());
    EXPECT_TRUE(doc["queue"]["ops"].contains("rateEma"));
    // Written beside and renamed: nothing but the report is left.
    std::vector<std::string> files = Utils::listFiles(dir.path(), nullptr);
    std::sort(files.begin(), files.end());
    EXPECT_EQ((std::vector<std::string>{"status.json", "xlat.json"}), files);
}

TEST_F(StatusReport, HealthChecksBetweenReportsGiveCountAndRate)
{
    startReporting(path(), 10);
    engineStarted();
    for (int i = 0; i < 3; ++i) {
        server->onExternalHealthCheck();
    }
    housekeeping();
    EXPECT_EQ(0, report()["healthChecks"]["count"]);
    // Not due yet: nothing changes.
    clockMs += 9999;
    housekeeping();
    EXPECT_EQ(0, report()["healthChecks"]["count"]);
    clockMs += 1;
    for (int i = 0; i < 10; ++i) {
        server->onExternalHealthCheck();
    }
    housekeeping();
    const Json checks = report()["healthChecks"];
    EXPECT_EQ(13, checks["count"]);
    EXPECT_DOUBLE_EQ(1.3, checks["rate"].get<double>());
    // The first average starts with a = 2.
    EXPECT_DOUBLE_EQ(2.6, checks["rateEma"].get<double>());
}

TEST_F(StatusReport, RatesRoundUpToThreeDecimals)
{
    EXPECT_DOUBLE_EQ(1.235, QuendServer::roundUp3(1.2341));
    EXPECT_DOUBLE_EQ(-1.234, QuendServer::roundUp3(-1.2349));
    EXPECT_DOUBLE_EQ(2.0, QuendServer::roundUp3(2.0));
}

// The report's file name and environment values reach the shell as quoted
// words: a name with a blank, a quote and "$(...)" is only a name.
TEST_F(StatusReport, TheCommandGetsTheFileNameAsOneQuotedWord)
{
    const std::string name = dir.file("st it's $(touch pwned).json");
    configuration.statusReport.runCmd = "cat ${fn} ${fn} > " + dir.file("copy.json");
    startReporting(name);
    engineStarted();
    housekeeping();
    server->stop();  // waits for the command
    const std::string reportText = TestSupport::readFile(name);
    ASSERT_FALSE(reportText.empty());
    EXPECT_EQ(reportText + reportText, TestSupport::readFile(dir.file("copy.json")));
    EXPECT_NE(0, ::access(dir.file("pwned").c_str(), F_OK));
    EXPECT_NE(0, ::access("pwned", F_OK));
}

// A file that stays unwritable is reported once, not every interval (the
// later failures are counted into the next line, at most once a minute).
TEST_F(StatusReport, AnUnwritableFileGivesTheErrorOnceAndRunsNoCommand)
{
    configuration.statusReport.runCmd = "touch " + dir.file("ran");
    startReporting(dir.file("missing/status.json"), 1);
    engineStarted();
    housekeeping();
    clockMs += 1000;
    housekeeping();
    server->stop();
    EXPECT_EQ(1u, ServiceTest::linesContaining(log, ILogger::Level::error, "QuendServer",
                                               "failed to write status report to '" + dir.file("missing/status.json"))
                      .size());
    EXPECT_NE(0, ::access(dir.file("ran").c_str(), F_OK));
}

TEST_F(StatusReport, GroupDetailAsksForStatisticsAndShowsTheLastOnes)
{
    configuration.statusReport.includeGroupDetail = true;
    configuration.statusReport.includeSessionGroupDetail = true;
    startReporting(path(), 1);
    engineStarted();
    groupEvent(engine.callbacks.onGroupCreated, "A");
    engine.callbacks.onGroupStatsReport(
        "A", "{\"groupStats\":{\"id\":\"A\",\"rxTraffic\":{\"packets\":5,\"bytes\":500,\"errors\":1}}}", "");
    engine.callbacks.onGroupStatsReport("nobody", "{}", "");
    housekeeping();
    // Only A left state 0.
    const auto queries = engine.callsNamed("corvelQueryGroupStats");
    ASSERT_EQ(1u, queries.size());
    EXPECT_EQ("A", queries[0].text);
    const Json doc = report();
    ASSERT_EQ(2u, doc["groups"]["detail"].size());
    const Json a = doc["groups"]["detail"][0];
    EXPECT_EQ("A", a["id"]);
    EXPECT_EQ("n-A", a["name"]);
    EXPECT_EQ(3, a["state"]);
    EXPECT_EQ(Json({{"packets", 5}, {"bytes", 500}, {"errors", 1}}), a["rxTraffic"]);
    EXPECT_EQ(Json({{"packets", 0}, {"bytes", 0}, {"errors", 0}}), a["txTraffic"]);
    const Json sessions = doc["sessions"];
    ASSERT_EQ(1u, sessions.size());
    EXPECT_EQ("s", sessions[0]["id"]);
    EXPECT_EQ("B", sessions[0]["groups"][1]["id"]);
    EXPECT_EQ(Json({{"transferred", 0}, {"discarded", 0}}), sessions[0]["groups"][1]["txSamples"]);
    EXPECT_EQ(1u, ServiceTest::linesContaining(log, ILogger::Level::debug, "QuendServer", "onGroupStatsReport : 'A'")
                      .size());
    EXPECT_TRUE(
        ServiceTest::linesContaining(log, ILogger::Level::debug, "QuendServer", "onGroupStatsReport : 'nobody'").empty());
}

TEST_F(StatusReport, StartSwitchesAReportWithoutFileNameOffAndRaisesTheInterval)
{
    configuration.statusReport.enabled = true;
    configuration.statusReport.fileName = "";
    ASSERT_TRUE(startWith("{}"));
    EXPECT_EQ(1u, log.count(ILogger::Level::warning, "QuendServer",
                            "status reporting disable due to no file name provided"));
    server.reset();
    configuration.statusReport.enabled = true;
    configuration.statusReport.fileName = path();
    configuration.statusReport.intervalSecs = 0;
    ASSERT_TRUE(startWith("{}"));
    EXPECT_EQ(1u, log.count(ILogger::Level::warning, "QuendServer", "status reporting intervalSecs forced to 1 seconds"));
}

} // namespace

namespace
{

// A status command that outlives the stop's grace is killed, so a stop never
// waits out the command's own time limit (nor the hung-shutdown kill).  The
// report due meanwhile waits behind the command; written once the stop has
// begun, it launches the command no more.
TEST_F(StatusReport, AStopKillsAStatusCommandThatRunsOnAndLaunchesItNoMore)
{
    const std::string marker = dir.file("started");
    const std::string launches = dir.file("launches");
    configuration.statusReport.runCmd =
        "echo launched >> " + launches + "; touch " + marker + "; sleep 30; touch " + dir.file("finished");
    startReporting(path());
    engineStarted();
    server->performHousekeeping();
    ASSERT_TRUE(server->waitForMainQueue());
    while (::access(marker.c_str(), F_OK) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The next report, due one interval later, queues behind the command.
    const std::string first = TestSupport::readFile(path());
    clockMs += 10000;
    server->performHousekeeping();
    ASSERT_TRUE(server->waitForMainQueue());
    ASSERT_TRUE(server->waitForMainQueue());
    server->stop();
    EXPECT_EQ(1u, ServiceTest::linesContaining(log, ILogger::Level::warning, "QuendServer",
                                               "status command still running at stop: 1 killed")
                      .size());
    EXPECT_EQ(0u, log.count(ILogger::Level::error, "QuendServer",
                            "command '" + configuration.statusReport.runCmd + "' timed out"));
    EXPECT_NE(0, ::access(dir.file("finished").c_str(), F_OK));
    // The queued report was still written, without its command.
    EXPECT_NE(first, TestSupport::readFile(path()));
    EXPECT_EQ("launched\n", TestSupport::readFile(launches));
}

} // namespace
