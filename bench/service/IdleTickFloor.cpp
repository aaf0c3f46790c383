// The least an idle daemon's 10 ms audio clock can cost on this machine: a
// timer thread that sleeps to absolute 10 ms deadlines hands each tick to a
// first queue thread (the engine's), which hands its three phases to a second
// one (the service's), each sleeping on a futex.  No work is done.  The
// streams benchmark measures it beside the idle daemon, so the daemon's idle
// figure reads against what its thread chain alone costs here (wake-ups are
// far dearer in a virtual machine than on bare metal).  The timer thread is
// scheduled as the daemon's is, under SCHED_FIFO with 1 ns of timer slack
// where permitted: a real-time waker makes both its own and its wakee's
// wake-ups dearer on some machines, and the floor must pay what the daemon
// pays.  The threads carry names of their own, so a per-thread profile
// tells the three apart.
//
// Prints READY once running; runs until killed.

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>

namespace
{

// The cheapest hand-over between two threads: a counter the consumer
// sleeps on with a bare futex when it is empty.  A wake-up is one futex
// wake on the producer's side and one futex wait on the consumer's, no
// mutex that either side could find held.
class Queue
{
public:
    void post(int n)
    {
        if (_pending.fetch_add(n, std::memory_order_release) == 0 && _sleeping.load(std::memory_order_seq_cst)) {
            ::syscall(SYS_futex, reinterpret_cast<int*>(&_pending), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }

    // Takes everything posted so far, waiting for at least one.
    int take()
    {
        for (;;) {
            const int n = _pending.exchange(0, std::memory_order_acquire);
            if (n > 0) {
                return n;
            }
            _sleeping.store(true, std::memory_order_seq_cst);
            if (_pending.load(std::memory_order_seq_cst) == 0) {
                ::syscall(SYS_futex, reinterpret_cast<int*>(&_pending), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
            }
            _sleeping.store(false, std::memory_order_relaxed);
        }
    }

private:
    std::atomic<int> _pending{0};
    std::atomic<bool> _sleeping{false};
};

constexpr long kPeriodNs = 10000000;
constexpr int kPhasesPerTick = 3;
// The daemon's timer thread priority.
constexpr int kTimerPriority = 10;

} // namespace

int main()
{
    Queue engine;
    Queue service;
    std::thread engineThread([&] {
        pthread_setname_np(pthread_self(), "floorEngine");
        for (;;) {
            for (int ticks = engine.take(); ticks > 0; --ticks) {
                service.post(kPhasesPerTick);
            }
        }
    });
    std::thread serviceThread([&] {
        pthread_setname_np(pthread_self(), "floorService");
        for (;;) {
            service.take();
        }
    });
    engineThread.detach();
    serviceThread.detach();
    pthread_setname_np(pthread_self(), "floorTimer");
    // A refusal leaves the floor at normal priority, as it leaves the daemon.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    sched_param param{};
    param.sched_priority = kTimerPriority;
    ::pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    std::printf("READY\n");
    std::fflush(stdout);
    struct timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (;;) {
        due.tv_nsec += kPeriodNs;
        if (due.tv_nsec >= 1000000000) {
            due.tv_nsec -= 1000000000;
            ++due.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) != 0) {
        }
        engine.post(1);
    }
}
