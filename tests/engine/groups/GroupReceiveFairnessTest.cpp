// A flooded group's receive work shares the main queue with everyone else's:
// each group drains its received datagrams from one task at a time, a batch
// per task, so any other task waits behind at most one batch of each flooded
// group, however deep its backlog.  Datagrams are handed to the groups as
// their connection's reader would; the queue is the test's own.
#include "engine/groups/GroupRxBacklog.hpp"
#include "runtime/BufferPool.hpp"
#include "runtime/ReferencedBuffer.hpp"
#include "tests/engine/groups/FloodTestSupport.hpp"
#include "tests/engine/groups/TxTestSupport.hpp"
#include "tests/engine/groups/WireBytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

using namespace GroupTest;

namespace
{

using WireBytes::Bytes;

class GroupReceiveFairnessTest : public ::testing::Test
{
protected:
    void deliver(Group& group, const Bytes& datagram)
    {
        group.onPacketReceived(0, engine.allocateInboundPacketBuffer(datagram.data(), datagram.size()));
    }

    // A raw group: every datagram it processes counts as a received packet,
    // none as an error, and costs next to nothing.
    HeldReference<Group> rawGroup(uint16_t port, const std::string& id)
    {
        auto config = TestEngine::audioGroup(port, id);
        config.type = ConfigurationObjects::Group::gtRaw;
        return joinBlackholeGroup(engine, config);
    }

    // A task that, like an audio device's 10 ms tick, comes back behind
    // whatever is queued each time it ran: it records what the watched
    // groups had processed by then, until stopped.
    class Ticker
    {
    public:
        Ticker(TaskExecutor& queue, std::vector<Group*> watched) : _queue(queue), _watched(std::move(watched)) {}

        void start() { _queue.submit("tick", [this] { tick(); }); }
        // Ends the ticking: a tick queued ahead of the flag's change comes
        // back once more, and has run when this returns.
        void stop()
        {
            _queue.submitAndWait("stop ticks", [this] { _running = false; });
            _queue.submitAndWait("last tick", [] {});
        }

        // Per tick, each watched group's processed datagrams (main queue
        // written; read after a drain).
        std::vector<std::vector<uint64_t>> seen;

    private:
        void tick()
        {
            std::vector<uint64_t> counts;
            for (Group* group : _watched) {
                counts.push_back(group->rxTraffic().packets);
            }
            seen.push_back(std::move(counts));
            if (_running) {
                _queue.submit("tick", [this] { tick(); });
            }
        }

        TaskExecutor& _queue;
        std::vector<Group*> _watched;
        bool _running = true;  // main queue
    };

    // The most a watched group advanced between two ticks, from the first
    // tick on (the first tick's own count included, against `before`).
    static uint64_t largestStep(const Ticker& ticker, size_t watched, uint64_t before)
    {
        uint64_t largest = 0;
        uint64_t last = before;
        for (const auto& counts : ticker.seen) {
            largest = std::max(largest, counts[watched] - last);
            last = counts[watched];
        }
        return largest;
    }

