// Presence at scale: the receive cost per descriptor (datagram to node
// table: reading the descriptor, the own-id and limit checks, the stale time
// and the entry update) and one housekeeping pass over 1000 known nodes,
// each beside parsing the same JSON with the JSON library alone, measured
// interleaved in the same run.  Also counts heap allocations per
// descriptor.
//
// Pinned to one core (CORVEL_BENCH_CPU, else the first allowed), best of
// several runs, wall and thread CPU time, load average printed.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/CountingAllocator.hpp"
#include "bench/common/PinnedTiming.hpp"
#include "engine/groups/PresenceNodeTable.hpp"

namespace
{

constexpr size_t kNodes = 1000;
constexpr const char* kOwnId = "{0a0b0c0d-0000-4000-8000-00000000aaaa}";

// What a real node sends: every section filled, a few group items.
std::string descriptorOf(size_t node)
{
    char id[64];
    std::snprintf(id, sizeof id, "{0a0b0c0d-0000-4000-8000-%012zx}", node);
    nlohmann::json j;
    j["identity"] = {{"nodeId", id}, {"userId", "user" + std::to_string(node)}, {"displayName", "Unit " + std::to_string(node)},
                     {"avatar", ""}};
    j["ts"] = 1700000000;
    j["nextUpdate"] = 1700000033;
    j["announceOnReceive"] = false;
    j["comment"] = "on patrol";
    j["disposition"] = 1;
    j["custom"] = "";
    j["groupAliases"] = nlohmann::json::array();
    for (int g = 0; g < 3; ++g) {
        j["groupAliases"].push_back({{"groupId", "{group-" + std::to_string(g) + "}"}, {"alias", "unit"}, {"status", 3}});
    }
    j["location"] = {{"ts", 1700000000}, {"latitude", 47.1}, {"longitude", 8.5}, {"altitude", 420.0},
                     {"direction", 90.0}, {"speed", 1.5}};
    j["connectivity"] = {{"type", 1}, {"strength", 80}, {"rating", 4}};
    j["power"] = {{"source", 1}, {"state", 2}, {"level", 77}};
    return j.dump() + std::string(1, '\0');
}

} // namespace

int main()
{
    PinnedTiming::pinAndReport();
    const int runs = PinnedTiming::runs(7);

    std::vector<std::string> datagrams;
    for (size_t i = 0; i < kNodes; ++i) {
        datagrams.push_back(descriptorOf(i));
    }
    std::printf("presence: %zu nodes, descriptors of %zu bytes\n\n", kNodes, datagrams[0].size());

    PresenceNodeTable table;
    table.putOwn(kOwnId, "{}");
    uint64_t now = 1000000;
    size_t sink = 0;

    // Per descriptor, steady state: every node already known, so each one
    // refreshes its entry (the path every periodic send takes).
    const auto receive = [&](size_t i) {
        const auto result = table.receive(datagrams[i], now, kOwnId);
        sink += static_cast<size_t>(result.outcome);
    };
    const auto parseOnly = [&](size_t i) {
        const std::string& d = datagrams[i];
        const auto parsed = nlohmann::json::parse(d.data(), d.data() + d.size() - 1, nullptr, false);
        sink += parsed.size();
    };
    PinnedTiming::Figures rx;
    PinnedTiming::Figures parse;
    for (int round = 0; round < runs; ++round) {
        const auto r = PinnedTiming::bestPerItem(kNodes, 1, 5, receive, &CountingAllocator::count);
        rx.keepBest(r);
        rx.allocsPerItem = r.allocsPerItem;
        const auto p = PinnedTiming::bestPerItem(kNodes, 1, 5, parseOnly, &CountingAllocator::count);
        parse.keepBest(p);
        parse.allocsPerItem = p.allocsPerItem;
    }
    if (table.size() != kNodes + 1) {
        std::printf("MISMATCH: %zu nodes in the table, %zu expected\n", table.size(), kNodes + 1);
        return 1;
    }
    std::printf("receive, per descriptor (node table vs JSON parse alone):\n");
    PinnedTiming::printRatio("descriptor into the node table", rx, parse);
    std::printf("  allocations per descriptor: %.1f (parse alone %.1f)\n\n", rx.allocsPerItem, parse.allocsPerItem);

    // One housekeeping pass over the 1000 nodes, none due (the pass every
    // group makes at every interval), against parsing the same 1000
    // descriptors.
    const auto pass = [&] {
        sink += table.expire(now, [&](const std::string&, const PresenceNodeTable::Entry&, int64_t) { ++sink; });
    };
    const auto parseAll = [&] {
        for (size_t i = 0; i < kNodes; ++i) {
            parseOnly(i);
        }
    };
    const auto best = PinnedTiming::bestOfInterleaved(
        runs * 20, {[&] { return PinnedTiming::timeOnce(pass); }, [&] { return PinnedTiming::timeOnce(parseAll); }});
    std::printf("housekeeping, one pass over %zu known nodes (vs parsing their %zu descriptors):\n", kNodes, kNodes);
    PinnedTiming::printRatio("ageing pass, nothing due", best[0], best[1]);

    // The pass that finds every node gone: the scan, the reports and the
    // erasure, against the same parse.
    PinnedTiming::Figures expireAll;
    for (int round = 0; round < runs; ++round) {
        for (size_t i = 0; i < kNodes; ++i) {
            table.receive(datagrams[i], now, kOwnId);
        }
        expireAll.keepBest(PinnedTiming::timeOnce([&] {
            sink += table.expire(now + 86400000, [&](const std::string&, const PresenceNodeTable::Entry&, int64_t) { ++sink; });
        }));
    }
    PinnedTiming::printRatio("ageing pass, every node gone", expireAll, best[1]);
    std::printf("\n(sink %zu)\n", sink);
    PinnedTiming::printLoadAverage("after");
    return 0;
}
