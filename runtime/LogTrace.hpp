#pragma once

// The logger's trace hook: named trace points that a diagnostic tool (or a
// test) can watch without turning on debug logging.  Tracing writes no log
// line; with no hook set a trace point costs one atomic load.
//
// Thread safety: both functions may be called from any thread.  A hook
// being replaced may still be running a call that began before.

namespace CorvelLogging
{

// Called on the tracing thread with the trace point's name, valid only
// during the call.  It must not block.
using TraceHook = void (*)(const char* point);

// Null removes the hook.
void setTraceHook(TraceHook hook);

// Hands the point's name to the hook, when one is set.
void trace(const char* point);

} // namespace CorvelLogging