    TxEngine engine;
};

// The backlog's core: arrival order, its bound, one drain task at a time,
// and an abandoned drain giving every place and reference back.
TEST(GroupRxBacklogTest, KeepsOrderAndBoundAndPostsOneDrainAtATime)
{
    BufferPool pool;
    std::vector<ReferencedBuffer*> buffers;
    for (size_t i = 0; i < GroupRxBacklog::kCapacity + 1; ++i) {
        buffers.push_back(pool.allocate(nullptr, 8));
    }
    GroupRxBacklog backlog;
    std::vector<GroupRxBacklog::Push> pushed;
    for (size_t i = 0; i < buffers.size(); ++i) {
        pushed.push_back(backlog.push(static_cast<intptr_t>(i % 2), buffers[i]));
    }
    EXPECT_EQ(pushed.front(), GroupRxBacklog::Push::first);
    EXPECT_EQ(std::count(pushed.begin(), pushed.end(), GroupRxBacklog::Push::queued),
              static_cast<long>(GroupRxBacklog::kCapacity - 1));
    EXPECT_EQ(pushed.back(), GroupRxBacklog::Push::full);
    buffers.back()->release();  // refused: still the caller's
    EXPECT_EQ(backlog.size(), GroupRxBacklog::kCapacity);

    // Batches in arrival order, contexts with them.
    std::array<GroupRxBacklog::Datagram, 16> batch{};
    size_t taken = 0;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(backlog.take(batch), batch.size());
        for (const auto& d : batch) {
            EXPECT_EQ(d.buffer, buffers[taken]) << taken;
            EXPECT_EQ(d.context, static_cast<intptr_t>(taken % 2)) << taken;
            d.buffer->release();
            ++taken;
        }
        EXPECT_TRUE(backlog.finishBatch());
        EXPECT_TRUE(backlog.drainQueued());
    }
    // While a drain is queued, a freed place takes a datagram without a
    // second drain.
    ReferencedBuffer* late = pool.allocate(nullptr, 8);
    late->addRef();  // the test's own look after the backlog lets go
    EXPECT_EQ(backlog.push(0, late), GroupRxBacklog::Push::queued);

    // The drain destroyed unrun: everything waiting goes, references too.
    EXPECT_EQ(backlog.abandon(), GroupRxBacklog::kCapacity - taken + 1);
    EXPECT_EQ(late->getReferenceCount(), 1);
    late->release();
    EXPECT_EQ(backlog.size(), 0u);
    EXPECT_FALSE(backlog.drainQueued());

    // Emptied by its drain, the next datagram posts a drain again.
    ReferencedBuffer* next = pool.allocate(nullptr, 8);
    EXPECT_EQ(backlog.push(0, next), GroupRxBacklog::Push::first);
    EXPECT_EQ(backlog.take(batch), 1u);
    batch[0].buffer->release();
    EXPECT_FALSE(backlog.finishBatch());
    EXPECT_FALSE(backlog.drainQueued());
    EXPECT_EQ(backlog.push(0, pool.allocate(nullptr, 8)), GroupRxBacklog::Push::first);
}

// Full backlogs queued ahead of another task: the task runs after at most
// one batch of each flooded group, a quiet group's datagrams that came after the
// floods are not behind them, and every datagram is processed once.
TEST_F(GroupReceiveFairnessTest, OtherWorkWaitsForOneBatchOfEachFloodedGroup)
{
    struct Case
    {
        size_t floodedGroups;
        size_t quietDatagrams;
    } cases[] = {{1, 8}, {2, 8}, {3, 1}};
    uint16_t port = 6400;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.floodedGroups << " flooded groups");
        std::vector<HeldReference<Group>> flooded;
        std::vector<Group*> watched;
        for (size_t g = 0; g < c.floodedGroups; ++g) {
            flooded.push_back(rawGroup(port++, "{flooded-" + std::to_string(g) + "}"));
            watched.push_back(flooded.back().get());
        }
        auto quiet = rawGroup(port++, "{quiet}");
        watched.push_back(quiet.get());
        std::vector<uint64_t> before;
        for (Group* group : watched) {
            before.push_back(group->rxTraffic().packets);
        }

        Ticker ticker(engine.queue, watched);
        {
            auto release = blockQueue(engine.queue);
            for (uint16_t i = 0; i < Group::kMaxPendingRxDatagrams; ++i) {
                for (auto& group : flooded) {
                    deliver(*group.get(), floodPcmu(7, static_cast<uint16_t>(i + 1)));
                }
            }
            for (size_t i = 0; i < c.quietDatagrams; ++i) {
                deliver(*quiet.get(), floodPcmu(9, static_cast<uint16_t>(i + 1)));
            }
            ticker.start();
            release.set_value();
        }
        engine.drain();
        ticker.stop();

        ASSERT_FALSE(ticker.seen.empty());
        const auto& first = ticker.seen.front();
        for (size_t g = 0; g < c.floodedGroups; ++g) {
            SCOPED_TRACE(testing::Message() << "flooded group " << g);
            // A task may stop early on a slow machine, never run long.
            EXPECT_GE(first[g] - before[g], 1u);
            EXPECT_LE(largestStep(ticker, g, before[g]), Group::kRxDrainBatch);
            EXPECT_EQ(watched[g]->rxTraffic().packets - before[g], Group::kMaxPendingRxDatagrams);
            EXPECT_EQ(watched[g]->rxBacklogDrops(), 0u);
        }
        // The quiet group had its turn before the tick, not after the floods'
        // backlogs; its drain, like theirs, may stop early on a slow machine.
        EXPECT_GE(first[c.floodedGroups] - before[c.floodedGroups], 1u);
        EXPECT_LE(first[c.floodedGroups] - before[c.floodedGroups], c.quietDatagrams);
        EXPECT_EQ(watched[c.floodedGroups]->rxTraffic().packets - before[c.floodedGroups], c.quietDatagrams);
        // The tick came back once per full batch of the backlogs at least.
        EXPECT_GE(ticker.seen.size(), Group::kMaxPendingRxDatagrams / Group::kRxDrainBatch);
        for (Group* group : watched) {
            engine.onQueue([group] { group->leave(false); });
        }
    }
}

