#include "runtime/SignalListener.hpp"

#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/StartThread.hpp"

#include <fcntl.h>

#include <cerrno>

namespace Sys
{

namespace
{
constexpr const char* kTag = "Sys";
}

SignalListener::~SignalListener()
{
    stop();
}

void SignalListener::stopThread()
{
    if (_running.exchange(false, std::memory_order_acq_rel)) {
        // The thread re-checks the flag after every wake-up, so this one
        // post ends it rather than producing a callback.
        ::sem_post(_semaphore);
    }
    if (_thread.joinable()) {
        _thread.join();
    }
}

void SignalListener::closeSemaphore()
{
    if (_semaphore != nullptr) {
        ::sem_close(_semaphore);
        ::sem_unlink(_name.c_str());
        _semaphore = nullptr;
    }
}

bool SignalListener::start(const char* name, Callback callback, void* userData)
{
    stopThread();
    closeSemaphore();
    _name = name != nullptr ? name : "";
    _callback = callback;
    _userData = userData;
    sem_t* semaphore = ::sem_open(_name.c_str(), O_CREAT, kSemaphoreMode, 0);
    if (semaphore == SEM_FAILED) {
        LOGE(kTag, "sem_open failed with errno=%d", errno);
        return false;
    }
    _semaphore = semaphore;
    _running.store(true, std::memory_order_release);
    const std::string threadName = std::string(kThreadNamePrefix) + _name;
    if (!startThread(_thread, threadName.c_str(), [this] { threadMain(); })) {
        _running.store(false, std::memory_order_release);
        closeSemaphore();
        return false;
    }
    return true;
}

void SignalListener::stop()
{
    stopThread();
    closeSemaphore();
}

void SignalListener::threadMain()
{
    // A name over 15 characters would be refused by the kernel and leave the
    // thread with its creator's name; PlatformSetThreadName keeps the first
    // 15 instead, which is what log headers show.
    const std::string threadName = std::string(kThreadNamePrefix) + _name;
    PlatformSetThreadName(threadName.c_str());
    while (_running.load(std::memory_order_acquire)) {
        if (::sem_wait(_semaphore) != 0) {
            // A signal handled elsewhere in the process interrupts the wait;
            // it is no reason to stop listening for good.
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (!_running.load(std::memory_order_acquire)) {
            break;
        }
        LOGD(kTag, "semaphore '%s' signalled", _name.c_str());
        if (_callback != nullptr) {
            _callback(_userData);
        }
    }
}

} // namespace Sys
