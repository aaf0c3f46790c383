// Feeds arbitrary bytes to the /proc/stat parser as file text: the first
// half and the whole input are two successive readings.  Whatever the bytes,
// parsing stays inside them and the load that follows is a percentage.
#include "bench/fuzz/FuzzChecks.hpp"
#include "runtime/CpuLoad.hpp"

#include <cmath>
#include <cstdint>
#include <string_view>

namespace
{
using FuzzChecks::check;

bool isPercentage(double value)
{
    return std::isfinite(value) && value >= 0.0 && value <= 100.0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Sys::CpuLoad::Counters first = Sys::CpuLoad::parseStat(text.substr(0, size / 2));
    const Sys::CpuLoad::Counters second = Sys::CpuLoad::parseStat(text);

    Sys::CpuLoad load("/nonexistent");
    load.addReading(first);
    load.addReading(second);
    check(isPercentage(load.load()));
    check(isPercentage(load.smoothedLoad()));
    load.addReading(first);
    check(isPercentage(load.load()));
    check(isPercentage(load.smoothedLoad()));
    return 0;
}
