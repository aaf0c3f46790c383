#pragma once

#include <cstddef>

// Grants memory for recorded audio out of a shared budget (the timeline
// manager's audio event memory).  Recording buffers ask before they grow and
// give back what they held when they release their samples.
//
// Thread safety: any thread.  The manager takes its own lock; callers never
// hold a lock of theirs across a call, so the manager may call back into
// anything without a lock-order inversion.
class IQuotaManager
{
public:
    virtual ~IQuotaManager() = default;

    // Up to `bytes` more bytes; returns the bytes granted (0 when the budget
    // is spent), which now count as in use until given back.
    virtual size_t allocateQuotaBytes(size_t bytes) = 0;
    // Gives back bytes an earlier grant handed out.
    virtual void releaseQuotaBytes(size_t bytes) = 0;
};
