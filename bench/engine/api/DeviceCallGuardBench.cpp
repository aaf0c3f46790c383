// What the interface's shutdown guard costs the host's 10 ms device path:
// corvelAudioDeviceReadBuffer and corvelAudioDeviceWriteBuffer as the host
// calls them, beside the same calls made without the guard (the entry check
// and the engine's own method, as the interface made them before it had
// one), in the same run.  The read addresses an instance that does not exist
// (the engine's lookup alone), so the guard's share is the largest it can
// be; the write copies 80 samples and posts them to the engine's queue.
// With four threads at once the guard's one shared counter is contended.
// Pinned threads, interleaved repetitions, best of five, CPU time beside.

#include "engine/api/CorvelEngine.h"
#include "engine/api/InterfaceState.hpp"

#include "engine/Engine.hpp"

#include "bench/common/RatioReporter.hpp"
#include "bench/engine/api/BenchEngine.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace
{

constexpr int16_t kMissingInstance = 7;
constexpr int16_t kWriteInstance = 1;
constexpr size_t kSamples = 80;  // 10 ms at 8 kHz

int16_t gDevice = 0;

int32_t hostDevice(int16_t, int16_t, CorvelAudioDeviceCtlOp_t op, uint64_t)
{
    return op == CorvelAudioDeviceCtlOpCreateInstance ? 1 : 0;
}

// The device path as it was before the guard: the entry check, then the
// engine that the check found.
int unguardedRead(int16_t* buffer)
{
    if (CorvelInterface::checkInitialized("corvelAudioDeviceReadBuffer") != CORVEL_RESULT_OK) {
        return CORVEL_RESULT_NOT_INITIALIZED;
    }
    Engine* engine = CorvelInterface::gEngine.load(std::memory_order_acquire);
    return engine != nullptr ? engine->audioDeviceReadBuffer(gDevice, kMissingInstance, buffer, kSamples)
                             : CORVEL_RESULT_NOT_INITIALIZED;
}

int unguardedWrite(const int16_t* samples)
{
    if (CorvelInterface::checkInitialized("corvelAudioDeviceWriteBuffer") != CORVEL_RESULT_OK) {
        return CORVEL_RESULT_NOT_INITIALIZED;
    }
    Engine* engine = CorvelInterface::gEngine.load(std::memory_order_acquire);
    return engine != nullptr ? engine->audioDeviceWriteBuffer(gDevice, kWriteInstance, samples, kSamples)
                             : CORVEL_RESULT_NOT_INITIALIZED;
}

void BM_ReadGuarded(benchmark::State& state)
{
    pinForThread(state);
    int16_t buffer[kSamples];
    for (auto _ : state) {
        benchmark::DoNotOptimize(corvelAudioDeviceReadBuffer(gDevice, kMissingInstance, buffer, kSamples));
    }
}

void BM_ReadUnguarded(benchmark::State& state)
{
    pinForThread(state);
    int16_t buffer[kSamples];
    for (auto _ : state) {
        benchmark::DoNotOptimize(unguardedRead(buffer));
    }
}

void BM_WriteGuarded(benchmark::State& state)
{
    pinForThread(state);
    int16_t samples[kSamples] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(corvelAudioDeviceWriteBuffer(gDevice, kWriteInstance, samples, kSamples));
    }
}

void BM_WriteUnguarded(benchmark::State& state)
{
    pinForThread(state);
    int16_t samples[kSamples] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(unguardedWrite(samples));
    }
}

BENCHMARK(BM_ReadGuarded);
BENCHMARK(BM_ReadUnguarded);
BENCHMARK(BM_ReadGuarded)->Threads(4);
BENCHMARK(BM_ReadUnguarded)->Threads(4);
BENCHMARK(BM_WriteGuarded);
BENCHMARK(BM_WriteUnguarded);

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string base = BenchEngine::start("guard");
    if (base.empty()) {
        return 1;
    }
    const int device =
        corvelAudioDeviceRegister(R"({"direction":1,"samplingRate":8000,"channels":1,"isAdad":false})", &hostDevice);
    if (device < 1) {
        std::fprintf(stderr, "the device was refused\n");
        return 1;
    }
    gDevice = static_cast<int16_t>(device);
    const int status = runWithRatios(argc, argv,
                                     {{"BM_ReadGuarded", "BM_ReadUnguarded"},
                                      {"BM_ReadGuarded/threads:4", "BM_ReadUnguarded/threads:4"},
                                      {"BM_WriteGuarded", "BM_WriteUnguarded"}});
    BenchEngine::stop(base);
    return status;
}
