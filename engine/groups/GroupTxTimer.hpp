#pragma once

// The smoothing tick of a transmitting group, registered with the engine's
// high-resolution timer: while registered it holds a reference on its group,
// so a group is never destroyed under a tick.  Included by the group's own
// sources only.

#include "engine/groups/Group.hpp"
#include "runtime/HighResolutionTimer.hpp"

class Group::TxSmoothingTimerNotification : public IHighResTimerNotification
{
public:
    explicit TxSmoothingTimerNotification(Group& group) : _group(group) {}
    void onHighResTimerPreTick(uint64_t, uint64_t) override {}
    void onHighResTimerTick(uint64_t, uint64_t) override { _group.onTxSmoothingTick(); }
    void onHighResTimerPostTick(uint64_t, uint64_t) override {}
    void addRefTarget() override { _group.addRef(); }
    void releaseTarget() override { _group.release(); }

private:
    Group& _group;
};
