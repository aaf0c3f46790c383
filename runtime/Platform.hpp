#pragma once

// The platform layer's C-style entry points.

#include <cstddef>

// Names the calling thread (a null name counts as the empty name).  The kernel
// keeps at most 15 characters; a longer name is cut to its first 15, so log
// headers show what the kernel shows.
void PlatformSetThreadName(const char* name);

// Zero-fills buffer, then copies the calling thread's name into it (cut to
// size - 1 characters).  The name is cached per thread after the first read
// and refreshed after each PlatformSetThreadName on that thread.
void PlatformGetThreadName(char* buffer, size_t size);

// Ends the process at once (abort()).  Watchdogs and fatal paths end the
// process through here; callers still handle a return, which a debugger
// trap on abort may one day allow.
void PlatformAbort();
