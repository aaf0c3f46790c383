// Reading talk-group documents, which runs on the engine's main queue, each
// against the JSON library's plain parse of the same text in the same run:
//
// 1. A Kestrin core document of 1000 talk groups (each with the network
//    description and the local members a discovered group never takes):
//    KestrinParser::parse into assets, against nlohmann::json::parse of the
//    text.
// 2. A TrellisWare radio's pair with 100 voice channels and their gateways:
//    TrelliswareParser::parse into assets (checks and MD5 ids included),
//    against nlohmann::json::parse of both texts.
//
// The ratio is the cost of reading, filtering and building the groups over
// the floor any reader of these documents pays.
//
// Usage: bench_talkgroup_documents [Google Benchmark flags]

#include "bench/common/RatioReporter.hpp"
#include "engine/discovery/KestrinParser.hpp"
#include "engine/discovery/TrelliswareParser.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

using Json = nlohmann::json;

std::string kestrinDocument(int groups)
{
    Json talkGroups = Json::array();
    for (int i = 0; i < groups; ++i) {
        const std::string n = std::to_string(i);
        talkGroups.push_back({{"type", 1},
                              {"id", "{00000000-0000-0000-0000-" + std::string(12 - n.size(), '0') + n + "}"},
                              {"name", "Talk group " + n},
                              {"source", "kestrin"},
                              {"rx", {{"address", "239.42.0." + std::to_string(i % 250)}, {"port", 7000 + i}}},
                              {"tx", {{"address", "239.42.0." + std::to_string(i % 250)}, {"port", 7000 + i}}},
                              {"txAudio", {{"encoder", 25}, {"framingMs", 60}}},
                              {"cryptoPassword", "00112233445566778899AABBCCDDEEFF"},
                              {"audio", {{"inputId", 1}, {"outputId", 2}}}});
    }
    return Json{{"thingInfo", {{"id", "kestrin-core-1"}, {"model", "core"}}}, {"talkGroups", talkGroups}}.dump();
}

struct RadioPair
{
    std::string tww;
    std::string gateways;
};

RadioPair radioPair(int channels)
{
    Json list = Json::array();
    Json gateways = Json::array();
    for (int i = 0; i < channels; ++i) {
        const std::string n = std::to_string(i);
        list.push_back({{"name", "Channel " + n}, {"comsec_key", "key-" + n}, {"mode", "voice"}});
        const Json endpoint = {{"enable", true}, {"address", "239.7.0." + std::to_string(i % 250)}, {"port", 5000 + i}};
        gateways.push_back({{"ingress", endpoint}, {"egress", endpoint}});
    }
    return {Json{{"voice_codec", "GSM-AMR 5.9"}, {"voice_channels", list}}.dump(), gateways.dump()};
}

const std::string& kestrinText()
{
    static const std::string text = kestrinDocument(1000);
    return text;
}

const RadioPair& radioTexts()
{
    static const RadioPair pair = radioPair(100);
    return pair;
}

void BM_KestrinParser(benchmark::State& state)
{
    const std::string& text = kestrinText();
    for (auto _ : state) {
        std::vector<ConfigurationObjects::TalkgroupAsset> list;
        if (!KestrinParser::parse(list, text.c_str()) || list.size() != 1000) {
            state.SkipWithError("the document did not read");
            break;
        }
        benchmark::DoNotOptimize(list.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_KestrinJsonParse(benchmark::State& state)
{
    const std::string& text = kestrinText();
    for (auto _ : state) {
        Json doc = Json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_TrelliswareParser(benchmark::State& state)
{
    const RadioPair& pair = radioTexts();
    for (auto _ : state) {
        std::vector<ConfigurationObjects::TalkgroupAsset> list;
        if (!TrelliswareParser::parse(list, pair.tww.c_str(), pair.gateways.c_str()) || list.size() != 100) {
            state.SkipWithError("the pair did not read");
            break;
        }
        benchmark::DoNotOptimize(list.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (pair.tww.size() + pair.gateways.size())));
}

void BM_TrelliswareJsonParse(benchmark::State& state)
{
    const RadioPair& pair = radioTexts();
    for (auto _ : state) {
        Json tww = Json::parse(pair.tww);
        Json gateways = Json::parse(pair.gateways);
        benchmark::DoNotOptimize(tww);
        benchmark::DoNotOptimize(gateways);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (pair.tww.size() + pair.gateways.size())));
}

BENCHMARK(BM_KestrinParser);
BENCHMARK(BM_KestrinJsonParse);
BENCHMARK(BM_TrelliswareParser);
BENCHMARK(BM_TrelliswareJsonParse);

} // namespace

int main(int argc, char** argv)
{
    return runWithRatios(argc, argv,
                         {{"BM_KestrinParser", "BM_KestrinJsonParse"},
                          {"BM_TrelliswareParser", "BM_TrelliswareJsonParse"}});
}
