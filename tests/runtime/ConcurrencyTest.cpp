// Executors and the logger under concurrent use.  These are the cases run
// under ThreadSanitizer (ctest -R Concurrency in a CORVEL_TSAN build).

#include "runtime/Logger.hpp"
#include "runtime/TaskExecutor.hpp"
#include "tests/runtime/LogCapture.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using TimerTestSupport::waitUntil;

// Runs task executors and the console logger under load from several threads, checking task order,
// stop and start during submission, whole log lines, and a log hook that feeds lines back into an
// executor. Each test joins its producers, then waits for the remaining work through marker tasks,
// a stop, the logger's destructor or polling, and only then checks results. In the hook test a
// logged line goes to forwardingHook, which submits a copy to the executor in g_forwardTarget; its
// task appends to g_forwarded, which the test polls through forwardedCount.
TEST(ConcurrencyTest, ProducersKeepTheirOrderWithinEachQueue)
{
    const int producers = 8;
    const int perProducer = 4000;
    TaskExecutor executor("stressQ");
    executor.start();
    // Touched only by the worker; read after a submitAndWait.
    std::vector<std::vector<int>> normalSeen(producers);
    std::vector<std::vector<int>> lowSeen(producers);
    std::atomic<int> removedRan{0};
    // Only the address matters: it is the tag that ties the doomed tasks to removeTasksWithTag.
    int doomedOwner = 0;

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int n = 0; n < perProducer; ++n) {
                const bool low = (n % 3) == 0;
                // Each producer has one vector per priority, so order is checked within a queue
                // and never between the two. With n from 0 to 6, the values 0, 3 and 6 go low and
                // 1, 2, 4 and 5 go normal.
                auto* seen = low ? &lowSeen[p] : &normalSeen[p];
                ASSERT_TRUE(executor.submit("stress", [seen, n] { seen->push_back(n); },
                                            low ? TaskExecutor::kLowPriority : 0));
                if (n % 500 == 0) {
                    ASSERT_TRUE(executor.submitAndWait("sync", [] {}));
                    executor.submit("doomed", [&removedRan] { ++removedRan; }, 0, &doomedOwner);
                    // All producers share this tag, so one may remove another's doomed task. The
                    // stress tasks carry no tag, which keeps the total below exact.
                    executor.removeTasksWithTag(&doomedOwner);
                }
            }
        });
    }
    // Join before submitting the markers, or a producer could still queue tasks behind them.
    for (std::thread& thread : threads) {
        thread.join();
    }
    // One marker at the back of each queue: every task before them has run.
    ASSERT_TRUE(executor.submitAndWait("final", [] {}));
    ASSERT_TRUE(executor.submitAndWait("finalLow", [] {}, TaskExecutor::kLowPriority));
    int total = 0;
    for (int p = 0; p < producers; ++p) {
        for (const auto* seen : {&normalSeen[p], &lowSeen[p]}) {
            for (size_t i = 1; i < seen->size(); ++i) {
                ASSERT_LT((*seen)[i - 1], (*seen)[i]) << "producer " << p;
            }
            total += static_cast<int>(seen->size());
        }
    }
    // Rising values alone would not reveal a lost task; the total of 8 * 4000 = 32000 does.
    EXPECT_EQ(total, producers * perProducer);
    const TaskExecutor::Statistics stats = executor.getStatistics();
    // A lower bound, because the sync and marker tasks run on the same executor as well.
    EXPECT_GE(stats.opsExecuted, static_cast<uint64_t>(producers * perProducer));
}

TEST(ConcurrencyTest, StopRacingProducersRunsOrDestroysEveryAcceptedTask)
{
    TaskExecutor executor("racyQ");
    executor.start();
    std::atomic<bool> done{false};
    std::atomic<int> accepted{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 4; ++p) {
        threads.emplace_back([&, p] {
            int n = 0;
            while (!done.load()) {
                const int flags = (n++ % 2) != 0 ? TaskExecutor::kLowPriority : 0;
                bool ok = false;
                if (p == 3) {
                    // The increment above has already happened, so the first pass has flags 0 and
                    // a delay of 1, the next is low priority with a delay of 2, then the delay is
                    // 0.
                    ok = executor.submitDelayed("late", n % 3, [&ran, c = DestroyCounter(destroyed)] { ++ran; }, flags);
                    // A delayed entry is destroyed whether it runs, is refused or aborted.
                } else {
                    ok = executor.submit("task", [&ran, c = DestroyCounter(destroyed)] { ++ran; }, flags);
                }
                if (ok) {
                    ++accepted;
                }
            }
        });
    }
    for (int round = 0; round < 30; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        executor.stop();
        executor.start();
    }
    // The last round ended with a start, so producers are told to finish and joined before the
    // final stop; nothing can be submitted after it.
    done = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    executor.stop();
    // Every closure handed over was destroyed exactly once, refused ones included.
    EXPECT_GT(accepted.load(), 0);
    EXPECT_LE(ran.load(), destroyed.load());
    // Bounds rather than equality: a refused closure raises destroyed but not accepted.
    EXPECT_GE(destroyed.load(), accepted.load());
}

