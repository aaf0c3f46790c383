// Cost per packet of taking an RTP datagram from the network (parse and copy
// in, then the header read back), of the parse alone, and of building one for
// sending, beside a plain copy of the same bytes as the floor either has to
// pay.
#include "bench/common/RatioReporter.hpp"
#include "engine/media/RtpPacket.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{
// A 20 ms G.711 frame behind a header with a 12-byte extension: 188 bytes.
const std::vector<uint8_t> kPayload(160, 0xD5);
const std::vector<uint8_t> kExtension(12, 0x21);

std::vector<uint8_t> sampleDatagram()
{
    RtpPacket packet;
    packet.setPayload(kExtension.size(), kPayload.data(), kPayload.size());
    packet.buildHeader(0, false, 0x11223344, 1, 160, kExtension.data(), kExtension.size(), 0x0778);
    return std::vector<uint8_t>(packet.data(), packet.data() + packet.size());
}

void BM_RtpParse(benchmark::State& state)
{
    const std::vector<uint8_t> datagram = sampleDatagram();
    RtpPacket packet;
    for (auto _ : state) {
        packet.reset();
        bool ok = packet.setBytes(datagram.data(), datagram.size());
        RtpHeader header;
        ok = ok && packet.header(header) == RtpParseResult::ok;
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(header.sequence);
    }
}

// The parse alone, as a datagram from the network gets it once.
void BM_RtpHeaderParse(benchmark::State& state)
{
    const std::vector<uint8_t> datagram = sampleDatagram();
    RtpHeader header;
    for (auto _ : state) {
        benchmark::DoNotOptimize(datagram.data());
        const bool ok = RtpHeader::parse(std::span<const uint8_t>(datagram.data(), datagram.size()), header) ==
                        RtpParseResult::ok;
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(header.payloadLength);
    }
}

void BM_RtpBuild(benchmark::State& state)
{
    RtpPacket packet;
    uint16_t seq = 0;
    for (auto _ : state) {
        packet.reset();
        packet.setPayload(kExtension.size(), kPayload.data(), kPayload.size());
        seq += 1;
        bool ok = packet.buildHeader(0, false, 0x11223344, seq, 160u * seq, kExtension.data(), kExtension.size(),
                                     0x0778);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(packet.data());
    }
}

void BM_CopyDatagram(benchmark::State& state)
{
    const std::vector<uint8_t> datagram = sampleDatagram();
    std::vector<uint8_t> target(datagram.size() + 1);
    for (auto _ : state) {
        std::memcpy(target.data(), datagram.data(), datagram.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_RtpParse);
BENCHMARK(BM_RtpHeaderParse);
BENCHMARK(BM_RtpBuild);
BENCHMARK(BM_CopyDatagram);
} // namespace

int main(int argc, char** argv)
{
    return runWithRatios(argc, argv,
                         {{"BM_RtpParse", "BM_CopyDatagram"},
                          {"BM_RtpHeaderParse", "BM_CopyDatagram"},
                          {"BM_RtpBuild", "BM_CopyDatagram"}});
}
