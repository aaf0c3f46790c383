// Pooled packets and buffers against plain new/delete (glibc malloc), on one
// and four threads, each operation carrying a 1500-byte datagram copy.  The
// "allocs_per_op" counter is the heap allocations made per operation once the
// loop runs: a warm pool makes none.
#include "bench/common/RatioReporter.hpp"
#include "secure/BlobPacket.hpp"
#include "runtime/BufferPool.hpp"
#include "runtime/ObjectPool.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace
{
// Heap allocations made by the calling thread, counted by the replaced
// operator new below.
thread_local uint64_t tAllocations = 0;

constexpr size_t kDatagramBytes = 1500;
const std::vector<uint8_t> kDatagram(kDatagramBytes, 0x5A);

// Objects a warm pool holds before the timed loop starts: enough for every
// thread to have one in hand at once.
constexpr int kWarmObjects = 8;

void reportAllocations(benchmark::State& state, uint64_t before)
{
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(tAllocations - before), benchmark::Counter::kAvgIterations);
}

ThreadsafeObjectPool<BlobPacket>& blobPool()
{
    static ThreadsafeObjectPool<BlobPacket> pool;
    return pool;
}

BufferPool& bufferPool()
{
    static BufferPool pool;
    return pool;
}

void BM_ObjectPoolGetRelease(benchmark::State& state)
{
    pinForThread(state);
    auto& pool = blobPool();
    if (state.thread_index() == 0) {
        std::vector<BlobPacket*> warm;
        for (int i = 0; i < kWarmObjects; ++i) {
            warm.push_back(pool.get());
            warm.back()->assign(kDatagram.data(), kDatagram.size());
        }
        for (BlobPacket* packet : warm) {
            packet->releaseToPool();
        }
    }
    const uint64_t before = tAllocations;
    for (auto _ : state) {
        BlobPacket* packet = pool.get();
        packet->assign(kDatagram.data(), kDatagram.size());
        benchmark::DoNotOptimize(packet->data());
        packet->releaseToPool();
    }
    reportAllocations(state, before);
}

void BM_NewDeletePacket(benchmark::State& state)
{
    pinForThread(state);
    const uint64_t before = tAllocations;
    for (auto _ : state) {
        auto* packet = new BlobPacket();
        packet->assign(kDatagram.data(), kDatagram.size());
        benchmark::DoNotOptimize(packet->data());
        delete packet;
    }
    reportAllocations(state, before);
}

void BM_BufferPoolAllocate(benchmark::State& state)
{
    pinForThread(state);
    auto& pool = bufferPool();
    if (state.thread_index() == 0) {
        std::vector<ReferencedBuffer*> warm;
        for (int i = 0; i < kWarmObjects; ++i) {
            warm.push_back(pool.allocate(kDatagram.data(), kDatagram.size()));
        }
        for (ReferencedBuffer* buffer : warm) {
            buffer->release();
        }
    }
    const uint64_t before = tAllocations;
    for (auto _ : state) {
        ReferencedBuffer* buffer = pool.allocate(kDatagram.data(), kDatagram.size());
        benchmark::DoNotOptimize(buffer->bytes());
        buffer->release();
    }
    reportAllocations(state, before);
}

void BM_NewDeleteBuffer(benchmark::State& state)
{
    pinForThread(state);
    const uint64_t before = tAllocations;
    for (auto _ : state) {
        auto* bytes = new uint8_t[kDatagramBytes + 1];
        std::memcpy(bytes, kDatagram.data(), kDatagramBytes);
        benchmark::DoNotOptimize(bytes);
        delete[] bytes;
    }
    reportAllocations(state, before);
}

BENCHMARK(BM_ObjectPoolGetRelease)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_NewDeletePacket)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_BufferPoolAllocate)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_NewDeleteBuffer)->Threads(1)->Threads(4)->UseRealTime();
} // namespace

// Replacements that count; kept out of line so the compiler does not pair an
// inlined free() with a new-expression and warn about a mismatch.
[[gnu::noinline]] void* operator new(size_t size)
{
    tAllocations += 1;
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

[[gnu::noinline]] void* operator new[](size_t size)
{
    return operator new(size);
}

[[gnu::noinline]] void operator delete(void* block) noexcept
{
    std::free(block);
}

[[gnu::noinline]] void operator delete[](void* block) noexcept
{
    std::free(block);
}

[[gnu::noinline]] void operator delete(void* block, size_t) noexcept
{
    std::free(block);
}

[[gnu::noinline]] void operator delete[](void* block, size_t) noexcept
{
    std::free(block);
}

int main(int argc, char** argv)
{
    return runWithRatios(argc, argv,
                         {
                             {"BM_ObjectPoolGetRelease/real_time/threads:1", "BM_NewDeletePacket/real_time/threads:1"},
                             {"BM_ObjectPoolGetRelease/real_time/threads:4", "BM_NewDeletePacket/real_time/threads:4"},
                             {"BM_BufferPoolAllocate/real_time/threads:1", "BM_NewDeleteBuffer/real_time/threads:1"},
                             {"BM_BufferPoolAllocate/real_time/threads:4", "BM_NewDeleteBuffer/real_time/threads:4"},
                         });
}
