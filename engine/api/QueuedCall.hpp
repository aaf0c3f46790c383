#pragma once

// What the interface's queued calls share: the copy of a host text and the
// hand-over of a task to apiCallQ.  For the files of this folder only.

#include "engine/api/CorvelEngine.h"
#include "engine/api/InterfaceState.hpp"

#include "engine/Engine.hpp"

#include "runtime/TaskExecutor.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace CorvelInterface
{

// Most bytes one call copies from the host.  A count beyond 2 GiB is no
// buffer the host holds but a negative length turned unsigned: its copy
// could only fail, and throw into the host.
inline constexpr size_t kMaxHostBytes = static_cast<size_t>(INT32_MAX);

// A host text as an owned string; null counts as empty.
inline std::string textOf(const char* text)
{
    return text != nullptr ? text : "";
}

// Queues body(engine) on apiCallQ under name and returns 0.  The task finds
// the engine when it runs; with none it does nothing.  A refusal by a
// stopping queue is not reported: the call was accepted.
template <typename Body>
int queued(const char* name, Body body)
{
    if (TaskExecutor* queue = gApiCallQ.load(std::memory_order_acquire); queue != nullptr) {
        queue->submit(name, [body = std::move(body)]() mutable {
            if (Engine* engine = gEngine.load(std::memory_order_acquire); engine != nullptr) {
                body(*engine);
            }
        });
    }
    return CORVEL_RESULT_OK;
}

} // namespace CorvelInterface
