#pragma once

// The descriptors this process has open, as the kernel lists them.

#include <dirent.h>

#include <cstdlib>
#include <vector>

namespace TestSupport
{

// Every open descriptor of this process, in the order /proc/self/fd lists
// them (the listing's own descriptor left out).  A descriptor another thread
// closes or reuses meanwhile may be listed or not: callers read what they
// find, never change it.
inline std::vector<int> ownDescriptors()
{
    std::vector<int> out;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) {
        return out;
    }
    while (const dirent* entry = ::readdir(fds)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || number == ::dirfd(fds)) {
            continue;
        }
        out.push_back(static_cast<int>(number));
    }
    ::closedir(fds);
    return out;
}

} // namespace TestSupport
