// Talk spurts whose back-end connection is cut, end to end with the real
// daemon, engine and back-end simulator: tests/service/reconnect_trial.py
// plays a sweep into group A, in one talk spurt or several, with or without
// a pause inside; the simulator plays one kind of back end and cuts its
// connection at one point, and, for some rows, the daemon's next connection
// once more while it answers again; and the trial counts, bit for bit, how
// often each 10 ms of the sweep comes out of every target group.
//
// A back end answers behind, by a lag that need not be constant: a
// translator that waits for the end of each sentence, one slower than real
// time, one whose targets answer at lags of their own, one that keeps the
// talker's pauses as pauses in its answer.  When its connection goes, it has
// heard speech it has not answered yet, and those answers go with the
// connection.  Whatever the back end, every sample must be heard in every
// target group, and every burst the next connection gets must be a whole
// one.  A listener may hear again, rather than miss a word, what the back
// end had answered before a cut of what the daemon may still keep then: the
// burst under way up to the cut and a second, the bursts that ended within
// the keep bound, whole, but not one a back end that answers at once had
// answered well before the cut, nor one any back end had answered and then,
// alive, stayed quiet long after; the trial works that bound out for each
// row from the back end's event log.
//
// A back end may also hang, then die and restart, or sit behind a network
// path that dies without a word and comes back to a restarted back end: it
// showed no sign of life meanwhile, so it was never seen to be done, and the
// next connection must get the burst again.
//
// Every back end against every cut point costs over an hour of live runs:
// the suite runs the rows below, each cut placed where it hurts its back end
// most, and tests/service/reconnect_matrix.py runs the whole matrix by hand.

#include "tests/service/ServiceTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>

