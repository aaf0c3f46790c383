// Per-call cost of the documents read and written for every packet: a
// received presence descriptor read from its text, and a blob description
// read and written.  The reference is the JSON library's plain parse of the
// same text, measured in the same run; the ratios printed at the end say what
// the record readers and writers add on top of it.

#include "bench/common/RatioReporter.hpp"
#include "config/BlobInfo.hpp"
#include "config/ConfigurationJson.hpp"
#include "config/Presence.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace
{

using namespace ConfigurationObjects;

// A descriptor as a node sends it: identity, two groups, a location.
std::string presenceText()
{
    PresenceDescriptor p;
    p.initForExample();
    p.self = false;
    p.ts = 1700000000;
    p.nextUpdate = 1700000030;
    p.identity.nodeId = "{8c2f1d5e-4b7a-4e0b-9a51-3f2d6c1b0e77}";
    p.identity.userId = "dispatch-7";
    p.identity.displayName = "Dispatch seven";
    PresenceDescriptorGroupItem second;
    second.groupId = "{5b0c8a9e-2f41-4d6b-9c3e-7a1d2e4f6b80}";
    second.alias = "DISP7";
    second.status = 3;
    p.groupAliases.push_back(second);
    return serialize(p, -1);
}

// A blob description as an audio group reports it.
BlobInfo blobRecord()
{
    BlobInfo b;
    b.size = 512;
    b.source = "{8c2f1d5e-4b7a-4e0b-9a51-3f2d6c1b0e77}";
    b.payloadType = 2;
    b.rtpHeader.pt = 96;
    b.rtpHeader.seq = 4242;
    b.rtpHeader.ssrc = 0x1234abcd;
    b.rtpHeader.ts = 160000;
    return b;
}

const std::string kPresence = presenceText();
const std::string kBlob = blobRecord().serialize(-1);

void BM_PresenceDeserialize(benchmark::State& state)
{
    PresenceDescriptor p;
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.deserialize(kPresence));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPresence.size()));
}

void BM_PresencePlainParse(benchmark::State& state)
{
    for (auto _ : state) {
        nlohmann::json doc = nlohmann::json::parse(kPresence);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPresence.size()));
}

void BM_BlobInfoRead(benchmark::State& state)
{
    BlobInfo b;
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.deserialize(kBlob));
        benchmark::ClobberMemory();
    }
}

void BM_BlobInfoWrite(benchmark::State& state)
{
    const BlobInfo b = blobRecord();
    for (auto _ : state) {
        std::string text = b.serialize(-1);
        benchmark::DoNotOptimize(text);
    }
}

void BM_BlobInfoPlainParse(benchmark::State& state)
{
    for (auto _ : state) {
        nlohmann::json doc = nlohmann::json::parse(kBlob);
        benchmark::DoNotOptimize(doc);
    }
}

BENCHMARK(BM_PresenceDeserialize);
BENCHMARK(BM_PresencePlainParse);
BENCHMARK(BM_BlobInfoRead);
BENCHMARK(BM_BlobInfoWrite);
BENCHMARK(BM_BlobInfoPlainParse);

} // namespace

int main(int argc, char** argv)
{
    std::printf("presence descriptor: %zu bytes, blob description: %zu bytes\n", kPresence.size(), kBlob.size());
    return runWithRatios(argc, argv,
                         {
                             {"BM_PresenceDeserialize", "BM_PresencePlainParse"},
                             {"BM_BlobInfoRead", "BM_BlobInfoPlainParse"},
                             {"BM_BlobInfoWrite", "BM_BlobInfoPlainParse"},
                         });
}
