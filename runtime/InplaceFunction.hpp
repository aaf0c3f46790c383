#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

// A move-only callable that keeps small captures inside itself, so posting a
// closure to a queue costs no heap allocation in the common case.  Captures
// larger than InlineBytes, not nothrow-movable or aligned more strictly than
// a pointer are moved to the heap once, at construction; moving an
// InplaceFunction never allocates.
//
// Unlike std::function it accepts move-only captures (unique_ptr, a reference
// handle) and never copies what it holds.  Not thread-safe: one owner at a
// time, like any value.
template <typename Signature, size_t InlineBytes>
class InplaceFunction;

template <typename R, typename... Args, size_t InlineBytes>
class InplaceFunction<R(Args...), InlineBytes>
{
    static constexpr size_t kInlineAlignment = alignof(void*);

public:
    InplaceFunction() noexcept = default;
    InplaceFunction(std::nullptr_t) noexcept {}

    template <typename F,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, InplaceFunction> &&
                                          !std::is_same_v<std::decay_t<F>, std::nullptr_t> &&
                                          std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
    InplaceFunction(F&& fn)
    {
        using Stored = std::decay_t<F>;
        if constexpr (fitsInline<Stored>()) {
            ::new (static_cast<void*>(_storage)) Stored(std::forward<F>(fn));
            _ops = &InlineOps<Stored>::ops;
        } else {
            Stored* heap = new Stored(std::forward<F>(fn));
            ::new (static_cast<void*>(_storage)) Stored*(heap);
            _ops = &HeapOps<Stored>::ops;
        }
    }

    InplaceFunction(InplaceFunction&& other) noexcept
    {
        moveFrom(other);
    }

    InplaceFunction& operator=(InplaceFunction&& other) noexcept
    {
        if (this != &other) {
            reset();
            moveFrom(other);
        }
        return *this;
    }

    InplaceFunction(const InplaceFunction&) = delete;
    InplaceFunction& operator=(const InplaceFunction&) = delete;

    ~InplaceFunction() { reset(); }

    // Destroys the held callable (and everything it captured) now.
    void reset() noexcept
    {
        if (_ops != nullptr) {
            const Ops* ops = _ops;
            _ops = nullptr;
            if (ops->destroy != nullptr) {
                ops->destroy(_storage);
            }
        }
    }

    explicit operator bool() const noexcept { return _ops != nullptr; }

    // Calling an empty function is a program error.
    R operator()(Args... args) { return _ops->invoke(_storage, std::forward<Args>(args)...); }

    // True when a callable of type F would be kept inline.
    template <typename F>
    static constexpr bool fitsInline()
    {
        return sizeof(F) <= InlineBytes && alignof(F) <= kInlineAlignment &&
               std::is_nothrow_move_constructible_v<F>;
    }

private:
    // A queued closure moves several times on its way to being run: plain
    // captures (pointers, numbers) move as bytes and need no destruction,
    // without a call through the table.
    struct Ops
    {
        R (*invoke)(void* storage, Args&&... args);
        // Move-constructs into `to` and destroys the source; null: copy the bytes.
        void (*relocate)(void* from, void* to) noexcept;
        // Null: nothing to destroy.
        void (*destroy)(void* storage) noexcept;
        // Bytes of the storage in use, for the byte-wise move.
        size_t bytes;
    };

    template <typename F>
    struct InlineOps
    {
        static R invoke(void* storage, Args&&... args)
        {
            return (*static_cast<F*>(storage))(std::forward<Args>(args)...);
        }
        static void relocate(void* from, void* to) noexcept
        {
            F* source = static_cast<F*>(from);
            ::new (to) F(std::move(*source));
            source->~F();
        }
        static void destroy(void* storage) noexcept { static_cast<F*>(storage)->~F(); }
        static constexpr Ops ops{&invoke, std::is_trivially_copyable_v<F> ? nullptr : &relocate,
                                 std::is_trivially_destructible_v<F> ? nullptr : &destroy, sizeof(F)};
    };

    template <typename F>
    struct HeapOps
    {
        static F* held(void* storage) { return *static_cast<F**>(storage); }
        static R invoke(void* storage, Args&&... args)
        {
            return (*held(storage))(std::forward<Args>(args)...);
        }
        static void destroy(void* storage) noexcept { delete held(storage); }
        // The held pointer moves as bytes.
        static constexpr Ops ops{&invoke, nullptr, &destroy, sizeof(F*)};
    };

    void moveFrom(InplaceFunction& other) noexcept
    {
        if (other._ops != nullptr) {
            if (other._ops->relocate != nullptr) {
                other._ops->relocate(other._storage, _storage);
            } else {
                copyBytes(other._storage, other._ops->bytes);
            }
            _ops = other._ops;
            other._ops = nullptr;
        }
    }

    // Fixed sizes, so the copy stays a few register moves; only the lines
    // the capture uses are touched.
    void copyBytes(const unsigned char* from, size_t bytes) noexcept
    {
        if constexpr (InlineBytes > 16) {
            if (bytes <= 16) {
                std::memcpy(_storage, from, 16);
                return;
            }
        }
        if constexpr (InlineBytes > 32) {
            if (bytes <= 32) {
                std::memcpy(_storage, from, 32);
                return;
            }
        }
        std::memcpy(_storage, from, InlineBytes);
    }

    static_assert(InlineBytes >= sizeof(void*), "the heap fallback keeps a pointer inline");

    // The table first: with a small capture, the bytes in use lie together,
    // right behind it (a pointer's alignment, not max_align_t's, so no gap
    // pushes a small capture onto the next cache line of a queue slot).
    // Captures aligned more strictly than a pointer live on the heap.
    const Ops* _ops = nullptr;
    alignas(kInlineAlignment) unsigned char _storage[InlineBytes];
};
