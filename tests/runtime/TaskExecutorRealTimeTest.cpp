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

// Real time while held: from the first hold to the last release, and a
// release without a hold changes nothing.  A restart while held starts a
// worker that is raised as well.
TEST(TaskExecutorRealTimeTest, HeldRealTimeLastsFromTheFirstHoldToTheLastRelease)
{
    if (const int refusal = realTimeRefusal(); refusal != 0) {
        GTEST_SKIP() << "SCHED_FIFO is refused to this process (" << std::strerror(refusal)
                     << "): run the tests as root to check that a held queue's worker gets it";
    }
    TestLog::Capture capture;
    TaskExecutor executor("engineMainQ");
    executor.start(3);
    struct Step
    {
        const char* what;
        int change;  // +1 a hold, -1 a release, 0 a restart
        int holds;
        int policy;
    };
    const Step steps[] = {
        {"first hold", +1, 1, SCHED_FIFO},    {"second hold", +1, 2, SCHED_FIFO},
        {"one release", -1, 1, SCHED_FIFO},   {"restart while held", 0, 1, SCHED_FIFO},
        {"last release", -1, 0, SCHED_OTHER}, {"release without a hold", -1, 0, SCHED_OTHER},
        {"held again", +1, 1, SCHED_FIFO},    {"released again", -1, 0, SCHED_OTHER},
    };
    EXPECT_EQ(schedulingOf(executor).policy, SCHED_OTHER);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.change > 0) {
            executor.holdRealTime();
        } else if (step.change < 0) {
            executor.releaseRealTime();
        } else {
            executor.restart();
        }
        EXPECT_EQ(executor.realTimeHolds(), step.holds);
        const Scheduling seen = schedulingOf(executor);
        EXPECT_EQ(seen.policy, step.policy);
        EXPECT_EQ(seen.priority, step.policy == SCHED_FIFO ? TaskExecutor::kMediaRealTimePriority : 0);
        // Raised or not, a worker with nothing to do blocks.
        EXPECT_TRUE(waitUntil([&] { return threadState(seen.tid) == 'S'; }));
    }
    executor.stop();
    size_t unpaired = 0;
    for (const TestLog::Line& line : TestLog::Store::instance().lines()) {
        unpaired += line.message().find("real time released without a hold") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(unpaired, 1u);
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
    for (const char* name : {"engineMainQ", "quendSrvMainQ"}) {
        TaskExecutor executor(name);
        executor.setRealTimePriority(TaskExecutor::kMediaRealTimePriority);
        for (int round = 0; round < 2; ++round) {
            executor.start(3);
            std::vector<int> order;
            for (int n = 0; n < kTasks; ++n) {
                if (!executor.submit("task", [&order, n] { order.push_back(n); })) {
                    return failed("a task was refused");
                }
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
    // Held at real time while it paces a transmission: refused, runs on at
    // normal priority, not logged again.
    {
        TaskExecutor held("engineMainQ");
        held.start(3);
        held.holdRealTime();
        std::vector<int> order;
        for (int n = 0; n < kTasks; ++n) {
            held.submit("task", [&order, n] { order.push_back(n); });
        }
        if (schedulingOf(held).policy != SCHED_OTHER || static_cast<int>(order.size()) != kTasks) {
            return failed("the held worker was not refused, or lost tasks");
        }
        held.releaseRealTime();
        held.stop();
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
