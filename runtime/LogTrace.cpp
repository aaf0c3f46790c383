/*
 * Keeps one process-wide function pointer in an atomic and calls it from trace points.
 */
#include "runtime/LogTrace.hpp"

#include <atomic>

namespace CorvelLogging
{
namespace
{
std::atomic<TraceHook> gTraceHook{nullptr};
}

void setTraceHook(TraceHook hook)
{
    gTraceHook.store(hook, std::memory_order_release);
}

void trace(const char* point)
{
    // One load serves both test and call, so a concurrent removal cannot null it in between.
    if (TraceHook hook = gTraceHook.load(std::memory_order_acquire); hook != nullptr && point != nullptr) {
        hook(point);
    }
}

} // namespace CorvelLogging
