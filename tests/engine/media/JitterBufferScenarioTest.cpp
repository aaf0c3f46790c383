// The jitter buffer against event scripts kept as data, each with its own
// limits on what the listener would notice: delay the buffer adds, packets it
// throws away, underruns and concealment.  Limits are checked against the
// buffer's own statistics and against what the harness measured from the
// audio that came out (see JitterBufferHarness.hpp).  Time is simulated.
#include "JitterBufferHarness.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace
{

constexpr int64_t kAny = -1;

struct Limits
{
    uint64_t maxAddedDelayMs;    // the longest any packet waited in the buffer
    uint64_t maxDiscards;        // stats.packetsDiscarded
    uint64_t maxUnderruns;       // stats.underrunsTotal
    uint64_t maxConcealed;       // stats.concealedPackets
    int64_t talkSpurts;          // stats.talkSpurts, exactly (kAny: not checked)
    int64_t packetsLost;         // stats.packetsLost, exactly (kAny: not checked)
    uint64_t minHeardPercent;    // of the packets that reached the buffer
};

struct Scenario
{
    const char* name;
    const char* script;
    Limits limits;
};

// Sequence numbers near 65535 and timestamps near 2^32 appear in most
// scripts: a talker's start values are random, so any spurt may wrap.
const Scenario kScenarios[] = {
    {"steady", "start 1000 160000; stream 200; drain 10", {40, 0, 1, 0, 1, 0, 100}},
    {"steady_record_defaults", "profile jitterMinMs=100; start 1000 160000; stream 200; drain 10",
     {120, 0, 1, 0, 1, 0, 100}},
    {"wrap_16", "start 65500 1000; stream 100; drain 10", {40, 0, 1, 0, 1, 0, 100}},
    {"wrap_32", "start 100 4294962496; stream 100; drain 10", {40, 0, 1, 0, 1, 0, 100}},
    {"wrap_both_at_once", "start 65530 4294966336; stream 100; drain 10", {40, 0, 1, 0, 1, 0, 100}},
    {"loss_concealed_across_wrap", "start 65530 4294966656; stream 4; lose 3; stream 60; drain 10",
     {60, 0, 2, 3, 1, 3, 100}},
    // Gaps of 1 to 10 packets are concealed at arrival; a longer gap is
    // counted as lost when playout reaches it.
    {"loss", "start 40000 9000; stream 50; lose 1; stream 50; lose 3; stream 50; lose 15; stream 50; drain 10",
     {60, 0, 4, 4, 1, 19, 100}},
    {"duplicate", "start 1 160; stream 50; dup; stream 10; dup; dup; stream 10; drain 10",
     {40, 3, 1, 0, 1, 0, 100}},
    // A copy of a packet that was played already: discarded, never replayed.
    {"late_copies", "start 65520 0; stream 30; late 3; stream 10; late 6; stream 10; drain 10",
     {80, 2, 3, 0, 1, 0, 100}},
    // Each reversed pair: the newer packet opens a gap that is concealed at
    // once; the older one, arriving before its concealment is played, is
    // heard in its place.
    {"reorder", "start 65500 1000; stream 20; swap 10; stream 20; drain 10", {40, 0, 1, 10, 1, 0, 100}},
    {"restart_with_marker", "start 1000 5000; stream 50; restart 30000 900000; stream 50; drain 10",
     {40, 0, 2, 0, 2, 0, 98}},
    // The network swaps the first two packets of the new spurt (and of a few
    // later pairs): the marked first packet still plays ahead of the one
    // that overtook it.
    {"restart_first_pair_reordered",
     "start 65530 5000; stream 20; swap 3; restart 65534 4294967000; swap 5; stream 20; drain 10",
     {40, 0, 1, 8, 2, 0, 100}},
    // A talker that restarts from lower numbers without a marker is caught
    // by the range rule.
    {"restart_backwards_without_marker", "start 5000 500000; stream 50; jump -1000 -200000; stream 50; drain 10",
     {40, 0, 2, 0, 2, 0, 98}},
    // Forward jumps are the same talk spurt going on.
    {"jump_forward", "start 100 1000; stream 30; jump 1000 160000; stream 30; drain 10", {40, 0, 2, 0, 1, 1000, 100}},
    {"jump_half_sequence_space", "start 100 1000; stream 30; jump 32767 0; stream 30; drain 10",
     {40, 0, 2, 0, 2, kAny, 98}},
    {"jump_half_timestamp_space", "start 100 1000; stream 30; jump 0 2147483488; stream 30; drain 10",
     {40, 0, 2, 0, 2, 0, 98}},
    // The talker goes quiet (no packets, its clock runs on) and resumes.
    {"pause_and_resume", "start 65000 4294960000; stream 40; pause 25; stream 40; drain 10",
     {40, 0, 2, 0, 1, 0, 100}},
    // 200 ms of packets held back in the network arrive in one burst.
    {"delay_spike", "start 65530 0; stream 50; hold 10; stream 100; drain 10", {240, 0, 2, 0, 1, 0, 100}},
    // Standard mode trims a queue that grew after a burst back to its targets;
    // what it trims arrived, so nothing counts as lost.
    {"burst_trimmed", "start 200 0; stream 10; burst 150; stream 300; drain 100", {400, 0, 1, 0, 1, 0, 65}},
    // Release-on-TX-end never trims below the overflow limit: nothing is lost.
    {"burst_kept_release_on_tx_end", "profile mode=2; start 200 0; stream 10; burst 150; stream 300; drain 200",
     {3100, 0, 1, 0, 1, 0, 100}},
    // Past the overflow limit the front of the queue is cut (not lost either).
    {"overflow", "profile jitterMaxMs=1000 mode=2; start 65000 0; stream 5; burst 100; poll 2; drain 60",
     {1100, 0, 1, 0, 1, 0, 40}},
};

std::string describe(const JitterBufferHarness& harness)
{
    const auto& s = harness.buffer().stats();
    const auto& o = harness.outcome();
    char text[512];
    std::snprintf(text, sizeof(text),
                  "maxAddedDelayMs=%lu p95=%lu discards=%lu underrunsTotal=%lu concealed=%lu talkSpurts=%lu "
                  "packetsLost=%lu heard=%lu/%lu concealedHeard=%lu disorder=%lu trimmed=%lu",
                  static_cast<unsigned long>(o.maxAddedDelayMs()),
                  static_cast<unsigned long>(o.percentileAddedDelayMs(95)),
                  static_cast<unsigned long>(s.packetsDiscarded), static_cast<unsigned long>(s.underrunsTotal),
                  static_cast<unsigned long>(s.concealedPackets), static_cast<unsigned long>(s.talkSpurts),
                  static_cast<unsigned long>(s.packetsLost), static_cast<unsigned long>(o.heard),
                  static_cast<unsigned long>(o.sent), static_cast<unsigned long>(o.concealedHeard),
                  static_cast<unsigned long>(o.disorder), static_cast<unsigned long>(s.samplesTrimmed));
    return text;
}

class JitterBufferScenarioTest : public ::testing::TestWithParam<Scenario>
{
};

TEST_P(JitterBufferScenarioTest, StaysWithinItsLimits)
{
    const Scenario& scenario = GetParam();
    JitterBufferHarness harness;
    ASSERT_TRUE(harness.run(scenario.script)) << harness.error();
    const auto& stats = harness.buffer().stats();
    const auto& outcome = harness.outcome();
    const Limits& limits = scenario.limits;
    SCOPED_TRACE(describe(harness));

    // Audio never plays twice or backwards, whatever arrived.
    EXPECT_EQ(outcome.disorder, 0u);
    EXPECT_LE(outcome.maxAddedDelayMs(), limits.maxAddedDelayMs);
    EXPECT_LE(stats.packetsDiscarded, limits.maxDiscards);
    EXPECT_LE(stats.underrunsTotal, limits.maxUnderruns);
    EXPECT_LE(stats.concealedPackets, limits.maxConcealed);
    if (limits.talkSpurts != kAny) {
        EXPECT_EQ(stats.talkSpurts, static_cast<uint64_t>(limits.talkSpurts));
    }
    if (limits.packetsLost != kAny) {
        EXPECT_EQ(stats.packetsLost, static_cast<uint64_t>(limits.packetsLost));
    }
    ASSERT_GT(outcome.sent, 0u);
    EXPECT_GE(outcome.heard * 100 / outcome.sent, limits.minHeardPercent);
    // Every concealment packet queued was heard (none is dropped unplayed
    // unless a new spurt or a trim took it).
    EXPECT_LE(outcome.concealedHeard, stats.concealedPackets);
    // After the drain the buffer holds nothing.
    EXPECT_EQ(harness.buffer().samplesInQueue(), 0u);
    std::printf("%s: %s\n", scenario.name, describe(harness).c_str());
    if (::testing::Test::HasFailure()) {
        std::printf("%s", harness.trace().c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Scripts, JitterBufferScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

} // namespace
