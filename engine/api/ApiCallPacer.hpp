#pragma once

// Spaces out interface calls of one kind so that a host issuing many at
// once (dozens of groups created and joined at start-up) does not flood the
// engine.  A paced call waits in its lane and is handed to the call queue
// ("apiCallQ") one at a time, each hand-over at least the lane's interval
// after the previous one; an unpaced call goes to the queue at once.
//
// Threads: submit on host threads; drainLane on the call queue's worker;
// setExecutor, configure and shutdown on the thread of initialisation or
// shutdown.  One mutex guards the lanes, the settings, the executor and the
// flags; no executor call is made while it is held.

#include "runtime/TaskExecutor.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace ConfigurationObjects
{
class ApiCallPacingSettings;
}

class ApiCallPacer
{
public:
    static constexpr const char* kTag = "ApiCallPacer";

    enum Lane : uint32_t
    {
        kLaneNone = 0,
        kLaneTopology = 1,
        kLaneTransmission = 2,
        kLaneConfiguration = 3,
    };
    static constexpr uint32_t kLaneCount = 4;
    // A lane's waiting calls when its settings give 0: the call queue's own
    // default depth, far above what a healthy host queues.
    static constexpr uint64_t kDefaultDepth = 512;

    // Lent; must outlive its use (until shutdown).
    void setExecutor(TaskExecutor* executor);
    // Clears the shut-down flag and takes the three lanes' settings: a
    // negative interval counts as 0 (unpaced), a depth of 0 as 512.
    void configure(const ConfigurationObjects::ApiCallPacingSettings& settings);
    // True when the call was queued in its lane or accepted by the call
    // queue; false when there is no call queue, the lane is full, the pacer
    // is shut down, or the call queue refused or would drop the call.
    bool submit(const char* name, uint32_t lane, TaskExecutor::Function call, int flags);
    // Refuses every later paced call and destroys the waiting ones unrun.
    void shutdown();

    // Hands the lane's oldest call to the call queue and arranges the next
    // drain; run on the call queue.
    void drainLane(uint32_t lane);

    // Waiting calls of a lane (for tests and reports).
    size_t pending(uint32_t lane);

private:
    struct Pending
    {
        // The interface's function names: literals that outlive every task.
        const char* name = "";
        TaskExecutor::Function call;
        int flags = 0;
    };
    struct LaneState
    {
        uint64_t intervalMs = 0;
        uint64_t depth = kDefaultDepth;
        std::deque<Pending> queue;
        bool drainScheduled = false;
    };

    bool isPaced(uint32_t lane) const { return lane >= 1 && lane < kLaneCount && _lanes[lane].intervalMs != 0; }
    void scheduleDrain(uint32_t lane);

    std::mutex _lock;
    TaskExecutor* _executor = nullptr;  // lent
    LaneState _lanes[kLaneCount];
    bool _shutDown = false;
};

namespace CorvelInterface
{
// The process's one pacer, constructed at load time.
ApiCallPacer& apiCallPacer();
// Lane 1 with flags 0: the topology calls of the interface.
bool submitToTopologyLane(const char* name, TaskExecutor::Function call);
} // namespace CorvelInterface
