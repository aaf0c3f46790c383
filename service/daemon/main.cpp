// corvelquendd: the translation daemon, bound to the linked engine.

#include "service/DaemonMain.hpp"
#include "service/EngineCalls.hpp"

int main(int argc, char** argv)
{
    return Daemon::daemonMain(argc, argv, EngineSeam::realEngineCalls());
}
