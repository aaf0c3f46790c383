// UrlRetriever::stop against a worker that closes its socket at the same
// moment.  The window between stop learning the descriptor number and
// shutting it is far too narrow to hit by chance, so this binary stands in
// for the C library's shutdown: every call passes straight through, except
// one made by a test that armed the stand-in, which first runs the test's
// step on that thread, inside stop's window.
#include "engine/net/UrlRetriever.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace
{

// The armed step: run once, by the thread that armed it, with the
// descriptor that thread is about to shut.
struct ShutdownStep
{
    std::atomic<bool> armed{false};
    std::thread::id thread;
    std::function<void(int)> step;

    void arm(std::function<void(int)> what)
    {
        step = std::move(what);
        thread = std::this_thread::get_id();
        armed = true;
    }
};

ShutdownStep gShutdownStep;

} // namespace

extern "C" int shutdown(int descriptor, int how) __THROW
{
    if (gShutdownStep.armed && std::this_thread::get_id() == gShutdownStep.thread) {
        gShutdownStep.armed = false;
        gShutdownStep.step(descriptor);
    }
    return static_cast<int>(::syscall(SYS_shutdown, descriptor, how));
}

namespace
{

// A listening TCP socket on 127.0.0.1 that the test answers by hand.
class Listener
{
public:
    Listener() { _fd = TestSupport::bindLoopbackTcp(4, port); }
    ~Listener()
    {
        for (int fd : {_fd, _accepted}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // Accepts the fetch's connection and reads its whole request head.
    bool acceptRequest()
    {
        pollfd ready{_fd, POLLIN, 0};
        if (::poll(&ready, 1, 20000) != 1) {
            return false;
        }
        _accepted = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
        std::string request;
        while (_accepted >= 0 && request.find("\r\n\r\n") == std::string::npos) {
            pollfd incoming{_accepted, POLLIN, 0};
            char buffer[1024];
            const ssize_t n = ::poll(&incoming, 1, 20000) == 1 ? ::recv(_accepted, buffer, sizeof(buffer), 0) : -1;
            if (n <= 0) {
                return false;
            }
            request.append(buffer, static_cast<size_t>(n));
        }
        return _accepted >= 0;
    }
    void answer(const std::string& bytes) { ::send(_accepted, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    int port = 0;

private:
    int _fd = -1;
    int _accepted = -1;
};

// The fetch ends on its own (its response arrives) while stop is between
// reading the descriptor and shutting it; the number is taken at once by
// another socket of the process.  stop must shut the fetch's socket or
// nothing, never the socket that took its number.
TEST(UrlRetrieverStop, NeverShutsASocketThatTookTheFetchsNumber)
{
    Listener server;
    ASSERT_NE(0, server.port);
    int bystander[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, bystander));

    UrlRetriever retriever;
    retriever.setHost("127.0.0.1");
    retriever.setPort(server.port);
    retriever.setPath("/");
    retriever.setTimeoutMs(60000);
    std::atomic<int> callbacks{0};
    retriever.setCompletionCallback([&](UrlRetriever*) { callbacks++; });
    ASSERT_TRUE(retriever.get());
    ASSERT_TRUE(server.acceptRequest());

    int reused = -1;
    gShutdownStep.arm([&](int descriptor) {
        server.answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        // The worker, woken by the answer, sees the fetch stopped and closes
        // its socket, unless stop holds it.  The wait runs out when it does.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::fcntl(descriptor, F_GETFD) < 0 && errno == EBADF) {
                reused = ::dup2(bystander[0], descriptor);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    retriever.stop();
    EXPECT_FALSE(gShutdownStep.armed) << "stop shut no socket";
    EXPECT_EQ(1, callbacks.load());

    EXPECT_EQ(-1, reused) << "the fetch's socket was closed while stop was shutting it";
    // The bystander still carries bytes both ways.
    char byte = 0;
    EXPECT_EQ(1, ::send(bystander[0], "a", 1, MSG_NOSIGNAL)) << "stop shut the socket that took the number";
    EXPECT_EQ(1, ::recv(bystander[1], &byte, 1, MSG_DONTWAIT));
    EXPECT_EQ(1, ::send(bystander[1], "b", 1, MSG_NOSIGNAL));
    EXPECT_EQ(1, ::recv(bystander[0], &byte, 1, MSG_DONTWAIT)) << "stop shut the socket that took the number";
    if (reused >= 0) {
        ::close(reused);
    }
    ::close(bystander[0]);
    ::close(bystander[1]);
}

} // namespace
