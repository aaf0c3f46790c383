// One group's traffic never harms another: a bounded receive backlog, a
// bounded share of the RTP pool for each group's talkers with a reserve that
// receive traffic cannot take, talker retirement that costs only the talkers
// it retires, expiry sweeps split into bounded tasks, and transmit frames
// that get no packet leaving a visible gap.  Datagrams are handed to the
// groups as their connection's reader would; the clock and the tick are the
// test's own.
#include "engine/media/PacketShare.hpp"
#include "engine/media/RtpHeaderExtension.hpp"
#include "runtime/ReferencedBuffer.hpp"
#include "tests/engine/groups/FloodTestSupport.hpp"
#include "tests/engine/groups/TxTestSupport.hpp"
#include "tests/engine/groups/WireBytes.hpp"
#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

using namespace GroupTest;

namespace
{

using WireBytes::Bytes;
using WireBytes::put16;
using WireBytes::put32;

// The engine's pool arrangement in small: an RTP pool with an active limit,
// the receive share every group draws from (the limit less an eighth kept
// for transmit), a per-group share, and a switch that refuses the next few
// packets as an exhausted pool would.
class IsolationEngine : public TxEngine
{
public:
    static constexpr uint64_t kPoolLimit = 512;

    IsolationEngine()
    {
        rtpPool.setMaxActiveObjects(kPoolLimit);
        policy.internals.rtpExpirationCheckIntervalMs = 20;
    }
    // The groups' tasks call the overrides below: stop them before the
    // shares go.
    ~IsolationEngine() override { shutDown(); }
    PacketShare* receivePacketShare() override { return receiveShare.get(); }
    size_t groupRxPacketShare() override { return groupShare; }
    IPooledPacket* allocateGroupPacket(int type) override
    {
        if (refuseNext > 0) {
            --refuseNext;
            return nullptr;
        }
        return TxEngine::allocateGroupPacket(type);
    }

    HeldReference<PacketShare> receiveShare =
        HeldReference<PacketShare>::adopt(new PacketShare(kPoolLimit - kPoolLimit / 8));
    size_t groupShare = 96;
    std::atomic<int> refuseNext{0};
};

class GroupIsolationTest : public ::testing::Test
{
protected:
    void deliver(Group& group, const Bytes& datagram)
    {
        group.onPacketReceived(0, engine.allocateInboundPacketBuffer(datagram.data(), datagram.size()));
    }

    std::promise<void> blockQueue() { return GroupTest::blockQueue(engine.queue); }

