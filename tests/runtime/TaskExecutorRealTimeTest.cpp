#include "runtime/HighResolutionTimer.hpp"
#include "runtime/TaskExecutor.hpp"
#include "tests/runtime/LogCapture.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using TimerTestSupport::waitUntil;

namespace
{

// What the worker that runs a task sees of its own scheduling.
struct Scheduling
{
    int policy = -1;
    int priority = -1;
    pid_t tid = 0;
};

Scheduling schedulingOf(TaskExecutor& executor)
{
    Scheduling seen;
    const bool ran = executor.submitAndWait("scheduling", [&seen] {
        sched_param param{};
        pthread_getschedparam(pthread_self(), &seen.policy, &param);
        seen.priority = param.sched_priority;
        seen.tid = static_cast<pid_t>(::syscall(SYS_gettid));
    });
    EXPECT_TRUE(ran);
    return seen;
}

// 0 when this process may put a thread under SCHED_FIFO, else the refusal.
int realTimeRefusal()
{
    int result = 0;
    std::thread probe([&result] {
        sched_param param{};
        param.sched_priority = TaskExecutor::kMediaRealTimePriority;
        result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    });
    probe.join();
    return result;
}

// The kernel's run state of one of our threads ('R', 'S', ...).
char threadState(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

} // namespace

// The queues a paced packet crosses ask for real time; the timer that drives
// them stays above them, and every other queue stays where it was.
TEST(TaskExecutorRealTimeTest, WorkerRunsAtTheAskedPriorityAndStillSleepsWhenIdle)
{
    static_assert(TaskExecutor::kMediaRealTimePriority > 0 &&
                  TaskExecutor::kMediaRealTimePriority < HighResolutionTimer::kRealTimePriority);
    if (const int refusal = realTimeRefusal(); refusal != 0) {
        GTEST_SKIP() << "SCHED_FIFO is refused to this process (" << std::strerror(refusal)
                     << "): run the tests as root to check that a queue's worker gets it";
    }
    struct Case
    {
        const char* name;
        int mode;
        int asked;
        int policy;
        int priority;
    };
    const Case cases[] = {
        {"engineMainQ", 3, TaskExecutor::kMediaRealTimePriority, SCHED_FIFO, TaskExecutor::kMediaRealTimePriority},
        {"quendSrvMainQ", 0, TaskExecutor::kMediaRealTimePriority, SCHED_FIFO, TaskExecutor::kMediaRealTimePriority},
        {"slowIo", 0, 0, SCHED_OTHER, 0},
        {"negativeQ", 0, -4, SCHED_OTHER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaskExecutor executor(c.name);
        executor.setRealTimePriority(c.asked);
        executor.start(c.mode);
        const Scheduling first = schedulingOf(executor);
        EXPECT_EQ(first.policy, c.policy);
        EXPECT_EQ(first.priority, c.priority);
        // A real-time worker with nothing to do must block: a spin that never
        // ended would keep every normal thread off its core.
        EXPECT_TRUE(waitUntil([&] { return threadState(first.tid) == 'S'; }))
            << "the idle worker never went to sleep (state " << threadState(first.tid) << ")";
        // A restart makes a new worker: it asks again.
        executor.restart();
        const Scheduling again = schedulingOf(executor);
        EXPECT_NE(again.tid, first.tid);
        EXPECT_EQ(again.policy, c.policy);
        EXPECT_EQ(again.priority, c.priority);
        executor.stop();
    }
}

namespace
{

// The policy of one of our threads as the kernel has it now.
int policyOf(pid_t tid)
{
    return ::sched_getscheduler(tid);
}

// Runs submit on a thread of its own, raised to real time when asked, and
// waits for it.
template <typename Submit>
void submitFrom(bool realTime, Submit submit)
{
    std::thread submitter([&] {
        if (realTime) {
            ASSERT_EQ(TaskExecutor::raiseCallingThread(TaskExecutor::kMediaRealTimePriority, "submitter"), 0);
        }
        submit();
    });
    submitter.join();
}

} // namespace

// Queues that run real time on demand: a task that a real-time thread hands
// over (directly, through another such queue, or from the high-resolution
// timer's tick) runs at the media queues' priority; a normal thread's runs
// at normal priority, even when it went through a queue that was raised for
// another task (two queues feeding each other would otherwise keep each
// other raised under steady traffic); and a worker with nothing left to do is
// back at normal priority, asleep.
TEST(TaskExecutorRealTimeTest, OnDemandQueuesRunRealTimeOnlyForRealTimeSubmitters)
{
    if (const int refusal = realTimeRefusal(); refusal != 0) {
        GTEST_SKIP() << "SCHED_FIFO is refused to this process (" << std::strerror(refusal)
                     << "): run the tests as root to check that a queue is raised for a real-time submitter";
    }
    TaskExecutor engine("engineMainQ");
    TaskExecutor service("quendSrvMainQ");
    engine.setRealTimePriorityOnDemand(TaskExecutor::kMediaRealTimePriority);
    service.setRealTimePriorityOnDemand(TaskExecutor::kMediaRealTimePriority);
    engine.start(3);
    service.start();

    // Each case hands a task to `service` and records how its worker ran it.
    struct Case
    {
        const char* name;
        std::function<void(const std::function<void()>&)> handOver;
        int policy;
        int priority;
    };
    const auto direct = [&](bool realTime) {
        return [&service, realTime](const std::function<void()>& task) {
            submitFrom(realTime, [&] { ASSERT_TRUE(service.submit("task", task)); });
        };
    };
    const auto throughEngine = [&](bool realTime) {
        return [&engine, &service, realTime](const std::function<void()>& task) {
            submitFrom(realTime, [&] {
                ASSERT_TRUE(engine.submit("forward", [&service, task] { service.submit("task", task); }));
            });
        };
    };
    // A normal thread's task behind a real-time one, on the queue raised for
    // that: it runs at real-time priority, but what it hands on does not.
    const auto behindRaisedTask = [&engine, &service](const std::function<void()>& task) {
        std::atomic<bool> release{false};
        submitFrom(true, [&] {
            ASSERT_TRUE(engine.submit("hold", [&release] { waitUntil([&] { return release.load(); }); }));
        });
        submitFrom(false, [&] {
            ASSERT_TRUE(engine.submit("forward", [&service, task] { service.submit("task", task); }));
        });
        release.store(true);
        // The forward has run once a task queued behind it has.
        engine.submitAndWait("behind", [] {});
    };
    const auto fromTimerTick = [&service](const std::function<void()>& task) {
        struct Tick
        {
            TaskExecutor* service;
            const std::function<void()>* task;
            std::atomic<bool> posted{false};
        } tick{&service, &task};
        HighResolutionTimer timer;
        timer.start(
            [](void* data, uint64_t) {
                auto* t = static_cast<Tick*>(data);
                if (!t->posted.exchange(true)) {
                    t->service->submit("tick", *t->task);
                }
                return true;
            },
            10000000, &tick);
        ASSERT_TRUE(waitUntil([&] { return tick.posted.load(); }));
        timer.stop();
    };
    const Case cases[] = {
        {"a normal thread", direct(false), SCHED_OTHER, 0},
        {"a real-time thread", direct(true), SCHED_FIFO, TaskExecutor::kMediaRealTimePriority},
        {"a queue a normal thread fed", throughEngine(false), SCHED_OTHER, 0},
        {"a queue a real-time thread raised", throughEngine(true), SCHED_FIFO, TaskExecutor::kMediaRealTimePriority},
        {"a normal thread's task on a raised queue", behindRaisedTask, SCHED_OTHER, 0},
        {"the high-resolution timer's tick", fromTimerTick, SCHED_FIFO, TaskExecutor::kMediaRealTimePriority},
        // And back: the raise does not outlive the tasks that asked for it.
        {"a normal thread after them", direct(false), SCHED_OTHER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> ran{false};
        int policy = -1;
        int priority = -1;
        pid_t tid = 0;
        c.handOver([&] {
            // The kernel's view: the thread library's copy does not follow
            // a change made from another thread.
            sched_param param{};
            policy = ::sched_getscheduler(0);
            ::sched_getparam(0, &param);
            priority = param.sched_priority;
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            ran.store(true);
        });
        ASSERT_TRUE(waitUntil([&] { return ran.load(); }));
        EXPECT_EQ(policy, c.policy);
        EXPECT_EQ(priority, c.priority);
        // Idle again: asleep, at normal priority, both queues.
        for (TaskExecutor* executor : {&engine, &service}) {
            const pid_t worker = schedulingOf(*executor).tid;
            EXPECT_TRUE(waitUntil([&] { return threadState(worker) == 'S' && policyOf(worker) == SCHED_OTHER; }))
                << executor->getName() << " state " << threadState(worker) << ", policy " << policyOf(worker);
        }
        EXPECT_EQ(policyOf(tid), SCHED_OTHER);
    }
    service.stop();
    engine.stop();
}

namespace
{

int failed(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    return 1;
}

// In a process of its own: without the privilege, queues that ask for real
// time are refused, say so once, and run everything at normal priority.
int refusedQueuesRunInOrder()
{
    // An ordinary user whose limit allows no real-time priority at all.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_RTPRIO, &none) != 0) {
        return failed("cannot lower RLIMIT_RTPRIO");
    }
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        return failed("cannot drop root");
    }
    // Changing the user makes the process undumpable; the sanitizers' exit
    // checks need to inspect it.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    if (realTimeRefusal() == 0) {
        return failed("SCHED_FIFO is still permitted: the refusal cannot be shown");
    }

    TestLog::Capture capture;
    constexpr int kTasks = 300;
    // The last raises its worker only for real-time submitters: its tasks
    // come from a thread that says it is one, so every submission tries.
    for (const char* name : {"engineMainQ", "quendSrvMainQ", "onDemandQ"}) {
        const bool onDemand = std::strcmp(name, "onDemandQ") == 0;
        TaskExecutor executor(name);
        if (onDemand) {
            executor.setRealTimePriorityOnDemand(TaskExecutor::kMediaRealTimePriority);
        } else {
            executor.setRealTimePriority(TaskExecutor::kMediaRealTimePriority);
        }
        for (int round = 0; round < 2; ++round) {
            executor.start(3);
            std::vector<int> order;
            bool refused = false;
            std::thread submitter([&] {
                if (onDemand) {
                    TaskExecutor::noteCallingThreadRealTime();
                }
                for (int n = 0; n < kTasks && !refused; ++n) {
                    refused = !executor.submit("task", [&order, n] { order.push_back(n); });
                }
            });
            submitter.join();
            if (refused) {
                return failed("a task was refused");
            }
            const Scheduling seen = schedulingOf(executor);
            for (int n = 0; n < kTasks; ++n) {
                if (static_cast<int>(order.size()) != kTasks || order[static_cast<size_t>(n)] != n) {
                    return failed("the tasks did not all run in the order they were submitted");
                }
            }
            if (seen.policy != SCHED_OTHER) {
                return failed("the refused worker is not at normal priority");
            }
            executor.stop();
        }
    }
    // Raised by hand, as a transport's own thread does: refused, not logged again.
    if (TaskExecutor::raiseCallingThread(TaskExecutor::kMediaRealTimePriority, "udpSocketSender") != EPERM) {
        return failed("raising the calling thread was not refused with EPERM");
    }

    std::vector<std::string> refusals;
    for (const TestLog::Line& line : TestLog::Store::instance().lines()) {
        if (line.message().find("not permitted") != std::string::npos) {
            refusals.push_back(line.tag + "|" + line.message());
        }
    }
    const std::string expected = "TE|SCHED_FIFO priority " + std::to_string(TaskExecutor::kMediaRealTimePriority) +
                                 " for 'engineMainQ' not permitted (Operation not permitted, RLIMIT_RTPRIO 0): "
                                 "media queues run at normal priority";
    if (refusals != std::vector<std::string>{expected}) {
        std::fprintf(stderr, "refusals logged (%zu):\n", refusals.size());
        for (const std::string& line : refusals) {
            std::fprintf(stderr, "  %s\n", line.c_str());
        }
        return 1;
    }
    return 0;
}

} // namespace

TEST(TaskExecutorRealTimeTest, RefusalIsLoggedOnceAndTheQueuesRunEveryTaskInOrder)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _exit: the child leaves without the exit-time checks of a process whose
    // user changed under them.
    EXPECT_EXIT(::_exit(refusedQueuesRunInOrder()), ::testing::ExitedWithCode(0), "");
}
