#pragma once

// Test engine and clock for timer-paced speakers: the engine records timer
// registrations so a test ticks by hand, and the clock moves only when told.

#include <map>

#include "AudioDeviceTestSupport.hpp"
#include "runtime/HighResolutionTimer.hpp"

namespace AudioDeviceTest
{

class ManualClock : public TaskExecutor::Clock
{
public:
    int64_t nowNs() override { return nowMs * 1000000; }
    void waitFor(CorvelSemaphore&, int64_t) override {}
    int64_t nowMs = 1000000;
};

// Records timer registrations, so a test ticks by hand.
class TickingEngine : public TestEngine
{
public:
    using TestEngine::TestEngine;
    void registerForHighResolutionTimer(IHighResTimerNotification* target, uint64_t periodNs) override
    {
        registered[target] = periodNs;
        target->addRefTarget();
    }
    void unregisterFromHighResolutionTimer(IHighResTimerNotification* target, uint64_t) override
    {
        if (registered.erase(target) != 0) {
            target->releaseTarget();
        }
    }
    void tick(IHighResTimerNotification* target)
    {
        onQueue([&] {
            target->onHighResTimerPreTick(100000000, 1);
            target->onHighResTimerTick(100000000, 1);
            target->onHighResTimerPostTick(100000000, 1);
        });
    }
    std::map<IHighResTimerNotification*, uint64_t> registered;
};

} // namespace AudioDeviceTest
