// Cost of the two per-block additions of the receive and transmit paths,
// each beside a plain reference measured in the same run:
// - Group::findRxAudioRule, asked at every mix for every talker, with 1000
//   rules in each of its three tables and a talker found only in the last
//   (the alias and node-id tables are searched and missed first), against
//   one bare std::map lookup among 1000 SSRC keys;
// - one PCM power tracker update per block (the block's RMS into the
//   500-value window), against computing the block's RMS alone.
// Blocks are 20 ms at the engine's default format (16 kHz stereo, 640
// samples).
#include "bench/common/RatioReporter.hpp"
#include "engine/groups/Group.hpp"
#include "engine/groups/GroupPower.hpp"
#include "engine/media/InboundRtpProcessor.hpp"
#include "engine/media/RtpPayloadManager.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace
{

constexpr int kRulesPerTable = 1000;
constexpr uint32_t kFirstSsrc = 0x10000;
constexpr size_t kBlockSamples = 640;

class NoPackets : public IPooledPacket::IAllocator
{
public:
    IPooledPacket* allocatePacket(int) override { return nullptr; }
};

std::string rulesDocument()
{
    nlohmann::json entries = nlohmann::json::array();
    char text[64];
    for (int i = 0; i < kRulesPerTable; ++i) {
        std::snprintf(text, sizeof text, "TALKER%04d", i);
        entries.push_back({{"alias", text}, {"leftPerc", 50}});
        std::snprintf(text, sizeof text, "{%08x-0000-4000-8000-000000000001}", i + 1);
        entries.push_back({{"nodeId", text}, {"rightPerc", 50}});
        entries.push_back({{"ssrc", kFirstSsrc + static_cast<uint32_t>(i)}, {"gainPerc", 10}});
    }
    return nlohmann::json{{"rxAudio", entries}}.dump();
}

std::vector<int16_t> speechLikeBlock()
{
    std::vector<int16_t> block(kBlockSamples);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<int16_t>(6000.0 * std::sin(0.05 * static_cast<double>(i)) +
                                        2000.0 * std::sin(0.31 * static_cast<double>(i)));
    }
    return block;
}

void BM_FindRxAudioRule(benchmark::State& state)
{
    auto* group = new Group();
    group->addRef();
    group->setRules(rulesDocument());
    RtpPayloadManager codecs{nullptr};
    NoPackets allocator;
    InboundRtpProcessor::Context context;
    context.owner = group;
    context.allocator = &allocator;
    context.codecs = &codecs;
    // No extension heard: a blank alias and no node id, so the alias and
    // node-id tables are searched and missed before the SSRC table hits.
    InboundRtpProcessor processor(context, kFirstSsrc + kRulesPerTable / 2, ConfigurationObjects::RtpProfile{});
    for (auto _ : state) {
        bool muted = false;
        int32_t left = 0;
        int32_t right = 0;
        int32_t gain = 0;
        const bool hit = group->findRxAudioRule(processor, &muted, &left, &right, &gain);
        benchmark::DoNotOptimize(hit);
        benchmark::DoNotOptimize(gain);
    }
    group->release();
}

void BM_BareMapLookup(benchmark::State& state)
{
    struct Rule
    {
        bool muted;
        int32_t left, right, gain;
    };
    std::map<uint32_t, Rule> rules;
    for (int i = 0; i < kRulesPerTable; ++i) {
        rules[kFirstSsrc + static_cast<uint32_t>(i)] = Rule{false, 100, 100, 10};
    }
    uint32_t key = kFirstSsrc + kRulesPerTable / 2;
    for (auto _ : state) {
        benchmark::DoNotOptimize(key);
        auto found = rules.find(key);
        const int32_t gain = found != rules.end() ? found->second.gain : 0;
        benchmark::DoNotOptimize(gain);
    }
}

void BM_TrackerUpdatePerBlock(benchmark::State& state)
{
    const std::vector<int16_t> block = speechLikeBlock();
    PcmPowerTracker tracker;
    for (auto _ : state) {
        benchmark::DoNotOptimize(block.data());
        tracker.addBlock(block.data(), block.size());
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(tracker.level());
}

void BM_BlockRmsAlone(benchmark::State& state)
{
    const std::vector<int16_t> block = speechLikeBlock();
    for (auto _ : state) {
        benchmark::DoNotOptimize(block.data());
        const uint16_t rms = PcmPowerTracker::blockRms(block.data(), block.size());
        benchmark::DoNotOptimize(rms);
    }
}

BENCHMARK(BM_FindRxAudioRule);
BENCHMARK(BM_BareMapLookup);
BENCHMARK(BM_TrackerUpdatePerBlock);
BENCHMARK(BM_BlockRmsAlone);

} // namespace

int main(int argc, char** argv)
{
    return runWithRatios(argc, argv,
                         {{"BM_FindRxAudioRule", "BM_BareMapLookup"}, {"BM_TrackerUpdatePerBlock", "BM_BlockRmsAlone"}});
}
