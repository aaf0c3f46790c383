// The main thread's wait for quit: it sleeps on the quit signal itself, so
// an idle daemon's main thread wakes once, when asked to quit, and a signal
// handler, another thread or the console's "q" all reach it.

#include "service/DaemonMain.hpp"
#include "service/QuitSignal.hpp"

#include "runtime/utils/Time.hpp"

#include "tests/support/ThreadState.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{

// Runs body on a thread of its own and waits until it sleeps in the kernel
// (or has finished); returns the thread and its id through the arguments.
template <typename Body>
std::thread startSleeper(Body body, std::atomic<pid_t>& tid, std::atomic<bool>& done)
{
    std::thread sleeper([&tid, &done, body] {
        tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        body();
        done.store(true);
    });
    while (!done.load() && !(tid.load() != 0 && TestSupport::isThreadSleeping(tid.load()))) {
        std::this_thread::yield();
    }
    return sleeper;
}

QuitSignal* g_handlerTarget = nullptr;

void setFromHandler(int)
{
    g_handlerTarget->set();
}

TEST(QuitSignal, TheWaitSleepsInOnePieceUntilQuitOrItsDeadline)
{
    enum class SetBy
    {
        nobody,
        alreadySet,
        anotherThread,
        signalHandler,
    };
    const struct
    {
        const char* what;
        SetBy setBy;
        int64_t deadlineAfterMs;  // -1: none
        bool expectSet;
        uint64_t expectWakeUps;
    } cases[] = {
        {"set before the wait: no sleep at all", SetBy::alreadySet, -1, true, 0},
        {"set by another thread: woken once", SetBy::anotherThread, -1, true, 1},
        {"set by a signal handler: woken once", SetBy::signalHandler, -1, true, 1},
        {"a deadline with nobody quitting: one sleep to it", SetBy::nobody, 300, false, 1},
        {"set before a deadline: woken once", SetBy::anotherThread, 60000, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QuitSignal quit;
        ASSERT_GE(quit.descriptor(), 0);
        if (c.setBy == SetBy::alreadySet) {
            quit.set();
        }
        struct sigaction previous{};
        if (c.setBy == SetBy::signalHandler) {
            g_handlerTarget = &quit;
            struct sigaction action{};
            action.sa_handler = setFromHandler;
            sigemptyset(&action.sa_mask);
            ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
        }
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        bool result = false;
        const int64_t deadline = c.deadlineAfterMs < 0 ? -1 : Utils::steadyNowMs() + c.deadlineAfterMs;
        std::thread waiter = startSleeper([&] { result = quit.waitUntil(deadline); }, tid, done);
        if (c.setBy == SetBy::anotherThread) {
            // Asleep well past the old slices of 100 ms before it is asked.
            std::this_thread::sleep_for(std::chrono::milliseconds(350));
            quit.set();
        } else if (c.setBy == SetBy::signalHandler) {
            std::this_thread::sleep_for(std::chrono::milliseconds(350));
            // The handler runs on the waiting thread itself, the hardest
            // case: its own sleep is what the signal interrupts.
            pthread_kill(waiter.native_handle(), SIGUSR2);
        }
        waiter.join();
        if (c.setBy == SetBy::signalHandler) {
            sigaction(SIGUSR2, &previous, nullptr);
            g_handlerTarget = nullptr;
        }
        EXPECT_EQ(result, c.expectSet);
        EXPECT_EQ(quit.isSet(), c.expectSet);
        EXPECT_EQ(quit.wakeUps(), c.expectWakeUps);
        if (c.deadlineAfterMs >= 0 && !c.expectSet) {
            EXPECT_GE(Utils::steadyNowMs(), deadline);
        }
    }
}

// The console blocked on input that never comes returns as soon as quit is
// set elsewhere (a signal in the daemon), having prompted once.
TEST(QuitSignal, TheConsoleWakesOnQuitWithoutInput)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* in = ::fdopen(fds[0], "r");
    ASSERT_NE(in, nullptr);
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    QuitSignal quit;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    bool result = false;
    std::thread console = startSleeper(
        [&] { result = Daemon::runConsole(in, out, nullptr, quit.flag(), [&quit] { quit.set(); }, quit.descriptor()); },
        tid, done);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_FALSE(done.load());
    quit.set();
    console.join();
    std::fclose(out);
    EXPECT_TRUE(result);
    EXPECT_EQ(std::string(buffer, size), "corvelquend> ");
    std::free(buffer);
    std::fclose(in);
    ::close(fds[1]);
}

} // namespace
