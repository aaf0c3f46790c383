#pragma once

// Ids for relay requests that expect an answer, and what to call when no
// answer comes in time.  The relay link owns one: each request carries an id,
// the dispatcher forgets the id when a message carrying it arrives, and the
// link's housekeeping asks for the ids whose deadline has passed.
//
// Threads: every operation takes one mutex, so any thread may call; the link
// calls from its task queue only.  Callbacks run on the thread that calls
// checkForExpired, with the mutex held: a callback must not call back into
// the same manager (the link's callback only posts a task).

#include <cstdint>
#include <map>
#include <mutex>

class TransactionManager
{
public:
    // Called once for an expired transaction with its id and the context
    // given to add.
    using Callback = void (*)(uint32_t id, void* context);
    // Milliseconds of a monotonic clock.
    using Clock = int64_t (*)();

    // Deadlines on Utils::steadyNowMs.
    TransactionManager();
    // Deadlines on the given clock, and the id handed out last (the next
    // add gives the first free id after it).  For tests that run in their
    // own time or near the 32-bit wrap.
    TransactionManager(Clock clock, uint32_t lastId);
    // Frees the pending transactions without calling their callbacks.
    virtual ~TransactionManager();

    TransactionManager(const TransactionManager&) = delete;
    TransactionManager& operator=(const TransactionManager&) = delete;

    // A new id, pending until timeoutMs milliseconds from now.  Ids count up
    // from the last one handed out, skip ids still pending, and skip 0,
    // which the relay header reserves for "no transaction" (a pending 0
    // would never be answered, only expire).  context is not owned.
    uint32_t add(Callback callback, void* context, uint32_t timeoutMs);

    // Forgets the transaction without calling its callback; an id that is
    // not pending (0 included) is ignored.
    void remove(uint32_t id);

    // Calls the callback of every transaction whose deadline is at or
    // before now, in ascending id order, and forgets it.
    void checkForExpired();

    // Forgets every pending transaction without calling any callback.  The
    // id sequence goes on, so ids are not reused across connections.
    void clear();

    // How many transactions are pending.
    size_t pendingCount();
    // Whether the id is pending.
    bool isPending(uint32_t id);
    // Moves the sequence: the next add gives the first free id after
    // lastId.  A wrap takes 2^32 requests in real use; tests get there at
    // once with ids of the last cycle still pending.
    void setLastId(uint32_t lastId);

private:
    struct Entry
    {
        uint32_t id;
        Callback callback;
        void* context;
        int64_t deadlineMs;  // on _clock
    };

    const Clock _clock;
    std::mutex _mutex;
    uint32_t _lastId;                      // guarded by _mutex
    std::map<uint32_t, Entry> _pending;    // guarded by _mutex
};
