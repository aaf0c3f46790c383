#include "runtime/Platform.hpp"

#include <pthread.h>

#include <cstring>

void PlatformSetThreadName(const char* name)
{
    // 15 characters and the terminator is all the kernel stores.
    char shortName[16];
    std::memset(shortName, 0, sizeof(shortName));
    if (name != nullptr) {
        std::strncpy(shortName, name, sizeof(shortName) - 1);
    }
    pthread_setname_np(pthread_self(), shortName);
}

void PlatformGetThreadName(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    std::memset(buffer, 0, size);
    char name[16];
    std::memset(name, 0, sizeof(name));
    if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) {
        return;
    }
    std::strncpy(buffer, name, size - 1);
}
