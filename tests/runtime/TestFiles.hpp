#pragma once

// Small file and peer helpers shared by the runtime test suites (reading and
// writing whole files is TestSupport's).

#include "tests/support/Python3.hpp"
#include "tests/support/TestSupport.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace TestFiles
{

// Permission bits of the path itself (links not followed); 07777 when
// there is nothing there.
inline mode_t mode(const std::string& path)
{
    struct stat info = {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 07777;
}

inline bool exists(const std::string& path)
{
    struct stat info = {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Runs one python3 expression over each buffer (as `data`, a bytes object)
// in a single run of the interpreter, which is slow to start, and returns
// one printed line per buffer.  Empty when python3 fails.
inline std::vector<std::string> pythonPerBuffer(const std::string& imports, const std::string& expression,
                                                const std::vector<std::vector<uint8_t>>& buffers)
{
    std::string command = TestSupport::python3() + " -c \"import sys," + imports +
                          "\nfor h in sys.argv[1:]:\n data=bytes.fromhex(h[1:]); print(" + expression + ")\"";
    for (const auto& buffer : buffers) {
        // A leading 'x' keeps an empty buffer a real argument.
        command += " x";
        static const char kHex[] = "0123456789abcdef";
        for (uint8_t byte : buffer) {
            command += kHex[byte >> 4];
            command += kHex[byte & 0x0F];
        }
    }
    std::string output;
    std::vector<std::string> lines;
    if (TestSupport::runCommand(command, &output) != 0) {
        return lines;
    }
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace TestFiles
