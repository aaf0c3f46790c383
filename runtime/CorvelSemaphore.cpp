/*
 * Keeps one flag under a mutex, with a condition variable to sleep on: notify sets the flag, and
 * both waits clear it before they return.
 */
#include "runtime/CorvelSemaphore.hpp"

#include <chrono>

void CorvelSemaphore::notify()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _signalled = true;
    _cond.notify_one();
}

void CorvelSemaphore::wait()
{
    std::unique_lock<std::mutex> lock(_mutex);
    _cond.wait(lock, [this] { return _signalled; });
    // Cleared with the mutex still held, so a notify that comes later sets it afresh and is not
    // lost.
    _signalled = false;
}

void CorvelSemaphore::waitFor(int64_t ms)
{
    // One deadline for the whole wait, so spurious wake-ups never extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(_mutex);
    _cond.wait_until(lock, deadline, [this] { return _signalled; });
    _signalled = false;
}

void CorvelSemaphore::reset()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _signalled = false;
}
