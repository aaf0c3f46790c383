#pragma once

// Runs a peer receiver (ffmpeg, GStreamer, ...) beside a transmission in the
// test's private network namespace: the receiver counts as listening once
// one more UDP socket is bound to its port, and it is interrupted (SIGINT,
// so it finishes its output file) half a second after the transmission.

#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace GroupTest
{

// Sockets bound to the UDP port in this namespace.
inline size_t udpSocketsOnPort(int port)
{
    std::ifstream in("/proc/self/net/udp");
    char wanted[8];
    std::snprintf(wanted, sizeof(wanted), ":%04X", port);
    size_t count = 0;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        fields >> slot >> local;
        count += local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0 ? 1 : 0;
    }
    return count;
}

// Runs the receiver command in directory until transmit() returns; the
// receiver's output (stdout and stderr) is returned.
inline std::string runReceiverBeside(const TestSupport::TempDir& directory, const std::string& receiver, int port,
                                     const std::function<void()>& transmit)
{
    const size_t before = udpSocketsOnPort(port);
    const std::string stop = directory.file("stop");
    std::filesystem::remove(stop);
    std::string output;
    std::thread runner([&] {
        TestSupport::runCommand("cd " + directory.path() + " && (" + receiver + " & pid=$!; while [ ! -e " + stop +
                                    " ]; do sleep 0.05; done; sleep 0.5; kill -INT $pid; "
                                    // A receiver that does not finish on the interrupt within 30 s
                                    // is killed, so the test fails on what it got instead of hanging.
                                    "for i in $(seq 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done; "
                                    "kill -KILL $pid 2>/dev/null; wait $pid) 2>&1",
                                &output);
    });
    EXPECT_TRUE(NetTest::eventually([&] { return udpSocketsOnPort(port) > before; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    transmit();
    std::ofstream(stop).close();
    runner.join();
    return output;
}

} // namespace GroupTest
