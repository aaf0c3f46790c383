// Cost of the per-packet text helpers (hex of a digest, GUID text both
// ways) and of Base64 over a blob, each beside a plain reference measured in
// the same run: snprintf for hex and GUIDs, sscanf for GUID parsing, and a
// byte copy of the same output size as the floor Base64 cannot beat.
#include "bench/common/RatioReporter.hpp"
#include "runtime/utils/Base64.hpp"
#include "runtime/utils/Guid.hpp"
#include "runtime/utils/Text.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Written as hex pairs with a separator between them, these 32 bytes give 32 * 3 - 1 = 95
// characters.
const uint8_t kDigest[32] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x10, 0x32, 0x54,
                             0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                             0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
// The braced form is 38 characters long, and the sscanf pattern below matches the braces and
// dashes literally, so text and pattern must change together.
const char kGuidText[] = "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}";

std::vector<uint8_t> blob(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // The cast keeps the value modulo 256. As 131 is odd, 256 consecutive bytes hold each
        // value exactly once: the run starts 7, 138, 13 (269 - 256).
        bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return bytes;
}

void BM_BytesToHex(benchmark::State& state)
{
    for (auto _ : state) {
        std::string text = Utils::bytesToHex(kDigest, sizeof kDigest, ':');
        // Marks the result as used, so the compiler cannot drop the work being timed.
        benchmark::DoNotOptimize(text.data());
    }
}

void BM_SnprintfHex(benchmark::State& state)
{
    for (auto _ : state) {
        // Three characters per byte make 96, which also leaves room for the terminator snprintf
        // writes after the last pair, at index 95.
        std::string text(sizeof kDigest * 3, 0);
        for (size_t i = 0; i < sizeof kDigest; ++i) {
            // The limit of 4 covers two digits, a colon and the terminator. Each terminator lands
            // on the first character of the next group and is overwritten by the next call; the
            // last byte gets no colon.
            std::snprintf(&text[i * 3], 4, i + 1 < sizeof kDigest ? "%02X:" : "%02X", kDigest[i]);
        }
        // Cuts the final terminator off, leaving 95 characters.
        text.resize(sizeof kDigest * 3 - 1);
        benchmark::DoNotOptimize(text.data());
    }
}

void BM_GuidToString(benchmark::State& state)
{
    uint8_t guid[16];
    // Parsed once outside the loop, so only the formatting is timed.
    Utils::parseGuid(kGuidText, guid);
    for (auto _ : state) {
        std::string text;
        Utils::guidToString(guid, text);
        benchmark::DoNotOptimize(text.data());
    }
}

void BM_SnprintfGuid(benchmark::State& state)
{
    uint8_t g[16];
    Utils::parseGuid(kGuidText, g);
    for (auto _ : state) {
        // Holds the 38 characters and their terminator, 39 bytes in all.
        char buffer[40];
        std::snprintf(buffer, sizeof buffer,
                      "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g[0], g[1], g[2],
                      g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
        // The reference also ends in a std::string, so both sides pay for building one.
        std::string text(buffer);
        benchmark::DoNotOptimize(text.data());
    }
}

void BM_ParseGuid(benchmark::State& state)
{
    for (auto _ : state) {
        uint8_t guid[16];
        bool ok = Utils::parseGuid(kGuidText, guid);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(guid);
    }
}

void BM_SscanfGuid(benchmark::State& state)
{
    for (auto _ : state) {
        // The %x conversion stores a whole unsigned int, so the values cannot be scanned straight
        // into bytes; the loop below narrows them.
        unsigned v[16];
        int n = std::sscanf(kGuidText, "{%2x%2x%2x%2x-%2x%2x-%2x%2x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &v[0], &v[1], &v[2],
                            &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13], &v[14],
                            &v[15]);
        uint8_t guid[16];
        for (int i = 0; i < 16; ++i) {
            guid[i] = static_cast<uint8_t>(v[i]);
        }
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(guid);
    }
}

void BM_Base64Encode(benchmark::State& state)
{
    const std::vector<uint8_t> bytes = blob(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::string text = Utils::base64Encode(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(text.data());
    }
    // Throughput counts the raw input, 4096 bytes per iteration, not the longer Base64 text.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Base64Decode(benchmark::State& state)
{
    const std::vector<uint8_t> bytes = blob(static_cast<size_t>(state.range(0)));
    const std::string text = Utils::base64Encode(bytes.data(), bytes.size());
    for (auto _ : state) {
        // A new vector each time, so every iteration pays for its own allocation.
        std::vector<uint8_t> out;
        bool ok = Utils::base64Decode(text, out);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The floor: allocating and filling an output of the encoded size.
void BM_CopyEncodedSize(benchmark::State& state)
{
    const std::vector<uint8_t> bytes = blob(static_cast<size_t>(state.range(0)));
    const std::string text = Utils::base64Encode(bytes.data(), bytes.size());
    for (auto _ : state) {
        // The constructor zero-fills the string before the copy overwrites it. For 4096 raw bytes
        // the length is 1366 * 4 = 5464 characters.
        std::string copy(text.size(), 0);
        std::memcpy(copy.data(), text.data(), text.size());
        benchmark::DoNotOptimize(copy.data());
    }
    // Counts raw bytes, not the characters copied, so the rate compares directly with the encode
    // and decode figures.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_BytesToHex);
BENCHMARK(BM_SnprintfHex);
BENCHMARK(BM_GuidToString);
BENCHMARK(BM_SnprintfGuid);
BENCHMARK(BM_ParseGuid);
BENCHMARK(BM_SscanfGuid);
// The argument becomes part of the benchmark's name, as in BM_Base64Encode/4096, so changing it
// means changing the pairs in main too.
BENCHMARK(BM_Base64Encode)->Arg(4096);
BENCHMARK(BM_Base64Decode)->Arg(4096);
BENCHMARK(BM_CopyEncodedSize)->Arg(4096);

} // namespace

int main(int argc, char** argv)
{
    // Each pair names the measured helper first and its reference second; the copy serves as
    // reference for both Base64 directions.
    return runWithRatios(argc, argv,
                         {{"BM_BytesToHex", "BM_SnprintfHex"},
                          {"BM_GuidToString", "BM_SnprintfGuid"},
                          {"BM_ParseGuid", "BM_SscanfGuid"},
                          {"BM_Base64Encode/4096", "BM_CopyEncodedSize/4096"},
                          {"BM_Base64Decode/4096", "BM_CopyEncodedSize/4096"}});
}
