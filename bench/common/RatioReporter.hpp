#pragma once

// Console output of Google Benchmark plus what the benchmarks need to print
// their figures against a reference measured in the same run, so a reader
// sees "how much faster than malloc" without comparing numbers across
// machines.  Header-only; every benchmark folder includes it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The console output, and every run's figures kept by run name: its user
// counters, and "ns_per_call", the real time per iteration in nanoseconds
// (manual time where the benchmark sets it), whatever the run's display
// unit.  A run that reported an error keeps no time.
class CollectingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            auto& figures = results[run.benchmark_name()];
            for (const auto& counter : run.counters) {
                figures[counter.first] = counter.second.value;
            }
            if (!run.error_occurred && run.iterations > 0) {
                figures["ns_per_call"] = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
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
        std::printf("\nratio (measured / reference, real time per operation; below 1 is faster):\n");
        for (const auto& [measured, reference] : _pairs) {
            const double m = figure(measured, "ns_per_call");
            const double r = figure(reference, "ns_per_call");
            if (m <= 0 || r <= 0) {
                continue;
            }
            std::printf("  %-52s %6.2f  (%.1f ns vs %.1f ns for %s)\n", measured.c_str(), m / r, m, r,
                        reference.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> _pairs;
};

// Runs the registered benchmarks with a RatioReporter over the given pairs.
inline int runWithRatios(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
