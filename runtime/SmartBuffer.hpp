#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

// A growable array of plain values (bytes, 16-bit samples, floats) that keeps
// its storage across reuse, so that steady traffic through a pooled packet or
// a sample block allocates nothing once it has seen its largest size.
//
// Storage is either owned (allocated here, freed here) or attached: a block
// that belongs to someone else and is lent to the buffer with `attach`.  An
// attached buffer is read-only in shape: append, assign, reserve, clear,
// consume and setLength leave its contents and length alone, and the buffer
// never frees attached storage; the lender keeps it alive and frees it.
//
// Growth: the first allocation is exactly one element more than asked for;
// every later one is 2.5 times the needed length plus one (computed in double
// precision and truncated).  The buffer never shrinks on its own.
//
// Thread safety: none.  A buffer is used by one thread at a time; ownership
// moves with the object that contains it.  Allocation failure throws
// std::bad_alloc and leaves the buffer as it was.
template <typename T>
class SmartBuffer
{
    static_assert(std::is_trivially_copyable_v<T>, "SmartBuffer holds plain values only");

public:
    // Largest element count the buffer will ever try to allocate; a request
    // above it is refused with std::bad_alloc instead of wrapping the size
    // arithmetic (n + 1, needed × 2.5) around to a tiny block.
    static constexpr uint64_t kMaxElements = (uint64_t{1} << 40) / sizeof(T);

    SmartBuffer() = default;
    virtual ~SmartBuffer() { freeStorage(); }

    SmartBuffer(const SmartBuffer&) = delete;
    SmartBuffer& operator=(const SmartBuffer&) = delete;

    T* data() { return _data; }
    const T* data() const { return _data; }
    // Elements allocated (or lent, when attached).
    uint64_t capacity() const { return _capacity; }
    // Elements in use, at the front; never above capacity.
    uint64_t length() const { return _length; }
    bool attached() const { return _attached; }
    // Appends and assigns that fitted into the storage already there.
    uint64_t reuseCount() const { return _reuseCount; }
    // Storage allocations made by this buffer.
    uint64_t allocationCount() const { return _allocationCount; }

    // Appends n elements from src (n counts elements, not bytes).
    //  - attached: nothing;
    //  - src given, n 0: nothing;
    //  - src null, n 0: frees the storage (see freeStorage);
    //  - src null, n > 0: reserves room for n (see reserve);
    //  - src given, n > 0: copies the n elements behind the ones in use,
    //    growing the storage first when they do not fit.
    // src may point into this buffer's own storage: the elements are copied
    // into the new block before the old one is freed.
    void append(const T* src, uint64_t n)
    {
        if (_attached) {
            return;
        }
        if (src == nullptr) {
            if (n == 0) {
                freeStorage();
            } else {
                reserve(n);
            }
            return;
        }
        if (n == 0) {
            return;
        }
        if (n > kMaxElements || _length > kMaxElements - n) {
            throw std::bad_alloc();
        }
        if (_capacity == 0) {
            _data = new T[n + 1];
            _capacity = n + 1;
            _allocationCount += 1;
        } else if (_length + n <= _capacity) {
            _reuseCount += 1;
        } else {
            const uint64_t needed = _length + n;
            const auto grown = static_cast<uint64_t>(static_cast<double>(needed) * 2.5 + 1.0);
            T* block = new T[grown];
            std::memcpy(block, _data, _length * sizeof(T));
            // The source may live in the block about to be freed: take its
            // elements now, while the old storage is still valid.
            std::memcpy(block + _length, src, n * sizeof(T));
            delete[] _data;
            _data = block;
            _capacity = grown;
            _length = needed;
            _allocationCount += 1;
            return;
        }
        // memmove: the source may overlap the destination when it lies in
        // this buffer's own spare capacity.
        std::memmove(_data + _length, src, n * sizeof(T));
        _length += n;
    }

    // Replaces the contents: nothing when attached, otherwise the length
    // becomes 0 and the elements are appended, so a growing assign allocates
    // floor(n × 2.5 + 1) elements and never copies the old contents.  The
    // null forms free or reserve exactly as append does.
    void assign(const T* src, uint64_t n)
    {
        if (_attached) {
            return;
        }
        _length = 0;
        append(src, n);
    }

    // Makes room for n elements: when n is above the capacity the old
    // contents are dropped, n + 1 elements are allocated and the length is 0;
    // otherwise nothing changes.  Nothing when attached.
    void reserve(uint64_t n)
    {
        if (_attached || n <= _capacity) {
            return;
        }
        if (n > kMaxElements) {
            throw std::bad_alloc();
        }
        T* block = new T[n + 1];
        delete[] _data;
        _data = block;
        _capacity = n + 1;
        _length = 0;
        _allocationCount += 1;
    }

    // Declares the first n elements in use (after the caller wrote them into
    // reserved room); n is capped at the capacity.  Nothing when attached.
    void setLength(uint64_t n)
    {
        if (_attached) {
            return;
        }
        _length = n < _capacity ? n : _capacity;
    }

    // Empties the buffer, keeping its storage.  Nothing when attached.
    void clear()
    {
        if (!_attached) {
            _length = 0;
        }
    }

    // Drops up to n elements from the front and moves the rest down.
    // Returns how many were dropped.  Nothing when attached.
    uint64_t consume(uint64_t n)
    {
        if (_attached) {
            return 0;
        }
        const uint64_t k = n < _length ? n : _length;
        if (k > 0 && k < _length) {
            std::memmove(_data, _data + k, (_length - k) * sizeof(T));
        }
        _length -= k;
        return k;
    }

    // Gives up the storage: owned storage is freed, attached storage is only
    // forgotten (it is the lender's).  Afterwards the buffer has no storage,
    // capacity and length are 0 and it is no longer attached.  The counters
    // are kept.
    void freeStorage()
    {
        if (!_attached) {
            delete[] _data;
        }
        _data = nullptr;
        _capacity = 0;
        _length = 0;
        _attached = false;
    }

    // Lends count elements of someone else's storage to the buffer, which
    // then shows them as its contents without owning them.  Storage the
    // buffer owned before is freed.  The lender must keep the block alive
    // until the buffer is freed, re-attached or destroyed.
    void attach(T* storage, uint64_t count)
    {
        freeStorage();
        _data = storage;
        _capacity = storage != nullptr ? count : 0;
        _length = _capacity;
        _attached = storage != nullptr;
    }

private:
    T* _data = nullptr;
    uint64_t _capacity = 0;
    uint64_t _length = 0;
    bool _attached = false;
    uint64_t _reuseCount = 0;
    uint64_t _allocationCount = 0;
};
