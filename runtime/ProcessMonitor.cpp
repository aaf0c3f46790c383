/*
 * Runs one sampling thread between start and stop. The thread samples twice around a plain sleep,
 * then loops, sampling and waiting on the semaphore until the running flag clears. That flag is
 * the state shared by the controlling thread and the sampler.
 */
#include "runtime/ProcessMonitor.hpp"

#include "runtime/Platform.hpp"
#include "runtime/StartThread.hpp"

#include <cerrno>
#include <ctime>
#include <utility>

namespace Sys
{

ProcessMonitor::ProcessMonitor() : ProcessMonitor(CpuLoad::kProcStatPath, Timing())
{
}

ProcessMonitor::ProcessMonitor(std::string statPath, Timing timing)
    : _timing(timing), _cpuLoad(std::move(statPath))
{
}

ProcessMonitor::~ProcessMonitor()
{
    stop();
}

bool ProcessMonitor::start()
{
    if (_running.load(std::memory_order_acquire)) {
        return false;
    }
    _wakeUp.reset();
    // Set before the thread exists; otherwise its loop could see false and end after two samples.
    _running.store(true, std::memory_order_release);
    if (!startThread(_thread, "processMonitor", [this] { threadMain(); })) {
        _running.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void ProcessMonitor::stop()
{
    // The exchange lets a repeated stop, such as the destructor's, return without joining twice.
    if (!_running.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    _wakeUp.notify();
    _thread.join();
}

int64_t ProcessMonitor::waitAfterPass(uint64_t pass) const
{
    // With the defaults, passes 0 to 9 wait 500 ms and pass 10 onwards 5000 ms.
    return pass < _timing.fastPasses ? _timing.fastWaitMs : _timing.slowWaitMs;
}

void ProcessMonitor::sleepMs(int64_t ms)
{
    struct timespec request;
    request.tv_sec = static_cast<time_t>(ms / 1000);
    request.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    struct timespec remaining = {0, 0};
    // A signal leaves the unslept time in remaining, so the total stays ms.
    while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) {
        request = remaining;
    }
}

void ProcessMonitor::takeSample()
{
    _cpuLoad.sample();
    _samples.fetch_add(1, std::memory_order_acq_rel);
}

void ProcessMonitor::threadMain()
{
    PlatformSetThreadName("processMonitor");
    takeSample();
    sleepMs(_timing.firstGapMs);
    takeSample();
    uint64_t pass = 0;
    while (_running.load(std::memory_order_acquire)) {
        takeSample();
        _wakeUp.waitFor(waitAfterPass(pass));
        ++pass;
    }
}

} // namespace Sys
