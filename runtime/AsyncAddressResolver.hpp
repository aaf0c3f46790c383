#pragma once

// Host-name lookup on a short-lived thread, so that a slow or hanging name
// server can never hold a transport's start-up for longer than its caller is
// willing to wait.

#include "runtime/ReferenceCountedObject.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// One name lookup.  The job is shared by its requester and its lookup thread
// through the reference count, so whichever finishes last frees it: a
// requester that gives up simply releases its reference and leaves the thread
// to finish (and free the job) alone.  Nothing joins the thread.
//
// Threads: create, start and the accessors may be called from any thread;
// the state and the results are read and written only under the job's mutex,
// and only the lookup thread moves the state, once, from pending to resolved
// or failed.
class AsyncAddressResolver : public ReferenceCountedObject
{
public:
    enum class State : int32_t
    {
        pending = 0,
        resolved = 1,  // at least one result
        failed = 2,    // the lookup failed or gave no address of an accepted family
    };

    // The longest host name DNS can carry, in characters.
    static constexpr size_t kMaxNameLength = 253;

    // A pending job for name that keeps the addresses of the given families
    // (AF_INET, AF_INET6), grouped family by family in the order given, so a
    // caller's preference (IPv6 first, say) is what the first result shows.
    // The caller holds the one reference and releases it when it is done with
    // the job, whatever the outcome.
    static AsyncAddressResolver* create(std::string name, std::vector<int32_t> families);

    // Starts the detached lookup thread, which holds a reference of its own
    // until it has set the state.  Call once.  False when the thread could not
    // be started: the state is then failed and that reference returned.
    bool start();

    // The state, and when results is given and the state is resolved, a copy
    // of the results (zeroed 128-byte records with one IPv4 or IPv6 address
    // each, port 0), taken under one hold of the mutex.
    State snapshot(std::vector<sockaddr_storage>* results) const;

    const std::string& name() const { return _name; }
    const std::vector<int32_t>& families() const { return _families; }

    // The pure core of the lookup thread: every address in list whose family
    // is in families, family by family in that order and in the list's order
    // within a family, each in a zeroed record.  Addresses shorter than their
    // family's socket address are skipped.
    static std::vector<sockaddr_storage> collect(const addrinfo* list, const std::vector<int32_t>& families);

    // Jobs alive now and jobs ever created in this process: diagnostics, and
    // how tests see that a literal starts no lookup and that an abandoned
    // job is freed once its lookup ends.
    static int64_t liveCount();
    static uint64_t createdCount();

protected:
    ~AsyncAddressResolver() override;

private:
    AsyncAddressResolver(std::string name, std::vector<int32_t> families);

    // Body of the lookup thread; ends by releasing the thread's reference.
    void lookup();

    const std::string _name;
    const std::vector<int32_t> _families;

    mutable std::mutex _mutex;
    std::vector<sockaddr_storage> _results;  // guarded by _mutex
    State _state = State::pending;           // guarded by _mutex
};

namespace Utils
{

// An address text and a port as a socket address for the UDP transports.
// text: an IPv4 or IPv6 literal, converted at once (whatever wantFamily), or
// a host name of at most 253 characters, looked up on an AsyncAddressResolver
// thread while this caller polls for the answer every 10 ms for at most about
// 2.5 s.  wantFamily: 0 accepts IPv4 and then IPv6 answers, in that order of
// preference; AF_INET or AF_INET6 accepts only that family.  port: host byte
// order, 0 to 65535.  out receives 16 (IPv4) or 28 (IPv6) bytes with the port
// in network order.
// Returns the length written, or -1 with nothing written, after logging
// "failed to resolve address '%s'" (tag "IP"), when the text is empty, names
// nothing of an accepted family, or the lookup outlasts the wait; also -1 for
// a null out or a port outside 0 to 65535.
// Blocks its caller: call it where transports start, never on packet paths.
int sockAddrFromText(const char* text, int port, sockaddr_storage* out, int wantFamily);

} // namespace Utils
