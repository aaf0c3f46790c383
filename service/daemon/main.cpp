// corvelquendd: the translation daemon, bound to the linked engine.

#include "service/DaemonMain.hpp"
#include "service/EngineCalls.hpp"

namespace
{

// Before every other initialiser of the process, the engine's load-time
// set-up among them (which may start threads, which would inherit the
// mask): a SIGINT or SIGTERM in the first moments waits for daemonMain's
// handler instead of killing the daemon before it can log or stop.
__attribute__((constructor(101))) void holdQuitSignalsFromTheStart()
{
    Daemon::blockQuitSignals();
}

} // namespace

int main(int argc, char** argv)
{
    return Daemon::daemonMain(argc, argv, EngineSeam::realEngineCalls());
}
