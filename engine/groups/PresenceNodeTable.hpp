#pragma once

// The nodes a presence group hears: node id text to the descriptor last
// received from it and the time it counts as gone.  A plain value with no
// clock, socket or notification inside: the group hands it each received
// datagram with the time, and reports what it answers.
//
// Every datagram is hostile input.  The table therefore refuses the three
// ways one made-up datagram could hurt it: a descriptor that carries this
// node's own id (it would overwrite the own entry, which housekeeping would
// then report gone), an advertised interval far in the future (one datagram
// would keep its entry for ever), and more distinct node ids than the limit
// (a flood would exhaust memory).
//
// Threads: none of its own; the group uses it on its main queue only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

class PresenceNodeTable
{
public:
    // Stale time of the own entry: it never expires.
    static constexpr uint64_t kOwnStaleMs = UINT64_MAX;
    // Longest interval (s) a received descriptor may advertise until its next
    // one.  Real nodes announce every few tens of seconds; a day keeps any
    // sensible configuration intact while a spoofed nextUpdate near 2^32 can
    // no longer pin an entry (and, with the node limit, lock real nodes out).
    static constexpr uint64_t kMaxAdvertisedIntervalSecs = 24 * 60 * 60;
    // Nodes (besides the own entry) one table keeps at most unless the
    // caller gives a limit of its own.  Each holds a descriptor text of up to
    // a datagram, so a flood of made-up node ids must not grow the table
    // without bound.  Sends spread by one second per 50 known nodes, so 2048
    // nodes already stretch every announcement interval by 40 s: far beyond
    // any real presence group.
    static constexpr size_t kDefaultMaxNodes = 2048;

    struct Entry
    {
        bool own = false;
        uint64_t staleMs = 0;         // steady-clock ms; kOwnStaleMs for the own entry
        std::string descriptorJson;   // as received less any "self" (the own one as last sent, self set)
    };
    using Map = std::map<std::string, Entry, std::less<>>;

    enum class Outcome
    {
        malformed,         // not a presence descriptor (or one claiming "self"
                           // nested too deep to take the claim out): nothing changed
        noNodeId,          // a descriptor without a node id: nothing changed
        ownIdIgnored,      // carries this node's own id: nothing changed
        limitReached,      // a new node while the table is full: refused
        discovered,        // a new node was added
        rediscovered,      // a known node's entry was refreshed
        departed,          // a known node announced that it is leaving: removed
        unknownDeparted,   // an unknown node announced that it is leaving: nothing changed
    };

    struct Result
    {
        Outcome outcome = Outcome::malformed;
        std::string nodeId;
        uint64_t staleMs = 0;
        // The entry's text after a discovery, the removed text after a
        // departure; null otherwise.
        const std::string* descriptorJson = nullptr;
        // The descriptor asks every receiver to announce itself.
        bool announceRequested = false;
    };

    // One received datagram at nowMs (steady clock).  The descriptor is the
    // text up to the first NUL; what the table keeps and hands on is that
    // text without "self", which only the own entry may carry.  ownNodeId is compared ignoring case; an empty
    // own id matches nothing.  maxNodes 0: kDefaultMaxNodes.  The result's
    // descriptorJson stays valid until the next call that changes the table.
    Result receive(std::string_view datagram, uint64_t nowMs, std::string_view ownNodeId, size_t maxNodes = 0);

    // Puts the own descriptor into the table (never expires, never counted
    // against the limit).  True when the entry was added, false when an
    // existing one was replaced.
    bool putOwn(const std::string& nodeId, std::string descriptorJson);

    // Removes every other node's entry whose stale time is at or before
    // nowMs, calling gone(nodeId, entry, staleMs - nowMs) for each in key
    // order before any is erased.  The own entry never expires.
    template <typename Fn>
    size_t expire(uint64_t nowMs, Fn&& gone)
    {
        const auto due = [nowMs](const Entry& entry) { return !entry.own && entry.staleMs <= nowMs; };
        size_t removed = 0;
        for (const auto& [id, entry] : _nodes) {
            if (due(entry)) {
                gone(id, entry, static_cast<int64_t>(entry.staleMs - nowMs));
                ++removed;
            }
        }
        if (removed != 0) {
            std::erase_if(_nodes, [&due](const auto& node) { return due(node.second); });
        }
        return removed;
    }

    // Empties the table, calling gone(nodeId, entry) for each entry in key
    // order first.
    template <typename Fn>
    void clear(Fn&& gone)
    {
        for (const auto& [id, entry] : _nodes) {
            gone(id, entry);
        }
        _nodes.clear();
        _hasOwn = false;
    }

    size_t size() const { return _nodes.size(); }
    const Map& entries() const { return _nodes; }
    const Entry* find(std::string_view nodeId) const;

    // The stale time a descriptor with these timing fields earns at nowMs:
    // 1.5 times its advertised interval (capped) from now.
    static uint64_t staleTimeFor(uint32_t ts, uint32_t nextUpdate, uint64_t nowMs);

private:
    Map _nodes;
    bool _hasOwn = false;
    std::string _departedJson;  // the text a departure removed, for its result
};
