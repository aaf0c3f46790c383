#pragma once

#include <semaphore.h>

#include <atomic>
#include <string>
#include <thread>

namespace Sys
{

// Lets another process poke this one through a named POSIX semaphore: a
// thread named "sigListener:" followed by the semaphore's name (the kernel
// keeps the first 15 characters) waits on it and calls back once per post.
// One name serves one listener: two processes waiting on the same name
// share, not duplicate, the posts.
//
// Thread safety: start, stop and the destructor belong to one controlling
// thread.  The callback runs on the listener's thread and must not call stop
// on (or destroy) its listener.
class SignalListener
{
public:
    // Called on the listener's thread with the userData given to start.
    using Callback = void (*)(void* userData);

    static constexpr const char* kThreadNamePrefix = "sigListener:";
    // Owner and group may post; others may not poke the daemon.
    static constexpr mode_t kSemaphoreMode = 0660;

    SignalListener() = default;
    // Stops.
    virtual ~SignalListener();

    SignalListener(const SignalListener&) = delete;
    SignalListener& operator=(const SignalListener&) = delete;

    // Stops a running listener and removes its semaphore first.  Then opens
    // (creating it with value 0 when missing) the semaphore `name`, as
    // sem_open takes it ("/name"), and starts the thread.  False, with
    // "sem_open failed with errno=%d" logged under "Sys", when the semaphore
    // cannot be opened.  False as well when the system refuses the thread
    // (logged with the reason): the semaphore is then closed and its name
    // removed, as stop leaves them, and a later start may succeed.
    bool start(const char* name, Callback callback, void* userData);

    // While running: releases the waiting thread and joins it.  Then closes
    // the semaphore and removes its name, so a later start creates it afresh
    // with value 0.
    void stop();

    bool isRunning() const { return _running.load(std::memory_order_acquire); }

private:
    void threadMain();
    void stopThread();
    void closeSemaphore();

    // Written by the controlling thread while no listener thread runs.
    std::string _name;
    Callback _callback = nullptr;
    void* _userData = nullptr;
    sem_t* _semaphore = nullptr;

    std::atomic<bool> _running{false};
    std::thread _thread;
};

} // namespace Sys
