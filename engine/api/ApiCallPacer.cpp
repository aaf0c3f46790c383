/*
 * Passes host calls on to the call queue, holding those of a paced lane back so that they leave
 * one at a time. submit puts a paced call in its lane's queue, and the call that finds no drain
 * scheduled starts one. drainLane then hands over the oldest call and schedules itself again,
 * until it finds the lane empty and clears drainScheduled. That flag keeps a lane to a single
 * chain of drains. An executor must be set before submit accepts anything, and after shutdown only
 * configure reopens the paced lanes.
 */
#include "engine/api/ApiCallPacer.hpp"

#include "runtime/Logger.hpp"

#include "config/Internals.hpp"

#include <utility>

void ApiCallPacer::setExecutor(TaskExecutor* executor)
{
    std::lock_guard<std::mutex> hold(_lock);
    _executor = executor;
}

void ApiCallPacer::configure(const ConfigurationObjects::ApiCallPacingSettings& settings)
{
    // Indexed by Lane, so the order must follow the enum. Slot 0 stays null because lane 0 has no
    // settings, which leaves its interval at 0.
    const ConfigurationObjects::ApiCallPacingLaneSettings* sources[kLaneCount] = {
        nullptr, &settings.topology, &settings.transmission, &settings.configuration};
    uint64_t intervals[kLaneCount] = {};
    uint64_t depths[kLaneCount] = {};
    {
        std::lock_guard<std::mutex> hold(_lock);
        _shutDown = false;
        for (uint32_t lane = 0; lane < kLaneCount; ++lane) {
            LaneState& state = _lanes[lane];
            state.intervalMs = 0;
            state.depth = kDefaultDepth;
            if (sources[lane] != nullptr) {
                // The sign is tested before the cast: -1 turned straight into uint64_t would
                // become an enormous interval instead of no pacing.
                state.intervalMs = sources[lane]->intervalMs > 0 ? static_cast<uint64_t>(sources[lane]->intervalMs) : 0;
                state.depth = sources[lane]->maxQueueDepth != 0 ? sources[lane]->maxQueueDepth : kDefaultDepth;
            }
            intervals[lane] = state.intervalMs;
            depths[lane] = state.depth;
        }
    }
    static const char* const kLines[kLaneCount] = {
        nullptr, "topology lane pacing enabled: intervalMs=%llu maxQueueDepth=%zu",
        "transmission lane pacing enabled: intervalMs=%llu maxQueueDepth=%zu",
        "configuration lane pacing enabled: intervalMs=%llu maxQueueDepth=%zu"};
    // Starts at 1 because kLines[0] is null. The values are the copies taken above, so logging
    // needs no lock.
    for (uint32_t lane = 1; lane < kLaneCount; ++lane) {
        if (intervals[lane] != 0) {
            LOGI(kTag, kLines[lane], static_cast<unsigned long long>(intervals[lane]), static_cast<size_t>(depths[lane]));
        }
    }
}

bool ApiCallPacer::submit(const char* name, uint32_t lane, TaskExecutor::Function call, int flags)
{
    TaskExecutor* executor = nullptr;
    bool paced = false;
    bool drain = false;
    {
        std::lock_guard<std::mutex> hold(_lock);
        executor = _executor;
        if (executor == nullptr) {
            return false;
        }
        // Read under the lock, since configure rewrites the intervals. A lane number out of range
        // counts as unpaced, so _lanes is indexed below only with a valid one.
        paced = isPaced(lane);
        if (paced) {
            if (_shutDown) {
                return false;
            }
            LaneState& state = _lanes[lane];
            // Only waiting calls count: with a depth of 2 and two calls waiting, a third is
            // refused until a drain takes one out.
            if (state.queue.size() >= state.depth) {
                return false;
            }
            state.queue.push_back(Pending{name != nullptr ? name : "", std::move(call), flags});
            if (!state.drainScheduled) {
                state.drainScheduled = true;
                drain = true;
            }
        }
    }
    if (!paced) {
        // A closed queue drops a task and still says yes; the caller must
        // hear that its call will not run.
        if (!executor->isAccepting()) {
            return false;
        }
        return executor->submit(name, std::move(call), flags);
    }
    // Done after the lock is released, because scheduleDrain takes the same non-recursive mutex.
    if (drain) {
        scheduleDrain(lane);
    }
    return true;
}

void ApiCallPacer::scheduleDrain(uint32_t lane)
{
    TaskExecutor* executor = nullptr;
    {
        std::lock_guard<std::mutex> hold(_lock);
        executor = _executor;
    }
    if (executor == nullptr) {
        return;
    }
    if (!executor->submit("ApiCallPacer::drainLane", [this, lane] { drainLane(lane); })) {
        // Nothing will drain the lane now: the next paced call schedules a
        // drain again instead of waiting behind a flag nobody clears.
        std::lock_guard<std::mutex> hold(_lock);
        _lanes[lane].drainScheduled = false;
    }
}

void ApiCallPacer::drainLane(uint32_t lane)
{
    TaskExecutor* executor = nullptr;
    Pending next;
    uint64_t intervalMs = 0;
    {
        std::lock_guard<std::mutex> hold(_lock);
        executor = _executor;
        if (executor == nullptr) {
            return;
        }
        LaneState& state = _lanes[lane];
        if (_shutDown) {
            state.queue.clear();
            state.drainScheduled = false;
            return;
        }
        // The flag outlives the last hand-over by one interval, which keeps the spacing. With 100
        // ms, a call handed over at 0 and another submitted at 30 start no new drain; the second
        // leaves with the drain due at 100.
        if (state.queue.empty()) {
            state.drainScheduled = false;
            return;
        }
        next = std::move(state.queue.front());
        state.queue.pop_front();
        intervalMs = state.intervalMs;
    }
    executor->submit(next.name, std::move(next.call), next.flags);
    // The interval can be 0 here when configure made the lane unpaced while calls were waiting;
    // the rest then drain one after another without delay.
    if (intervalMs != 0) {
        if (!executor->submitDelayed("ApiCallPacer::drainLane", static_cast<int64_t>(intervalMs),
                                     [this, lane] { drainLane(lane); })) {
            LOGW(kTag, "submitDelayed failed for lane %u; draining immediately", lane);
            scheduleDrain(lane);
        }
    } else {
        scheduleDrain(lane);
    }
}

void ApiCallPacer::shutdown()
{
    std::deque<Pending> dropped[kLaneCount];
    {
        std::lock_guard<std::mutex> hold(_lock);
        _shutDown = true;
        for (uint32_t lane = 0; lane < kLaneCount; ++lane) {
            dropped[lane].swap(_lanes[lane].queue);
            _lanes[lane].drainScheduled = false;
        }
    }
    // The calls' closures are destroyed here, outside the lock: a closure's
    // destructor may call back into the interface.
}

size_t ApiCallPacer::pending(uint32_t lane)
{
    std::lock_guard<std::mutex> hold(_lock);
    return lane < kLaneCount ? _lanes[lane].queue.size() : 0;
}

namespace CorvelInterface
{

ApiCallPacer& apiCallPacer()
{
    // Never destroyed: the exit-time teardown shuts the interface down after
    // static objects may already be gone, and it still reaches the pacer.
    static ApiCallPacer* pacer = new ApiCallPacer();
    return *pacer;
}

bool submitToTopologyLane(const char* name, TaskExecutor::Function call)
{
    return apiCallPacer().submit(name, ApiCallPacer::kLaneTopology, std::move(call), 0);
}

} // namespace CorvelInterface
