// The least an idle daemon's 10 ms audio clock can cost on this machine: a
// timer thread that sleeps to absolute 10 ms deadlines hands each tick to a
// first queue thread (the engine's), which hands its three phases to a second
// one (the service's), each waiting on a condition variable.  No work is
// done.  The streams benchmark measures it beside the idle daemon, so the
// daemon's idle figure reads against what its thread chain alone costs here
// (wake-ups are far dearer in a virtual machine than on bare metal).
//
// Prints READY once running; runs until killed.

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

namespace
{

class Queue
{
public:
    void post(int n)
    {
        {
            std::lock_guard<std::mutex> lock(_lock);
            _pending += n;
        }
        _ready.notify_one();
    }

    // Takes everything posted so far, waiting for at least one.
    int take()
    {
        std::unique_lock<std::mutex> lock(_lock);
        _ready.wait(lock, [this] { return _pending > 0; });
        const int n = _pending;
        _pending = 0;
        return n;
    }

private:
    std::mutex _lock;
    std::condition_variable _ready;
    int _pending = 0;
};

constexpr long kPeriodNs = 10000000;
constexpr int kPhasesPerTick = 3;

} // namespace

int main()
{
    Queue engine;
    Queue service;
    std::thread engineThread([&] {
        for (;;) {
            for (int ticks = engine.take(); ticks > 0; --ticks) {
                service.post(kPhasesPerTick);
            }
        }
    });
    std::thread serviceThread([&] {
        for (;;) {
            service.take();
        }
    });
    engineThread.detach();
    serviceThread.detach();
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
