/*
 * Makes one bounded poll on a descriptor and drops its result, so timeout and readiness look
 * alike.
 */
#include "engine/net/SslIo.hpp"

#include <poll.h>

namespace SslIo
{

void waitOnSocket(int descriptor, const Result& result, int timeoutMs)
{
    pollfd wait{descriptor, static_cast<short>(result.wantsRead() ? POLLIN : POLLOUT), 0};
    ::poll(&wait, 1, timeoutMs);
}

} // namespace SslIo
