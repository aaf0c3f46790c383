/*
 * Exercises a listener that waits on a named POSIX semaphore in its own thread and runs a callback
 * for each post. The tests post through handles they open by name, from this process or from a
 * Python child, as an outside caller would. A Pokes object carries the results from the listener's
 * thread to the test, which polls its count. Each test declares its Pokes before the listener, so
 * it is destroyed later and the callback's pointer stays valid.
 */
#include "runtime/SignalListener.hpp"

#include "runtime/Platform.hpp"
#include "tests/runtime/TimerTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/Python3.hpp"
#include "tests/support/TestSupport.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

using Sys::SignalListener;
using TimerTestSupport::waitUntil;

namespace
{

// A semaphore name no other test run uses.
std::string uniqueName(const char* what)
{
    // The process id separates parallel runs and the serial separates calls within one: "poke" in
    // process 4242 gives "/corvel-poke-4242-0" on the first call.
    static std::atomic<int> serial{0};
    return "/corvel-" + std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
}

// What the callback saw, written on the listener's thread and read by the test. The string needs
// the mutex; the other fields are atomic.
struct Pokes
{
    std::atomic<int> count{0};
    std::mutex lock;
    std::string threadName;
    std::atomic<pthread_t> thread{};

    static void onSignal(void* userData)
    {
        auto* self = static_cast<Pokes*>(userData);
        // Linux thread names hold at most 15 characters plus the terminating null.
        char name[16];
        PlatformGetThreadName(name, sizeof(name));
        {
            std::lock_guard<std::mutex> guard(self->lock);
            self->threadName = name;
        }
        self->thread.store(pthread_self());
        // Raised last, so a test that has seen the new count can rely on the name and thread
        // stored before it.
        self->count.fetch_add(1);
    }
};

// Posts the named semaphore `times` times through a handle of our own.
void post(const std::string& name, int times)
{
    sem_t* semaphore = ::sem_open(name.c_str(), 0);
    // A failed ASSERT leaves only this helper; the calling test goes on and then fails at its own
    // wait.
    ASSERT_NE(semaphore, SEM_FAILED);
    for (int i = 0; i < times; ++i) {
        ::sem_post(semaphore);
    }
    ::sem_close(semaphore);
}

// Opens without O_CREAT, so asking does not create the semaphore. Closing the handle leaves the
// name in place.
bool semaphoreExists(const std::string& name)
{
    sem_t* semaphore = ::sem_open(name.c_str(), 0);
    if (semaphore == SEM_FAILED) {
        return false;
    }
    ::sem_close(semaphore);
    return true;
}

// Each post is one callback, on a thread whose name is "sigListener:" and
// the semaphore's name cut to the 15 characters the kernel keeps.
TEST(SignalListenerTest, CallsBackOncePerPostOnItsNamedThread)
{
    CapturingLogger log;
    const std::string name = uniqueName("poke");
    Pokes pokes;
    SignalListener listener;
    ASSERT_TRUE(listener.start(name.c_str(), &Pokes::onSignal, &pokes));
    EXPECT_TRUE(listener.isRunning());
    post(name, 3);
    ASSERT_TRUE(waitUntil([&] { return pokes.count.load() == 3; }));
    // waitUntil returns as soon as the count is 3; the pause gives a surplus callback time to show
    // up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pokes.count.load(), 3);
    {
        std::lock_guard<std::mutex> guard(pokes.lock);
        // The prefix takes 12 characters, which leaves three for the semaphore's name:
        // "sigListener:/co".
        EXPECT_EQ(pokes.threadName, ("sigListener:" + name).substr(0, 15));
        EXPECT_EQ(pokes.threadName.size(), 15u);
    }
    EXPECT_EQ(log.count("Sys", "semaphore '" + name + "' signalled"), 3);

    // stop removes the name: nothing is left behind in /dev/shm.
    listener.stop();
    EXPECT_FALSE(listener.isRunning());
    EXPECT_FALSE(semaphoreExists(name));
    // Still 3, so whatever stop does to end the wait must not reach the callback.
    EXPECT_EQ(pokes.count.load(), 3);
}

// Another process pokes this one.
TEST(SignalListenerTest, HearsAPostFromAnotherProcess)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    const std::string name = uniqueName("peer");
    Pokes pokes;
    SignalListener listener;
    ASSERT_TRUE(listener.start(name.c_str(), &Pokes::onSignal, &pokes));
    // The pointer types are declared because ctypes would otherwise treat the handle as an int and
    // could cut it to 32 bits. sem_post returns 0 on success, so the "or" chain goes on to the
    // second post, and the script exits with 0 only if both succeed.
    const std::string script = "import ctypes, sys\n"
                               "libc = ctypes.CDLL('libc.so.6', use_errno=True)\n"
                               "libc.sem_open.restype = ctypes.c_void_p\n"
                               "libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int]\n"
                               "libc.sem_post.argtypes = [ctypes.c_void_p]\n"
                               "s = libc.sem_open(sys.argv[1].encode(), 0)\n"
                               "sys.exit(1 if not s or libc.sem_post(s) or libc.sem_post(s) else 0)\n";
    TestSupport::TempDir dir;
    const std::string scriptFile = dir.file("poke.py");
    FILE* out = std::fopen(scriptFile.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(script.c_str(), out);
    std::fclose(out);
    ASSERT_EQ(TestSupport::runCommand(TestSupport::python3() + " '" + scriptFile + "' '" + name + "'"), 0);
    ASSERT_TRUE(waitUntil([&] { return pokes.count.load() == 2; }));
    listener.stop();
}

// A second start on the same name removes the first semaphore and makes a
// new one at 0: posts to the old one reach nobody, posts to the new one do.
TEST(SignalListenerTest, RestartReplacesTheSemaphore)
{
    const std::string name = uniqueName("restart");
    Pokes first;
    Pokes second;
    SignalListener listener;
    ASSERT_TRUE(listener.start(name.c_str(), &Pokes::onSignal, &first));
    // An open handle keeps the old semaphore usable after its name is removed, so the later posts
    // to it are valid calls.
    sem_t* old = ::sem_open(name.c_str(), 0);
    ASSERT_NE(old, SEM_FAILED);
    ::sem_post(old);
    ASSERT_TRUE(waitUntil([&] { return first.count.load() == 1; }));

    ASSERT_TRUE(listener.start(name.c_str(), &Pokes::onSignal, &second));
    ::sem_post(old);
    ::sem_post(old);
    post(name, 1);
    ASSERT_TRUE(waitUntil([&] { return second.count.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // One, not three: the two posts through the old handle were not heard, while post opened the
    // new semaphore by name.
    EXPECT_EQ(second.count.load(), 1);
    EXPECT_EQ(first.count.load(), 1);
    ::sem_close(old);
    listener.stop();

    // Stopped and started again: a fresh semaphore at 0, no leftover posts.
    ASSERT_TRUE(listener.start(name.c_str(), &Pokes::onSignal, &second));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The same Pokes is used again, so its count carries over; 1 means the restart added nothing.
    EXPECT_EQ(second.count.load(), 1);
    listener.stop();
    // Stopping a listener that is already stopped must be harmless.
    listener.stop();
}

// Signals handled elsewhere in the process interrupt the wait; the listener
// goes on listening.
TEST(SignalListenerTest, KeepsListeningThroughSignals)
{
    const std::string name = uniqueName("eintr");
    Pokes pokes;
    SignalListener listener;
    ASSERT_TRUE(listener.start(name.c_str(), &Pokes::onSignal, &pokes));
    // This first post is there to learn the listener's thread: the callback stores its id, which
    // the signals below are aimed at.
    post(name, 1);
    ASSERT_TRUE(waitUntil([&] { return pokes.count.load() == 1; }));

    TimerTestSupport::SignalStream signals;
    signals.start(pokes.thread.load());
    ASSERT_TRUE(waitUntil([] { return TimerTestSupport::SignalStream::deliveredCount() >= 50; }));
    signals.stop();

    post(name, 1);
    // If an interrupted wait ended the listener's loop, this post would go unheard and the count
    // would stay at 1.
    EXPECT_TRUE(waitUntil([&] { return pokes.count.load() == 2; }));
    listener.stop();
}

TEST(SignalListenerTest, ReportsASemaphoreThatCannotBeOpened)
{
    CapturingLogger log;
    Pokes pokes;
    SignalListener listener;
    // A semaphore name may have no slash after the leading one, so the open fails with EINVAL and
    // no listener is left running.
    EXPECT_FALSE(listener.start("/no/slashes/inside", &Pokes::onSignal, &pokes));
    EXPECT_FALSE(listener.isRunning());
    EXPECT_EQ(log.count("Sys", "sem_open failed with errno=" + std::to_string(EINVAL)), 1);
    // stop must also be harmless after a start that failed.
    listener.stop();
}

} // namespace
