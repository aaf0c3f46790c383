#pragma once

// How a group posts its own work to the engine's main queue: the task holds
// a reference on the group for as long as it exists, so a task destroyed
// unrun (a stop, removeTasksWithTag, a refused submission) gives the
// reference back exactly as one that ran.  Tasks are tagged with the group.
// Included by the group's own sources only.

#include <utility>

#include "engine/groups/Group.hpp"
#include "runtime/HeldReference.hpp"
#include "runtime/TaskExecutor.hpp"

template <typename Fn>
bool Group::postSelf(const char* name, Fn&& fn)
{
    if (_taskExecutor == nullptr) {
        return false;
    }
    return _taskExecutor->submit(
        name, [self = HeldReference<Group>::hold(this), f = std::forward<Fn>(fn)]() mutable { f(); }, 0, this);
}