namespace
{

using Json = nlohmann::json;

constexpr uint64_t kBytesPerMs = 16; // the back end's speech: 8000 samples/s of 16 bits

const Json* findById(const Json& list, const std::string& id)
{
    for (const Json& item : list) {
        if (item.value("id", "") == id) {
            return &item;
        }
    }
    return nullptr;
}

uint64_t sumOf(const Json& list, size_t from = 0)
{
    uint64_t sum = 0;
    for (size_t i = from; i < list.size(); ++i) {
        sum += list[i].get<uint64_t>();
    }
    return sum;
}

struct Row
{
    const char* backEnd; // a back end of the trial's BACK_ENDS
    const char* cut;     // a cut point: a name of CUT_POINTS, or as the trial writes one
    const char* talk;    // a talk of the trial's TALKS
    size_t cuts;         // the connections the cut point cuts
    const char* name;
    // For a row whose bound rests on how the back end split the talk: the
    // bursts it had seen end on the cut connection by the cut, and how many
    // of them the daemon may still keep then (-1: not pinned).
    int endedBursts = -1;
    int keptBursts = -1;
};

std::ostream& operator<<(std::ostream& out, const Row& row)
{
    return out << row.backEnd << " back end, " << row.talk << ", cut " << row.cut;
}

class ReconnectTrial : public ::testing::TestWithParam<Row>
{
};

// One talk spurt: every burst any connection got is the spurt whole, byte
// for byte in length, never a part of it.  A cut inside it leaves its end to
// the next connection; after its end, the next connection gets it again at
// most once, and not at all once the daemon had let it go.
void expectOneBurstWrittenWhole(const Json& cuts, const Json& backEnd, uint64_t handedOver)
{
    for (const Json& connection : backEnd) {
        for (const Json& end : connection["burstEnds"]) {
            EXPECT_EQ(end.get<uint64_t>(), handedOver) << backEnd.dump();
        }
    }
    for (size_t k = 0; k < cuts.size(); ++k) {
        SCOPED_TRACE("cut " + std::to_string(k + 1));
        const Json& cut = cuts[k];
        const Json& after = backEnd[k + 1]["burstEnds"];
        if (cut["inBurst"].get<bool>()) {
            EXPECT_TRUE(backEnd[k]["burstEnds"].empty()) << backEnd.dump();
            const bool nextCutInside = k + 1 < cuts.size() && cuts[k + 1]["inBurst"].get<bool>();
            EXPECT_EQ(after.size(), nextCutInside ? 0u : 1u) << backEnd.dump();
        } else {
            EXPECT_EQ(backEnd[k]["burstEnds"].size(), 1u) << backEnd.dump();
            ASSERT_EQ(cut["endedBursts"].size(), 1u) << cut.dump();
            const bool mayRepeat = cut["endedBursts"][0]["mayRepeat"].get<bool>();
            if (cut.value("mustRepeat", false)) {
                // The back end still owed answers when it fell silent.
                EXPECT_EQ(after.size(), 1u) << backEnd.dump() << cut.dump();
            } else {
                EXPECT_LE(after.size(), mayRepeat ? 1u : 0u) << backEnd.dump() << cut.dump();
            }
        }
    }
}

// Several talk spurts, one cut: of the bursts that had ended, the next
// connection gets again no more than the daemon may still keep, the newest
// ones, oldest first and each whole; then the rest of the talk, the burst
// under way from its start.  Each burst written once, apart from those,
// adds up to what the pump handed over.
void expectBurstsWrittenWholeOnce(const Json& cuts, const Json& backEnd, uint64_t bursts, uint64_t handedOver)
{
    ASSERT_EQ(cuts.size(), 1u) << cuts.dump();
    const Json& first = backEnd[0]["burstEnds"];
    const Json& second = backEnd[1]["burstEnds"];
    ASSERT_LE(first.size(), bursts) << backEnd.dump();
    const size_t afterTheCut = bursts - first.size();
    ASSERT_GE(second.size(), afterTheCut) << backEnd.dump();
    const size_t resent = second.size() - afterTheCut;
    size_t mayRepeat = 0;
    for (const Json& burst : cuts[0]["endedBursts"]) {
        mayRepeat += burst["mayRepeat"].get<bool>() ? 1 : 0;
    }
    EXPECT_LE(resent, mayRepeat) << backEnd.dump() << cuts.dump();
    for (size_t i = 0; resent <= first.size() && i < resent; ++i) {
        EXPECT_EQ(second[i], first[first.size() - resent + i]) << "burst " << i << " again: " << backEnd.dump();
    }
    EXPECT_EQ(sumOf(first) + sumOf(second, resent), handedOver) << backEnd.dump();
}

TEST_P(ReconnectTrial, TalkCutFromItsBackEndIsHeardWholeInEveryGroupAndLittleOfItTwice)
{
    CORVEL_REQUIRE_DAEMON_TRIAL();
    const Row& row = GetParam();
    const bool twoTargets = std::string(row.backEnd) == "two-targets";
    TestSupport::TempDir dir;
    const std::string run = dir.file("run");
    std::string output;
    const auto began = std::chrono::steady_clock::now();
    const int status = ServiceTest::runDaemonTrial(
        "reconnect_trial.py",
        std::string("--back-end ") + row.backEnd + " --cut " + row.cut + " --talk " + row.talk, run, output);
    const auto wallSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    ASSERT_EQ(status, 0) << output << TestSupport::readFile(run + "/daemon.log").substr(0, 20000);
    const Json result = Json::parse(TestSupport::readFile(run + "/reconnect.json"));
    SCOPED_TRACE(output);
    const Json& cuts = result["cutList"];

    // The table of the sweep: one line per row, in the test's output and in
    // its XML record.
    std::cout << "[ reconnect ] " << row << " (";
    for (const Json& cut : cuts) {
        std::cout << cut["trigger"].get<std::string>() << " on burst " << cut["burst"] << ", "
                  << (cut["inBurst"].get<bool>()
                          ? "heard " + std::to_string(cut["heardBytes"].get<uint64_t>() / kBytesPerMs) + " ms"
                          : "after its end")
                  << "; ";
    }
    std::cout << result["blocks"] << " blocks, " << result["blocksSilent"] << " silent left out):";
    for (const auto& [name, group] : result["groups"].items()) {
        const size_t missing = group["blocksMissing"].size();
        const size_t repeated = group["blocksRepeated"].size();
        std::cout << " " << name << " " << missing << " missing, " << repeated << " heard twice, bound "
                  << group["repeatBound"] << ";";
        RecordProperty(name + ".blocksMissing", static_cast<int>(missing));
        RecordProperty(name + ".blocksRepeated", static_cast<int>(repeated));
        RecordProperty(name + ".repeatBound", group["repeatBound"].get<int>());
    }
    const Json& fault = result["fault"];
    if (fault.is_object() && fault.value("kind", "") == "blackhole") {
        // Each proxy client (group A's, group B's) notices on its own.
        std::cout << " path dead " << fault["deadMs"] << " ms from " << fault["diedAfterSpurtMs"]
                  << " ms after the spurt, noticed by the daemon after";
        std::string separator = " ";
        for (const Json& notice : fault["noticed"]) {
            std::cout << separator << notice["afterMs"] << " ms";
            separator = ", ";
        }
        std::cout << (fault["noticed"].empty() ? " never;" : ";");
        if (!fault["noticed"].empty()) {
            RecordProperty("deadPathNoticedAfterMs", fault["noticed"][0]["afterMs"].get<int>());
        }
    }
    std::cout << " spurt and translation took " << result["spurtSeconds"] << " s, the row " << wallSeconds << " s"
              << std::endl;
    RecordProperty("spurtSeconds", result["spurtSeconds"].dump());
    RecordProperty("wallSeconds", static_cast<int>(wallSeconds));

    // Each cut struck, each on the connection the daemon made after the one
    // before: a second cut on its reconnect.
    const Json& backEnd = result["backEndConnections"];
    ASSERT_EQ(cuts.size(), row.cuts) << cuts.dump();
    ASSERT_EQ(backEnd.size(), row.cuts + 1) << backEnd.dump();
    for (size_t k = 0; k < cuts.size(); ++k) {
        EXPECT_EQ(cuts[k]["conn"], backEnd[k]["conn"]) << cuts.dump() << backEnd.dump();
    }

    // What each connection was given of group A's speech, against what the
    // pump handed over.
    const Json* a = findById(result["status"]["sessions"][0]["groups"], "{demo-group-a}");
    ASSERT_NE(a, nullptr);
    const uint64_t handedOver = 2 * (*a)["rxSamples"]["transferred"].get<uint64_t>();
    const uint64_t bursts = result["talk"]["bursts"].get<uint64_t>();
    if (bursts == 1) {
        expectOneBurstWrittenWhole(cuts, backEnd, handedOver);
    } else {
        expectBurstsWrittenWholeOnce(cuts, backEnd, bursts, handedOver);
    }
    if (row.endedBursts >= 0) {
        const Json& ended = cuts[0]["endedBursts"];
        int kept = 0;
        for (const Json& burst : ended) {
            kept += burst["mayRepeat"].get<bool>() ? 1 : 0;
        }
        EXPECT_EQ(ended.size(), static_cast<size_t>(row.endedBursts)) << cuts.dump();
        EXPECT_EQ(kept, row.keptBursts) << cuts.dump();
    }

    // Every 10 ms of the sweep came out of every target group, sample for
    // sample; none more than twice (unless two cuts each had it answered),
    // and no more twice than the row's bound.
    ASSERT_EQ(result["groups"].size(), twoTargets ? 2u : 1u) << result["groups"].dump();
    for (const auto& [name, group] : result["groups"].items()) {
        SCOPED_TRACE("group " + name);
        EXPECT_TRUE(group["blocksMissing"].empty()) << group["blocksMissing"].dump();
        EXPECT_LE(group["blocksHeardMoreThanTwice"].size(), group["moreThanTwiceBound"].get<size_t>())
            << group["blocksHeardMoreThanTwice"].dump();
        EXPECT_LE(group["blocksRepeated"].size(), group["repeatBound"].get<size_t>())
            << group["blocksRepeated"].dump() << cuts.dump();
    }
}

// Every back end at least once and every kind of cut at least once, each cut
// where it hurts that back end most: early, mid-burst while answers are held
// back, during a later sentence's translation, just after the burst's end,
// inside the last answer (after the end, for the back ends that still
// answer then), inside a pause of the answer, between two sentences'
// translations, long after a prompt answer, during the resend, late in a
// run of bursts, a hang and a dead path while answers are still owed, and
// long after a talk with a silent key-up in it.
INSTANTIATE_TEST_SUITE_P(
    BackEnds, ReconnectTrial,
    ::testing::Values(
        Row{"lag-0", "early", "sweep", 1, "Lag0CutEarly"},
        Row{"lag-1000", "end", "sweep", 1, "Lag1000CutAfterTheEnd"},
        Row{"lag-2500", "answer", "sweep", 1, "Lag2500CutInTheAnswer"},
        Row{"lag-5000", "heard-9000", "sweep", 1, "Lag5000CutMidBurst"},
        Row{"normal", "heard-9000", "sweep", 1, "AnswersAtTheEndCutMidBurst"},
        Row{"sentence-1s-5s", "sentence", "sweep", 1, "Sentences1s5sCutInALaterSentence"},
        Row{"sentence-1s-5s", "answer", "sweep", 1, "Sentences1s5sCutInTheLastSentence"},
        Row{"sentence-2s-4s", "end", "sweep", 1, "Sentences2s4sCutAfterTheEnd"},
        Row{"growing-0.4", "end", "sweep", 1, "GrowingLagCutAfterTheEnd"},
        Row{"growing-0.4", "answer", "sweep", 1, "GrowingLagCutInTheLastAnswer"},
        Row{"two-targets", "early", "sweep", 1, "TwoTargetsCutEarly"},
        Row{"two-targets", "answer", "sweep", 1, "TwoTargetsCutInTheSlowerOnesLastAnswer"},
        // The talker's pause before its last half second is a pause in the
        // answer of 3 s, after the burst's end for a back end 6 s behind;
        // a translator whose last sentence is longer falls quiet about 5 s
        // between the second sentence's translation and the last one's.
        // Both quiets are longer than 2 s after an answer that came after the
        // end: the cut falls inside them, before the last words are answered.
        Row{"pause-6000", "answer-pause", "pause", 1, "Pause6000CutInTheAnswersPauseAfterTheEnd"},
        Row{"sentence-6s-last-longer", "between-sentences", "sweep", 1,
            "Sentences6sCutBeforeTheLongerLastOne"},
        Row{"lag-2500", "again", "sweep", 2, "Lag2500CutMidBurstAndAgainDuringTheResend"},
        // Bursts whose answers, 5 s behind, run on into the next burst; the
        // back end leaves the silence around each unanswered, so what it had
        // answered by the cut is sweep alone and bounds the repeat closely.
        Row{"pause-5000", "fifth", "bursts", 1, "Pause5000BurstsBackToBackCutInTheFifth"},
        Row{"lag-0", "fifth", "busy", 1, "Lag0BusyGroupCutInTheFifthBurst"},
        Row{"lag-0", "late", "sweep", 1, "Lag0CutLongAfterTheEnd"},
        // The back end hangs 0.3 s after the burst's end with answers still
        // held back, for 10 s, then restarts: its silence is no sign that it
        // was done.
        Row{"lag-1000", "hang", "sweep", 1, "Lag1000HangsAfterTheEndThenRestarts"},
        Row{"lag-3000", "hang", "sweep", 1, "Lag3000HangsAfterTheEndThenRestarts"},
        // The path to the back end dies silently (no FIN, no reset, no ICMP)
        // after the talker stopped, while the answer is still coming, and
        // comes back 20 s later to a restarted back end.
        Row{"lag-1000", "dead-path", "sweep", 1, "Lag1000PathDiesSilentlyAfterTheSpurt"},
        Row{"lag-3000", "dead-path-late", "sweep", 1, "Lag3000PathDiesSilentlyLaterAfterTheSpurt"},
        // Each talker keys up within the end hold, so the daemon starts a
        // burst with no end to the one before; a back end that takes each
        // start for a new burst has ended seven by the cut in the eighth and
        // answered all but the last at once: the daemon keeps the seventh
        // and the eighth, not the run of them.
        Row{"lag-0-split", "eighth", "busy-close", 1, "Lag0BurstsInsideTheEndHoldCutInTheEighth", 7, 1},
        // A key-up of silence among the bursts gets no answer, and needs
        // none: 20 s after the last burst, all answered, nothing goes again.
        Row{"pause-1000", "sixth-long-after", "key-up", 1, "Pause1000SilentKeyUpCutLongAfterTheLast", 6, 0}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
