#include "runtime/Platform.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

namespace
{

// The calling thread's name as last read from the kernel.  The logger reads
// the name for every line; asking the kernel each time costs a system call
// (a /proc read on Linux).  Every rename goes through PlatformSetThreadName,
// which drops the cache so the next read sees the new name.
struct ThreadNameCache
{
    char name[16];
    bool valid;
};

thread_local ThreadNameCache t_threadName = {};

} // namespace

void PlatformSetThreadName(const char* name)
{
    // 15 characters and the terminator is all the kernel stores.
    char shortName[16];
    std::memset(shortName, 0, sizeof(shortName));
    if (name != nullptr) {
        std::strncpy(shortName, name, sizeof(shortName) - 1);
    }
    pthread_setname_np(pthread_self(), shortName);
    t_threadName.valid = false;
}

void PlatformGetThreadName(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    std::memset(buffer, 0, size);
    if (!t_threadName.valid) {
        std::memset(t_threadName.name, 0, sizeof(t_threadName.name));
        if (pthread_getname_np(pthread_self(), t_threadName.name, sizeof(t_threadName.name)) != 0) {
            std::memset(t_threadName.name, 0, sizeof(t_threadName.name));
            return;
        }
        t_threadName.valid = true;
    }
    std::strncpy(buffer, t_threadName.name, size - 1);
}

void PlatformAbort()
{
    std::abort();
}
