#pragma once

// Helpers shared by the runtime tests: polling for a condition with a generous
// limit (the machines are shared and noisy), and a stream of signals aimed at
// one thread to interrupt its sleeps.

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace TimerTestSupport
{

// Polls pred every millisecond until it holds or limitMs passed; returns the
// last result.  The limit only bounds a failing test: passing tests return as
// soon as the condition holds.
template <typename Predicate>
bool waitUntil(Predicate pred, int limitMs = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The calling thread's kernel id, for sleepingNow.
inline pid_t currentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The kernel's name for the calling thread (log headers may carry a lent
// one: a thread running a queue's task on the queue's behalf).
inline std::string kernelThreadName()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// The threads of this process that the kernel calls name: a thread that
// ended is gone from the count, joined or not.  Not at once: the kernel
// wakes a thread's joiner before it takes the thread off the list, so a
// count read right after a join may still hold it; wait for the count.
inline int threadsNamed(const std::string& name)
{
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) {
            ++count;
        }
    }
    return count;
}

// True while the thread of this process with kernel id tid is blocked in a
// nanosleep or clock_nanosleep call, as the kernel reports it.  Lets a test
// act during a pause without guessing how long the thread needs to get there.
inline long syscallNow(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (file >> number) ? number : -1;
}

inline bool sleepingNow(pid_t tid)
{
    const long number = syscallNow(tid);
    return number == SYS_nanosleep || number == SYS_clock_nanosleep;
}

// Waits until the thread has been found blocked in a futex wait on five looks
// in a row: a queue's worker that has given up its look-out and sleeps.
inline bool waitFutexAsleep(pid_t tid)
{
    int looks = 0;
    return waitUntil([&] {
        looks = syscallNow(tid) == SYS_futex ? looks + 1 : 0;
        return looks >= 5;
    });
}

// Installs a handler for SIGUSR2 that only counts (without SA_RESTART, like
// most handlers a daemon meets), and while started sends SIGUSR2 to one
// thread every 200 microseconds.  The previous handler is restored on
// destruction.  Stop the stream before the target thread ends: a signal to
// an ended thread's handle is undefined.
class SignalStream
{
public:
    SignalStream()
    {
        delivered().store(0);
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        action.sa_handler = &SignalStream::onSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR2, &action, &_previous);
    }

    ~SignalStream()
    {
        stop();
        sigaction(SIGUSR2, &_previous, nullptr);
    }

    SignalStream(const SignalStream&) = delete;
    SignalStream& operator=(const SignalStream&) = delete;

    void start(pthread_t target)
    {
        _target = target;
        _sending.store(true);
        _sender = std::thread([this] {
            while (_sending.load()) {
                pthread_kill(_target, SIGUSR2);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }

    void stop()
    {
        _sending.store(false);
        if (_sender.joinable()) {
            _sender.join();
        }
    }

    // Signals that reached a handler so far.
    static int deliveredCount() { return delivered().load(); }

private:
    static std::atomic<int>& delivered()
    {
        static std::atomic<int> count{0};
        return count;
    }
    static void onSignal(int) { delivered().fetch_add(1); }

    struct sigaction _previous;
    pthread_t _target{};
    std::atomic<bool> _sending{false};
    std::thread _sender;
};

} // namespace TimerTestSupport
