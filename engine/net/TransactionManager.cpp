/*
 * Keeps pending ids in an ordered map, each with a deadline fixed by add from the clock. An id
 * leaves the map through remove, clear or expiry, and only expiry calls its callback. No timer
 * runs here: a deadline takes effect at the next checkForExpired, so a late check makes the
 * callback late.
 */
#include "engine/net/TransactionManager.hpp"

#include "runtime/utils/Time.hpp"

TransactionManager::TransactionManager() : TransactionManager(&Utils::steadyNowMs, 0) {}

TransactionManager::TransactionManager(Clock clock, uint32_t lastId) : _clock(clock), _lastId(lastId) {}

TransactionManager::~TransactionManager() = default;

uint32_t TransactionManager::add(Callback callback, void* context, uint32_t timeoutMs)
{
    std::lock_guard<std::mutex> hold(_mutex);
    // Terminates: at most 2^32 - 1 ids can be pending, far beyond memory.
    do {
        // Unsigned wrap: after 4294967295 comes 0, which the loop steps over, so the next id is 1
        // unless that is still pending.
        ++_lastId;
    } while (_lastId == 0 || _pending.count(_lastId) != 0);
    const uint32_t id = _lastId;
    _pending.emplace(id, Entry{id, callback, context, _clock() + static_cast<int64_t>(timeoutMs)});
    return id;
}

void TransactionManager::remove(uint32_t id)
{
    std::lock_guard<std::mutex> hold(_mutex);
    _pending.erase(id);
}

void TransactionManager::checkForExpired()
{
    std::lock_guard<std::mutex> hold(_mutex);
    if (_pending.empty()) {
        return;
    }
    const int64_t now = _clock();
    for (auto it = _pending.begin(); it != _pending.end();) {
        if (it->second.deadlineMs <= now) {
            // Copied first, since erase destroys the stored entry; the id is already forgotten
            // when its callback runs.
            const Entry entry = it->second;
            it = _pending.erase(it);
            if (entry.callback != nullptr) {
                entry.callback(entry.id, entry.context);
            }
        } else {
            ++it;
        }
    }
}

void TransactionManager::clear()
{
    std::lock_guard<std::mutex> hold(_mutex);
    _pending.clear();
}

size_t TransactionManager::pendingCount()
{
    std::lock_guard<std::mutex> hold(_mutex);
    return _pending.size();
}

bool TransactionManager::isPending(uint32_t id)
{
    std::lock_guard<std::mutex> hold(_mutex);
    return _pending.count(id) != 0;
}

void TransactionManager::setLastId(uint32_t lastId)
{
    std::lock_guard<std::mutex> hold(_mutex);
    _lastId = lastId;
}
