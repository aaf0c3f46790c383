#pragma once

// Whole-file helpers under advisory (flock) locks, so that a reader never sees
// a file half written by another process or thread that uses them too.

#include <string>

namespace Utils
{

// The whole file, read in binary mode under an exclusive lock (waiting for
// it), up to its first NUL byte.  Empty when the file cannot be opened or
// locked, or fewer bytes than its size could be read.  The lock is released
// and the file closed in every case.
std::string readTextFile(const std::string& path);

} // namespace Utils
