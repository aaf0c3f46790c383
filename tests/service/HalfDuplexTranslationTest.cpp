// Translations into a half-duplex group that has a talker of its own, end to
// end with the real daemon, engine and back-end simulator: fifty talk spurts
// into group A, each a tone of its own, while a talker in group B keeps the
// group busy in random periods.  tests/service/half_duplex_trial.py drives it
// in a network namespace of its own and reads group B's speech from the
// daemon's packets; this test judges what it heard.

#include "tests/service/DaemonTrialChecks.hpp"
#include "tests/service/ServiceTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace
{

using Json = nlohmann::json;

constexpr int kTranslations = 50;
// The daemon's own resident memory may grow this much between the tenth
// spurt and the end: allocator caches settle, a leak per spurt or an
// unbounded queue does not.  Its own: under ThreadSanitizer the trial leaves
// out what the sanitizer's runtime keeps for itself (shadow memory, traces,
// sync objects), which grows with the work whatever the daemon does.
constexpr int64_t kResidentGrowthLimitKiB = 32 * 1024;

TEST(HalfDuplexTranslation, EverySpurtArrivesOnceInOrderAroundTheGroupsOwnTalker)
{
    CORVEL_REQUIRE_DAEMON_TRIAL();
    TestSupport::TempDir dir;
    const std::string run = dir.file("run");
    std::string output;
    const int status = ServiceTest::runDaemonTrial("half_duplex_trial.py",
                                                   "--translations " + std::to_string(kTranslations), run, output);
    const std::string daemonLog = TestSupport::readFile(run + "/daemon.log");
    // A clean stop exits 0; a leak found at exit does not.
    ASSERT_EQ(status, 0) << output << daemonLog.substr(0, 20000);
    const Json result = Json::parse(TestSupport::readFile(run + "/half-duplex.json"));
    SCOPED_TRACE(output);

    // The trial did what it says: group B was busy, and the daemon met it
    // busy when it wanted to talk.
    EXPECT_GT(result["busyPeriods"].get<int>(), 10);
    EXPECT_NE(daemonLog.find("failed to begin tx"), std::string::npos) << "no transmission met a busy group";

    // Each spurt was its own burst at the back end.
    int burstsA = 0;
    int conversationA = -1;
    std::istringstream events(TestSupport::readFile(run + "/backend-events.jsonl"));
    for (std::string line; std::getline(events, line);) {
        const Json event = Json::parse(line);
        if (event["event"] == "pipeline" && event["pipelineId"] == "p-{demo-group-a}") {
            conversationA = event["conn"];
        }
        if (event["event"] == "burst-end" && event["inBurst"] == true && event["conn"] == conversationA) {
            ++burstsA;
        }
    }
    EXPECT_EQ(burstsA, kTranslations);

    // Group B heard every spurt's tone, in the order played, none twice and
    // none short: a spurt cut by the busy group resumes where it stopped.
    ASSERT_NO_FATAL_FAILURE(ServiceTest::expectTonesHeardWholeInOrder(result, static_cast<size_t>(kTranslations)));

    // Nothing was dropped on the way into group B, and memory stayed flat.
    const Json& report = result["status"];
    ASSERT_EQ(report["sessions"].size(), 1u);
    for (const Json& group : report["sessions"][0]["groups"]) {
        if (group["id"] == "{demo-group-b}") {
            EXPECT_EQ(group["txSamples"]["discarded"].get<uint64_t>(), 0u) << group.dump();
        }
    }
    const Json& memory = result["residentMemory"];
    ASSERT_TRUE(memory.contains("afterWarmUpKiB") && memory.contains("endKiB")) << memory.dump();
    EXPECT_LT(memory["endKiB"].get<int64_t>() - memory["afterWarmUpKiB"].get<int64_t>(), kResidentGrowthLimitKiB)
        << memory.dump();
    // A ThreadSanitizer build's profile, when there is one, is of the run's
    // daemon and was read at both points.
    EXPECT_EQ(memory["afterWarmUp"].contains("sanitizerProfileMB"), memory["end"].contains("sanitizerProfileMB"))
        << memory.dump();
}

} // namespace
