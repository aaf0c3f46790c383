#pragma once

// How the MELPe benchmarks time a run: the best of several, with the heap
// allocations each run made counted (the coders promise none).  Include it
// from the benchmark's one source file: it brings the counting allocator.
#include "bench/common/CountingAllocator.hpp"
#include "bench/common/PinnedTiming.hpp"

namespace MelpeBenchTiming
{

template <typename Run>
PinnedTiming::Best best(int runs, Run run)
{
    return PinnedTiming::bestOf(runs, run, [] { return CountingAllocator::count(); });
}

}  // namespace MelpeBenchTiming
