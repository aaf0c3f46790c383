// The external health check against a real TCP client (python3): connections
// are accepted, counted and closed, or kept until the peer closes them, up to
// a limit; failures to listen or to accept back off instead of spinning.

#include "service/HealthCheckResponder.hpp"

#include "runtime/StartThread.hpp"
#include "tests/service/ServiceTestSupport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

using ServiceTest::linesContaining;

namespace
{

constexpr const char* kTag = "ExternalHealthCheckResponder";

class CountingOwner : public IExternalHealthCheckNotifications
{
public:
    void onExternalHealthCheck() override { ++checks; }
    std::atomic<int> checks{0};
};

// The client side.  Connects retry while the responder is not yet listening.
// Commands arrive one per line on standard input; results go, one line per
// command, to the file named by the second argument.
const char* kClient = R"(import socket, sys, time
port = int(sys.argv[1])
out = open(sys.argv[2], "w", buffering=1)

def connect():
    deadline = time.time() + 30
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=30)
        except ConnectionRefusedError:
            if time.time() > deadline:
                raise
            time.sleep(0.02)

def state(c, wait):
    # "open": nothing to read and not closed; "closed": the server closed it;
    # "data": the server sent something, which it never should.
    c.settimeout(30 if wait else 0)
    try:
        return "closed" if c.recv(16) == b"" else "data"
    except (BlockingIOError, socket.timeout):
        return "open"
    except ConnectionResetError:
        return "closed"

conns = []
for line in sys.stdin:
    cmd = line.split()
    if cmd[0] == "probe":          # connect, read until the server closes
        for _ in range(int(cmd[1])):
            c = connect()
            out.write(state(c, True) + "\n")
            c.close()
    elif cmd[0] == "open":         # connect n, each sending bytes to discard
        for _ in range(int(cmd[1])):
            c = connect()
            try:
                c.sendall(b"are you there?\r\n" * 20)
            except OSError:        # closed at once beyond the limit
                pass
            conns.append(c)
        out.write("opened %d\n" % len(conns))
    elif cmd[0] == "touch":        # connect once and hang up at once
        try:
            connect().close()
        except ConnectionResetError:
            pass                   # the server gave up the listening socket
        out.write("touched\n")
    elif cmd[0] == "close":
        conns[int(cmd[1])].close()
        conns[int(cmd[1])] = None
        out.write("closed %s\n" % cmd[1])
    elif cmd[0] == "check":        # the first k without waiting, the rest
        k = int(cmd[1])            # waiting for the server to close them
        live = [c for c in conns if c]
        out.write(" ".join(state(c, i >= k) for i, c in enumerate(live)) + "\n")
)";

class HealthCheck : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!TestSupport::haveProgram("python3")) {
            GTEST_SKIP() << "'python3' is not installed; run scripts/setup";
        }
        // A client that died must fail the test, not end it by a signal
        // when the next command is written to it.
        std::signal(SIGPIPE, SIG_IGN);
        port = ServiceTest::freeTcpPort();
        ASSERT_GT(port, 0);
        TestSupport::writeFile(dir.file("client.py"), kClient);
    }

    void TearDown() override
    {
        if (client != nullptr) {
            ::pclose(client);
        }
    }

    void startClient()
    {
        const std::string command =
            "python3 " + dir.file("client.py") + " " + std::to_string(port) + " " + dir.file("client.out");
        client = ::popen(command.c_str(), "w");
        ASSERT_NE(client, nullptr);
    }

    // Sends one command without waiting for its result.
    void send(const std::string& line)
    {
        std::fprintf(client, "%s\n", line.c_str());
        std::fflush(client);
    }

    // Sends one command and waits for its first result line ("probe n"
    // writes n lines).
    std::string command(const std::string& line)
    {
        const size_t before = resultLines().size();
        send(line);
        EXPECT_TRUE(TimerTestSupport::waitUntil([&] { return resultLines().size() > before; })) << line;
        const auto lines = resultLines();
        return lines.size() > before ? lines[before] : std::string();
    }

    std::vector<std::string> resultLines()
    {
        std::vector<std::string> lines;
        std::string text = TestSupport::readFile(dir.file("client.out"));
        size_t start = 0;
        for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    // "{0x...} " + text, the way the responder starts its lines.
    static std::string own(const ExternalHealthCheckResponder& responder, const std::string& text)
    {
        char prefix[64];
        std::snprintf(prefix, sizeof(prefix), "{%p} ", static_cast<const void*>(&responder));
        return prefix + text;
    }

    size_t debugLines(const std::string& part) { return linesContaining(log, ILogger::Level::debug, kTag, part).size(); }
    size_t errorLines(const std::string& part) { return linesContaining(log, ILogger::Level::error, kTag, part).size(); }

    CapturingLogger log;
    TestSupport::TempDir dir;
    CountingOwner owner;
    int port = 0;
    std::FILE* client = nullptr;
};

} // namespace

