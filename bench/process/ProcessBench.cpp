// The per-packet and per-interval costs of this folder's utilities, each
// beside a bare reference measured in the same run:
// - an impairment lookup (two scans of 64 shared slots, done for every
//   packet of a group) against a hash-map lookup of the same name;
// - a CPU-load sample against reading the first line of /proc/stat;
// - running a command (spawn in its own process group, poll, reap) against
//   popen and pclose of the same command;
// - a capture record (headers, payload, flush) against writing and flushing
//   the payload alone.
#include "bench/common/RatioReporter.hpp"
#include "runtime/CpuLoad.hpp"
#include "runtime/ImpairmentTable.hpp"
#include "runtime/PCapper.hpp"
#include "runtime/utils/Command.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{

// A scratch folder for the run's files, removed at exit.  Kept in a string
// that is never destroyed, so the exit handler can still read it.
const std::string& scratchDir()
{
    static const std::string* dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvel-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        auto* path = new std::string(pattern);
        std::atexit([] {
            std::error_code error;
            std::filesystem::remove_all(scratchDir(), error);
        });
        return path;
    }();
    return *dir;
}

// A table as a test run would fill it: a wildcard and a dozen groups, the
// one looked up in the last of them.
ImpairmentTable::Table& benchTable()
{
    static ImpairmentTable::Table* table = [] {
        auto* created = new ImpairmentTable::Table();
        if (!created->open(scratchDir() + "/impair")) {
            std::fprintf(stderr, "cannot open the impairment table\n");
            std::exit(1);
        }
        ImpairmentTable::Values values;
        values.rxLoss = 2;
        created->set("*", values);
        for (int i = 0; i < 12; ++i) {
            values.rxLoss = i;
            created->set(("{2f6a4c1e-0000-4000-8000-00000000000" + std::to_string(i % 10) + "}-" +
                          std::to_string(i))
                             .c_str(),
                         values);
        }
        return created;
    }();
    return *table;
}

const char* const kLookedUp = "{2f6a4c1e-0000-4000-8000-000000000001}-11";

void BM_ImpairmentLookup(benchmark::State& state)
{
    ImpairmentTable::Table& table = benchTable();
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.lossPercentage(0, false, kLookedUp));
    }
}
BENCHMARK(BM_ImpairmentLookup);

void BM_HashMapLookupReference(benchmark::State& state)
{
    std::unordered_map<std::string, int32_t> map;
    map["*"] = 2;
    for (int i = 0; i < 12; ++i) {
        map["{2f6a4c1e-0000-4000-8000-00000000000" + std::to_string(i % 10) + "}-" + std::to_string(i)] = i;
    }
    const std::string key = kLookedUp;
    for (auto _ : state) {
        auto found = map.find(key);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_HashMapLookupReference);

void BM_CpuLoadSample(benchmark::State& state)
{
    Sys::CpuLoad load;
    for (auto _ : state) {
        load.sample();
        benchmark::DoNotOptimize(load.load());
    }
}
BENCHMARK(BM_CpuLoadSample);

void BM_ReadStatLineReference(benchmark::State& state)
{
    char line[1024];
    for (auto _ : state) {
        FILE* file = std::fopen("/proc/stat", "r");
        benchmark::DoNotOptimize(std::fgets(line, sizeof(line), file));
        std::fclose(file);
    }
}
BENCHMARK(BM_ReadStatLineReference);

void BM_RunCommand(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(Utils::runCommand(nullptr, "bench", "echo ok", 15000));
    }
}
BENCHMARK(BM_RunCommand)->UseRealTime();

void BM_PopenReference(benchmark::State& state)
{
    char buffer[64];
    for (auto _ : state) {
        FILE* pipe = ::popen("echo ok", "r");
        while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        }
        ::pclose(pipe);
    }
}
BENCHMARK(BM_PopenReference)->UseRealTime();

constexpr size_t kRtpPayloadBytes = 172;  // 20 ms of G.711 with its RTP header

void BM_CaptureRecord(benchmark::State& state)
{
    const std::vector<uint8_t> payload(kRtpPayloadBytes, 0x55);
    PCapper capper;
    capper.open(scratchDir() + "/capture.pcap", true, 10);
    for (auto _ : state) {
        capper.write(payload.data(), payload.size());
    }
}
BENCHMARK(BM_CaptureRecord);

void BM_WriteAndFlushReference(benchmark::State& state)
{
    const std::vector<uint8_t> payload(kRtpPayloadBytes, 0x55);
    const std::string path = scratchDir() + "/plain.bin";
    FILE* file = std::fopen(path.c_str(), "wb");
    size_t written = 0;
    for (auto _ : state) {
        // The same 10 MB bound as the capture, so the file stays as small.
        if (written > 10000000) {
            std::fclose(file);
            file = std::fopen(path.c_str(), "wb");
            written = 0;
        }
        std::fwrite(payload.data(), 1, payload.size(), file);
        std::fflush(file);
        written += payload.size();
    }
    std::fclose(file);
}
BENCHMARK(BM_WriteAndFlushReference);

} // namespace

int main(int argc, char** argv)
{
    return runWithRatios(argc, argv,
                         {{"BM_ImpairmentLookup", "BM_HashMapLookupReference"},
                          {"BM_CpuLoadSample", "BM_ReadStatLineReference"},
                          {"BM_RunCommand/real_time", "BM_PopenReference/real_time"},
                          {"BM_CaptureRecord", "BM_WriteAndFlushReference"}});
}