// A live flood from its own thread, 3000 datagrams a second, while a quiet
// group's talker speaks from another and a tick comes back behind the queue:
// no tick ever waits behind more than one batch of the flood, every quiet
// datagram is processed, and every flooded one is processed or counted.
TEST_F(GroupReceiveFairnessTest, LiveFloodNeverHoldsATickBehindMoreThanOneBatch)
{
    uint16_t port = 6420;
    for (const GroupTest::FloodCase& c : GroupTest::kFloodCases) {
        SCOPED_TRACE(c.name);
        // Audio groups: the flood makes talkers, decodes and buffers.
        auto flooded = joinBlackholeGroup(engine, TestEngine::audioGroup(port++, std::string("{flooded}")));
        auto quiet = rawGroup(port++, "{quiet}");
        const uint64_t floodedBefore = flooded->rxTraffic().packets;
        const uint64_t quietBefore = quiet->rxTraffic().packets;
        Ticker ticker(engine.queue, {flooded.get(), quiet.get()});
        ticker.start();

        constexpr uint32_t kFlood = 3000;
        constexpr uint16_t kQuiet = 100;
        std::thread flood([&] {
            auto next = std::chrono::steady_clock::now();
            for (uint32_t i = 0; i < kFlood; ++i) {
                deliver(*flooded.get(), floodPcmu(c.ssrcOf(i), static_cast<uint16_t>(i / 3 + 1)));
                if (i % 3 == 2) {
                    next += std::chrono::milliseconds(1);
                    std::this_thread::sleep_until(next);
                }
            }
        });
        std::thread talker([&] {
            for (uint16_t i = 0; i < kQuiet; ++i) {
                deliver(*quiet.get(), floodPcmu(0x77, static_cast<uint16_t>(i + 1)));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        flood.join();
        talker.join();
        engine.drain();
        ticker.stop();

        EXPECT_LE(largestStep(ticker, 0, floodedBefore), Group::kRxDrainBatch);
        EXPECT_EQ(quiet->rxTraffic().packets - quietBefore, kQuiet);
        EXPECT_EQ(quiet->rxBacklogDrops(), 0u);
        EXPECT_EQ(flooded->rxTraffic().packets - floodedBefore + flooded->rxBacklogDrops(), kFlood);
        engine.onQueue([&] { flooded->leave(false); });
        engine.onQueue([&] { quiet->leave(false); });
    }
}

} // namespace