    template <typename Done>
    void waitFor(Done done)
    {
        // Bounded only so that a fault ends the test; nothing is timed.
        for (int i = 0; i < 20000 && !done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    IsolationEngine engine;
};

TEST(PacketShareTest, TakesFromItselfAndItsParentOrFromNeither)
{
    auto parent = HeldReference<PacketShare>::adopt(new PacketShare(3));
    auto a = HeldReference<PacketShare>::adopt(new PacketShare(2, parent.get()));
    auto b = HeldReference<PacketShare>::adopt(new PacketShare(2, parent.get()));
    struct Step
    {
        PacketShare* share;
        bool give;
        bool expected;
        uint64_t parentHeld;
    } steps[] = {
        {a.get(), false, true, 1},  {a.get(), false, true, 2},
        {a.get(), false, false, 2},  // a is full
        {b.get(), false, true, 3},
        {b.get(), false, false, 3},  // the parent is full, b is not
        {a.get(), true, true, 2},   {b.get(), false, true, 3},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        if (s.give) {
            s.share->give();
        } else {
            EXPECT_EQ(s.share->take(), s.expected) << "step " << i;
        }
        EXPECT_EQ(parent->held(), s.parentHeld) << "step " << i;
    }
    EXPECT_EQ(a->held(), 1u);
    EXPECT_EQ(b->held(), 2u);
    EXPECT_EQ(a->denials(), 1u);
    EXPECT_EQ(b->denials(), 1u);
    EXPECT_EQ(parent->denials(), 1u);
}

// A packet that outlives the share's owner keeps the share alive and gives
// its slot back when it returns to its pool.
TEST(PacketShareTest, PacketGivesItsSlotBackWhenReleasedOrDestroyed)
{
    ThreadsafeObjectPool<RtpPacket> pool;
    auto share = HeldReference<PacketShare>::adopt(new PacketShare(4));
    PacketShare* raw = share.get();
    raw->addRef();  // the test's own look after the owner lets go
    RtpPacket* pooled = pool.get();
    auto* loose = new RtpPacket();
    for (RtpPacket* packet : {pooled, loose}) {
        ASSERT_TRUE(raw->take());
        packet->chargeTo(raw);
    }
    share = {};
    EXPECT_EQ(raw->held(), 2u);
    pooled->releaseToPool();
    EXPECT_EQ(raw->held(), 1u);
    delete loose;
    EXPECT_EQ(raw->held(), 0u);
    EXPECT_EQ(raw->getReferenceCount(), 1);
    raw->release();
}

TEST_F(GroupIsolationTest, ABusyQueueHoldsAtMostTheBacklogAndCountsTheRest)
{
    CapturingLogger logger;
    // A raw group: every datagram it processes is delivered, none an error.
    auto config = TestEngine::audioGroup(5100, "{flooded}");
    config.type = ConfigurationObjects::Group::gtRaw;
    auto group = joinBlackholeGroup(engine, config);
    const uint64_t packetsBefore = group->rxTraffic().packets;
    const uint32_t extra = 136;
    {
        auto release = blockQueue();
        for (uint32_t i = 0; i < Group::kMaxPendingRxDatagrams + extra; ++i) {
            deliver(*group.get(), floodPcmu(7, static_cast<uint16_t>(i + 1)));
        }
        EXPECT_EQ(group->rxBacklogDrops(), extra);
        release.set_value();
    }
    engine.drain();
    EXPECT_EQ(group->rxTraffic().packets - packetsBefore, Group::kMaxPendingRxDatagrams);
    EXPECT_EQ(group->rxTraffic().errors, extra);
    EXPECT_EQ(logger.countContaining("receive backlog of 256 datagrams full - 136 dropped so far"), 1u);

    // A second overload within the minute is counted, not logged again.
    {
        auto release = blockQueue();
        for (uint32_t i = 0; i < Group::kMaxPendingRxDatagrams + 1; ++i) {
            deliver(*group.get(), floodPcmu(7, static_cast<uint16_t>(1000 + i)));
        }
        release.set_value();
    }
    engine.drain();
    EXPECT_EQ(group->rxBacklogDrops(), extra + 1);
    EXPECT_EQ(group->rxTraffic().errors, extra + 1);
    EXPECT_EQ(logger.countContaining("receive backlog of"), 1u);
}

// Receive tasks destroyed unrun (the group's tasks removed at a stop) give
// their backlog places back.
TEST_F(GroupIsolationTest, BacklogPlacesComeBackWhenTasksAreDroppedUnrun)
{
    auto group = joinBlackholeGroup(engine, TestEngine::audioGroup(5101, "{dropped}"));
    {
        auto release = blockQueue();
        for (uint32_t i = 0; i < Group::kMaxPendingRxDatagrams; ++i) {
            deliver(*group.get(), floodPcmu(7, static_cast<uint16_t>(i + 1)));
        }
        engine.queue.removeTasksWithTag(group.get());
        release.set_value();
    }
    engine.drain();
    const uint64_t before = group->rxTraffic().packets;
    for (uint32_t i = 0; i < Group::kMaxPendingRxDatagrams; ++i) {
        deliver(*group.get(), floodPcmu(7, static_cast<uint16_t>(500 + i)));
    }
    engine.drain();
    EXPECT_EQ(group->rxBacklogDrops(), 0u);
    EXPECT_EQ(group->rxTraffic().packets - before, Group::kMaxPendingRxDatagrams);
}

// Talkers nobody plays out fill their jitter buffers: a group's talkers stop
// at the group's share, counted as packet allocation failures, and the
// packets come back when the talkers go.
TEST_F(GroupIsolationTest, TalkersHoldAtMostTheGroupsShareOfThePool)
{
    engine.groupShare = 40;
    auto group = joinBlackholeGroup(engine, TestEngine::audioGroup(5102, "{greedy}"));
    for (uint16_t seq = 1; seq <= 200; ++seq) {
        deliver(*group.get(), floodPcmu(0x100 + seq % 3, seq));
        if (seq % 32 == 0) {
            engine.drain();
        }
    }
    engine.drain();
    EXPECT_LE(group->rxPacketsHeld(), 40u);
    EXPECT_GT(group->rxPacketShareDenials(), 0u);
    EXPECT_EQ(group->healthReport().inboundRtpPacketAllocationFailures, group->rxPacketShareDenials());
    EXPECT_EQ(engine.receiveShare->held(), group->rxPacketsHeld());
    engine.onQueue([&] { group->leave(false); });
    EXPECT_EQ(group->rxPacketsHeld(), 0u);
    EXPECT_EQ(engine.receiveShare->held(), 0u);
}

// The retired talker closest to its expiry makes room for a new one, also
// when retirement order and expiry order differ.
TEST_F(GroupIsolationTest, TalkerLimitEvictsTheRetiredTalkerClosestToExpiry)
{
    // Retirement here is the test's alone: no expiry check runs meanwhile.
    engine.policy.internals.rtpExpirationCheckIntervalMs = 3'600'000;
    auto group = joinBlackholeGroup(engine, TestEngine::audioGroup(5103, "{churn}"));
    group->setMaxTalkers(3);
    const uint64_t lifetime = static_cast<uint64_t>(group->configuration().rtpProfile.zombieLifetimeMs);
    const uint64_t base = 50'000'000;
    for (uint32_t ssrc : {0xA, 0xB, 0xC}) {
        deliver(*group.get(), floodPcmu(ssrc, 1));
    }
    engine.drain();
    ASSERT_EQ(group->activeTalkerCount(), 3u);
    // Retired at 3000, 1000 and 2000 ms: B expires first.
    for (auto [ssrc, at] : {std::pair{0xAu, 3000u}, {0xBu, 1000u}, {0xCu, 2000u}}) {
        engine.clockMs = base + at;
        engine.onQueue([&, ssrc = ssrc] { group->notifyInboundRtpProcessorDrained(ssrc); });
    }
    ASSERT_EQ(group->zombieTalkerCount(), 3u);
    deliver(*group.get(), floodPcmu(0xD, 1));
    engine.drain();
    EXPECT_EQ(group->activeTalkerCount(), 1u);
    EXPECT_EQ(group->zombieTalkerCount(), 2u);
    // Just before C's expiry nothing is due: B was the one evicted.
    engine.clockMs = base + 2000 + lifetime - 1;
    engine.onQueue([&] { group->performHousekeeping(); });
    EXPECT_EQ(group->zombieTalkerCount(), 2u);
    engine.clockMs = base + 2000 + lifetime;
    engine.onQueue([&] { group->performHousekeeping(); });
    EXPECT_EQ(group->zombieTalkerCount(), 1u);
    engine.clockMs = base + 3000 + lifetime;
    engine.onQueue([&] { group->performHousekeeping(); });
    EXPECT_EQ(group->zombieTalkerCount(), 0u);
}

// A main queue held up past a talker's inactivity limit is not a silence of
// the talker: the datagrams that arrived meanwhile count before an expiry
// check judges it, so its transmission stays one talker and one reception
// instead of a retired talker heard again.  The talkers' clock is the real
// one, so the stall is real: long enough for two checks and for a released
// talker to have aged away.
TEST_F(GroupIsolationTest, AStalledQueueDoesNotRetireATalkerWhoseDatagramsWait)
{
    engine.queue.setCountByName(true);
    auto config = TestEngine::audioGroup(5105, "{stalled}");
    constexpr int kInactivityMs = 300;
    config.rtpProfile.inboundProcessorInactivityMs = kInactivityMs;
    auto group = joinBlackholeGroup(engine, config);
    for (uint16_t seq = 1; seq <= 5; ++seq) {
        deliver(*group.get(), floodPcmu(0x51, seq));
    }
    engine.drain();
    const auto lastHeard = std::chrono::steady_clock::now();
    ASSERT_EQ(group->activeTalkerCount(), 1u);
    const size_t rxStarts = engine.count("onGroupRxStarted");
    const uint64_t packets = group->rxTraffic().packets;
    const auto checksQueued = [&] {
        uint64_t n = 0;
        for (const auto& [name, count] : engine.queue.getFunctionCounts()) {
            n += name.find("checkForExpiredInbounds") != std::string::npos ? count : 0;
        }
        return n;
    };
    {
        auto release = blockQueue();
        // Two checks (the first releases a talker with queued audio, the
        // second retires it once it is five limits old) wait ahead of the
        // datagrams that arrive during the stall.
        const uint64_t before = checksQueued();
        waitFor([&] { return checksQueued() >= before + 2; });
        ASSERT_GE(checksQueued(), before + 2);
        std::this_thread::sleep_until(lastHeard + std::chrono::milliseconds(6 * kInactivityMs));
        for (uint16_t seq = 6; seq <= 10; ++seq) {
            deliver(*group.get(), floodPcmu(0x51, seq));
        }
        release.set_value();
    }
    engine.drain();
    size_t active = 0;
    size_t retired = 0;
    engine.onQueue([&] {
        active = group->activeTalkerCount();
        retired = group->zombieTalkerCount();
    });
    EXPECT_EQ(group->rxTraffic().packets - packets, 5u);
    EXPECT_EQ(active, 1u);
    EXPECT_EQ(retired, 0u);
    EXPECT_EQ(engine.count("onGroupRxStarted"), rxStarts);
    EXPECT_EQ(engine.count("onGroupRxEnded"), 0u);
}

// PCMU from ssrc carrying the talker extension: its priority and, when
// ended, the end of its transmission.
Bytes pcmuTalker(uint32_t ssrc, uint16_t seq, uint8_t priority, bool ended)
{
    Bytes b{0x90, 0};
    put16(b, seq);
    put32(b, 160u * seq);
    put32(b, ssrc);
    put16(b, RtpHeaderExtension::kProfile);
    put16(b, 1);
    put16(b, ended ? RtpHeaderExtension::kFlagEnd : 0);
    b.push_back(priority);
    b.push_back(0);
    b.insert(b.end(), 160, 0xFF);
    return b;
}

class TalkerChurnTest : public GroupIsolationTest
{
protected:
    TalkerChurnTest()
    {
        // Retirement here is the test's alone: no expiry check runs, and
        // the pool holds every talker's packets.
        engine.policy.internals.rtpExpirationCheckIntervalMs = 3'600'000;
        engine.rtpPool.setMaxActiveObjects(4096);
        engine.receiveShare = HeldReference<PacketShare>::adopt(new PacketShare(2048));
        engine.groupShare = 2048;
    }

    // Each talker speaks at its priority; ended talkers also end their
    // transmission.
    void speak(Group& group, const std::vector<std::pair<uint32_t, uint8_t>>& talkers, bool ended)
    {
        size_t sent = 0;
        for (auto [ssrc, priority] : talkers) {
            deliver(group, pcmuTalker(ssrc, 1, priority, false));
            if (ended) {
                deliver(group, pcmuTalker(ssrc, 2, priority, true));
            }
            // Stay within the group's receive backlog.
            if (++sent % 32 == 0) {
                engine.drain();
            }
        }
        engine.drain();
    }

    void retire(Group& group, uint32_t ssrc)
    {
        engine.onQueue([&group, ssrc] { group.notifyInboundRtpProcessorDrained(ssrc); });
    }

    // Talker 0xA, talking again (sequence 3 delivered), gets the drained
    // notice of its ended transmission: it stays; its own end (sequence 4)
    // and that end's notice retire it.
    void expectTheOldNoticeSparesItUntilItsOwnEnd(Group& group)
    {
        retire(group, 0xA);
        EXPECT_EQ(group.activeTalkerCount(), 1u);
        EXPECT_EQ(group.zombieTalkerCount(), 0u);
        deliver(group, pcmuTalker(0xA, 4, 4, true));
        engine.drain();
        retire(group, 0xA);
        EXPECT_EQ(group.activeTalkerCount(), 0u);
        EXPECT_EQ(group.zombieTalkerCount(), 1u);
    }
};

// A drained talker's retirement costs the same with 10 talkers as with 256:
// no pass over the table unless the talker list held it, and the end of
// reception still comes once, with the last talker on the speaker.
TEST_F(TalkerChurnTest, DrainedRetirementPassesOverTheTableOnlyWhenItChangesAReport)
{
    struct Case
    {
        size_t talkers;
        bool ended;  // the talkers ended their transmissions before draining
    } cases[] = {{10, true}, {100, true}, {256, true}, {10, false}, {100, false}};
    uint16_t port = 5110;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.talkers << (c.ended ? " ended" : " live") << " talkers");
        auto group = joinBlackholeGroup(engine, TestEngine::audioGroup(port++, "{churn}"));
        std::vector<std::pair<uint32_t, uint8_t>> talkers;
        for (uint32_t i = 0; i < c.talkers; ++i) {
            talkers.emplace_back(0x1000 + i, 4);
        }
        speak(*group.get(), talkers, c.ended);
        ASSERT_EQ(group->activeTalkerCount(), c.talkers);
        ASSERT_TRUE(group->isRxActive());
        const size_t rxEnded = engine.count("onGroupRxEnded");
        const size_t listChanges = engine.payloads("onGroupRxSpeakersChanged").size();
        const uint64_t visits = group->talkerTableVisits();
        for (size_t i = 0; i + 1 < c.talkers; ++i) {
            retire(*group.get(), talkers[i].first);
        }
        EXPECT_TRUE(group->isRxActive());
        EXPECT_EQ(engine.count("onGroupRxEnded"), rxEnded);
        retire(*group.get(), talkers.back().first);
        EXPECT_FALSE(group->isRxActive());
        EXPECT_EQ(engine.count("onGroupRxEnded"), rxEnded + 1);
        EXPECT_EQ(group->zombieTalkerCount(), c.talkers);
        const auto lists = engine.payloads("onGroupRxSpeakersChanged");
        if (c.ended) {
            EXPECT_EQ(group->talkerTableVisits(), visits);
            EXPECT_EQ(lists.size(), listChanges);
        } else {
            // Each retirement shortens the list by one; the last empties it.
            const uint64_t n = c.talkers;
            EXPECT_EQ(group->talkerTableVisits() - visits, n * (n - 1) / 2);
            EXPECT_EQ(lists.size() - listChanges, c.talkers);
            EXPECT_TRUE(lists.back().empty());
        }
        engine.onQueue([&] { group->leave(false); });
    }
}

// Silencing by priority follows retirements as a pass over the table
// would: only the last talker at the highest priority leaving lowers the
// bar, and only that retirement passes over the table.
TEST_F(TalkerChurnTest, RetiringTheLastTopTalkerUnsilencesTheNextPriority)
{
    auto group = joinBlackholeGroup(engine, TestEngine::audioGroup(5120, "{ranks}"));
    const std::vector<std::pair<uint32_t, uint8_t>> talkers{{0xA, 7}, {0xB, 7}, {0xC, 3}, {0xD, 3}, {0xE, 1}};
    speak(*group.get(), talkers, true);
    struct Step
    {
        uint32_t retired;  // 0: none, the state after speaking
        std::vector<uint32_t> silenced;
        bool passed;  // the retirement passed over the table
    } steps[] = {
        {0, {0xC, 0xD, 0xE}, false}, {0xA, {0xC, 0xD, 0xE}, false}, {0xC, {0xD, 0xE}, false},
        {0xB, {0xE}, true},          {0xD, {}, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "after retiring " << step.retired);
        const uint64_t visits = group->talkerTableVisits();
        if (step.retired != 0) {
            retire(*group.get(), step.retired);
            EXPECT_EQ(group->talkerTableVisits() != visits, step.passed);
        }
        std::vector<uint32_t> silenced;
        engine.onQueue([&] {
            for (auto [ssrc, priority] : talkers) {
                if (group->isTalkerSilenced(ssrc)) {
                    silenced.push_back(ssrc);
                }
            }
        });
        EXPECT_EQ(silenced, step.silenced);
    }
    // A talker that comes back starts unsilenced, and the bar rises again.
    speak(*group.get(), {{0xA, 7}}, false);
    bool eSilenced = false;
    engine.onQueue([&] { eSilenced = group->isTalkerSilenced(0xE); });
    EXPECT_TRUE(eSilenced);
    engine.onQueue([&] { group->leave(false); });
}

// A talker's priority changing silences or unsilences it, and the others
// only when the highest priority moves, as a pass over the table would.
TEST_F(TalkerChurnTest, PriorityChangesMoveTheSilencingAsAPassWould)
{
    auto group = joinBlackholeGroup(engine, TestEngine::audioGroup(5121, "{moves}"));
    speak(*group.get(), {{0xA, 5}, {0xB, 3}, {0xC, 1}}, false);
    struct Step
    {
        uint32_t ssrc;
        uint8_t priority;
        std::vector<uint32_t> silenced;
    } steps[] = {
        {0xB, 5, {0xC}},             // joins the highest
        {0xB, 7, {0xA, 0xC}},        // raises it
        {0xC, 6, {0xA, 0xC}},        // rises, still below
        {0xA, 7, {0xC}},             // joins the highest
        {0xB, 2, {0xB, 0xC}},        // leaves it, A still holds it
        {0xA, 1, {0xA, 0xB}},        // the last at 7 leaves it: C's 6 is the highest
    };
    uint16_t seq = 2;
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.ssrc << " at " << int(step.priority));
        deliver(*group.get(), pcmuTalker(step.ssrc, seq++, step.priority, false));
        std::vector<uint32_t> silenced;
        engine.onQueue([&] {
            for (uint32_t ssrc : {0xAu, 0xBu, 0xCu}) {
                if (group->isTalkerSilenced(ssrc)) {
                    silenced.push_back(ssrc);
                }
            }
        });
        EXPECT_EQ(silenced, step.silenced);
    }
    engine.onQueue([&] { group->leave(false); });
}

