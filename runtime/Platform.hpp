#pragma once

// The platform layer's C-style entry points.

#include <cstddef>

// Names the calling thread (a null name counts as the empty name).  The kernel
// keeps at most 15 characters; a longer name is cut to its first 15, so log
// headers show what the kernel shows.
void PlatformSetThreadName(const char* name);

// Zero-fills buffer, then copies the calling thread's name into it (cut to
// size - 1 characters).
void PlatformGetThreadName(char* buffer, size_t size);
