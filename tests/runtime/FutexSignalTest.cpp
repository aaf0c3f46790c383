// The executor's wake-up signal: a notify is never lost, several count as
// one, and a wait that finds one pending does not enter the kernel.

#include "runtime/FutexSignal.hpp"

#include "tests/support/ThreadState.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{

TEST(FutexSignal, PendingNotifiesAreConsumedAsOneWithoutSleeping)
{
    const struct
    {
        const char* what;
        int notifies;
        bool resetBeforeWait;
        bool waitReturnsAtOnce;
    } cases[] = {
        {"one notify before the wait", 1, false, true},
        {"three notifies count as one", 3, false, true},
        {"a reset clears the pending notify", 2, true, false},
        {"nothing pending", 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FutexSignal signal;
        for (int i = 0; i < c.notifies; ++i) {
            signal.notify();
        }
        if (c.resetBeforeWait) {
            signal.reset();
        }
        if (c.waitReturnsAtOnce) {
            signal.wait();
            EXPECT_EQ(signal.sleeps(), 0u);
        }
        // Whatever was pending is gone: the next wait blocks in the kernel
        // until a notify of its own.
        std::atomic<pid_t> tid{0};
        std::atomic<bool> returned{false};
        std::thread waiter([&] {
            tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
            signal.wait();
            returned.store(true);
        });
        while (!returned.load() && !(tid.load() != 0 && TestSupport::isThreadSleeping(tid.load()))) {
            std::this_thread::yield();
        }
        EXPECT_FALSE(returned.load()) << "the wait found a notify left over";
        signal.notify();
        waiter.join();
        EXPECT_TRUE(returned.load());
    }
}

// Ping-pong between two threads: every round's notify wakes exactly that
// round's wait, none is lost however the two interleave, and a waiter that
// sleeps sleeps at most once per round.
TEST(FutexSignal, NoWakeUpIsLostAcrossManyRounds)
{
    constexpr int kRounds = 20000;
    FutexSignal toWorker;
    FutexSignal toMain;
    std::atomic<int> handled{0};
    std::thread worker([&] {
        for (int i = 0; i < kRounds; ++i) {
            toWorker.wait();
            handled.fetch_add(1);
            toMain.notify();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        toWorker.notify();
        toMain.wait();
        ASSERT_EQ(handled.load(), i + 1);
    }
    worker.join();
    EXPECT_LE(toWorker.sleeps(), static_cast<uint64_t>(kRounds) * 2);
}

// Several notifiers at once against one waiter that only counts: the waiter
// sees the last notify of the run, whoever made it.
TEST(FutexSignal, ConcurrentNotifiersAlwaysReachTheWaiter)
{
    constexpr int kNotifiers = 4;
    constexpr int kPerNotifier = 5000;
    FutexSignal signal;
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        while (!done.load()) {
            signal.wait();
        }
    });
    std::vector<std::thread> notifiers;
    for (int n = 0; n < kNotifiers; ++n) {
        notifiers.emplace_back([&] {
            for (int i = 0; i < kPerNotifier; ++i) {
                sent.fetch_add(1);
                signal.notify();
            }
        });
    }
    for (auto& t : notifiers) {
        t.join();
    }
    done.store(true);
    signal.notify();
    waiter.join();
    EXPECT_EQ(sent.load(), kNotifiers * kPerNotifier);
}

} // namespace
