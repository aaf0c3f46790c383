// The daemon's engine table bound to the engine interface it links.  Only the
// functions the engine interface offers are bound; the rest keep the
// unavailable entries of unavailableEngineCalls (-4, "refused or failed"),
// so a daemon built against an engine without group or device functions
// starts, reports that its sessions cannot be set up, and stops cleanly.
// Bind each further function here as the engine interface gains it.

#include "engine/api/CorvelEngine.h"
#include "service/EngineCalls.hpp"

namespace EngineSeam
{

EngineCalls realEngineCalls()
{
    EngineCalls calls = unavailableEngineCalls();
    calls.corvelRegisterEventCallbacks = corvelRegisterEventCallbacks;
    calls.corvelSetLogLevel = corvelSetLogLevel;
    calls.corvelGetDeviceId = corvelGetDeviceId;
    calls.corvelInitialize = corvelInitialize;
    calls.corvelStart = corvelStart;
    calls.corvelStop = corvelStop;
    calls.corvelShutdown = corvelShutdown;
    return calls;
}

} // namespace EngineSeam
