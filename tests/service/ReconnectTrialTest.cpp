// A talk spurt whose back-end connection is cut in the middle, end to end
// with the real daemon, engine and back-end simulator:
// tests/service/reconnect_trial.py plays a sweep into group A, the simulator
// cuts its connection once it has 1.5 s of the spurt, and the trial counts,
// bit for bit, how often each 10 ms of the sweep comes out of group B.  A
// back end that answers as it listens has translated what it answered; one
// that answers at the burst's end has translated nothing when the connection
// goes.  Either way every sample is heard once.

#include "tests/service/ServiceTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace
{

using Json = nlohmann::json;

const Json* findById(const Json& list, const std::string& id)
{
    for (const Json& item : list) {
        if (item.value("id", "") == id) {
            return &item;
        }
    }
    return nullptr;
}

TEST(ReconnectTrial, ASpurtCutFromItsBackEndIsHeardOnceWholeWhicheverWayTheBackEndAnswers)
{
    CORVEL_REQUIRE_DAEMON_TRIAL();
    struct Case
    {
        const char* mode;
        // The back end answers as it listens: the speech it answered before
        // the cut is not sent again.  Otherwise the next connection gets the
        // whole spurt in one burst.
        bool answersAsItListens;
    };
    for (const Case& c : {Case{"stream", true}, Case{"normal", false}}) {
        SCOPED_TRACE(c.mode);
        TestSupport::TempDir dir;
        const std::string run = dir.file("run");
        std::string output;
        const int status =
            ServiceTest::runDaemonTrial("reconnect_trial.py", std::string("--mode ") + c.mode, run, output);
        ASSERT_EQ(status, 0) << output << TestSupport::readFile(run + "/daemon.log").substr(0, 20000);
        const Json result = Json::parse(TestSupport::readFile(run + "/reconnect.json"));
        SCOPED_TRACE(output);

        // The connection was cut once, in the middle of the spurt, and the
        // daemon went on with a new one.
        EXPECT_EQ(result["cuts"], 1);
        const Json& backEnd = result["backEnd"];
        ASSERT_EQ(backEnd.size(), 2u) << backEnd.dump();
        EXPECT_TRUE(backEnd[0]["burstEnds"].empty()) << backEnd.dump();
        EXPECT_GE(backEnd[0]["speechBytes"].get<uint64_t>(), result["cutAfterBytes"].get<uint64_t>());

        // Every 10 ms of the sweep came out of group B exactly once, sample
        // for sample.
        EXPECT_EQ(result["blocks"], 400);
        EXPECT_EQ(result["blocksOnce"], result["blocks"]);
        EXPECT_TRUE(result["blocksMissing"].empty()) << result["blocksMissing"].dump();
        EXPECT_TRUE(result["blocksRepeated"].empty()) << result["blocksRepeated"].dump();

        // What the back end was given of group A's speech, against what the
        // daemon handed over.
        const Json* a = findById(result["status"]["sessions"][0]["groups"], "{demo-group-a}");
        ASSERT_NE(a, nullptr);
        const uint64_t handedOver = 2 * (*a)["rxSamples"]["transferred"].get<uint64_t>();
        ASSERT_EQ(backEnd[1]["burstEnds"].size(), 1u) << backEnd.dump();
        if (c.answersAsItListens) {
            EXPECT_EQ(backEnd[0]["speechBytes"].get<uint64_t>() + backEnd[1]["speechBytes"].get<uint64_t>(),
                      handedOver);
        } else {
            EXPECT_EQ(backEnd[1]["burstEnds"][0].get<uint64_t>(), handedOver);
        }
    }
}

} // namespace