// A talker's queue drains after its transmission ended, and the notice
// reaches the group as a task of its own.  A talker that began again in
// between is talking: the notice belongs to the transmission before, and
// retiring the talker would cut the new one off mid-word.
TEST_F(TalkerChurnTest, ADrainedNoticeForAnEndedTransmissionSparesTheNextOne)
{
    auto group = joinBlackholeGroup(engine, TestEngine::audioGroup(5123, "{drained-late}"));
    speak(*group.get(), {{0xA, 4}}, true);
    ASSERT_EQ(group->activeTalkerCount(), 1u);
    // Back on the talker list: its new transmission has begun.
    const size_t listings = engine.count("onGroupRxSpeakersChanged");
    deliver(*group.get(), pcmuTalker(0xA, 3, 4, false));
    engine.drain();
    ASSERT_EQ(engine.count("onGroupRxSpeakersChanged"), listings + 1);
    expectTheOldNoticeSparesItUntilItsOwnEnd(*group.get());
    engine.onQueue([&] { group->leave(false); });
}

// The notice may also find the talker retired meanwhile by the expiry check
// (silent long enough once its transmission ended) and back with a new
// transmission: the notice is still the ended one's.
TEST_F(TalkerChurnTest, ADrainedNoticeOutlivingTheTalkersRetirementSparesItsReturn)
{
    // The expiry check runs every 20 ms and judges the talkers by the
    // group's clock, the test's own: at 1 ms nobody has
    // been silent at all, far ahead everybody has, so the check retires the
    // talker only when the test moves the clock there, however late the
    // machine runs the steps in between.
    engine.policy.internals.rtpExpirationCheckIntervalMs = 20;
    engine.clockMs = 1;
    auto group = joinBlackholeGroup(engine, TestEngine::audioGroup(5124, "{drained-retired}"));
    speak(*group.get(), {{0xA, 4}}, true);
    ASSERT_EQ(group->activeTalkerCount(), 1u);
    engine.clockMs = uint64_t{1} << 62;
    waitFor([&] {
        size_t zombies = 0;
        engine.onQueue([&] { zombies = group->zombieTalkerCount(); });
        return zombies == 1;
    });
    ASSERT_EQ(group->zombieTalkerCount(), 1u);
    engine.clockMs = 1;
    deliver(*group.get(), pcmuTalker(0xA, 3, 4, false));
    engine.drain();
    ASSERT_EQ(group->activeTalkerCount(), 1u);
    expectTheOldNoticeSparesItUntilItsOwnEnd(*group.get());
    engine.onQueue([&] { group->leave(false); });
}

