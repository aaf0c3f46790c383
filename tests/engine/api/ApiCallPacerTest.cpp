// The call pacer: unpaced lanes, spacing and order of a paced lane, the
// lane's depth, the settings' corrections, shutdown, and refusals that the
// caller must hear.

#include "engine/api/ApiCallPacer.hpp"

#include "runtime/TaskExecutor.hpp"
#include "runtime/utils/Time.hpp"

#include "config/Internals.hpp"

#include "tests/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

ConfigurationObjects::ApiCallPacingSettings topology(int32_t intervalMs, uint32_t depth)
{
    ConfigurationObjects::ApiCallPacingSettings settings;
    settings.topology.intervalMs = intervalMs;
    settings.topology.maxQueueDepth = depth;
    return settings;
}

class ApiCallPacerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _queue.start(0);
        _pacer.setExecutor(&_queue);
    }
    void TearDown() override
    {
        _pacer.shutdown();
        _queue.stop();
    }

    // Records the order and the steady time of each call's run.
    TaskExecutor::Function call(int n)
    {
        return [this, n] {
            std::lock_guard<std::mutex> hold(_lock);
            _ran.push_back(n);
            _ranAtMs.push_back(Utils::steadyNowMs());
        };
    }
    bool waitForRuns(size_t count)
    {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard<std::mutex> hold(_lock);
                if (_ran.size() >= count) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Holds the queue's worker until release(), so nothing drains.
    void holdQueue()
    {
        _queue.submit("hold", [this] {
            std::unique_lock<std::mutex> hold(_holdLock);
            _holdSignal.wait(hold, [this] { return _released; });
        });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> hold(_holdLock);
            _released = true;
        }
        _holdSignal.notify_all();
    }

    CapturingLogger _log;
    TaskExecutor _queue{"apiCallQ"};
    ApiCallPacer _pacer;
    std::mutex _lock;
    std::vector<int> _ran;
    std::vector<int64_t> _ranAtMs;
    std::mutex _holdLock;
    std::condition_variable _holdSignal;
    bool _released = false;
};

TEST_F(ApiCallPacerTest, WithoutSettingsEveryLaneGoesStraightToTheQueue)
{
    _pacer.configure(ConfigurationObjects::ApiCallPacingSettings());
    holdQueue();
    for (int n = 0; n < 5; ++n) {
        EXPECT_TRUE(_pacer.submit("call", ApiCallPacer::kLaneTopology, call(n), 0));
    }
    EXPECT_EQ(0u, _pacer.pending(ApiCallPacer::kLaneTopology)) << "nothing waits in the lane";
    release();
    ASSERT_TRUE(waitForRuns(5));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), _ran);
    EXPECT_TRUE(_log.texts(ILogger::Level::info, ApiCallPacer::kTag).empty());
}

TEST_F(ApiCallPacerTest, APacedLaneHandsCallsOverInOrderAtItsInterval)
{
    constexpr int kIntervalMs = 80;
    _pacer.configure(topology(kIntervalMs, 0));
    EXPECT_EQ(1u, _log.count(ILogger::Level::info, ApiCallPacer::kTag,
                             "topology lane pacing enabled: intervalMs=80 maxQueueDepth=512"));
    // Hand-over k comes at least k intervals after the first submission
    // (a run may lag its hand-over on a busy queue, never lead it).
    const int64_t submittedMs = Utils::steadyNowMs();
    for (int n = 0; n < 5; ++n) {
        EXPECT_TRUE(_pacer.submit("call", ApiCallPacer::kLaneTopology, call(n), 0));
    }
    // Another lane is not held up by the paced one.
    EXPECT_TRUE(_pacer.submit("other", ApiCallPacer::kLaneTransmission, call(99), 0));
    ASSERT_TRUE(waitForRuns(6));
    std::vector<int> paced;
    std::vector<int64_t> at;
    for (size_t i = 0; i < _ran.size(); ++i) {
        if (_ran[i] != 99) {
            paced.push_back(_ran[i]);
            at.push_back(_ranAtMs[i]);
        }
    }
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), paced);
    for (size_t i = 1; i < at.size(); ++i) {
        EXPECT_GE(at[i] - submittedMs, static_cast<int64_t>(i) * kIntervalMs - 1) << "hand-over " << i << " came early";
    }

    // The lane drains once more an interval after its last call: a call
    // made meanwhile keeps the spacing.
    EXPECT_TRUE(_pacer.submit("late", ApiCallPacer::kLaneTopology, call(5), 0));
    ASSERT_TRUE(waitForRuns(7));
    EXPECT_GE(_ranAtMs.back() - submittedMs, 5 * kIntervalMs - 1);
}

