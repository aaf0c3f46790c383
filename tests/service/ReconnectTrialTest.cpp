// A talk spurt whose back-end connection is cut once, end to end with the
// real daemon, engine and back-end simulator: tests/service/reconnect_trial.py
// plays a 12 s sweep into group A, the simulator plays one kind of back end
// and cuts its connection at one point, and the trial counts, bit for bit,
// how often each 10 ms of the sweep comes out of every target group.
//
// A back end answers behind, by a lag that need not be constant: a
// translator that waits for the end of each sentence, one slower than real
// time, one whose targets answer at lags of their own.  When its connection
// goes, it has heard speech it has not answered yet, and those answers go
// with the connection.  Whatever the back end, every sample must be heard in
// every target group; a listener may hear again what was answered before
// the cut rather than miss a word, but no more than the burst up to the cut
// and a second (a cut inside the burst), or the burst (a cut after its end).
//
// Every back end against every cut point costs half an hour of live runs:
// the suite runs the rows below, each cut placed where it hurts its back end
// most, and tests/service/reconnect_matrix.py runs the whole matrix by hand.

#include "tests/service/ServiceTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>

namespace
{

using Json = nlohmann::json;

constexpr uint64_t kBlocks = 1200;      // the sweep in 10 ms blocks
constexpr uint64_t kBlockBytes = 160;   // one block of the back end's 16-bit speech
constexpr uint64_t kBytesPerMs = 16;    // the back end's speech: 8000 samples/s of 16 bits
constexpr uint64_t kMarginBlocks = 100; // 1 s heard twice beyond the burst up to the cut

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
    const char* backEnd; // a back end of the trial's BACK_ENDS
    const char* cut;     // a cut point: a name of CUT_POINTS, or heard-MS, end-MS, answered-MS
    const char* name;
};

std::ostream& operator<<(std::ostream& out, const Row& row)
{
    return out << row.backEnd << " back end, cut " << row.cut;
}

class ReconnectTrial : public ::testing::TestWithParam<Row>
{
};

