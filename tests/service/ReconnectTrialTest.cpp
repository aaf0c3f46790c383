// A talk spurt whose back-end connection is cut in the middle, end to end
// with the real daemon, engine and back-end simulator:
// tests/service/reconnect_trial.py plays a 12 s sweep into group A, the
// simulator cuts its connection once it has 9 s of the spurt, and the trial
// counts, bit for bit, how often each 10 ms of the sweep comes out of group
// B.  A back end that answers as it listens does so behind, by a lag of its
// own: when its connection goes, it has heard speech it has not answered
// yet, and those answers go with the connection.  One that answers at the
// burst's end has translated nothing when the connection goes.  Either way
// every sample must be heard; a listener may hear a stretch around the cut
// twice rather than miss a word, but not the spurt's whole answered part
// again.

#include "tests/service/ServiceTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iostream>

namespace
{

using Json = nlohmann::json;

// Where the cut falls and how long the sweep is, in the trial's 10 ms blocks:
// even at the longest lag, 5 s, more than lag + 1 s of the spurt has been
// answered before the cut, and 3 s of speech follow it.
constexpr int kCutAfterMs = 9000;
constexpr uint64_t kBlocks = 1200;
// Speech heard twice after a reconnect is accepted up to the back end's lag
// and a margin.  The bound is generous (lag + 3 s) and still well below
// what the spurt's whole answered part heard again would be up to 2.5 s of
// lag: there 9 s - 2.5 s = 650 blocks against a bound of 550.  At 5 s the
// bound no longer tells the two apart; that row is there for what is lost.
constexpr int kRepeatMarginMs = 3000;

const Json* findById(const Json& list, const std::string& id)
{
    for (const Json& item : list) {
        if (item.value("id", "") == id) {
            return &item;
        }
    }
    return nullptr;
}

struct Row
{
    const char* mode;
    int answerLagMs;
};

std::ostream& operator<<(std::ostream& out, const Row& row)
{
    return out << row.mode << " back end, answer lag " << row.answerLagMs << " ms";
}

class ReconnectTrial : public ::testing::TestWithParam<Row>
{
};

TEST_P(ReconnectTrial, ASpurtCutFromItsBackEndIsHeardWholeAndLittleOfItTwice)
{
    CORVEL_REQUIRE_DAEMON_TRIAL();
    const Row& row = GetParam();
    const bool answersAsItListens = std::string(row.mode) == "stream";
    TestSupport::TempDir dir;
    const std::string run = dir.file("run");
    std::string output;
    const int status = ServiceTest::runDaemonTrial(
        "reconnect_trial.py",
        std::string("--mode ") + row.mode + " --answer-lag-ms " + std::to_string(row.answerLagMs) +
            " --cut-after-ms " + std::to_string(kCutAfterMs),
        run, output);
    ASSERT_EQ(status, 0) << output << TestSupport::readFile(run + "/daemon.log").substr(0, 20000);
    const Json result = Json::parse(TestSupport::readFile(run + "/reconnect.json"));
    SCOPED_TRACE(output);

    const size_t missing = result["blocksMissing"].size();
    const size_t repeated = result["blocksRepeated"].size();
    const uint64_t repeatBound = static_cast<uint64_t>(row.answerLagMs + kRepeatMarginMs) / 10;
    // The table of the sweep: one line per row, in the test's output and in
    // its XML record.
    std::cout << "[ reconnect ] " << row << ": " << missing << " of " << result["blocks"] << " blocks missing, "
              << repeated << " heard more than once (bound " << repeatBound << "); spurt and translation took "
              << result["spurtSeconds"] << " s" << std::endl;
    RecordProperty("blocksMissing", static_cast<int>(missing));
    RecordProperty("blocksRepeated", static_cast<int>(repeated));

    // The connection was cut once, in the middle of the spurt, and the
    // daemon went on with a new one.
    EXPECT_EQ(result["cuts"], 1);
    const Json& backEnd = result["backEnd"];
    ASSERT_EQ(backEnd.size(), 2u) << backEnd.dump();
    EXPECT_TRUE(backEnd[0]["burstEnds"].empty()) << backEnd.dump();
    EXPECT_GE(backEnd[0]["speechBytes"].get<uint64_t>(), result["cutAfterBytes"].get<uint64_t>());
    ASSERT_EQ(backEnd[1]["burstEnds"].size(), 1u) << backEnd.dump();

    // Every 10 ms of the sweep came out of group B, sample for sample; none
    // more than twice, and not too many twice.
    EXPECT_EQ(result["blocks"], kBlocks);
    EXPECT_TRUE(result["blocksMissing"].empty()) << result["blocksMissing"].dump();
    EXPECT_TRUE(result["blocksHeardMoreThanTwice"].empty()) << result["blocksHeardMoreThanTwice"].dump();
    if (answersAsItListens) {
        EXPECT_LE(repeated, repeatBound) << result["blocksRepeated"].dump();
    } else {
        // Nothing was answered before the cut: the next connection got the
        // spurt whole, and it was heard once.
        EXPECT_TRUE(result["blocksRepeated"].empty()) << result["blocksRepeated"].dump();
    }

    // What the back end was given of group A's speech, against what the
    // daemon handed over: all of it, and what it had not answered when the
    // connection went, again.
    const Json* a = findById(result["status"]["sessions"][0]["groups"], "{demo-group-a}");
    ASSERT_NE(a, nullptr);
    const uint64_t handedOver = 2 * (*a)["rxSamples"]["transferred"].get<uint64_t>();
    if (answersAsItListens) {
        EXPECT_GE(backEnd[0]["speechBytes"].get<uint64_t>() + backEnd[1]["speechBytes"].get<uint64_t>(),
                  handedOver);
    } else {
        EXPECT_EQ(backEnd[1]["burstEnds"][0].get<uint64_t>(), handedOver);
    }
}

// Stream rows: a back end answering as it listens, at once and behind by a
// lag as real translation has; the normal row answers at the burst's end.
INSTANTIATE_TEST_SUITE_P(Lags, ReconnectTrial,
                         ::testing::Values(Row{"stream", 0}, Row{"stream", 300}, Row{"stream", 1000},
                                           Row{"stream", 2500}, Row{"stream", 5000}, Row{"normal", 0}),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.mode) + "AnswerLag" +
                                    std::to_string(info.param.answerLagMs) + "ms";
                         });

} // namespace
