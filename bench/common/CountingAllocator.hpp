#pragma once

// Replaces the global operator new and delete with malloc and free plus a
// process-wide count of allocations, so a benchmark can report heap
// allocations per operation.  Include it from exactly one source file of a
// benchmark program: replacement allocation functions may be defined once
// per program and never inline.  Deletes are malloc's free inside; GCC may
// flag an inlined pair as mismatched (-Wno-mismatched-new-delete silences it).

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace CountingAllocator
{
inline std::atomic<uint64_t> allocations{0};

// Allocations made by every thread since the program started.
inline uint64_t count()
{
    return allocations.load(std::memory_order_relaxed);
}
} // namespace CountingAllocator

void* operator new(std::size_t size)
{
    CountingAllocator::allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    return operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    CountingAllocator::allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size != 0 ? size : 1);
}

void* operator new(std::size_t size, std::align_val_t align)
{
    CountingAllocator::allocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t alignment = static_cast<std::size_t>(align);
    const std::size_t rounded = ((size != 0 ? size : 1) + alignment - 1) / alignment * alignment;
    if (void* p = std::aligned_alloc(alignment, rounded)) {
        return p;
    }
    throw std::bad_alloc();
}

// GCC sees a free() of memory from "operator new" at inlined call sites and
// warns, not knowing this file replaced operator new with malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
