// What a status command inherits from the daemon, end to end with the real
// daemon and engine, the test relay and the back-end simulator:
// tests/service/descriptor_inheritance_trial.py waits until the daemon holds
// its relay link and its back-end connection, then has the status command
// list the descriptors of its shell.  A descriptor the daemon made without
// close-on-exec shows there: a relay link socket held by a slow command stays
// open at the relay after the daemon has dropped the link, until the command
// exits.  The command must get its standard three and nothing else.

#include "tests/service/ServiceTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace
{

using Json = nlohmann::json;

TEST(DescriptorInheritance, AStatusCommandGetsOnlyItsStandardDescriptorsWhileTheDaemonHoldsItsLinks)
{
    CORVEL_REQUIRE_DAEMON_TRIAL();
    TestSupport::TempDir dir;
    const std::string run = dir.file("run");
    std::string output;
    const int status = ServiceTest::runDaemonTrial("descriptor_inheritance_trial.py", "", run, output);
    ASSERT_EQ(status, 0) << output << TestSupport::readFile(run + "/daemon.log").substr(0, 20000);
    const Json result = Json::parse(TestSupport::readFile(run + "/descriptors.json"));
    SCOPED_TRACE(output);

    // Both links were up before the command was let look and stayed up
    // until its listing was there.
    EXPECT_EQ(result["relayLinkClosed"], 0);
    EXPECT_GE(result["backEndConnectionsOpened"].get<int>(), 1);
    EXPECT_EQ(result["backEndConnectionsClosed"], 0);

    // Standard input from /dev/null, standard output the daemon's pipe,
    // standard error the daemon's own; nothing else.
    const Json& descriptors = result["descriptors"];
    ASSERT_EQ(descriptors.size(), 3u) << descriptors.dump(1);
    EXPECT_EQ(descriptors[0]["fd"], 0);
    EXPECT_EQ(descriptors[0]["target"], "/dev/null");
    EXPECT_EQ(descriptors[1]["fd"], 1);
    EXPECT_EQ(descriptors[1]["target"].get<std::string>().rfind("pipe:[", 0), 0u) << descriptors[1].dump();
    EXPECT_EQ(descriptors[2]["fd"], 2);
    EXPECT_EQ(descriptors[2]["target"], run + "/daemon.log");
}

} // namespace
