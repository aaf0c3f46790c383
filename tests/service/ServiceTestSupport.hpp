#pragma once

// Small helpers of the service suite: ports and captured log lines.  Files
// come from TestSupport (readFile, writeFile) and waits from the timer tests'
// TimerTestSupport::waitUntil.

#include "tests/runtime/LogCapture.hpp"
#include "tests/runtime/TestFiles.hpp"
#include "tests/runtime/TimerTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/TestSupport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ServiceTest
{

using TestSupport::freeTcpPort;

// A TCP socket listening on a free loopback port (returned in port); with
// receiveBufferBytes above 0, connections it accepts or holds in its backlog
// get that small a receive buffer.  The caller closes it.
inline int loopbackListener(int& port, int receiveBufferBytes = 0)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBufferBytes > 0) {
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof(receiveBufferBytes));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener, 8);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

// Texts of the captured lines at the level and tag that contain part.
inline std::vector<std::string> linesContaining(CapturingLogger& log, ILogger::Level level, const std::string& tag,
                                                const std::string& part)
{
    std::vector<std::string> found;
    for (const std::string& text : log.texts(level, tag)) {
        if (text.find(part) != std::string::npos) {
            found.push_back(text);
        }
    }
    return found;
}

// Skips the calling test unless a daemon trial can run here: python3 and
// openssl, and a network namespace of its own (root).  A macro, so that the
// skip ends the test itself.
#define CORVEL_REQUIRE_DAEMON_TRIAL()                                                                                  \
    do {                                                                                                               \
        CORVEL_REQUIRE_PROGRAM("python3");                                                                             \
        CORVEL_REQUIRE_PROGRAM("openssl");                                                                             \
        if (TestSupport::runCommand("unshare -n true 2>/dev/null") != 0) {                                             \
            GTEST_SKIP() << "needs a private network namespace (root)";                                               \
        }                                                                                                              \
    } while (false)

// Runs the python trial `script` of this folder, with `arguments`, against
// this build's daemon in a network namespace of its own (the caller checks
// that it may make one: CORVEL_REQUIRE_DAEMON_TRIAL); its files go to runDir.  A small sanitizer
// quarantine keeps the sanitizer's own memory out of the daemon's
// resident-memory figures.  Returns the trial's exit status; output gets
// what it printed.
inline int runDaemonTrial(const std::string& script, const std::string& arguments, const std::string& runDir,
                          std::string& output)
{
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string asan = std::string(sanitizer != nullptr ? sanitizer : "") + ":quarantine_size_mb=4";
    return TestSupport::runCommand("ASAN_OPTIONS='" + asan + "' unshare -n python3 " + TestSupport::sourceDir() +
                                       "/tests/service/" + script + " " + arguments + " --daemon " +
                                       TestSupport::binaryDir() + "/service/corvelquendd --run-dir " + runDir +
                                       " 2>&1",
                                   &output);
}

} // namespace ServiceTest
