#pragma once

// Whether a thread of this process is blocked in the kernel, for tests that
// must act only once a waiter really sleeps (and not merely is about to).

#include <sys/types.h>

#include <fstream>
#include <string>

namespace TestSupport
{

// The thread (a kernel thread id of this process) is in state S, sleeping
// interruptibly, per its stat line.
inline bool isThreadSleeping(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may hold spaces: the state follows the last ')'.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

} // namespace TestSupport
