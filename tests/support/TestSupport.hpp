#pragma once

// Small helpers shared by the test binaries.

#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport
{

// The project's source root (from CORVEL_SOURCE_DIR, which ctest sets).
std::string sourceDir();

// The build folder: two levels above the running test binary
// (<build>/tests/<folder>/<binary>).
std::string binaryDir();

// True when the program is on PATH.
bool haveProgram(const std::string& name);

// Runs a shell command; returns its exit status (-1 when it could not run)
// and, when output is given, what it wrote to standard output.
int runCommand(const std::string& command, std::string* output = nullptr);

// A TCP port that was free a moment ago on every IPv4 address (0 when none
// could be had).
int freeTcpPort();

// A TCP socket bound to a port of the loopback address the kernel picks,
// listening with backlog when it is 0 or more and left unlistening (every
// connection to it refused) otherwise.  Returns the descriptor and sets
// port, or -1 and port 0.
int bindLoopbackTcp(int backlog, int& port);

// The whole file, as text or as bytes; empty when it cannot be read.
std::string readFile(const std::string& path);
std::vector<uint8_t> readBytes(const std::string& path);

// Replaces the file's content (creating it with the umask's mode).
void writeFile(const std::string& path, const std::string& content);
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Bytes of a text of hex pairs (either case, no separators).
std::vector<uint8_t> fromHex(const std::string& hex);
// The text without white space at either end.
std::string trim(const std::string& text);

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

} // namespace TestSupport

// Skips the current test with a clear message when a peer program is missing.
#define CORVEL_REQUIRE_PROGRAM(name)                                                               \
    do {                                                                                           \
        if (!TestSupport::haveProgram(name)) {                                                     \
            GTEST_SKIP() << "'" << name << "' is not installed; run scripts/setup";                \
        }                                                                                          \
    } while (0)