TEST_F(HealthCheck, ImmediateCloseAcceptsCountsAndClosesEveryProbe)
{
    ExternalHealthCheckResponder responder(port, true, &owner);
    ASSERT_TRUE(responder.start());
    EXPECT_TRUE(responder.start()) << "a second start changes nothing";
    startClient();

    EXPECT_EQ(command("probe 25"), "closed") << "nothing is ever sent, the connection is just closed";
    ASSERT_TRUE(TimerTestSupport::waitUntil([&] { return resultLines().size() == 25; }));
    EXPECT_EQ(resultLines(), std::vector<std::string>(25, "closed"));
    EXPECT_EQ(owner.checks.load(), 25);
    EXPECT_EQ(responder.keptConnectionCount(), 0u);

    // Every tenth probe is counted in the log, with the port.
    const auto counted = linesContaining(log, ILogger::Level::debug, kTag, "health checks on port");
    EXPECT_EQ(counted, (std::vector<std::string>{
                           own(responder, "10 health checks on port " + std::to_string(port) + " so far"),
                           own(responder, "20 health checks on port " + std::to_string(port) + " so far")}));

    responder.stop();
    const auto lines = log.texts(ILogger::Level::debug, kTag);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), own(responder, "starting on port " + std::to_string(port)));
    EXPECT_EQ(lines.back(), own(responder, "stopped"));
    EXPECT_EQ(log.texts(ILogger::Level::error, kTag), std::vector<std::string>{});
}

TEST_F(HealthCheck, KeptConnectionsStayOpenUntilThePeerClosesAndStopClosesTheRest)
{
    ExternalHealthCheckResponder responder(port, false, &owner);
    ASSERT_TRUE(responder.start());
    startClient();

    EXPECT_EQ(command("open 3"), "opened 3");
    ASSERT_TRUE(TimerTestSupport::waitUntil([&] { return owner.checks == 3 && responder.keptConnectionCount() == 3; }));
    // What the probes sent was read and thrown away; nothing came back.
    EXPECT_EQ(command("check 999"), "open open open");

    EXPECT_EQ(command("close 1"), "closed 1");
    ASSERT_TRUE(TimerTestSupport::waitUntil([&] { return responder.keptConnectionCount() == 2; }))
        << "a connection the peer closed is closed and forgotten";
    EXPECT_EQ(command("check 999"), "open open");

    // A probe that hangs up before it is read is reported all the same.
    EXPECT_EQ(command("touch"), "touched");
    ASSERT_TRUE(TimerTestSupport::waitUntil([&] { return owner.checks == 4 && responder.keptConnectionCount() == 2; }));

    responder.stop();
    EXPECT_EQ(responder.keptConnectionCount(), 0u);
    EXPECT_EQ(command("check 0"), "closed closed") << "stop closes every kept connection";
    EXPECT_EQ(owner.checks.load(), 4);
}