TEST_P(ReconnectTrial, ASpurtCutFromItsBackEndIsHeardWholeInEveryGroupAndLittleOfItTwice)
{
    CORVEL_REQUIRE_DAEMON_TRIAL();
    const Row& row = GetParam();
    const bool twoTargets = std::string(row.backEnd) == "two-targets";
    const bool answersAtTheEnd = std::string(row.backEnd) == "normal";
    TestSupport::TempDir dir;
    const std::string run = dir.file("run");
    std::string output;
    const int status = ServiceTest::runDaemonTrial(
        "reconnect_trial.py", std::string("--back-end ") + row.backEnd + " --cut " + row.cut, run, output);
    ASSERT_EQ(status, 0) << output << TestSupport::readFile(run + "/daemon.log").substr(0, 20000);
    const Json result = Json::parse(TestSupport::readFile(run + "/reconnect.json"));
    SCOPED_TRACE(output);

    // Where the cut fell: inside the burst (the back end had not read its
    // end), or after it.
    EXPECT_EQ(result["cuts"], 1);
    ASSERT_TRUE(result["cut"].is_object()) << result.dump();
    const Json& at = result["cut"]["at"];
    const bool afterTheEnd = !at["msAfterEnd"].is_null();
    const uint64_t heardAtTheCut = at["heardBytes"].get<uint64_t>();
    const uint64_t repeatBound =
        afterTheEnd ? kBlocks : std::min(kBlocks, heardAtTheCut / kBlockBytes + kMarginBlocks);

    // The table of the sweep: one line per row, in the test's output and in
    // its XML record.
    std::cout << "[ reconnect ] " << row << " (" << result["cut"]["trigger"].get<std::string>() << ", heard "
              << heardAtTheCut / kBytesPerMs << " ms" << (afterTheEnd ? ", after the end" : "") << "):";
    for (const auto& [name, group] : result["groups"].items()) {
        const size_t missing = group["blocksMissing"].size();
        const size_t repeated = group["blocksRepeated"].size();
        std::cout << " " << name << " " << missing << " missing, " << repeated << " heard twice;";
        RecordProperty(name + ".blocksMissing", static_cast<int>(missing));
        RecordProperty(name + ".blocksRepeated", static_cast<int>(repeated));
    }
    std::cout << " bound " << repeatBound << " of " << kBlocks << "; spurt and translation took "
              << result["spurtSeconds"] << " s" << std::endl;
    RecordProperty("repeatBound", static_cast<int>(repeatBound));
    RecordProperty("spurtSeconds", result["spurtSeconds"].dump());

    // The connection was cut once and the daemon went on with a new one: a
    // cut inside the burst leaves its end to the second connection, which
    // gets the burst, whole or from what was not answered; after the end,
    // the second connection gets the burst again at most once.
    const Json& backEnd = result["backEndConnections"];
    ASSERT_EQ(backEnd.size(), 2u) << backEnd.dump();
    if (afterTheEnd) {
        EXPECT_EQ(backEnd[0]["burstEnds"].size(), 1u) << backEnd.dump();
        EXPECT_LE(backEnd[1]["burstEnds"].size(), 1u) << backEnd.dump();
    } else {
        EXPECT_TRUE(backEnd[0]["burstEnds"].empty()) << backEnd.dump();
        EXPECT_GE(backEnd[0]["speechBytes"].get<uint64_t>(), heardAtTheCut);
        ASSERT_EQ(backEnd[1]["burstEnds"].size(), 1u) << backEnd.dump();
    }

    // Every 10 ms of the sweep came out of every target group, sample for
    // sample; none more than twice, and no more twice than the bound.
    EXPECT_EQ(result["blocks"], kBlocks);
    ASSERT_EQ(result["groups"].size(), twoTargets ? 2u : 1u) << result["groups"].dump();
    for (const auto& [name, group] : result["groups"].items()) {
        SCOPED_TRACE("group " + name);
        EXPECT_TRUE(group["blocksMissing"].empty()) << group["blocksMissing"].dump();
        EXPECT_TRUE(group["blocksHeardMoreThanTwice"].empty()) << group["blocksHeardMoreThanTwice"].dump();
        EXPECT_LE(group["blocksRepeated"].size(), repeatBound) << group["blocksRepeated"].dump();
    }

    // What the back end was given of group A's speech, against what the
    // daemon handed over: all of it, and what was not answered when the
    // connection went, again.
    const Json* a = findById(result["status"]["sessions"][0]["groups"], "{demo-group-a}");
    ASSERT_NE(a, nullptr);
    const uint64_t handedOver = 2 * (*a)["rxSamples"]["transferred"].get<uint64_t>();
    EXPECT_GE(backEnd[0]["speechBytes"].get<uint64_t>() + backEnd[1]["speechBytes"].get<uint64_t>(), handedOver);
    if (answersAtTheEnd && !afterTheEnd) {
        // Nothing was answered before the cut: the next connection got the
        // spurt whole.
        EXPECT_EQ(backEnd[1]["burstEnds"][0].get<uint64_t>(), handedOver);
    }
}

// Every back end at least once and every kind of cut at least once, each cut
// where it hurts that back end most: early, mid-burst while answers are held
// back, during a later sentence's translation, just after the burst's end,
// and inside the last answer (after the end, for the back ends that still
// answer then).
INSTANTIATE_TEST_SUITE_P(
    BackEnds, ReconnectTrial,
    ::testing::Values(Row{"lag-0", "early", "Lag0CutEarly"}, Row{"lag-1000", "end", "Lag1000CutAfterTheEnd"},
                      Row{"lag-2500", "answer", "Lag2500CutInTheAnswer"},
                      Row{"lag-5000", "heard-9000", "Lag5000CutMidBurst"},
                      Row{"normal", "heard-9000", "AnswersAtTheEndCutMidBurst"},
                      Row{"sentence-1s-5s", "sentence", "Sentences1s5sCutInALaterSentence"},
                      Row{"sentence-1s-5s", "answer", "Sentences1s5sCutInTheLastSentence"},
                      Row{"sentence-2s-4s", "end", "Sentences2s4sCutAfterTheEnd"},
                      Row{"growing-0.4", "end", "GrowingLagCutAfterTheEnd"},
                      Row{"growing-0.4", "answer", "GrowingLagCutInTheLastAnswer"},
                      Row{"two-targets", "early", "TwoTargetsCutEarly"},
                      Row{"two-targets", "answer", "TwoTargetsCutInTheSlowerOnesLastAnswer"}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
