#pragma once

// A bounded share of a packet pool: the pooled packets one consumer (a
// group's talkers) may hold at once.  A packet that counts against a share
// holds one reference on it and gives its slot back when it returns to its
// pool, so the share outlives every packet that still counts against it,
// whoever releases the packet last.  A share may draw from a parent share
// (every group's from the engine's receive share): a slot is taken from both
// or from neither.
//
// Thread safety: every operation may be called from any thread.

#include <atomic>
#include <cstdint>

#include "runtime/ReferenceCountedObject.hpp"

class PacketShare : public ReferenceCountedObject
{
public:
    // Made with one reference, the creator's.  limit: packets held at most;
    // 0 refuses every take.  parent: null, or a share this one draws from
    // (one reference kept).
    explicit PacketShare(uint64_t limit, PacketShare* parent = nullptr) : _parent(parent), _limit(limit)
    {
        adoptFirstReference();
        if (_parent != nullptr) {
            _parent->addRef();
        }
    }
    ~PacketShare() override
    {
        if (_parent != nullptr) {
            _parent->release();
        }
    }

    void setLimit(uint64_t limit) { _limit.store(limit, std::memory_order_relaxed); }
    uint64_t limit() const { return _limit.load(std::memory_order_relaxed); }

    // Takes one slot; false, counting a denial, when the share is full.
    bool take()
    {
        uint64_t held = _held.load(std::memory_order_relaxed);
        do {
            if (held >= _limit.load(std::memory_order_relaxed)) {
                _denials.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
        } while (!_held.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
        if (_parent != nullptr && !_parent->take()) {
            _held.fetch_sub(1, std::memory_order_relaxed);
            _denials.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        return true;
    }
    // Gives back a slot taken with take.
    void give()
    {
        _held.fetch_sub(1, std::memory_order_relaxed);
        if (_parent != nullptr) {
            _parent->give();
        }
    }

    uint64_t held() const { return _held.load(std::memory_order_relaxed); }
    uint64_t denials() const { return _denials.load(std::memory_order_relaxed); }

private:
    PacketShare* _parent;
    std::atomic<uint64_t> _limit;
    std::atomic<uint64_t> _held{0};
    std::atomic<uint64_t> _denials{0};
};