TEST(ConcurrencyTest, LinesFromManyThreadsStayWholeAndInOrder)
{
    const int threadsCount = 4;
    const int perThread = 2000;
    const int fd = ::memfd_create("corvel-log", 0);
    ASSERT_GE(fd, 0);
    {
        ConsoleLogger logger("corvel-test");
        logger.setOutputFd(fd);
        std::vector<std::thread> threads;
        for (int t = 0; t < threadsCount; ++t) {
            threads.emplace_back([&logger, t] {
                for (int n = 0; n < perThread; ++n) {
                    logger.i("Stress", "thread %d line %d payload %s", t, n, "abcdefghijklmnopqrstuvwxyz");
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }  // the destructor writes every queued line
    std::string data;
    char chunk[65536];
    off_t offset = 0;
    // pread takes its own offset, so reading begins at 0 wherever the writes left the descriptor's
    // file position.
    for (ssize_t n; (n = ::pread(fd, chunk, sizeof(chunk), offset)) > 0; offset += n) {
        data.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    std::vector<int> next(threadsCount, 0);
    size_t at = 0;
    int lines = 0;
    while (at < data.size()) {
        // Each line is framed by \x02 and \x03, so two lines mixed together break the framing or
        // the checks on the text between. A frame from 0 to 10 yields the 9 characters at 1 to 9,
        // and the next must begin at 11.
        ASSERT_EQ(data[at], '\x02');
        const size_t end = data.find('\x03', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = data.substr(at + 1, end - at - 1);
        at = end + 1;
        int t = -1;
        int n = -1;
        const size_t body = line.find("I/Stress: ");
        ASSERT_NE(body, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + body, "I/Stress: thread %d line %d payload", &t, &n), 2) << line;
        ASSERT_TRUE(t >= 0 && t < threadsCount);
        // Threads may interleave freely, but each one's numbers must run 0, 1, 2 without a gap or
        // repeat.
        EXPECT_EQ(n, next[t]++);
        EXPECT_EQ(line.substr(line.size() - 26), "abcdefghijklmnopqrstuvwxyz");
        ++lines;
    }
    // Catches lines lost from the end of a thread's run, which the per-thread numbering cannot
    // notice.
    EXPECT_EQ(lines, threadsCount * perThread);
}

namespace
{

// The engine interface's hook forwards every line to its notification
// executor.  That executor may itself log (slow tasks, dumps), and so may
// every other executor whose line reaches the hook.
std::atomic<TaskExecutor*> g_forwardTarget{nullptr};
std::mutex g_forwardedMutex;
std::vector<std::string> g_forwarded;

void forwardingHook(ILogger::Level, const char*, const char* line)
{
    // Loaded once, so the pointer tested is the pointer used even if the test clears the target in
    // between.
    TaskExecutor* target = g_forwardTarget.load();
    if (target != nullptr) {
        // The task runs later on another thread, so it owns a copy of the text instead of the
        // caller's pointer.
        target->submit("forward", [text = std::string(line)] {
            std::lock_guard<std::mutex> lock(g_forwardedMutex);
            g_forwarded.push_back(text);
        });
    }
}

size_t forwardedCount(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_forwardedMutex);
    size_t count = 0;
    for (const std::string& line : g_forwarded) {
        if (line.find(text) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

} // namespace

TEST(ConcurrencyTest, HookForwardingToAnExecutorThatLogsDoesNotDeadlock)
{
    ConsoleLogger logger("corvel-test");
    logger.setLevel(4);
    logger.setHook(&forwardingHook);
    setProcessLogger(&logger);

    // Both executors read this clock, so a task becomes slow by advancing it 5 ms past the 1 ms
    // threshold, without real sleeping.
    ManualClock clock;
    TaskExecutor notifications("apiNotificationQ");
    notifications.setClock(&clock);
    notifications.setSlowThresholdMs(1);
    notifications.start();
    TaskExecutor engine("engineMainQ");
    engine.setClock(&clock);
    engine.setSlowThresholdMs(1);
    engine.start(3);
    g_forwardTarget = &notifications;

    const int rounds = 200;
    std::vector<std::thread> threads;
    // Slow tasks on both executors: each logs a warning from its worker,
    // which the hook posts to the notification executor.
    threads.emplace_back([&] {
        for (int n = 0; n < rounds; ++n) {
            notifications.submit("slowNotify", [&clock] { clock.advanceMs(5); });
            engine.submit("slowEngine", [&clock] { clock.advanceMs(5); });
        }
    });
    threads.emplace_back([&] {
        // 200 / 10 gives the 20 dumps of each kind awaited below.
        for (int n = 0; n < rounds / 10; ++n) {
            notifications.dumpQueues();
            engine.dumpFunctionCounts();
        }
    });
    threads.emplace_back([&] {
        for (int n = 0; n < rounds; ++n) {
            LOGI("Other", "plain line %d", n);
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(engine.submitAndWait("sync", [] {}));
    // One warning for each of the 200 slow tasks on both executors. It is a minimum, since an
    // advance of the shared clock can make a task running alongside look slow too.
    ASSERT_TRUE(waitUntil([] { return forwardedCount("exceeded slow execution threshold") >= 2 * 200; }));
    ASSERT_TRUE(waitUntil([] { return forwardedCount("plain line") == 200; }));
    // Lines are forwarded in the order the hook saw them, not thread by thread.
    EXPECT_TRUE(waitUntil([] { return forwardedCount("Dumping Queue: apiNotificationQ") == 20; }));
    EXPECT_TRUE(waitUntil([] { return forwardedCount("Dumping Function Counts: engineMainQ") == 20; }));

    // Forwarding ends first, so lines logged during shutdown are not submitted to a stopping
    // executor. The process logger is then cleared because it points at a local of this test.
    g_forwardTarget = nullptr;
    setProcessLogger(nullptr);
    engine.stop();
    notifications.stop();
    std::lock_guard<std::mutex> lock(g_forwardedMutex);
    // The list is global, so leftover lines would spoil the exact counts if the test ran again in
    // this process.
    g_forwarded.clear();
}
