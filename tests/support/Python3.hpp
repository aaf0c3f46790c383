#pragma once

// The python3 that scripts/setup equips (Debian's, with the
// python3-cryptography and python3-websockets packages the peers import),
// named by its path: a version manager's shim first on PATH costs about a
// second at every start, and its own interpreter need not have those
// packages.  Plain "python3" where Debian's is missing.

#include <unistd.h>

#include <string>

namespace TestSupport
{

inline std::string python3()
{
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

} // namespace TestSupport
