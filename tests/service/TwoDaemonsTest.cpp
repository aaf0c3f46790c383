// Two daemons on the same groups (a redundant pair, or an old process a
// restart left behind), end to end with the real daemons, engine and
// back-end simulator: tests/service/two_daemons_trial.py plays one tone into
// group A and watches both groups.  A daemon drops only its own packets, so
// each would take the other's translated speech for a talker and translate
// it back, for ever; what the daemons' transmissions carry to tell them
// apart is the groups' alias, and ignoring that alias in every group
// ("ignoreSources") breaks the loop.  The same trial without the ignore list
// shows the loop it breaks.

#include "tests/service/ServiceTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace
{

using Json = nlohmann::json;

constexpr const char* kPipelineA = "p-{demo-group-a}";
constexpr const char* kPipelineB = "p-{demo-group-b}";
// One window of the trial's tone finder per piece a translation may come in.
constexpr int64_t kWindowSamples = 80;

TEST(TwoDaemons, IgnoringTheDaemonsAliasKeepsThemFromTranslatingEachOther)
{
    CORVEL_REQUIRE_DAEMON_TRIAL();
    struct Case
    {
        const char* name;
        const char* arguments;
        bool loop;
    };
    const Case cases[] = {
        {"the daemons' alias ignored", "", false},
        {"no ignore list", "--without-ignore-sources", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir dir;
        const std::string run = dir.file("run");
        std::string output;
        const int status = ServiceTest::runDaemonTrial("two_daemons_trial.py", c.arguments, run, output);
        ASSERT_EQ(status, 0) << output << TestSupport::readFile(run + "/daemon.log").substr(0, 20000)
                             << TestSupport::readFile(run + "/second/daemon.log").substr(0, 20000);
        const Json result = Json::parse(TestSupport::readFile(run + "/two-daemons.json"));
        SCOPED_TRACE(output);
        const Json& bursts = result["bursts"];

        if (c.loop) {
            // Without the ignore list the translated speech in group B went
            // back to the back end as group B's speech, and group A carried
            // the daemons' speech while the trial watched: the loop.
            EXPECT_TRUE(bursts.contains(kPipelineB)) << bursts.dump();
            EXPECT_GT(result["daemonPacketsInAWhileWatched"].get<int>(), 0);
            continue;
        }
        // Each daemon heard the spurt once and the back end translated it
        // once per daemon, from group A only: nothing of group B went to it.
        const int64_t expected = result["expectedToneSamples"];
        ASSERT_TRUE(bursts.contains(kPipelineA)) << bursts.dump();
        ASSERT_EQ(bursts[kPipelineA].size(), 2u) << bursts.dump();
        for (const Json& bytes : bursts[kPipelineA]) {
            EXPECT_GE(bytes.get<int64_t>(), 2 * expected);
        }
        EXPECT_FALSE(bursts.contains(kPipelineB)) << bursts.dump();
        // Group B carried the tone once per daemon and nothing else; no
        // daemon spoke into group A.
        const int64_t tone = result["toneSamplesInB"];
        EXPECT_LE(tone, 2 * expected);
        EXPECT_GE(tone, 2 * expected - 4 * kWindowSamples);
        EXPECT_TRUE(result["otherSoundsInB"].empty()) << result["otherSoundsInB"].dump();
        EXPECT_EQ(result["daemonPacketsInA"], 0);
        // Then silence in both groups for the whole watch (10 s).
        EXPECT_EQ(result["watchSeconds"], 10.0);
        EXPECT_EQ(result["daemonPacketsInAWhileWatched"], 0);
        EXPECT_EQ(result["daemonPacketsInBWhileWatched"], 0);
    }
}

} // namespace
