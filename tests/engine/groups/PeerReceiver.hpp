#pragma once

// Runs a peer receiver (ffmpeg, GStreamer, ...) beside a transmission in the
// test's private network namespace: the receiver counts as listening once
// one more UDP socket is bound to its port, and it is interrupted (SIGINT,
// so it finishes its output file) half a second after the transmission.
// ffmpeg is told the stream ended by an RTCP BYE first: its RTP input sees an
// interrupt only when a read returns, which after the last datagram is its
// own 10 s read timeout, while a BYE on every stream is its end of input.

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

// The group address of every talk group these receivers listen to.
constexpr const char* kReceiverGroupAddress = "239.1.2.3";

// How the receiver learns that the transmission is over.
enum class ReceiverEnd
{
    interrupt,  // SIGINT only (GStreamer's -e turns it into end-of-stream)
    rtcpBye,    // an RTCP BYE to the port above the RTP port, then SIGINT
};

// A compound RTCP packet of one source leaving (RFC 3550 6.1, 6.6): an empty
// receiver report, then the BYE.  (ffmpeg drops any datagram shorter than an
// RTP header, so a lone BYE would not do.)
inline std::string rtcpBye(uint32_t ssrc)
{
    const std::string source{static_cast<char>(ssrc >> 24), static_cast<char>(ssrc >> 16),
                             static_cast<char>(ssrc >> 8), static_cast<char>(ssrc)};
    return std::string{'\x80', '\xC9', '\x00', '\x01'} + source + std::string{'\x81', '\xCB', '\x00', '\x01'} + source;
}

// Runs the receiver command in directory until transmit() returns; the
// receiver's output (stdout and stderr) is returned.
inline std::string runReceiverBeside(const TestSupport::TempDir& directory, const std::string& receiver, int port,
                                     const std::function<void()>& transmit, ReceiverEnd end)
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
    if (end == ReceiverEnd::rtcpBye) {
        // As long after the transmission as the interrupt comes: the last
        // datagrams reach the receiver before the BYE does.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        NetTest::Peer sender;
        sender.multicastInterfaceV4("127.0.0.1");
        const std::string bye = rtcpBye(0x52544350);
        EXPECT_EQ(sender.sendTo(kReceiverGroupAddress, port + 1, bye), static_cast<ssize_t>(bye.size()));
    }
    std::ofstream(stop).close();
    runner.join();
    return output;
}

} // namespace GroupTest
