// The presence receive step from datagram to node table: a run of datagrams,
// each at its own time, into one table that holds this node's own entry.
// Input: one byte for the node limit (1 to 8), then records of
// [length byte][time step byte][length bytes of datagram].  Whatever the
// bytes, the table keeps its promises: the own entry stays as it was, no
// other entry carries the own id, no other entry claims "self" (it holds the
// received text, less any "self"), the limit holds, no entry is pinned
// beyond the longest advertised interval, and every outcome matches the
// change it made.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/groups/PresenceNodeTable.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

namespace
{
using FuzzChecks::check;

constexpr const char* kOwnId = "{0a0b0c0d-0000-4000-8000-00000000aaaa}";

bool sameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}
// What a table entry may hold for a received text: the text itself when it
// claims no "self", otherwise the same document without the claim.
bool heldAsReported(std::string_view received, const std::string& held)
{
    const auto sent = nlohmann::json::parse(received, nullptr, false);
    const auto kept = nlohmann::json::parse(held, nullptr, false);
    if (!sent.is_object() || !kept.is_object() || kept.contains("self")) {
        return false;
    }
    if (!sent.contains("self")) {
        return held == received;
    }
    auto expected = sent;
    expected.erase("self");
    return kept == expected;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    using Outcome = PresenceNodeTable::Outcome;
    const size_t limit = 1 + data[0] % 8;
    PresenceNodeTable table;
    const std::string ownText = R"({"self":true})";
    check(table.putOwn(kOwnId, ownText));
    uint64_t now = 1000000;
    size_t at = 1;
    while (at + 2 <= size) {
        const size_t length = data[at];
        now += uint64_t{data[at + 1]} * 997;
        at += 2;
        const std::string_view datagram(reinterpret_cast<const char*>(data + at), std::min(length, size - at));
        at += datagram.size();

        const size_t before = table.size();
        const auto result = table.receive(datagram, now, kOwnId, limit);
        const std::string_view text = datagram.substr(0, datagram.find('\0'));
        switch (result.outcome) {
        case Outcome::malformed:
        case Outcome::noNodeId:
        case Outcome::ownIdIgnored:
        case Outcome::limitReached:
        case Outcome::unknownDeparted:
            check(table.size() == before);
            check(result.descriptorJson == nullptr);
            break;
        case Outcome::discovered:
            check(table.size() == before + 1);
            [[fallthrough]];
        case Outcome::rediscovered: {
            const auto* entry = table.find(result.nodeId);
            check(entry != nullptr && !entry->own && heldAsReported(text, entry->descriptorJson));
            check(result.descriptorJson == &entry->descriptorJson);
            check(entry->staleMs > now && entry->staleMs <= now + PresenceNodeTable::kMaxAdvertisedIntervalSecs * 1500);
            break;
        }
        case Outcome::departed:
            check(table.size() == before - 1 && table.find(result.nodeId) == nullptr);
            check(result.descriptorJson != nullptr);
            break;
        }
        check(result.outcome != Outcome::ownIdIgnored || sameIgnoringCase(result.nodeId, kOwnId));
        check(table.size() <= limit + 1);

        // Housekeeping at this time: due entries go, the own one never.
        table.expire(now, [&](const std::string& id, const PresenceNodeTable::Entry& entry, int64_t diff) {
            check(!entry.own && id != kOwnId && diff <= 0);
        });
        for (const auto& [id, entry] : table.entries()) {
            check(entry.own == (id == kOwnId));
            check(entry.own || (entry.staleMs > now && !sameIgnoringCase(id, kOwnId)));
        }
        const auto* own = table.find(kOwnId);
        check(own != nullptr && own->own && own->staleMs == PresenceNodeTable::kOwnStaleMs &&
              own->descriptorJson == ownText);
    }
    return 0;
}