// A talker that joins below the highest priority is silenced from its first
// packet, whether or not it announces a priority: plain RTP (priority 0, so
// nothing the talker sends ever changes its priority) and a retired talker
// coming back must not be mixed in over the higher-priority talker.
TEST_F(TalkerChurnTest, ATalkerJoiningBelowTheHighestPriorityStartsSilenced)
{
    auto group = joinBlackholeGroup(engine, TestEngine::audioGroup(5122, "{joins}"));
    speak(*group.get(), {{0xA, 5}, {0xB, 2}}, false);
    // 0xB retires and comes back as plain RTP: resurrected, priority 0.
    retire(*group.get(), 0xB);
    ASSERT_EQ(group->zombieTalkerCount(), 1u);
    struct Step
    {
        const char* name;
        WireBytes::Bytes packet;
        uint32_t ssrc;
        bool silenced;
    } steps[] = {
        {"plain RTP", floodPcmu(0xC, 1), 0xC, true},
        {"announced lower priority", pcmuTalker(0xD, 1, 3, false), 0xD, true},
        {"announced highest priority", pcmuTalker(0xE, 1, 5, false), 0xE, false},
        {"resurrected plain RTP", floodPcmu(0xB, 9), 0xB, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        deliver(*group.get(), step.packet);
        engine.drain();
        bool silenced = false;
        bool topSilenced = true;
        engine.onQueue([&] {
            silenced = group->isTalkerSilenced(step.ssrc);
            topSilenced = group->isTalkerSilenced(0xA);
        });
        EXPECT_EQ(silenced, step.silenced);
        EXPECT_FALSE(topSilenced);
    }
    engine.onQueue([&] { group->leave(false); });
}

// A sweep that runs out of its slice continues in tasks of its own; the
// talker list and the end of reception are still reported once for all.
TEST_F(GroupIsolationTest, ExpirySweepContinuesInTasksOfItsOwn)
{
    // Once every talker was heard, the group's clock jumps ten minutes, so
    // the next check retires them all.
    engine.policy.internals.rtpExpirationCheckIntervalMs = 1000;
    engine.clockMs = 10'000'000;
    auto group = joinBlackholeGroup(engine, TestEngine::audioGroup(5104, "{sweep}"));
    group->setSweepSliceNs(0);
    constexpr uint32_t kTalkers = 20;
    for (uint32_t ssrc = 1; ssrc <= kTalkers; ++ssrc) {
        deliver(*group.get(), floodPcmu(ssrc, 1));
    }
    engine.drain();
    ASSERT_EQ(group->activeTalkerCount(), kTalkers);
    const size_t speakerChanges = engine.count("onGroupRxSpeakersChanged");
    engine.clockMs = engine.clockMs + 600'000;
    // Read on the main queue: the sweep changes the talkers there.
    waitFor([&] {
        size_t talkers = 1;
        engine.onQueue([&] { talkers = group->activeTalkerCount(); });
        return talkers == 0;
    });
    engine.drain();
    EXPECT_EQ(group->activeTalkerCount(), 0u);
    EXPECT_EQ(group->zombieTalkerCount(), kTalkers);
    // Each sweep (a talker with queued audio is first released, then
    // retired by the next) went through the table one talker per task.
    EXPECT_GE(group->sweepContinuations(), kTalkers - 1);
    EXPECT_EQ(group->sweepContinuations() % (kTalkers - 1), 0u);
    // One report per slice at most, and the last one empties the list.
    const auto payloads = engine.payloads("onGroupRxSpeakersChanged");
    EXPECT_LE(payloads.size() - speakerChanges, kTalkers);
    EXPECT_TRUE(payloads.back().empty());
}

TEST_F(GroupIsolationTest, TransmitFrameWithoutAPacketLeavesASequenceGap)
{
    auto group = engine.joinedTalkGroup(engine.talkGroup(6200, "{gap}"));
    engine.clockMs = 10'000'000;
    engine.onQueue([&] { group->beginTx(1, 0); });
    engine.takeSent();
    for (int i = 0; i < 10; ++i) {
        if (i == 4) {
            engine.refuseNext = 2;
        }
        engine.speak(tone(160, 160 * size_t(i)));
        engine.tick();
    }
    const auto audio = audioOnly(parseSent(engine.takeSent()));
    ASSERT_EQ(audio.size(), 8u);
    EXPECT_EQ(group->txFramesDropped(), 2u);
    for (size_t i = 1; i < audio.size(); ++i) {
        const uint16_t step = i == 4 ? 3 : 1;
        EXPECT_EQ(static_cast<uint16_t>(audio[i].rtp.sequence - audio[i - 1].rtp.sequence), step) << i;
        EXPECT_EQ(audio[i].rtp.timestamp - audio[i - 1].rtp.timestamp, 160u * step) << i;
    }
}

// One group flooded at 3000 datagrams a second while another transmits:
// every frame of the transmitting group leaves, in order, one per tick; the
// flooded group's counters show what it dropped.
TEST_F(GroupIsolationTest, FloodOfOneGroupLeavesAnotherGroupsTransmissionWhole)
{
    int port = 6300;
    for (const GroupTest::FloodCase& c : GroupTest::kFloodCases) {
        SCOPED_TRACE(c.name);
        auto flooded = joinBlackholeGroup(engine, TestEngine::audioGroup(port++, std::string("{flooded-") + c.name + "}"));
        auto talker = engine.joinedTalkGroup(engine.talkGroup(port++, std::string("{talker-") + c.name + "}"));
        engine.onQueue([&] { talker->beginTx(1, 0); });
        engine.takeSent();

        std::atomic<bool> flooding{true};
        std::thread flood([&] {
            // 3000 a second, three per millisecond, for a second.
            auto next = std::chrono::steady_clock::now();
            for (uint32_t i = 0; i < 3000; ++i) {
                deliver(*flooded.get(), floodPcmu(c.ssrcOf(i), static_cast<uint16_t>(i / 3 + 1)));
                if (i % 3 == 2) {
                    next += std::chrono::milliseconds(1);
                    std::this_thread::sleep_until(next);
                }
            }
            flooding = false;
        });
        constexpr int kFrames = 50;
        int frames = 0;
        while (frames < kFrames) {
            engine.speak(tone(160, 160 * size_t(frames)));
            engine.tick();
            ++frames;
        }
        flood.join();
        engine.drain();
        const auto audio = audioOnly(parseSent(engine.takeSent()));
        ASSERT_EQ(audio.size(), static_cast<size_t>(kFrames));
        for (size_t i = 1; i < audio.size(); ++i) {
            EXPECT_EQ(static_cast<uint16_t>(audio[i].rtp.sequence - audio[i - 1].rtp.sequence), 1u) << i;
        }
        EXPECT_EQ(talker->txFramesDropped(), 0u);
        EXPECT_LE(flooded->rxPacketsHeld(), engine.groupShare);
        const auto& health = flooded->healthReport();
        EXPECT_GT(flooded->rxBacklogDrops() + health.inboundRtpPacketAllocationFailures +
                      health.inboundRtpProcessorAllocationFailures + health.jitterBufferInsertionFailures,
                  0u);
        EXPECT_EQ(flooded->rxTraffic().packets + flooded->rxBacklogDrops(), 3000u);
        engine.onQueue([&] { talker->endTx(2); });
        engine.onQueue([&] { flooded->leave(false); });
    }
}

} // namespace
