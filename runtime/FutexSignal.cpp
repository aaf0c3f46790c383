#include "runtime/FutexSignal.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");

void FutexSignal::wait() noexcept
{
    uint32_t seen = _word.load(std::memory_order_acquire);
    for (;;) {
        if (seen == kSignalled) {
            if (_word.compare_exchange_weak(seen, kClear, std::memory_order_acquire)) {
                return;
            }
            continue;
        }
        // Announced before sleeping, so a notifier knows to make the call;
        // one that came in between changed the word and the CAS fails.
        if (seen == kClear && !_word.compare_exchange_weak(seen, kSleeping, std::memory_order_relaxed)) {
            continue;
        }
        // Returns at once when the word is no longer kSleeping (a notify
        // came first); spurious returns only loop.
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&_word), FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr,
                  0);
        _sleeps.fetch_add(1, std::memory_order_relaxed);
        seen = _word.load(std::memory_order_acquire);
    }
}

void FutexSignal::wakeOne() noexcept
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&_word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