// A peer that streams bytes at a kept connection is no prober: the reader
// drains what waits in one round and then pauses, so TCP holds the peer
// back.  Read 256 bytes a round without a pause, such a peer kept the
// reader busy on a whole core for as long as it cared to send.  What it
// sent is still all read and thrown away, and its close is still seen.
TEST_F(HealthCheck, APeerThatKeepsSendingIsReadInFewRounds)
{
    ExternalHealthCheckResponder responder(port, false, &owner);
    ASSERT_TRUE(responder.start());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int peer = -1;
    // Until the responder listens.
    ASSERT_TRUE(TimerTestSupport::waitUntil([&] {
        peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            return true;
        }
        ::close(peer);
        return false;
    }));
    ASSERT_TRUE(TimerTestSupport::waitUntil([&] { return responder.keptConnectionCount() == 1; }));

    constexpr size_t kStreamed = 512 * 1024;
    std::thread sender([peer] {
        const std::vector<char> chunk(4096, 'x');
        for (size_t sent = 0; sent < kStreamed; sent += chunk.size()) {
            if (::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) {
                return;
            }
        }
    });
    sender.join();
    ASSERT_TRUE(TimerTestSupport::waitUntil([&] { return responder.discardedBytes() == kStreamed; }, 60000));
    EXPECT_LE(responder.discardingRounds(), kStreamed / (16 * ExternalHealthCheckResponder::kReadChunkBytes));

    ::close(peer);
    ASSERT_TRUE(TimerTestSupport::waitUntil([&] { return responder.keptConnectionCount() == 0; }));
    responder.stop();
    EXPECT_EQ(owner.checks.load(), 1);
}

TEST_F(HealthCheck, KeptConnectionsAreCappedAndFurtherProbesClosedAtOnce)
{
    ExternalHealthCheckResponder responder(port, false, &owner);
    ASSERT_TRUE(responder.start());
    startClient();
    const int cap = static_cast<int>(ExternalHealthCheckResponder::kMaxKeptConnections);

    EXPECT_EQ(command("open " + std::to_string(cap + 6)), "opened " + std::to_string(cap + 6));
    ASSERT_TRUE(TimerTestSupport::waitUntil([&] { return owner.checks == cap + 6; })) << owner.checks;
    EXPECT_EQ(responder.keptConnectionCount(), static_cast<size_t>(cap));

    // The first ones are kept; every one beyond the limit was answered and
    // closed at once.
    std::string expected;
    for (int i = 0; i < cap + 6; ++i) {
        expected += std::string(i == 0 ? "" : " ") + (i < cap ? "open" : "closed");
    }
    EXPECT_EQ(command("check " + std::to_string(cap)), expected);
    EXPECT_EQ(linesContaining(log, ILogger::Level::warning, kTag, "connections already kept open").size(), 1u)
        << "the limit is reported once, not once per probe";

    // Room again once a kept connection goes.
    EXPECT_EQ(command("close 0"), "closed 0");
    ASSERT_TRUE(TimerTestSupport::waitUntil([&] { return responder.keptConnectionCount() == static_cast<size_t>(cap - 1); }));
    EXPECT_EQ(command("open 1"), "opened " + std::to_string(cap + 7));
    ASSERT_TRUE(TimerTestSupport::waitUntil([&] { return responder.keptConnectionCount() == static_cast<size_t>(cap); }));
    EXPECT_EQ(owner.checks.load(), cap + 7);
}

TEST_F(HealthCheck, APortInUseIsRetriedWithAGrowingPauseUntilItIsFree)
{
    // Another listener holds the port.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    ExternalHealthCheckResponder responder(port, true, &owner);
    EXPECT_TRUE(responder.start()) << "start succeeds; the acceptor keeps trying";
    // Each failure is logged, then the pause it is followed by.
    ASSERT_TRUE(TimerTestSupport::waitUntil([&] { return debugLines("retrying on port") >= 4; }));
    ::close(holder);

    // The lasting failure is logged once, not once per retry.
    const auto binds = linesContaining(log, ILogger::Level::error, kTag, "bind()");
    ASSERT_EQ(1u, binds.size());
    EXPECT_EQ(binds[0], own(responder, "bind() on port " + std::to_string(port) + " failed"));
    const auto retries = linesContaining(log, ILogger::Level::debug, kTag, "retrying");
    ASSERT_GE(retries.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(retries[i], own(responder, "retrying on port " + std::to_string(port) + " in " +
                                                 std::to_string(100 * (i + 1)) + " ms (Address already in use)"));
    }

    startClient();
    EXPECT_EQ(command("probe 1"), "closed");
    EXPECT_EQ(owner.checks.load(), 1);
}