TEST_F(ApiCallPacerTest, AFullLaneRefusesAndAShutdownDropsWhatWaits)
{
    _pacer.configure(topology(60000, 2));
    holdQueue();  // the drain cannot run: the calls stay in the lane
    std::atomic<int> destroyed{0};
    struct Counted
    {
        std::atomic<int>* count;
        ~Counted() { count->fetch_add(1); }
    };
    auto counted = [&destroyed] {
        auto token = std::make_shared<Counted>(Counted{&destroyed});
        return [token] { ADD_FAILURE() << "a dropped call ran"; };
    };
    EXPECT_TRUE(_pacer.submit("a", ApiCallPacer::kLaneTopology, counted(), 0));
    EXPECT_TRUE(_pacer.submit("b", ApiCallPacer::kLaneTopology, counted(), 0));
    EXPECT_FALSE(_pacer.submit("c", ApiCallPacer::kLaneTopology, call(3), 0)) << "two wait: the lane is full";
    EXPECT_TRUE(_pacer.submit("unpaced", ApiCallPacer::kLaneNone, call(7), 0));
    EXPECT_EQ(2u, _pacer.pending(ApiCallPacer::kLaneTopology));

    _pacer.shutdown();
    EXPECT_EQ(0u, _pacer.pending(ApiCallPacer::kLaneTopology));
    EXPECT_FALSE(_pacer.submit("after", ApiCallPacer::kLaneTopology, call(8), 0));
    release();
    ASSERT_TRUE(waitForRuns(1));
    _queue.submitAndWait("flush", [] {});
    EXPECT_EQ(std::vector<int>{7}, _ran);
    EXPECT_GE(destroyed.load(), 2);

    // A new configuration opens the pacer again.
    _pacer.configure(topology(10, 0));
    EXPECT_TRUE(_pacer.submit("again", ApiCallPacer::kLaneTopology, call(9), 0));
    ASSERT_TRUE(waitForRuns(2));
}

TEST_F(ApiCallPacerTest, SettingsOutsideTheirRangeAreCorrected)
{
    ConfigurationObjects::ApiCallPacingSettings settings;
    settings.topology.intervalMs = -5;
    settings.configuration.intervalMs = 30;
    settings.configuration.maxQueueDepth = 0;
    _pacer.configure(settings);
    EXPECT_EQ((std::vector<std::string>{"configuration lane pacing enabled: intervalMs=30 maxQueueDepth=512"}),
              _log.texts(ILogger::Level::info, ApiCallPacer::kTag));
    holdQueue();
    EXPECT_TRUE(_pacer.submit("negative", ApiCallPacer::kLaneTopology, call(1), 0));
    EXPECT_EQ(0u, _pacer.pending(ApiCallPacer::kLaneTopology)) << "a negative interval is unpaced";
    release();
    ASSERT_TRUE(waitForRuns(1));
}

// A call the queue will not run is refused, so the host hears -4 instead of
// waiting for an event that never comes.
TEST_F(ApiCallPacerTest, CallsTheQueueWillNotRunAreRefused)
{
    _pacer.configure(ConfigurationObjects::ApiCallPacingSettings());
    _queue.setAccepting(false);
    EXPECT_FALSE(_pacer.submit("closed", ApiCallPacer::kLaneTopology, call(1), 0));
    _queue.setAccepting(true);

    TaskExecutor bounded("bounded");
    bounded.setMaxQueueDepth(1);
    bounded.start(0);
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    bounded.submit("busy", [&gate] { std::lock_guard<std::mutex> wait(gate); });
    // The worker may or may not have taken "busy" yet: fill until refused.
    ApiCallPacer pacer;
    pacer.setExecutor(&bounded);
    pacer.configure(ConfigurationObjects::ApiCallPacingSettings());
    bool refused = false;
    for (int i = 0; i < 4 && !refused; ++i) {
        refused = !pacer.submit("fill", ApiCallPacer::kLaneTopology, [] {}, TaskExecutor::kBounded);
    }
    EXPECT_TRUE(refused);
    closed.unlock();
    bounded.stop();

    ApiCallPacer unset;
    EXPECT_FALSE(unset.submit("nowhere", ApiCallPacer::kLaneNone, call(2), 0));
}

} // namespace
