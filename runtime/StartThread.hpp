#pragma once

// Starting a component's thread without ending the process when the system
// has none to give.
//
// std::thread's constructor throws when the kernel refuses a thread (EAGAIN:
// RLIMIT_NPROC, memory, the system-wide thread limit).  Uncaught on an engine
// queue that is std::terminate for a daemon that must outlive such a moment;
// startThread turns it into one refused start, logged with the thread's name
// and the system's reason, which the component reports as its own failed
// start.

#include "runtime/Logger.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace StartThreadTesting
{

// Tests make thread creation fail on demand instead of exhausting real
// limits.  Off unless a test arms it; when off, a start reads one atomic.
struct Refusals
{
    std::atomic<bool> armed{false};
    std::mutex lock;
    std::string name;
    int remaining = 0;
    int refused = 0;
};

inline Refusals& refusals()
{
    static Refusals state;
    return state;
}

// The next `times` starts of a thread named `name` fail as the system's
// EAGAIN would.
inline void refuse(const char* name, int times = 1)
{
    Refusals& state = refusals();
    std::lock_guard<std::mutex> hold(state.lock);
    state.name = name;
    state.remaining = times;
    state.refused = 0;
    state.armed.store(times > 0, std::memory_order_release);
}

// How many starts were refused since the last refuse().
inline int refusedCount()
{
    Refusals& state = refusals();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.refused;
}

inline void clear()
{
    refuse("", 0);
}

inline bool shouldRefuse(const char* name)
{
    Refusals& state = refusals();
    if (!state.armed.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.remaining <= 0 || state.name != name) {
        return false;
    }
    ++state.refused;
    if (--state.remaining == 0) {
        state.armed.store(false, std::memory_order_release);
    }
    return true;
}

} // namespace StartThreadTesting

// Starts `body` on a new thread held by `into` (which must not hold a running
// thread).  False when the system refused the thread: `into` is left empty,
// one error line names the thread and the reason, and the caller undoes its
// start.
template <typename Body>
bool startThread(std::thread& into, const char* name, Body&& body)
{
    try {
        if (StartThreadTesting::shouldRefuse(name)) {
            throw std::system_error(EAGAIN, std::generic_category());
        }
        into = std::thread(std::forward<Body>(body));
        return true;
    } catch (const std::system_error& error) {
        LOGE("StartThread", "cannot start thread \"%s\": %s", name, error.code().message().c_str());
    } catch (const std::bad_alloc&) {
        // The thread's start record could not be allocated: the same refusal.
        LOGE("StartThread", "cannot start thread \"%s\": %s", name, std::strerror(ENOMEM));
    }
    return false;
}
