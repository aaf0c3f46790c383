#pragma once

// Console output of Google Benchmark plus what the benchmarks need to print
// their figures against a reference measured in the same run, so a reader
// sees "how much faster than malloc" without comparing numbers across
// machines.  Header-only; every benchmark folder includes it.
//
// runWithRatios follows the house method: the main thread pinned (threads
// of a ->Threads() benchmark pin themselves with pinForThread), every
// benchmark repeated (CORVEL_BENCH_RUNS, default 5) with the repetitions of
// subject and reference randomly interleaved so they share one time window,
// the best repetition kept, CPU time beside wall time, and the load average
// printed before and after.
#include "bench/common/PinnedTiming.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The console output, and every run's figures kept by run name: its user
// counters, "ns_per_call", the real time per iteration in nanoseconds
// (manual time where the benchmark sets it), whatever the run's display
// unit, and "cpu_ns_per_call", the CPU time per iteration.  Of repeated
// runs the best (lowest real time) is kept; aggregates under their own names.
// A run that reported an error keeps no time.
class CollectingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            auto& figures = results[run.benchmark_name()];
            const bool timed = !run.error_occurred && run.iterations > 0;
            const double ns = timed ? run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations) : 0;
            const auto best = figures.find("ns_per_call");
            // Aggregates (named apart, "_mean" and the like) are kept as
            // they come; of repeated runs the fastest.
            if (run.run_type != Run::RT_Aggregate && best != figures.end() && (!timed || best->second <= ns)) {
                continue;
            }
            for (const auto& counter : run.counters) {
                figures[counter.first] = counter.second.value;
            }
            if (timed) {
                figures["ns_per_call"] = ns;
                figures["cpu_ns_per_call"] = run.cpu_accumulated_time * 1e9 / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The figure of the named run; 0 when the run or the figure is missing.
    double figure(const std::string& run, const std::string& name) const
    {
        const auto found = results.find(run);
        if (found == results.end()) {
            return 0.0;
        }
        const auto value = found->second.find(name);
        return value == found->second.end() ? 0.0 : value->second;
    }

    std::map<std::string, std::map<std::string, double>> results;
};

// At the end, the ratio of each measured run's real time per operation to
// its reference's.  A pair whose runs are missing (filtered out, failed) is
// left out.
class RatioReporter : public CollectingReporter
{
public:
    // Pairs of benchmark run names: measured first, reference second.
    explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs) : _pairs(std::move(pairs)) {}

    void Finalize() override
    {
        CollectingReporter::Finalize();
        std::printf("\nratio (measured / reference, real time per operation, best of the repetitions; below 1 "
                    "is faster; CPU time beside):\n");
        for (const auto& [measured, reference] : _pairs) {
            const double m = figure(measured, "ns_per_call");
            const double r = figure(reference, "ns_per_call");
            if (m <= 0 || r <= 0) {
                continue;
            }
            const double mc = figure(measured, "cpu_ns_per_call");
            const double rc = figure(reference, "cpu_ns_per_call");
            std::printf("  %-52s %6.2f  (%.1f ns vs %.1f ns for %s)  cpu %6.2f (%.1f ns vs %.1f ns)\n",
                        measured.c_str(), m / r, m, r, reference.c_str(), rc > 0 ? mc / rc : 0.0, mc, rc);
        }
        PinnedTiming::printLoadAverage("after");
    }

private:
    std::vector<std::pair<std::string, std::string>> _pairs;
};

// For the threads of a ->Threads() benchmark: each on a core of its own.
inline void pinForThread(const benchmark::State& state)
{
    PinnedTiming::pinToCoreIndex(state.thread_index());
}

// Initialises Google Benchmark by the method above (pinned main thread,
// interleaved repetitions) and prints the core and the load average; false
// on arguments it does not know.  Arguments given on the command line
// override the repetitions and the interleaving.
inline bool initialiseByMethod(int argc, char** argv)
{
    const int cpu = PinnedTiming::pinToCore();
    const std::string repetitions = "--benchmark_repetitions=" + std::to_string(PinnedTiming::runs());
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> arguments;
    arguments.push_back(argv[0]);
    arguments.push_back(const_cast<char*>(repetitions.c_str()));
    arguments.push_back(interleave.data());
    for (int i = 1; i < argc; ++i) {
        arguments.push_back(argv[i]);
    }
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
        return false;
    }
    std::printf("pinned to cpu %d\n", cpu);
    PinnedTiming::printLoadAverage("before");
    return true;
}

// Runs the registered benchmarks with a RatioReporter over the given pairs,
// by the method above.
inline int runWithRatios(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs)
{
    if (!initialiseByMethod(argc, argv)) {
        return 1;
    }
    RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
