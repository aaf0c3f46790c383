#pragma once

// A quota manager by the timeline manager's grant rule, for buffers tested
// without a timeline: a grant is min(request, limit - in use) and counts as
// in use; a zero grant logs an error and a partial one a warning; a release
// below zero clears the use with an error.  duringGrant, when set, runs once
// on the granting thread after a grant and before the grant is returned,
// with no lock held: it stands in for whatever else reaches the buffer while
// the buffer waits for its quota.

#include "engine/audio/IQuotaManager.hpp"
#include "runtime/Logger.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

class TestQuotaManager final : public IQuotaManager
{
public:
    static constexpr const char* kTag = "TestQuotaManager";

    explicit TestQuotaManager(size_t limitBytes) : _limit(limitBytes) {}

    size_t allocateQuotaBytes(size_t bytes) override
    {
        size_t granted = 0;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> hold(_mutex);
            granted = std::min(bytes, _limit > _inUse ? _limit - _inUse : 0);
            _inUse += granted;
            _grants += 1;
            if (granted == 0) {
                LOGE(kTag, "allocateQuotaBytes had a request for %zu bytes but we're out of available space - 0 returned",
                     bytes);
            } else if (granted < bytes) {
                LOGW(kTag,
                     "allocateQuotaBytes had a request for %zu bytes but we're low on available space - %zu returned",
                     bytes, granted);
            }
            hook = std::exchange(duringGrant, nullptr);
        }
        if (hook) {
            hook();
        }
        if (yieldInGrant) {
            std::this_thread::yield();
        }
        return granted;
    }

    void releaseQuotaBytes(size_t bytes) override
    {
        std::lock_guard<std::mutex> hold(_mutex);
        if (bytes > _inUse) {
            LOGE(kTag, "releaseQuotaBytes of %zu results in negative use count", bytes);
            _inUse = 0;
            _negative += 1;
            return;
        }
        _inUse -= bytes;
    }

    size_t inUse()
    {
        std::lock_guard<std::mutex> hold(_mutex);
        return _inUse;
    }
    size_t grants()
    {
        std::lock_guard<std::mutex> hold(_mutex);
        return _grants;
    }
    // Releases that would have taken the use below zero.
    size_t negativeReleases()
    {
        std::lock_guard<std::mutex> hold(_mutex);
        return _negative;
    }

    // Set before the buffer is used (not guarded).
    std::function<void()> duringGrant;
    bool yieldInGrant = false;

private:
    std::mutex _mutex;
    size_t _limit;
    size_t _inUse = 0;
    size_t _grants = 0;
    size_t _negative = 0;
};
