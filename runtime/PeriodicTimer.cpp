/*
 * Runs a callback at intervals on a thread of its own, with _running as the flag both sides share.
 * start stores the settings, launches the thread and waits for its signal; the loop then
 * alternates pause and callback. The loop ends when stop clears the flag, the callback returns
 * false or the sleep fails.
 */
#include "runtime/PeriodicTimer.hpp"

#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/StartThread.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

PeriodicTimer::~PeriodicTimer()
{
    stop();
}

bool PeriodicTimer::start(const char* name, Callback callback, void* userData, uint64_t intervalMs)
{
    if (_running.load(std::memory_order_acquire)) {
        return true;
    }
    // A thread that ended by itself is still joinable, and assigning over a joinable std::thread
    // terminates the process.
    if (_thread.joinable()) {
        _thread.join();
    }
    _callback = callback;
    _userData = userData;
    _intervalMs = intervalMs;
    _name = name != nullptr ? name : kDefaultName;
    // Set before the thread exists; otherwise its loop could read false and end at once.
    _running.store(true, std::memory_order_release);
    _started.reset();
    if (!startThread(_thread, _name.c_str(), [this] { threadMain(); })) {
        _running.store(false, std::memory_order_release);
        return false;
    }
    _started.wait();
    return true;
}

void PeriodicTimer::stop()
{
    _running.store(false, std::memory_order_release);
    if (_thread.joinable()) {
        _thread.join();
    }
}

bool PeriodicTimer::pause()
{
    struct timespec request;
    // nanosleep rejects a nanosecond part of a full second or more, so 1500 ms becomes 1 s and
    // 500,000,000 ns.
    request.tv_sec = static_cast<time_t>(_intervalMs / 1000);
    request.tv_nsec = static_cast<long>((_intervalMs % 1000) * 1000000);
    for (;;) {
        struct timespec remaining = {0, 0};
        if (::nanosleep(&request, &remaining) == 0) {
            return true;
        }
        const int error = errno;
        if (error != EINTR) {
            LOGE("PeriodicTimer", "%s: sleep failed (%s), timer ends", _name.c_str(), std::strerror(error));
            return false;
        }
        request = remaining;
    }
}

void PeriodicTimer::threadMain()
{
    PlatformSetThreadName(_name.c_str());
    _started.notify();
    while (_running.load(std::memory_order_acquire)) {
        if (!pause()) {
            break;
        }
        // stop may have cleared the flag during the pause, and no callback may follow it.
        if (!_running.load(std::memory_order_acquire)) {
            break;
        }
        if (!_callback(_userData)) {
            break;
        }
    }
    _running.store(false, std::memory_order_release);
}
