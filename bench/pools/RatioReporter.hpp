#pragma once

// Console output of Google Benchmark plus, at the end, the ratio of each
// measured figure to its reference from the same run, so a reader sees
// "how much faster than malloc" without comparing numbers across machines.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // Pairs of benchmark run names: measured first, reference second.
    explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs) : _pairs(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                _nsPerOp[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nratio (measured / reference, real time per operation; below 1 is faster):\n");
        for (const auto& [measured, reference] : _pairs) {
            auto m = _nsPerOp.find(measured);
            auto r = _nsPerOp.find(reference);
            if (m == _nsPerOp.end() || r == _nsPerOp.end() || r->second <= 0) {
                continue;
            }
            std::printf("  %-52s %6.2f  (%.1f ns vs %.1f ns for %s)\n", measured.c_str(), m->second / r->second,
                        m->second, r->second, reference.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> _pairs;
    std::map<std::string, double> _nsPerOp;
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
