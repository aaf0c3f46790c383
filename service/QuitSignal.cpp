#include "service/QuitSignal.hpp"

#include "runtime/utils/Time.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

QuitSignal::QuitSignal()
{
    _descriptor = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

QuitSignal::~QuitSignal()
{
    if (_descriptor >= 0) {
        ::close(_descriptor);
    }
}

void QuitSignal::set() noexcept
{
    _flag.store(true);
    if (_descriptor >= 0) {
        // The counter is never read back: once written the descriptor stays
        // readable, so every later wait returns at once as well.  A full
        // counter (EAGAIN) is readable already.
        const uint64_t one = 1;
        const int saved = errno;  // a signal handler must leave errno as it found it
        [[maybe_unused]] const ssize_t written = ::write(_descriptor, &one, sizeof(one));
        errno = saved;
    }
}

bool QuitSignal::waitUntil(int64_t deadlineMs)
{
    while (!_flag.load()) {
        int timeoutMs = -1;
        if (deadlineMs >= 0) {
            const int64_t left = deadlineMs - Utils::steadyNowMs();
            if (left <= 0) {
                return false;
            }
            timeoutMs = static_cast<int>(std::min<int64_t>(left, INT_MAX));
        }
        if (_descriptor < 0) {
            timeoutMs = timeoutMs < 0 ? kFallbackSliceMs : std::min(timeoutMs, kFallbackSliceMs);
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, timeoutMs);
        } else {
            pollfd readable{_descriptor, POLLIN, 0};
            ::poll(&readable, 1, timeoutMs);
        }
        _wakeUps.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}
