#pragma once

#include "runtime/CorvelSemaphore.hpp"
#include "runtime/CpuLoad.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace Sys
{

// Samples the system CPU load on its own thread "processMonitor": at once,
// again after a short gap so a first figure exists about 100 ms after start,
// then quickly while the figure settles and every five seconds after that.
// The translation service and the engine each own one.
//
// Thread safety: start, stop and the destructor belong to one controlling
// thread; cpuLoad().load() and sampleCount() may be read from any thread.
class ProcessMonitor
{
public:
    // The sampling schedule.  Tests shorten it; the defaults are the
    // daemon's.
    struct Timing
    {
        // Between the first two samples, milliseconds: long enough for the
        // kernel's tick counters to move (100 Hz), short enough that a status
        // report written just after start has a figure.
        int64_t firstGapMs = 100;
        // Passes with the short wait after those two samples.
        uint32_t fastPasses = 10;
        // Wait of each fast pass, milliseconds: the first five seconds give
        // the smoothed value its start.
        int64_t fastWaitMs = 500;
        // Wait of every later pass, milliseconds: one /proc/stat read per
        // status-report period.
        int64_t slowWaitMs = 5000;
    };

    // Reads /proc/stat on the daemon's schedule.
    ProcessMonitor();
    // Reads statPath on the given schedule.
    ProcessMonitor(std::string statPath, Timing timing);
    // Stops.
    virtual ~ProcessMonitor();

    ProcessMonitor(const ProcessMonitor&) = delete;
    ProcessMonitor& operator=(const ProcessMonitor&) = delete;

    // Starts the thread; returns false, changing nothing, while running.
    // False as well when the system refuses the thread (logged with the
    // reason): the monitor is then idle and may be started again.
    bool start();

    // While running: ends the current wait at once, joins the thread and
    // returns; no sample follows.  The gap between the first two samples is
    // a plain sleep and is not cut short.  Otherwise does nothing.
    void stop();

    bool isRunning() const { return _running.load(std::memory_order_acquire); }

    // The monitor's figures.  Written only by the monitor's thread.
    const CpuLoad& cpuLoad() const { return _cpuLoad; }

    // Samples taken since construction.
    uint64_t sampleCount() const { return _samples.load(std::memory_order_acquire); }

    // The wait after the sample of pass `pass` (0-based) of the repeating
    // part, milliseconds.
    int64_t waitAfterPass(uint64_t pass) const;

private:
    void threadMain();
    void takeSample();
    // Sleeps ms milliseconds, resuming after a signal.
    static void sleepMs(int64_t ms);

    const Timing _timing;
    CpuLoad _cpuLoad;
    std::atomic<uint64_t> _samples{0};

    std::atomic<bool> _running{false};
    std::thread _thread;
    CorvelSemaphore _wakeUp;
};

} // namespace Sys
