// Decoding a chunked HTTP body in place against memcpy of the same data
// bytes (the floor: any decoder moves each data byte once), for chunks of
// 1 KiB and 64 KiB in a 1 MiB body.  Pinned to one core, best of several
// runs, wall and thread CPU time, heap allocations per body, load average
// printed.
#include "bench/common/CountingAllocator.hpp"
#include "bench/common/PinnedTiming.hpp"
#include "runtime/utils/Chunked.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr size_t kBodyDataBytes = 1 << 20;
constexpr int kRuns = 7;
constexpr int kPasses = 20;

std::string chunkedBody(size_t chunkBytes)
{
    std::string body;
    char size[32];
    for (size_t done = 0; done < kBodyDataBytes; done += chunkBytes) {
        std::snprintf(size, sizeof(size), "%zx;ext=1\r\n", chunkBytes);
        body += size;
        for (size_t i = 0; i < chunkBytes; ++i) {
            body += static_cast<char>('a' + (done + i) % 26);
        }
        body += "\r\n";
    }
    return body + "0\r\nX-Trailer: end\r\n\r\n";
}
} // namespace

int main()
{
    const int cpu = PinnedTiming::pinToCore();
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("decodeChunked on a %zu-byte body against memcpy of its data; pinned to cpu %d; best of %d runs\n",
                kBodyDataBytes, cpu, kRuns);
    std::printf("load average: %.2f %.2f %.2f\n\n", load[0], load[1], load[2]);
    std::printf("%-10s %12s %12s %12s %12s %10s %10s %8s\n", "chunk", "decode MB/s", "decode cpu", "memcpy MB/s",
                "memcpy cpu", "wall ratio", "cpu ratio", "allocs");

    for (size_t chunkBytes : {size_t{1024}, size_t{65536}}) {
        const std::string body = chunkedBody(chunkBytes);
        std::vector<char> work(body.size());
        std::vector<char> source(kBodyDataBytes, 'x');
        std::vector<char> target(kBodyDataBytes);
        size_t decoded = 0;

        const PinnedTiming::Figures decode = PinnedTiming::bestPerItem(
            1, kRuns, kPasses,
            [&](size_t) {
                // The copy in stands for the socket read that fills the
                // buffer; it is timed on the reference side as well.
                std::memcpy(work.data(), body.data(), body.size());
                Utils::ChunkedDecoder decoder;
                decoder.consumeTrailer = 1;
                size_t length = work.size();
                if (Utils::decodeChunked(&decoder, work.data(), &length) != 0) {
                    std::abort();
                }
                decoded = length;
            },
            CountingAllocator::count);
        const PinnedTiming::Figures copy = PinnedTiming::bestPerItem(
            1, kRuns, kPasses,
            [&](size_t) {
                std::memcpy(work.data(), body.data(), body.size());
                std::memmove(target.data(), work.data() + 16, kBodyDataBytes);
            });
        if (decoded != kBodyDataBytes) {
            std::printf("MISMATCH: decoded %zu bytes\n", decoded);
            return 1;
        }
        const double megabytes = static_cast<double>(kBodyDataBytes) / 1e6;
        std::printf("%-10zu %12.0f %12.0f %12.0f %12.0f %10.2f %10.2f %8.2f\n", chunkBytes,
                    megabytes / (decode.wallNs * 1e-9), megabytes / (decode.cpuNs * 1e-9),
                    megabytes / (copy.wallNs * 1e-9), megabytes / (copy.cpuNs * 1e-9), decode.wallNs / copy.wallNs,
                    decode.cpuNs / copy.cpuNs, decode.allocsPerItem);
    }
    std::printf("\n(ratios: decode time over memcpy time; MB/s of data bytes; allocs per body)\n");
    return 0;
}