TEST(HealthCheckBackoff, GrowsByOneStepToItsCeiling)
{
    int pause = 0;
    std::vector<int> pauses;
    for (int i = 0; i < 13; ++i) {
        pause = ExternalHealthCheckResponder::nextBackoffMs(pause);
        pauses.push_back(pause);
    }
    EXPECT_EQ(pauses, (std::vector<int>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1000, 1000, 1000}));
}

// With no descriptor left, every accept fails.  Each failure must be followed
// by a growing pause, not by an immediate new attempt.
TEST_F(HealthCheck, AcceptFailuresBackOffInsteadOfSpinning)
{
    ExternalHealthCheckResponder responder(port, true, &owner);
    ASSERT_TRUE(responder.start());
    startClient();  // before the limit: the client needs descriptors of its own
    ASSERT_TRUE(TimerTestSupport::waitUntil([&] { return debugLines("listening on port") == 1; }));

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Reading the client's results needs a descriptor too: until the limit
    // is lifted, commands are sent without waiting for their results.
    const int lowestFree = ::open("/dev/null", O_RDONLY);
    ASSERT_GT(lowestFree, 0);
    ::close(lowestFree);
    rlimit exhausted = saved;
    exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);

    // Nothing in this stretch may need a descriptor, and that includes the
    // sanitizers' checks of a type they have not met yet, so assertions wait
    // until the limit is lifted.
    bool inStep = true;
    for (size_t i = 1; i <= 3 && inStep; ++i) {
        // The listening socket made anew takes the descriptor the old one
        // gave back, so the next attempt fails the same way.
        inStep = TimerTestSupport::waitUntil([&] { return debugLines("listening on port") == i; });
        send("touch");
        inStep = inStep && TimerTestSupport::waitUntil([&] { return errorLines("accept() on port") == i; });
    }
    inStep = inStep && TimerTestSupport::waitUntil([&] { return debugLines("listening on port") == 4; });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(inStep) << "accept errors: " << errorLines("accept() on port");

    const auto retries = linesContaining(log, ILogger::Level::debug, kTag, "retrying");
    ASSERT_EQ(retries.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(retries[i], own(responder, "retrying on port " + std::to_string(port) + " in " +
                                                 std::to_string(100 * (i + 1)) + " ms (Too many open files)"));
    }
    EXPECT_EQ(owner.checks.load(), 0);

    // Descriptors back: probes are answered again.
    ASSERT_TRUE(TimerTestSupport::waitUntil([&] { return resultLines().size() == 3; }));
    EXPECT_EQ(command("probe 1"), "closed");
    EXPECT_EQ(owner.checks.load(), 1);
}

TEST_F(HealthCheck, StopsAndStartsAgain)
{
    ExternalHealthCheckResponder responder(port, true, &owner);
    responder.stop();  // not started: nothing happens
    EXPECT_TRUE(log.lines().empty());
    ASSERT_TRUE(responder.start());
    responder.stop();
    responder.stop();
    ASSERT_TRUE(responder.start());
    startClient();
    EXPECT_EQ(command("probe 2"), "closed");
    ASSERT_TRUE(TimerTestSupport::waitUntil([&] { return resultLines().size() == 2; }));
    EXPECT_EQ(resultLines().back(), "closed");
    EXPECT_EQ(owner.checks.load(), 2);
    EXPECT_EQ(debugLines("stopped"), 1u);
}

// Either thread refused: the start fails, nothing is left running, and the
// next start serves.
TEST_F(HealthCheck, ARefusedThreadFailsTheStartAndTheNextStartServes)
{
    size_t refusals = 0;
    for (const char* thread : {"extHcAcceptor", "extHcReader"}) {
        SCOPED_TRACE(thread);
        ExternalHealthCheckResponder responder(port, true, &owner);
        ++refusals;
        StartThreadTesting::refuse(thread);
        EXPECT_FALSE(responder.start());
        EXPECT_EQ(StartThreadTesting::refusedCount(), 1);
        StartThreadTesting::clear();
        EXPECT_EQ(errorLines("cannot start its threads"), refusals);
        ASSERT_TRUE(responder.start());
        responder.stop();
    }
    startClient();
    ExternalHealthCheckResponder responder(port, true, &owner);
    ASSERT_TRUE(responder.start());
    EXPECT_EQ(command("probe 1"), "closed");
    responder.stop();
}
