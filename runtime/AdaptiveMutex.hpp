#pragma once

#include <pthread.h>

#include <mutex>

// A mutex that spins briefly before it sleeps (glibc's adaptive kind), and
// the condition variable that waits with it.  For locks held only for a few
// pointer operations but taken by many threads at once, such as a task
// executor's queue lock: a contended waiter usually gets the lock while
// spinning, without the two system calls of a sleep and a wake-up.
class AdaptiveMutex
{
public:
    AdaptiveMutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&_mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~AdaptiveMutex() { pthread_mutex_destroy(&_mutex); }

    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() { pthread_mutex_lock(&_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&_mutex) == 0; }
    void unlock() { pthread_mutex_unlock(&_mutex); }
    pthread_mutex_t* native() { return &_mutex; }

private:
    pthread_mutex_t _mutex;
};

class AdaptiveCondition
{
public:
    AdaptiveCondition() { pthread_cond_init(&_cond, nullptr); }
    ~AdaptiveCondition() { pthread_cond_destroy(&_cond); }

    AdaptiveCondition(const AdaptiveCondition&) = delete;
    AdaptiveCondition& operator=(const AdaptiveCondition&) = delete;

    // The caller holds lock; it is released while waiting and held again on
    // return.  Wake-ups may be spurious.
    void wait(std::unique_lock<AdaptiveMutex>& lock) { pthread_cond_wait(&_cond, lock.mutex()->native()); }
    void notify_one() { pthread_cond_signal(&_cond); }

private:
    pthread_cond_t _cond;
};
